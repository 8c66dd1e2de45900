/*
 * Trades an enrolment code for a token, and makes codes and revokes tokens for the operator.
 * serve_enrol goes from the address turn to the body, a fresh token and a permit, then lets
 * redeem_and_enrol do its writes in one transaction and turns the outcome into an answer. The
 * store is given digests of code and token, while the clear token leaves in the reply. make_code
 * and revoke run in the caller's transaction, lock the device first and leave the commit to the
 * caller.
 */
#include "fleet/metrics/ingest/enrolment.hpp"

#include <fmt/format.h>

#include "agent_core/wire/bodies.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "fleet/metrics/ingest/store.hpp"

namespace hub::fleet::metrics::ingest::enrolment {

namespace {

namespace asio = boost::asio;
using agent_core::wire::AgentToken;

events::NewEvent enrolled_event(DeviceId device, const std::string& name, Instant at) {
    return events::NewEvent{
        at,
        events::Severity::Info,
        events::Source::Metrics,
        events::ActorKind::Hub,
        events::EventDevice{device, name},
        fmt::format("The agent on {} enrolled; its metrics now come from the agent.", name)};
}

// The refusal names no device, even where one was found, so the throttle counts it by client
// address.
asio::awaitable<http::Response> refused(AgentState state, Address address, Instant now,
                                        RefusalCode code) {
    RefusedRequest refusal{address, std::nullopt, AgentRoute::Enrolment, code};
    auto answered = refuse(std::move(state), std::move(refusal), now);
    co_return co_await std::move(answered);
}

}  // namespace

asio::awaitable<std::expected<Outcome, Error>> redeem_and_enrol(pg::Pool pool, events::Bus bus,
                                                                agent_core::wire::Digest code,
                                                                agent_core::wire::Digest token,
                                                                Instant now) {
    const pg::Timestamp at = stamp(now);
    // Read before the transaction starts, so the answer may be stale by the time the row is
    // locked. It serves to find which device to lock; redeem decides below whether the code still
    // holds.
    auto device = co_await store::code_device(pool, code, at);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    if (!*device) {
        co_return Outcome(Refused{});
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::of_database(std::move(tx.error())));
    }
    // The device row first, as every writer of its agent metrics does.
    auto name = co_await store::lock_named(*tx, **device);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    // The device vanished between the read and the lock. Returning without a commit leaves the
    // code as it was.
    if (!*name) {
        co_return Outcome(Refused{});
    }
    auto spent = co_await store::redeem(*tx, code, **device, at);
    if (!spent) {
        co_return std::unexpected(std::move(spent.error()));
    }
    if (!*spent) {
        // Used, withdrawn or expired since it was read.
        co_return Outcome(Refused{});
    }
    // This refusal commits where the others return without one, so that the code stays spent. It
    // has to stand after redeem and before set_agent_source: any later and the commit would also
    // keep the switch to agent metrics.
    if (!agent_core::wire::is_device_name(**name)) {
        auto committed = co_await tx->commit();
        if (!committed) {
            co_return std::unexpected(Error::of_database(std::move(committed.error())));
        }
        co_return Outcome(Refused{});
    }
    auto source = co_await store::set_agent_source(*tx, **device);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    // Counted from the same now that serve_enrol uses for the reply, so the stored expiry and the
    // one told to the agent start from one instant.
    auto stored =
        co_await store::replace_token(*tx, **device, token, stamp(now + routes::kTokenLifetime));
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    // The event goes through the same transaction as the token, so if recording fails neither the
    // token nor the source switch is kept. events::commit takes the signals along with the
    // transaction in place of a plain commit.
    events::AfterCommit signals(bus);
    const events::NewEvent event = enrolled_event(**device, **name, now);
    auto recorded = co_await events::record(*tx, signals, event);
    if (!recorded) {
        co_return std::unexpected(Error::of_events(std::move(recorded.error())));
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error::of_database(std::move(committed.error())));
    }
    co_return Outcome(Enrolled{**device, std::move(**name)});
}

