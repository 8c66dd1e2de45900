#include "fleet/access/identity.hpp"

#include <openssl/crypto.h>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/store/tokens.hpp"
#include "http/head_lines.hpp"

namespace hub::fleet::access::identity {

namespace {

namespace bh = boost::beast::http;

// Which channel and form each kind may arrive by: browser tokens only in the
// cookie and bare; login and builder tokens only as a bare bearer; API keys
// only as a bearer in their "pelko_" form.
bool channel_fits(AccessKind kind, bool via_cookie, bool key_form) {
    switch (kind) {
        case AccessKind::Browser:
            return via_cookie && !key_form;
        case AccessKind::Login:
        case AccessKind::Builder:
            return !via_cookie && !key_form;
        case AccessKind::ApiKey:
            return !via_cookie && key_form;
    }
    return false;
}

Instant instant_of(pg::Timestamp at) {
    return std::chrono::time_point_cast<Instant::duration>(at);
}

}  // namespace

events::TokenKind token_kind_of(AccessKind kind) {
    switch (kind) {
        case AccessKind::Browser:
            return events::TokenKind::Browser;
        case AccessKind::ApiKey:
            return events::TokenKind::ApiKey;
        default:
            return events::TokenKind::Login;
    }
}

Identity Identity::declared(Identity identity, actor::Declaration declaration) {
    if (identity.kind == AccessKind::Builder || identity.scope == AccessScope::Builder) {
        identity.actor.reset();
        return identity;
    }
    bool agent = identity.made_for == actor::MadeFor::Agent || declaration.agent();
    std::optional<std::string> key_name;
    if (identity.kind == AccessKind::ApiKey) {
        key_name = identity.key_name;
    }
    identity.actor =
        events::Actor::request(agent ? events::ActorKind::Agent : events::ActorKind::User,
                               token_kind_of(identity.kind), std::move(key_name));
    return identity;
}

events::Operator Identity::acting_operator() const {
    if (scope == AccessScope::Builder) {
        return events::Operator::hub();
    }
    return events::Operator{operator_id, operator_name, actor.value_or(events::Actor::hub())};
}

graphql::Request Identity::attach(Identity identity, graphql::Request request) {
    request.data.set(identity.acting_operator());
    request.data.set(std::move(identity));
    return request;
}

graphql::Data Identity::into_connection_data(Identity identity) {
    identity.operator_totp_enabled.reset();
    graphql::Data data;
    data.set(identity.acting_operator());
    data.set(std::move(identity));
    return data;
}

void declare_connection(graphql::Data& data, const boost::json::value& payload) {
    if (const auto* admitted = data.get<ClientAddr>()) {
        data.set(events::ClientAddr{admitted->address});
    }
    const Identity* who = data.get<Identity>();
    if (who == nullptr) {
        return;
    }
    Identity declared = Identity::declared(*who, actor::Declaration::of_payload(&payload));
    data.set(declared.acting_operator());
    data.set(std::move(declared));
}

namespace {

// What a token's look-up admits: the identity (or nothing, or the error),
// and the token to mark used first, when its last use is older than
// touch_interval.
struct Admission {
    Resolved resolved = std::nullopt;
    std::optional<TokenId> touch;

