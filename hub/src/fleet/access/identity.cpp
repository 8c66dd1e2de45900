#include "fleet/access/identity.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

http::Credential Identity::credential() const {
    http::Credential c;
    c.id = token_id.value.bytes;
    if (key_name) {
        c.name = *key_name;
    }
    c.limited = scope != AccessScope::Write || kind == AccessKind::Builder ||
                made_for == actor::MadeFor::Agent;
    // By what the operator made it for, never by what a request declares:
    // a read-only key cannot take the agents' share by saying it is one.
    c.share = kind == AccessKind::Builder || scope == AccessScope::Builder ? http::Share::Builder
              : made_for == actor::MadeFor::Agent                          ? http::Share::Agent
                                                                           : http::Share::ReadOnly;
    return c;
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
    // When the token's last use is next to be written: a verdict kept of
    // this admission holds only until then.
    Instant touch_due;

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
        admission.touch_due = now + touch_interval;
    } else {
        admission.touch_due = instant_of(*row.last_used_at) + touch_interval;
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

namespace {

// Look-ups of one token that overlap share one read of its row: a request
// whose token is being read already, for a request that came before it on
// the same execution context (its serving lane), waits for that read's rows
// instead of sending the same statement again. Each request still judges
// the rows itself, at its own instant and by its own channel, so the
// verdict is the one a read of its own would give, but for a change
// committed while the shared read was in flight: a revoked token or ended
// session is refused by every request that begins once the reads in flight
// at the change have answered, and by every request that begins after
// `tokens_ended` for a change this process made.
//
// A read is shared within one context only: its answer then wakes no thread
// but the one that reads it, and the lanes do not wait for each other's
// reads in lockstep, which held every lane's requests behind the one read
// of a busy token.
struct OpenReads;

struct SharedRead {
    std::shared_ptr<OpenReads> home;              // the context's reads it is listed in
    std::uint64_t ended = 0;                      // the changes that had ended tokens when it began
    std::chrono::steady_clock::time_point began;  // before its statement was sent
    const void* pool = nullptr;                   // the pool read from: a read is shared within one
    tokens::Digest digest{};                      // wiped once the read has answered
    // Set when the read has answered; from then on only read.
    std::shared_ptr<const pg::Result<pg::Rows>> rows;
    bool abandoned = false;  // the reader went before its answer
    bool touched = false;    // the reader marked the token used
    std::vector<std::function<void()>> wake;
};

// The changes of this process that ended tokens (`tokens_ended`): a read
// is shared only among look-ups that began after the same number of them.
std::atomic<std::uint64_t> ended_changes{0};

// How long a request waits for another's read of its token before it
// reads for itself: past the pool's own limits on a statement.
constexpr std::chrono::seconds shared_read_limit{40};

// The reads in flight of one execution context. A context that several
// threads run (a listener's strands) shares one list, hence the lock.
struct OpenReads {
    std::mutex mutex;
    std::vector<std::shared_ptr<SharedRead>> open;
};

// Each execution context's reads, made with the context's first look-up.
class ContextReads final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit ContextReads(asio::execution_context& context) : service(context) {}
    const std::shared_ptr<OpenReads>& reads() const { return reads_; }

  private:
    void shutdown() override {}
    std::shared_ptr<OpenReads> reads_ = std::make_shared<OpenReads>();
};

// The read in flight for `digest` through the same pool on this context,
// joined; or a new one, led by the caller.
std::pair<std::shared_ptr<SharedRead>, bool> join_or_lead(const std::shared_ptr<OpenReads>& home,
                                                          const pg::Pool& pool,
                                                          const tokens::Digest& digest) {
    // Clones of a pool share its settings: their address names the pool.
    const void* named = &pool.settings();
    const std::uint64_t ended = ended_changes.load();
    std::lock_guard lock(home->mutex);
    for (const auto& read : home->open) {
        if (read->pool == named && read->ended == ended &&
            CRYPTO_memcmp(read->digest.data(), digest.data(), digest.size()) == 0) {
            return {read, false};
        }
    }
    auto read = std::make_shared<SharedRead>();
    read->home = home;
    read->ended = ended;
    read->began = std::chrono::steady_clock::now();
    read->pool = named;
    read->digest = digest;
    home->open.push_back(read);
    return {std::move(read), true};
}

// Ends a led read: its rows (none when the reader went without them) go to
// every request that waits for them.
void settle(const std::shared_ptr<SharedRead>& read,
            std::shared_ptr<const pg::Result<pg::Rows>> rows, bool touched) {
    OpenReads& home = *read->home;
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(home.mutex);
        std::erase(home.open, read);
        OPENSSL_cleanse(read->digest.data(), read->digest.size());
        read->rows = std::move(rows);
        read->abandoned = read->rows == nullptr;
        read->touched = touched;
        wake.swap(read->wake);
    }
    for (auto& w : wake) {
        w();
    }
}