asio::awaitable<http::Response> serve_enrol(AgentState state, http::Request& request) {
    auto arrival = routes::arrive(state, request);
    if (!arrival) {
        co_return std::move(arrival.error());
    }
    const Address address = arrival->address;
    const Instant now = arrival->now;
    auto body = co_await routes::read_body(state, request, routes::kSmallBodyLimit);
    if (!body) {
        // The address turn goes back before the refusal is answered, so it is not held while that
        // work is awaited. The other refusals below keep this order.
        arrival->turn.release();
        auto answered = refused(state, address, now, body.error());
        co_return co_await std::move(answered);
    }
    auto read = agent_core::wire::read_enrol(body->view());
    // Wiped before the result is looked at, so the bytes that held the code are cleared for a
    // malformed body too.
    body->wipe();
    if (!read) {
        arrival->turn.release();
        auto answered = refused(state, address, now, RefusalCode::EnrolmentRefused);
        co_return co_await std::move(answered);
    }
    auto token = routes::new_token();
    if (!token) {
        co_return unavailable(token.error());
    }
    // Starts as a refusal just to have a value; the paths that leave the block without returning
    // have overwritten it. The block itself ends the permit's life before an answer is built, so
    // recording a refusal does not keep it.
    std::expected<Outcome, Error> outcome = Outcome(Refused{});
    {
        auto permit = co_await state.turns.request();
        if (!permit) {
            co_return refusals::answer(RefusalCode::Unavailable);
        }
        auto work =
            redeem_and_enrol(state.pool, state.bus, read->code.digest(), token->digest(), now);
        outcome = co_await std::move(work);
    }
    read.reset();
    arrival->turn.release();
    if (!outcome) {
        // A device that is gone gets the same refusal as a used, expired or unknown code, so the
        // agent cannot tell these cases apart. Other errors are answered as unavailable.
        if (outcome.error().kind == Error::Kind::NoDevice) {
            auto answered = refused(state, address, now, RefusalCode::EnrolmentRefused);
            co_return co_await std::move(answered);
        }
        co_return unavailable(outcome.error());
    }
    if (std::holds_alternative<Refused>(*outcome)) {
        auto answered = refused(state, address, now, RefusalCode::EnrolmentRefused);
        co_return co_await std::move(answered);
    }
    const auto& enrolled = std::get<Enrolled>(*outcome);
    // Rounded down to whole seconds: an expiry at 12:00:00.750 is told as 12:00:00, so the agent
    // hears a time less than a second early and not a late one.
    const agent_core::wire::Instant expires =
        std::chrono::floor<std::chrono::seconds>(now + routes::kTokenLifetime);
    agent_core::wire::SecretText reply = agent_core::wire::write(
        agent_core::wire::Enrolled{enrolled.device.bytes, enrolled.name, token->text(), expires});
    co_return refusals::json(200, reply.view());
}

asio::awaitable<std::expected<AgentEnrolment, Error>> make_code(
    pg::Transaction& tx, DeviceId device, agent_core::wire::EnrolmentCode code, Instant now) {
    // With a lifetime of 900 seconds, a code made at 12:00:00 expires at 12:15:00. The same
    // instant is stored and returned to the operator.
    const Instant expires = now + kCodeLifetime;
    auto locked = co_await devices::lock(tx, device);
    if (!locked) {
        if (locked.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Error::no_device());
        }
        co_return std::unexpected(Error::of_devices(std::move(locked.error())));
    }
    auto stored = co_await store::insert_code(tx, device, code.digest(), stamp(expires));
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    std::string text;
    text.reserve(code.text().size() + 1);
    text.append(code.text());
    co_return AgentEnrolment{agent_core::wire::SecretText(std::move(text)), expires};
}

// Taking the device lock before touching tokens or codes is the order redeem_and_enrol follows
// too, so a revocation and an enrolment of one device wait for each other.
asio::awaitable<std::expected<bool, Error>> revoke(pg::Transaction& tx, DeviceId device) {
    auto locked = co_await devices::lock(tx, device);
    if (!locked) {
        if (locked.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Error::no_device());
        }
        co_return std::unexpected(Error::of_devices(std::move(locked.error())));
    }
    co_return co_await store::revoke(tx, device);
}

}  // namespace hub::fleet::metrics::ingest::enrolment
