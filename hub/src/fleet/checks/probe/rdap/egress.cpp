/*
 * Fetches a body over HTTPS, following redirects by hand so that each hop passes the same checks
 * as the first address. A hop is tested for scheme and host, resolved under the address policy,
 * and then requested from the resolved addresses with the certificate checked against the host of
 * the URL. The loop ends with a body or with an error kind, which is later translated into a probe
 * failure.
 */
#include "fleet/checks/probe/rdap/egress.hpp"

#include <boost/asio/ssl/error.hpp>

#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/resolve.hpp"

namespace hub::fleet::checks::probe::rdap::egress {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::Reason;

namespace {

bool redirect_status(unsigned s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Tab and the bytes 32 to 126 pass; going through unsigned char makes bytes from 128 up fail the
// upper bound instead of appearing negative.
bool visible_ascii(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c > 126) {
            return false;
        }
    }
    return true;
}

// Besides requiring https and refusing credentials, this guarantees a host that is a name or an IP
// literal, which the code after it relies on when it dereferences the host.
bool fetchable(const url::Url& u) {
    return u.scheme == "https" && u.host && u.host->kind != url::HostKind::Empty &&
           u.host->kind != url::HostKind::Opaque && u.username.empty() && u.password.empty();
}

// Expects an IP host; whatever is not IPv4 is read as IPv6. Its eight groups are written high byte
// first, so 0x2001 becomes the bytes 0x20 and 0x01.
outgoing::IpAddr literal(const url::Host& h) {
    if (h.kind == url::HostKind::Ipv4) {
        return asio::ip::address_v4(h.ipv4);
    }
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<unsigned char>(h.ipv6[i] >> 8);
        b[2 * i + 1] = static_cast<unsigned char>(h.ipv6[i] & 0xff);
    }
    return asio::ip::address_v6(b);
}

}  // namespace

Failure failure(const GetError& e) {
    switch (e.kind) {
        case GetError::Lookup:
            return e.refused ? Failure(Reason::NotPermitted) : Failure(Reason::Unresolved);
        case GetError::NotHttps:
            return Reason::RdapNotHttps;
        case GetError::Redirects:
            return Reason::TooManyRedirects;
        case GetError::HttpStatus:
            return Failure::status(e.status);
        case GetError::TooLong:
            return Reason::RdapTooLong;
        case GetError::Tls:
            return Reason::Handshake;
        case GetError::Transfer:
            return Reason::Request;
    }
    return Reason::Request;
}

// The category decides, not the code's value: both the SSL library's errors and those of Asio's
// TLS stream count as Tls.
GetError classify(const outgoing::Error& e) {
    const auto& category = e.code.category();
    if (category == asio::error::get_ssl_category() ||
        category == asio::ssl::error::get_stream_category()) {
        return {GetError::Tls};
    }
    return {GetError::Transfer};
}

asio::awaitable<std::expected<std::string, GetError>> Egress::get(url::Url address,
                                                                  std::size_t limit) const {
    ProbeEnv env(policy, clock::Instant{});
    env.names = names;
    url::Url current = std::move(address);
    // Counts requests already made. With a maximum of 4, indexes 0 to 3 send; a redirect answered
    // to the fourth request arrives here with 4 and ends the fetch.
    for (int made = 0;; ++made) {
        if (made == max_requests) {
            co_return std::unexpected(GetError{GetError::Redirects});
        }
        if (!fetchable(current)) {
            co_return std::unexpected(GetError{GetError::NotHttps});
        }
        const std::uint16_t port = current.port.value_or(443);
        const bool named = current.host->kind == url::HostKind::Domain;
        std::string host = named ? current.host->name : literal(*current.host).to_string();
        auto lookup = resolve::resolve_checked(host, port, env);
        auto resolved = co_await std::move(lookup);
        if (!resolved) {
            // A policy refusal is kept apart from a failed lookup, since the two become different
            // failures: NotPermitted and Unresolved.
            const bool refused = resolved.error().reason() == Reason::NotPermitted;
            co_return std::unexpected(GetError{GetError::Lookup, refused});
        }
        outgoing::Destination to{*resolved, outgoing::Tls{}};
        to.tls->extra_roots = extra_roots;
        // The connection goes to resolved addresses, so the peer to verify has to be set
        // separately: the name from the URL, or the address itself for a literal.
        if (named) {
            to.tls->peer = current.host->name;
        } else {
            to.tls->peer = literal(*current.host);
        }
        outgoing::Request request;
        request.target = current.pathname() + current.search();
        request.host = current.host_text();
        request.headers.push_back({"Accept", "application/rdap+json, application/json"});

        auto exchange = outgoing::send(std::move(to), std::move(request));
        auto sent = co_await std::move(exchange);
        if (!sent) {
            co_return std::unexpected(classify(sent.error()));
        }
        const unsigned status = sent->status();
        if (status >= 200 && status <= 299) {
            // An announced length over the limit ends the fetch before any of the body is read.
            // The capped read below covers answers that announce none.
            if (auto announced = sent->content_length(); announced && *announced > limit) {
                co_return std::unexpected(GetError{GetError::TooLong});
            }
            auto reading = outgoing::read_capped(*sent, limit);
            auto body = co_await std::move(reading);
            if (!body) {
                co_return std::unexpected(classify(body.error()));
            }
            if (body->more) {
                co_return std::unexpected(GetError{GetError::TooLong});
            }
            co_return std::move(body->bytes);
        }
        // Built before the redirect is examined, because a redirect without a usable Location is
        // reported by its own status, such as 302.
        const GetError refused{GetError::HttpStatus, false, static_cast<std::uint16_t>(status)};
        if (!redirect_status(status)) {
            co_return std::unexpected(refused);
        }
        const auto location = sent->header("Location");
        if (!location || !visible_ascii(*location)) {
            co_return std::unexpected(refused);
        }
        // Resolved against the current address, so a relative Location works; the result is
        // checked at the top of the loop like any other address.
        auto next = url::resolve(*location, current);
        if (!next) {
            co_return std::unexpected(refused);
        }
        current = std::move(*next);
    }
}

}  // namespace hub::fleet::checks::probe::rdap::egress