// The leader's hold on its read: a reader that goes before its answer (its
// request cancelled) lets the waiting requests read for themselves.
struct Leading {
    explicit Leading(std::shared_ptr<SharedRead> r) : read(std::move(r)) {}
    Leading(const Leading&) = delete;
    Leading& operator=(const Leading&) = delete;
    std::shared_ptr<SharedRead> read;
    bool settled = false;
    void done(std::shared_ptr<const pg::Result<pg::Rows>> rows, bool touched) {
        settled = true;
        settle(read, std::move(rows), touched);
    }
    ~Leading() {
        if (!settled) {
            settle(read, nullptr, false);
        }
    }
};

// Waits until the joined read has answered, at most shared_read_limit.
asio::awaitable<void> answered(std::shared_ptr<SharedRead> read) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, shared_read_limit);
    {
        std::lock_guard lock(read->home->mutex);
        if (read->rows || read->abandoned) {
            co_return;
        }
        read->wake.push_back([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// The rows of a token's look-up, and whether the reader marked the token
// used (or why that failed, for the reader's own request).
struct TokenRead {
    std::shared_ptr<const pg::Result<pg::Rows>> rows;
    bool touched = false;
    std::optional<pg::Error> touch_failed;
    // The read's age, for a verdict kept of it: the changes that had ended
    // tokens when it began, and when it began.
    std::uint64_t ended = 0;
    std::chrono::steady_clock::time_point began;
    // The reader's own verdict on the rows, which its request takes as it
    // is rather than reading the row out of them again.
    std::optional<Admission> admitted;
};

// Reads the token's row, or takes the rows of a read of it in flight.
// `pool` is the caller's, which outlives this: a handle of its own would
// count on the pool's one counter, which every serving thread shares.
asio::awaitable<TokenRead> token_rows(const pg::Pool* pool, tokens::Digest digest, bool via_cookie,
                                      bool key_form, Instant now) {
    auto ex = co_await asio::this_coro::executor;
    const auto& home =
        asio::use_service<ContextReads>(asio::query(ex, asio::execution::context)).reads();
    auto [read, leading] = join_or_lead(home, *pool, digest);
    if (!leading) {
        co_await answered(read);
        std::lock_guard lock(read->home->mutex);
        if (read->rows) {
            OPENSSL_cleanse(digest.data(), digest.size());
            co_return TokenRead{read->rows, read->touched, std::nullopt, read->ended, read->began};
        }
    }
    std::optional<Leading> lead;
    if (leading) {
        lead.emplace(read);
    }
    auto rows = co_await store::tokens::token_rows_by_hash(*pool, digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    auto shared = std::make_shared<const pg::Result<pg::Rows>>(std::move(rows));
    // The reader marks the token used for those who take its rows.
    TokenRead out{shared, false, std::nullopt, read->ended, read->began};
    Admission admission = admit(*shared, via_cookie, key_form, now);
    if (admission.touch) {
        auto marked = co_await store::tokens::touch_token(*pool, *admission.touch, now);
        out.touched = marked.has_value();
        if (!marked) {
            out.touch_failed = std::move(marked.error());
        }
    }
    if (lead && !*shared && pg::is_cancelled(shared->error())) {
        // Its own request gave the read up: that is no answer for the token,
        // and those who wait for it read for themselves.
        lead->done(nullptr, false);
    } else if (lead) {
        lead->done(std::move(shared), out.touched);
    }
    out.admitted.emplace(std::move(admission));
    co_return out;
}

// Verdicts that admitted a token, kept by the thread that judged them for
// verdict_lifetime from the start of the read they came of: a kept one is
// taken only while no change of this process has ended tokens since that
// read began, and a change of another process waits out the lifetime
// before it returns (tokens_ended), so a verdict is never taken after a
// change that could have ended it has returned. Nor is it taken once the
// token's last use is due to be written again, so that the row is read and
// marked as often as without it. Each thread keeps its own, so that taking
// one needs no lock; what a verdict holds is no secret (the token's digest
// is what the database stores).
struct Kept {
    const void* pool = nullptr;  // the pool's settings, as for a shared read
    tokens::Digest digest{};
    bool via_cookie = false;
    bool key_form = false;
    std::uint64_t ended = 0;
    std::chrono::steady_clock::time_point began;
    Instant touch_due;
    Identity identity;  // as admitted: the actor of the default declaration
};

// A thread's kept verdicts: a few tokens are busy at a time (the
// operator's sessions and keys); past this many, the oldest goes.
constexpr std::size_t kept_per_thread = 16;

struct KeptVerdicts {
    std::vector<Kept> kept;
    KeptVerdicts() = default;
    KeptVerdicts(const KeptVerdicts&) = delete;
    KeptVerdicts& operator=(const KeptVerdicts&) = delete;
    ~KeptVerdicts() {
        for (auto& k : kept) {
            OPENSSL_cleanse(k.digest.data(), k.digest.size());
        }
    }
};

thread_local KeptVerdicts kept_verdicts;

bool fresh(const Kept& kept, std::chrono::steady_clock::time_point at) {
    return kept.ended == ended_changes.load() && at - kept.began < verdict_lifetime;
}

bool same_token(const Kept& kept, const void* pool, const tokens::PresentedToken& presented,
                bool via_cookie) {
    return kept.pool == pool && kept.via_cookie == via_cookie &&
           kept.key_form == presented.key_form &&
           CRYPTO_memcmp(kept.digest.data(), presented.digest.data(), kept.digest.size()) == 0;
}

// The verdict kept for the token, while it holds: still fresh, the
// identity live at `now` and its last use not yet due.
const Identity* kept_verdict(const pg::Pool& pool, const tokens::PresentedToken& presented,
                             bool via_cookie, Instant now) {
    const void* named = &pool.settings();
    const auto at = std::chrono::steady_clock::now();
    for (const auto& k : kept_verdicts.kept) {
        if (same_token(k, named, presented, via_cookie)) {
            const bool holds = fresh(k, at) && k.identity.live_at(now) && now < k.touch_due;
            return holds ? &k.identity : nullptr;
        }
    }
    return nullptr;
}

// Keeps the verdict of a read, in place of the token's earlier one, of one
// no longer fresh, or of the oldest.
void keep(const pg::Pool& pool, const tokens::PresentedToken& presented, bool via_cookie,
          const TokenRead& read, Instant touch_due, const Identity& identity) {
    Kept kept{&pool.settings(), presented.digest, via_cookie, presented.key_form,
              read.ended,       read.began,       touch_due,  identity};
    const auto at = std::chrono::steady_clock::now();
    if (!fresh(kept, at)) {
        return;
    }
    auto& all = kept_verdicts.kept;
    auto place = std::find_if(all.begin(), all.end(), [&](const Kept& k) {
        return same_token(k, kept.pool, presented, via_cookie) || !fresh(k, at);
    });
    if (place == all.end() && all.size() >= kept_per_thread) {
        place = std::min_element(all.begin(), all.end(),
                                 [](const Kept& a, const Kept& b) { return a.began < b.began; });
    }
    if (place == all.end()) {
        all.push_back(std::move(kept));
        return;
    }
    OPENSSL_cleanse(place->digest.data(), place->digest.size());
    *place = std::move(kept);
}

asio::awaitable<void> lapse() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, verdict_lifetime);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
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
    struct Wipe {
        tokens::Digest& digest;
        ~Wipe() { OPENSSL_cleanse(digest.data(), digest.size()); }
    } wipe{presented->digest};
    if (const Identity* kept = kept_verdict(pool, *presented, via_cookie, now)) {
        co_return *kept;
    }
    const bool key_form = presented->key_form;
    auto read = co_await token_rows(&pool, presented->digest, via_cookie, key_form, now);
    Admission admission =
        read.admitted ? std::move(*read.admitted) : admit(*read.rows, via_cookie, key_form, now);
    if (admission.touch && read.touch_failed) {
        admission.fail(*read.touch_failed);
    } else if (admission.touch && !read.touched) {
        // The reader judged the rows otherwise (another channel): this
        // request marks the token used itself.
        auto touched = co_await store::tokens::touch_token(pool, *admission.touch, now);
        if (!touched) {
            admission.fail(touched.error());
        }
    }
    if (admission.resolved && *admission.resolved) {
        keep(pool, *presented, via_cookie, read, admission.touch_due, **admission.resolved);
    }
    co_return std::move(admission.resolved);
}

asio::awaitable<void> tokens_ended() {
    ended_changes.fetch_add(1);
    return lapse();
}

asio::awaitable<void> tokens_ended(pg::Transaction committed) {
    // Moved out: a parameter would stay in the frame through the wait.
    { const pg::Transaction given_back(std::move(committed)); }
    auto ended = tokens_ended();
    co_await std::move(ended);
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
        resolved = co_await resolve(*token, std::move(pool), now, false);
        OPENSSL_cleanse(token->data(), token->size());
    } else {
        if (!same_origin) {
            co_return std::nullopt;
        }
        auto cookie = browser::cookie::single(headers, browser::cookie_name);
        if (!cookie) {
            co_return std::nullopt;
        }
        resolved = co_await resolve(*cookie, std::move(pool), now, true);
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

std::optional<Resolved> identify_kept(const http::RequestHead& headers, bool same_origin,
                                      const pg::Pool& pool, Instant now) {
    std::optional<std::string_view> text;
    bool via_cookie = false;
    const auto authorization = http::lines_named(headers, bh::field::authorization);
    if (authorization.count != 0) {
        text = bearer_in(authorization);
    } else if (same_origin) {
        text = browser::cookie::single(headers, browser::cookie_name);
        via_cookie = true;
    }
    if (!text) {
        return std::nullopt;
    }
    auto presented = tokens::read_presented(*text);
    if (!presented) {
        return std::nullopt;
    }
    const Identity* kept = kept_verdict(pool, *presented, via_cookie, now);
    OPENSSL_cleanse(presented->digest.data(), presented->digest.size());
    if (kept == nullptr) {
        return std::nullopt;
    }
    return Resolved(Identity::declared(*kept, actor::Declaration::of_headers(headers)));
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

asio::awaitable<std::optional<Judged>> judge(const http::RequestHead& headers, bool same_origin,
                                             pg::Pool pool, Instant now) {
    // Taken before the look-up: a change made while it runs is one the
    // judgement may not have seen.
    const std::uint64_t ended = ended_changes.load();
    auto resolved = co_await identify(headers, same_origin, std::move(pool), now);
    if (!resolved) {
        co_return std::nullopt;
    }
    co_return Judged{std::move(*resolved), ended};
}

std::optional<Resolved> still(const Judged& judged, Instant now) {
    if (judged.ended != ended_changes.load() ||
        (judged.identity && !judged.identity->live_at(now))) {
        return std::nullopt;
    }
    return Resolved(judged.identity);
}

}  // namespace hub::fleet::access::identity
