/*
 * Trades an agent's bearer token for a new one within a single request. serve_renew takes one of
 * the address's turns through routes::arrive, renewed does the checks and the database write, and
 * the outcome is either the new token as JSON or a Stop that stopped turns into an answer. The
 * steps run from credential to admission, body, new token and store, so nothing is written before
 * the caller is admitted and its body has been read. The store is given the digests of both
 * tokens, not their text.
 */
#include "fleet/metrics/ingest/renewal.hpp"

#include "agent_core/wire/bodies.hpp"
#include "fleet/metrics/ingest/admission.hpp"
#include "fleet/metrics/ingest/credential.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "fleet/metrics/ingest/store.hpp"

namespace hub::fleet::metrics::ingest::renewal {

namespace {

namespace asio = boost::asio;
namespace wire = agent_core::wire;

// One JSON object: white space, then "{".
bool an_object(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\n\r");
    // An empty or blank body gives npos and ends here, before body[first] is evaluated.
    return first != std::string_view::npos && body[first] == '{' && wire::read_renew(body);
}

struct Renewed {
    wire::AgentToken token;
    Instant expires_at;
};

// Everything after the address turn; the turns still held are given back
// before the stop is answered.
asio::awaitable<std::expected<Renewed, Stop>> renewed(AgentState state, http::Request& request,
                                                      AddressTurn address, Instant now) {
    auto presented = credential::bearer(request.head());
    if (!presented) {
        co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused));
    }
    // The address turn moves into admission; what comes back holds the device's turn, which stays
    // with this coroutine until it returns.
    auto admitting = admission::admit(state, presented->digest(), std::move(address), now);
    auto admitted = co_await std::move(admitting);
    if (!admitted) {
        co_return std::unexpected(std::move(admitted.error()));
    }
    // Refusals from here on can name the device, so it is passed into their Stop.
    const DeviceId device = admitted->turn.key();
    auto body = co_await routes::read_body(state, request, routes::kSmallBodyLimit);
    if (!body) {
        co_return std::unexpected(Stop::refused(body.error(), device));
    }
    const bool readable = an_object(body->view());
    body->wipe();
    if (!readable) {
        co_return std::unexpected(Stop::refused(RefusalCode::Malformed, device));
    }
    auto token = routes::new_token();
    if (!token) {
        co_return std::unexpected(Stop::failed(std::move(token.error())));
    }
    const Instant expires = now + routes::kTokenLifetime;
    {
        // The permit covers the store call alone and is given back at the end of this block.
        auto permit = co_await state.turns.request();
        if (!permit) {
            co_return std::unexpected(Stop::busy());
        }
        auto stored = co_await store::renew(state.pool, presented->digest(), token->digest(),
                                            stamp(now), stamp(expires));
        if (!stored) {
            co_return std::unexpected(Stop::failed(std::move(stored.error())));
        }
        // An empty result means no row held the presented digest unexpired at the moment of the
        // update. That can follow a successful admission when the token was replaced in between;
        // the new token is then never sent.
        if (!*stored) {
            co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused, device));
        }
    }
    presented->wipe_text();
    co_return Renewed{std::move(*token), expires};
}

}  // namespace

asio::awaitable<http::Response> serve_renew(AgentState state, http::Request& request) {
    auto arrival = routes::arrive(state, request);
    if (!arrival) {
        co_return std::move(arrival.error());
    }
    auto work = renewed(state, request, std::move(arrival->turn), arrival->now);
    auto done = co_await std::move(work);
    if (!done) {
        // Only the turn was moved out of the arrival, so its address and instant can still be used
        // here.
        auto answered = stopped(state, AgentRoute::Renewal, arrival->address, arrival->now,
                                std::move(done.error()));
        co_return co_await std::move(answered);
    }
    // The expiry is rounded down to whole seconds, so the agent is not told a later end than the
    // stored one: 12:00:00.9 is sent as 12:00:00.
    wire::SecretText reply = wire::write(wire::Renewed{
        done->token.text(), std::chrono::floor<std::chrono::seconds>(done->expires_at)});
    done->token.wipe_text();
    co_return refusals::json(200, reply.view());
}

}  // namespace hub::fleet::metrics::ingest::renewal
