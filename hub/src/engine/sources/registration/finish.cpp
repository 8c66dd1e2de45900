/*
 * Turns a confirmed installation into a stored source account. `store` claims a finishing turn on
 * the attempt, `turn` does the work, and a guard settles the attempt with the result. The turn
 * checks its input, proves the key by minting a token, commits the account, and only then
 * publishes it and starts syncing. A failure before the commit ends the turn early, either as a
 * named failure or as a release that carries none.
 */
#include "engine/sources/registration/finish.hpp"

#include <string>
#include <utility>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/connect.hpp"
#include "engine/sources/graphql/changes.hpp"
#include "engine/sources/graphql/views.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/trail.hpp"

namespace hub::engine::sources::registration::finish {

namespace asio = boost::asio;
namespace events = fleet::events;

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::engine::sources"};

// Used where the input is unusable or GitHub refused the key; `released` is its counterpart for a
// mint or a store step that did not go through, and carries no failure reason.
steps::Finished failed(std::string_view why, shown::Failure failure) {
    logger.warn("github connection could not be stored", {{"error", std::string(why)}});
    return steps::FailedWith{failure};
}

steps::Finished released(std::string_view why) {
    logger.warn("github connection could not be stored", {{"error", std::string(why)}});
    return steps::Released{};
}

std::string fault_text(const api_errors::ApiError& e) {
    if (const api_errors::Fault* f = api_errors::fault_of(e)) {
        return f->display();
    }
    return e.message;
}

// Steps of one turn up to its outcome; the turn's guard settles it.
asio::awaitable<steps::Finished> turn(Scheduling s, steps::Finish finish,
                                      std::uint64_t installation_id, clock::Instant now) {
    const std::string app_id = std::to_string(finish.app_id);
    const std::string installation = std::to_string(installation_id);
    auto checked = connect::check(finish.label, app_id, installation, finish.key.text());
    if (!checked) {
        co_return failed(display(checked.error()), shown::Failure::ReplyUnusable);
    }
    const Declaration* github = s.registry.declaration("github");
    if (github == nullptr) {
        co_return failed(display(Error{Error::UnknownSource{}}), shown::Failure::ReplyUnusable);
    }
    auto& tokens = s.transport.tokens();
    // Taken before the mint suspends and passed to `keep` together with the token it belongs to.
    const std::uint64_t ticket = tokens.ticket();
    const clock::Instant asked_at = s.clock->now();
    // A copy goes to the mint, since `store_installation` needs `checked->key` again later.
    acquisition::AppKey key = checked->key;
    auto minted = co_await acquisition::mint(s.transport, github, std::move(key), asked_at);
    if (!minted) {
        if (minted.error().kind == acquisition::MintFailure::Kind::Refused) {
            co_return failed(display(Error{Error::KeyRefused{}}), shown::Failure::KeyRefused);
        }
        co_return released(display(Error{Error::Unreachable{}}));
    }

    // Declared outside the block so the stored result outlives the transaction, which is gone
    // before anything is published.
    std::optional<graphql::StoredInstallation> done;
    bool consumer = false;
    {
        auto tx = co_await s.pool.begin();
        if (!tx) {
            co_return released(display(Error::database(std::move(tx.error()))));
        }
        events::Trail trail(finish.starter.op, finish.starter.client, s.bus, now);
        auto stored = co_await graphql::store_installation(*tx, *s.vault, std::move(trail),
                                                           github->key, checked->label,
                                                           checked->key, finish.key.text(), now);
        if (!stored) {
            co_return released(fault_text(stored.error()));
        }
        // Asked through the still open transaction; an error here leaves before the commit, so the
        // account is not stored.
        auto on = co_await graphql::switched_on(*tx);
        if (!on) {
            co_return released(display(on.error()));
        }
        consumer = s.registry.consumer_on(github->key, *on);
        auto committed = co_await events::commit(*tx, stored->signals);
        if (!committed) {
            co_return released(display(Error::database(std::move(committed.error()))));
        }
        done.emplace(std::move(*stored));
    }
    const SourceAccountId account = done->account.id;
    // Published after the commit so that a listener reading the account finds it.
    s.feed.publish(account);
    // With no consumer the minted token has served only as proof of the key and is dropped.
    if (consumer) {
        tokens.keep(account, ticket, std::move(minted->token), minted->expires);
        connect::first_run(s, account);
    }
    co_return steps::Stored{consumer, account};
}

}  // namespace

asio::awaitable<std::optional<steps::Finished>> store(Scheduling scheduling, Attempts attempts,
                                                      AttemptId id, std::uint64_t installation_id) {
    const clock::Instant now = scheduling.clock->now();
    auto begun =
        attempts.step(id, now, [](Attempt& a, clock::Instant at) { return a.begin_finish(at); });
    if (!begun) {
        co_return std::nullopt;
    }
    // Copied out first because `*begun` is moved into `turn` below.
    const std::uint32_t number = begun->turn;
    // The guard is in place before `turn` runs, so leaving by an exception still destroys it.
    // Resetting it explicitly settles the attempt before the caller gets the outcome.
    std::optional<Settle> settle;
    settle.emplace(attempts, scheduling.clock, id, number);
    steps::Finished outcome = co_await turn(scheduling, std::move(*begun), installation_id, now);
    settle->instead(outcome);
    settle.reset();
    co_return outcome;
}

}  // namespace hub::engine::sources::registration::finish