    void fail(const pg::Error& e) { resolved = std::unexpected(error::Error::from_database(e)); }
};

Admission admit(const pg::Result<pg::Rows>& rows, bool via_cookie, bool key_form, Instant now) {
    auto found = store::tokens::stored_token(rows);
    Admission admission;
    if (!found) {
        admission.fail(found.error());
        return admission;
    }
    if (!*found) {
        return {};
    }
    store::tokens::StoredToken& row = **found;
    auto kind = access_kind_from_stored(row.kind);
    auto scope = access_scope_from_stored(row.scope);
    if (!kind || !scope) {
        return {};
    }
    if ((*kind == AccessKind::Builder) != (*scope == AccessScope::Builder)) {
        return {};
    }
    if (!channel_fits(*kind, via_cookie, key_form)) {
        return {};
    }
    Instant expires = instant_of(row.expires_at);
    if (!(now < expires)) {
        return {};
    }
    if (!row.last_used_at || now - instant_of(*row.last_used_at) >= touch_interval) {
        admission.touch = row.id;
    }
    std::optional<actor::MadeFor> made_for;
    if (row.made_for) {
        made_for = actor::made_for_from_stored(*row.made_for);
    }
    if ((*kind == AccessKind::ApiKey) != made_for.has_value()) {
        return admission;  // touched all the same, then refused
    }
    Identity identity;
    identity.token_id = row.id;
    identity.operator_id = row.operator_id;
    identity.operator_name = std::move(row.username);
    identity.operator_totp_enabled = row.totp_enabled;
    identity.kind = *kind;
    identity.scope = *scope;
    identity.expires_at = expires;
    identity.key_name = std::move(row.name);
    identity.made_for = made_for;
    admission.resolved = Identity::declared(std::move(identity), actor::Declaration{});
    return admission;
}

}  // namespace

// The coroutine holds little of its own (admit decides), so that its frame
// is one Asio recycles on its thread rather than allocating.
asio::awaitable<Resolved> resolve(std::string_view text, pg::Pool pool, Instant now,
                                  bool via_cookie) {
    auto presented = tokens::read_presented(text);
    if (!presented) {
        co_return std::nullopt;
    }
    auto rows = co_await store::tokens::token_rows_by_hash(pool, presented->digest);
    OPENSSL_cleanse(presented->digest.data(), presented->digest.size());
    Admission admission = admit(rows, via_cookie, presented->key_form, now);
    if (admission.touch) {
        auto touched = co_await store::tokens::touch_token(pool, *admission.touch, now);
        if (!touched) {
            admission.fail(touched.error());
        }
    }
    co_return std::move(admission.resolved);
}

namespace {

// The token of the one Authorization header, in place.
std::optional<std::string_view> bearer_in(const http::Lines& authorization) {
    if (authorization.count != 1) {
        return std::nullopt;
    }
    std::string_view value = authorization.first;
    if (!browser::visible_ascii(value)) {
        return std::nullopt;
    }
    return bearer_token(value);
}

}  // namespace

std::optional<std::string> bearer(const http::RequestHead& headers) {
    auto token = bearer_in(http::lines_named(headers, bh::field::authorization));
    if (!token) {
        return std::nullopt;
    }
    return std::string(*token);
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    auto space = authorization.find(' ');
    if (space == std::string_view::npos || space != 6) {
        return std::nullopt;
    }
    constexpr std::string_view scheme = "bearer";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return std::nullopt;
        }
    }
    return tokens::trim_white_space(authorization.substr(space + 1));
}

asio::awaitable<Resolved> identify(const http::RequestHead& headers, bool same_origin,
                                   pg::Pool pool, Instant now) {
    Resolved resolved = std::nullopt;
    if (headers.find(bh::field::authorization) != headers.end()) {
        auto token = bearer(headers);
        if (!token) {
            co_return std::nullopt;
        }
        resolved = co_await resolve(*token, pool, now, false);
        OPENSSL_cleanse(token->data(), token->size());
    } else {
        if (!same_origin) {
            co_return std::nullopt;
        }
        auto cookie = browser::cookie::single(headers, browser::cookie_name);
        if (!cookie) {
            co_return std::nullopt;
        }
        resolved = co_await resolve(*cookie, pool, now, true);
    }
    if (!resolved || !*resolved) {
        co_return resolved;
    }
    co_return Identity::declared(std::move(**resolved), actor::Declaration::of_headers(headers));
}

std::optional<Resolved> identify_at_once(const http::RequestHead& headers, bool same_origin) {
    const auto authorization = http::lines_named(headers, bh::field::authorization);
    if (authorization.count != 0) {
        if (!bearer_in(authorization)) {
            return Resolved(std::nullopt);
        }
        return std::nullopt;
    }
    if (!same_origin || !browser::cookie::single(headers, browser::cookie_name)) {
        return Resolved(std::nullopt);
    }
    return std::nullopt;
}

std::optional<boost::asio::ip::address> client_addr(const http::Request& request) {
    if (const auto* admitted = request.extensions.get<ClientAddr>()) {
        return admitted->address;
    }
    auto peer = request.peer().client;
    if (peer.is_unspecified()) {
        return std::nullopt;
    }
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return boost::asio::ip::address(
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()));
    }
    return peer;
}

}  // namespace hub::fleet::access::identity
