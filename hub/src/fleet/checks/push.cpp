/*
 * Takes a self-reported result over HTTP and stores it the way a probed one is stored. The handler
 * rejects malformed tokens and bodies that are too large before any database work, then hands the
 * token and the parsed query to the recording step. That step finds the check by the token's
 * digest, turns the query into a result, writes the attempt in a transaction and publishes the
 * heartbeat after the commit. The token is settled before the report, so a sender without a
 * matching token learns nothing about its query.
 */
#include "fleet/checks/push.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "fleet/checks/coverage.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/checks/store/attempts.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/time.hpp"
#include "text.hpp"

namespace hub::fleet::checks::push {

namespace {

namespace bh = boost::beast::http;
using probe::outcome::ProbeResult;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::push"};
// The same limit stands as text in declares_too_much; the two must change together.
constexpr std::size_t kBodyLimit = 1024;
// In milliseconds and inclusive: 600000 is accepted, 600001 refused.
constexpr std::uint32_t kLongestPing = 600000;

int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte, a stray "%" stays as it is.
std::string form_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // Both digits must lie inside the string, so %41 becomes A while a trailing %4 is
            // copied as it stands.
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The text is already form-decoded, so a plus sign here was sent as %2B; a bare + in the query
// arrives as a space and is refused.
std::optional<std::uint32_t> milliseconds(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number too long for 32 bits is reported through ec alone; without that test v would still
    // be 0 and pass as a ping of zero.
    if (ec != std::errc() || end != text.data() + text.size() || v > kLongestPing) {
        return std::nullopt;
    }
    return v;
}

// A declared length of 1025 bytes or more; a header that does not read as a
// number plays no part.
bool declares_too_much(const http::RequestHead& head) {
    auto it = head.find(bh::field::content_length);
    if (it == head.end()) {
        return false;
    }
    std::string_view v(it->value().data(), it->value().size());
    if (v.starts_with('+')) {
        v.remove_prefix(1);
    }
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    // Comparing digits as text avoids overflow on a long number. With leading zeros gone and four
    // digits on both sides, text order is number order: 0001024 becomes 1024 and passes, 1025 does
    // not. A value of zeros alone becomes empty, hence the min.
    const std::string_view digits = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    return digits.size() > 4 || (digits.size() == 4 && digits > "1024");
}

std::string_view query_of(const http::Request& req) {
    std::string_view target(req.head().target().data(), req.head().target().size());
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

asio::awaitable<http::Response> answer(PushState state, http::Request& req) {
    if (req.method() == bh::verb::head) {
        http::Response r = http::empty(bh::status::method_not_allowed);
        r.set(bh::field::allow, "GET, POST");
        co_return r;
    }
    const std::string token(req.param("token").value_or(""));
    if (!well_formed(token)) {
        co_return http::empty(bh::status::not_found);
    }
    if (declares_too_much(req.head())) {
        co_return http::empty(bh::status::payload_too_large);
    }
    // The body is read under the limit, which also covers one that declares no length, but its
    // content plays no part; the report is in the query.
    req.body_limit = kBodyLimit;
    auto body = co_await req.body();
    if (!body) {
        co_return http::empty(bh::status::payload_too_large);
    }
    // A query that does not parse travels on as nullopt instead of being answered here, so that
    // record can refuse an unknown token with 404 before 400 is considered.
    auto query = PushQuery::parse(query_of(req));
    auto outcome = co_await record(state, token, std::move(query));
    if (!outcome) {
        if (outcome.error().kind == Error::Kind::NotFound) {
            co_return http::empty(bh::status::not_found);
        }
        logger.error("a push result could not be recorded",
                     {{"domain", "checks"}, {"error", describe(outcome.error())}});
        co_return http::empty(bh::status::internal_server_error);
    }
    switch (*outcome) {
        case Outcome::Recorded:
            co_return http::text(bh::status::ok, "ok");
        case Outcome::Refused:
            co_return http::empty(bh::status::not_found);
        case Outcome::BadReport:
            break;
    }
    co_return http::empty(bh::status::bad_request);
}

}  // namespace

std::optional<PushQuery> PushQuery::parse(std::string_view query) {
    PushQuery out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // The first = splits the pair, so msg=a=b gives a=b. A key without = gets an empty value
        // that still counts as given: a bare status is then refused by report, a bare msg ignored.
        const auto eq = pair.find('=');
        const std::string key = form_decoded(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decoded(pair.substr(eq + 1));
        std::optional<std::string>* slot = key == "status" ? &out.status
                                           : key == "msg"  ? &out.msg
                                           : key == "ping" ? &out.ping
                                                           : nullptr;
        if (slot == nullptr) {
            continue;
        }
        // Keys are compared after decoding, so msg and %6Dsg count as the same key given twice.
        if (slot->has_value()) {
            return std::nullopt;
        }
        *slot = std::move(value);
    }
    return out;
}

std::optional<ProbeResult> PushQuery::report() const {
    ProbeResult r;
    r.kind = probe::outcome::ResultKind::Plain;
    // No status at all means up; the words are matched exactly, so UP or an empty status makes the
    // report unreadable.
    if (!status || *status == "up") {
        r.ok = true;
    } else if (*status == "down") {
        r.ok = false;
    } else {
        return std::nullopt;
    }
    if (ping) {
        auto ms = milliseconds(*ping);
        if (!ms) {
            return std::nullopt;
        }
        r.response_time = std::chrono::milliseconds(*ms);
    }
    if (msg) {
        std::string cleaned = text::clean(*msg, probe::outcome::message_limit);
        if (!cleaned.empty()) {
            r.message = std::move(cleaned);
        }
    }
    return r;
}

bool well_formed(std::string_view token) {
    if (token.size() != 43) {
        return false;
    }
    for (char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool accepts(const store::rows::Check& check, std::string_view token) {
    if (!check.push_token || check.paused) {
        return false;
    }
    // The row keeps a digest, not the token. CRYPTO_memcmp reads the same length from both sides,
    // hence the size test first, and its running time does not tell where the digests differ.
    const std::string presented = store::sealed::push_digest(token);
    if (presented.size() != check.push_token->size()) {
        return false;
    }
    return CRYPTO_memcmp(presented.data(), check.push_token->data(), presented.size()) == 0;
}

asio::awaitable<std::expected<Outcome, Error>> record(PushState state, std::string token,
                                                      std::optional<PushQuery> query) {
    auto row = co_await store::by_push_digest(state.pool, store::sealed::push_digest(token));
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
        co_return Outcome::Refused;
    }
    auto check = store::rows::into_check(std::move(**row));
    if (!check) {
        co_return std::unexpected(std::move(check.error()));
    }
    // A paused check is refused like an unknown token, and before the query is looked at.
    if (!accepts(*check, token)) {
        co_return Outcome::Refused;
    }
    if (!query) {
        co_return Outcome::BadReport;
    }
    auto result = query->report();
    if (!result) {
        co_return Outcome::BadReport;
    }
    // One instant serves both the coverage lookup and the stored attempt, so they cannot disagree.
    // It is floored to microseconds, the resolution of a PostgreSQL timestamp.
    const pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(
        state.clock ? state.clock->now() : std::chrono::system_clock::now());
    auto cover =
        co_await coverage::covered(state.pool, check->device_id, check->id, check->parent_id, at);
    if (!cover) {
        co_return std::unexpected(std::move(cover.error()));
    }
    auto tx = co_await state.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::of_database(std::move(tx.error())));
    }
    store::attempts::Observed observed{
        std::move(*result), std::move(cover->device), std::nullopt, at, cover->covered, check->id};
    auto beat = co_await store::attempts::record_attempt(*tx, std::move(observed));
    if (!beat) {
        co_return std::unexpected(std::move(beat.error()));
    }
    auto done = co_await tx->commit();
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    // Publishing waits for the commit, so listeners do not hear of a beat that was rolled back. An
    // empty beat publishes nothing and still counts as Recorded.
    if (*beat && state.bus) {
        const store::attempts::Beat& b = **beat;
        std::optional<std::string> message;
        if (b.message) {
            message = text::clean(*b.message, probe::outcome::message_limit);
        }
        state.bus->publish(events::Signal{events::Signal::Heartbeat{
            check->id, check->device_id,
            events::Beat{b.at, b.status, b.response_time_ms, std::move(message)}}});
    }
    co_return Outcome::Recorded;
}

http::Router push_router(pg::Pool pool, std::optional<events::Bus> bus, clock::SharedClock clock) {
    PushState state{std::move(clock), std::move(pool), std::move(bus)};
    http::Handler accept = [state](http::Request& req) -> asio::awaitable<http::Response> {
        // The limit spans the whole answer, body and database work included; when it runs out the
        // sender gets 503.
        auto answered = co_await runtime::timeout(state.limit, answer(state, req));
        if (!answered) {
            co_return http::empty(bh::status::service_unavailable);
        }
        co_return std::move(*answered);
    };
    http::Router router;
    router.get("/push/{token}", accept);
    router.post("/push/{token}", accept);
    return router;
}

}  // namespace hub::fleet::checks::push
