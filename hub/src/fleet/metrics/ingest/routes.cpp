/*
 * Mounts the three agent POST routes and holds the steps their handlers share. Each handler starts
 * its serve coroutine under within, which answers UNAVAILABLE when the request limit passes. A
 * serve coroutine such as the renewal one calls arrive first, for the address, the instant and a
 * turn, and later read_body and new_token. Failures come back as values, either a ready response,
 * a RefusalCode or an Error, and the caller decides how they are answered.
 */
#include "fleet/metrics/ingest/routes.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <span>

#include "fleet/access/client_addr.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/ingest/enrolment.hpp"
#include "fleet/metrics/ingest/push.hpp"
#include "fleet/metrics/ingest/renewal.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::metrics::ingest::routes {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::ingest"};

enum class Which { Enrol, Renew, Push };

// A declared length over the limit; a header that does not read as an
// unsigned 64-bit decimal plays no part.
bool declares_too_much(const http::RequestHead& head, std::size_t limit) {
    auto it = head.find(bh::field::content_length);
    if (it == head.end()) {
        // A false from this function only skips the early refusal; read_body still sets the limit
        // on the request before reading.
        return false;
    }
    std::string_view v(it->value().data(), it->value().size());
    if (v.empty()) {
        return false;
    }
    for (char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 || b > 126) && c != '\t') {
            return false;
        }
    }
    // One leading plus is accepted, so +5000 reads as 5000. A lone plus leaves an empty text,
    // which the next test passes over.
    if (v.starts_with('+')) {
        v.remove_prefix(1);
    }
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    std::uint64_t n = 0;
    for (char c : v) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that n * 10 + d cannot wrap. 18446744073709551615 is still
        // read, while the same digits ending in 6 stop here, because n is then one more than
        // (UINT64_MAX - 6) / 10.
        if (n > (UINT64_MAX - d) / 10) {
            return false;  // overflows: not such a number
        }
        n = n * 10 + d;
    }
    return n > limit;
}

// The route's work is made outside any coroutine, so that nothing of the
// handler's state sits in a frame of its own.
http::Handler handler(AgentState state, Which which) {
    // The request goes into the work by reference, so it has to outlive the reply that is awaited.
    return [state, which](http::Request& request) -> http::Reply {
        if (which == Which::Enrol) {
            return within(state.request_limit, enrolment::serve_enrol(state, request));
        }
        if (which == Which::Renew) {
            return within(state.request_limit, renewal::serve_renew(state, request));
        }
        return within(state.request_limit, push::serve_push(state, request));
    };
}

}  // namespace

AgentState make_state(pg::Pool pool, feed::Feed feed, events::Bus bus, clock::SharedClock clock) {
    // The recorder is built from the pool and the bus before both are moved into the state below;
    // afterwards they would be empty.
    Recorder recorder(pool, bus);
    // An empty clock is replaced by the system clock, because AgentState::now dereferences it
    // without a check.
    return AgentState{clock ? std::move(clock) : clock::system_clock(),
                      std::move(pool),
                      std::move(feed),
                      std::move(bus),
                      std::move(recorder),
                      Turns()};
}

http::Router agent_router(pg::Pool pool, feed::Feed feed, events::Bus bus,
                          clock::SharedClock clock) {
    return agent_router(
        make_state(std::move(pool), std::move(feed), std::move(bus), std::move(clock)));
}

http::Router agent_router(AgentState state) {
    http::Router router;
    router.post("/agent/v1/enrol", handler(state, Which::Enrol));
    router.post("/agent/v1/renew", handler(state, Which::Renew));
    router.post("/agent/v1/push", handler(state, Which::Push));
    return router;
}

asio::awaitable<http::Response> within(std::chrono::steady_clock::duration limit,
                                       asio::awaitable<http::Response> work) {
    auto answered = co_await runtime::timeout(limit, std::move(work));
    if (!answered) {
        logger.warn("an agent request was not answered in time", {});
        co_return refusals::answer(RefusalCode::Unavailable);
    }
    co_return std::move(*answered);
}

http::Response unmounted() {
    logger.error("an agent route is mounted without the permitted-networks layer", {});
    return refusals::answer(RefusalCode::Unavailable);
}

std::optional<Address> client_address(const http::Request& request) {
    const auto* addr = request.extensions.get<access::ClientAddr>();
    if (addr == nullptr || addr->address.is_unspecified()) {
        return std::nullopt;
    }
    return addr->address;
}

std::expected<Arrival, http::Response> arrive(const AgentState& state,
                                              const http::Request& request) {
    auto address = client_address(request);
    if (!address) {
        return std::unexpected(unmounted());
    }
    // Read once and carried in the arrival, so that a renewal's admission, its stored expiry and
    // the record of a refusal all rest on the same instant.
    const Instant now = state.now();
    auto turn = state.turns.address(*address);
    if (!turn) {
        // Answered directly and not through refuse, so the recorder hears nothing of an address
        // that is out of turns.
        return std::unexpected(refusals::answer(RefusalCode::Unavailable));
    }
    return Arrival{*address, now, std::move(*turn)};
}

std::expected<RandomBytes, Error> random(std::size_t n) {
    RandomBytes out(n);
    // RAND_bytes returns 1 on success only; otherwise the reason is taken from OpenSSL's error
    // queue at once, before another call can change it. The length is narrowed to int, so n has to
    // fit in one.
    if (RAND_bytes(out.bytes().data(), static_cast<int>(n)) != 1) {
        return std::unexpected(Error::of_random(ERR_get_error()));
    }
    return out;
}

std::expected<agent_core::wire::AgentToken, Error> new_token() {
    using agent_core::wire::AgentToken;
    auto bytes = random(AgentToken::random_bytes);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // The token is built before bytes leaves scope, which is when the random buffer is zeroed.
    return AgentToken::from_random(std::span<std::uint8_t, AgentToken::random_bytes>(
        bytes->bytes().data(), AgentToken::random_bytes));
}

asio::awaitable<std::expected<agent_core::wire::SecretText, RefusalCode>> read_body(
    AgentState state, http::Request& request, std::size_t limit) {
    if (declares_too_much(request.head(), limit)) {
        co_return std::unexpected(RefusalCode::TooLarge);
    }
    // Set before body is called, so that a body with a missing or unreadable length is bounded as
    // well.
    request.body_limit = limit;
    auto reading = request.body();
    // Two layers come back: the outer one is empty when the time ran out, the inner one when the
    // reading itself failed. The double dereference at the end passes through both.
    auto got = co_await runtime::timeout(state.body_limit, std::move(reading));
    if (!got) {
        co_return std::unexpected(RefusalCode::Unavailable);
    }
    if (!*got) {
        co_return std::unexpected(RefusalCode::TooLarge);
    }
    co_return agent_core::wire::SecretText(std::move(**got));
}

}  // namespace hub::fleet::metrics::ingest::routes
