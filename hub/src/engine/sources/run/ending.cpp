/*
 * Closes a run: works out the next sync time and the outcome, then writes the account, the folded
 * slices, the run's record and a possible warning in one transaction. The account's update comes
 * first because it checks the generation; when it matches no row, nothing else is written. The
 * feed and the log are told only after the commit, so they do not speak of an ending that was not
 * stored.
 */
#include "engine/sources/run/ending.hpp"

#include <fmt/format.h>

#include "engine/sources/health.hpp"
#include "engine/sources/schedule.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/slices.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::engine::sources::run::ending {

namespace asio = boost::asio;
namespace events = fleet::events;

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::engine::sources"};

// The ending on the account, only while the run's generation is current.
const std::string& end_sql() {
    // $4 is false for a stopped run; $5 is the error kind, null unless the run failed. A good run
    // sets last_sync_at, zeroes the count and clears the error. A failed one takes a count of 2 to
    // 3 and keeps last_sync_at. A stopped one keeps all of these and only frees the lease and sets
    // next_sync_at. The casts give a null parameter its type.
    static const std::string sql =
        std::string(
            "UPDATE sources.accounts SET run_until = NULL, next_sync_at = $3, "
            "last_sync_at = CASE WHEN $4 AND $5::text IS NULL THEN $6 ELSE last_sync_at END, "
            "failure_count = CASE WHEN NOT $4 THEN failure_count "
            "WHEN $5::text IS NULL THEN 0 ELSE failure_count + 1 END, "
            "last_error_kind = CASE WHEN $4 THEN $5::text ELSE last_error_kind END, "
            "last_error = CASE WHEN $4 THEN $7::text ELSE last_error END "
            "WHERE id = $1 AND run_generation = $2 RETURNING ") +
        std::string(account_columns);
    return sql;
}

}  // namespace

// Speaks only on a change of health, so an account that stays Stalled over ten failed runs is
// warned about once. A change to any other health gives nothing.
std::optional<std::string> warning(const Account& account, Health before, Health after) {
    if (before == after) {
        return std::nullopt;
    }
    if (after == Health::Stalled) {
        return fmt::format("Source account {} has stalled: its syncs keep failing.", account.label);
    }
    if (after == Health::NeedsReconnect) {
        return fmt::format("Source account {} needs to be connected again.", account.label);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<void, Error>> finish(Scheduling scheduling,
                                                   store::runs::Claimed claimed, SyncRunId run,
                                                   const Declaration* declaration, SyncEnd end) {
    // A lost run no longer holds the account, so it leaves the lease, the counts and the next sync
    // time alone.
    if (std::holds_alternative<end::Lost>(end)) {
        co_return std::expected<void, Error>{};
    }
    const auto interval =
        poll_interval(declaration ? std::optional(declaration->poll_interval) : std::nullopt);
    const Instant at = scheduling.clock->now();
    const auto* failed = std::get_if<end::Failed>(&end);
    // Counts as the SQL does: a stored count of 2 gives 3 in both. A stopped run is scheduled with
    // 0 failures, though its stored count stays.
    const std::int32_t failures = failed ? std::max(claimed.account.failure_count, 0) + 1 : 0;
    const Instant next =
        schedule::next(at, interval, failures, failed ? failed->failure.not_before : std::nullopt);
    const bool counted = !std::holds_alternative<end::Stopped>(end);
    std::optional<std::string> kind;
    std::optional<std::string> words;
    if (failed) {
        kind = std::string(word(failed->failure.kind));
        words = std::string(failed->failure.words);
    }
    const Outcome outcome = failed ? Outcome::Failed : (counted ? Outcome::Ok : Outcome::Stopped);

    auto tx = co_await scheduling.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    const pg::Timestamp end_at = store::stored(at);
    const pg::Timestamp next_at = store::stored(next);
    auto rows = co_await tx->query(end_sql(), claimed.account.id, claimed.account.run_generation,
                                   next_at, counted, kind, end_at, words);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    if (rows->size() == 0) {
        co_return std::expected<void, Error>{};
    }
    auto after = store::read_account(rows->front());
    if (!after) {
        co_return std::unexpected(Error::database(std::move(after.error())));
    }
    // The pages' edits go into sync_state, so that between runs it holds
    // the slices whole.
    auto folded = co_await store::slices::fold(*tx, claimed.account.id, nullptr);
    if (!folded) {
        co_return std::unexpected(Error::database(std::move(folded.error())));
    }
    std::optional<std::string_view> error_words;
    if (failed) {
        error_words = failed->failure.words;
    }
    auto recorded =
        co_await store::runs::finish(*tx, run, claimed.account.id, at, outcome, error_words);
    if (!recorded) {
        co_return std::unexpected(Error::database(std::move(recorded.error())));
    }
    // Both are judged at the same instant, so a difference comes from the account's changed
    // columns and not from time passing.
    const Health before = health(HealthFacts::of(claimed.account, interval, true), at);
    const Health now_health = health(HealthFacts::of(*after, interval, true), at);
    events::AfterCommit signals(scheduling.bus);
    if (auto message = warning(*after, before, now_health)) {
        events::NewEvent event;
        event.at = at;
        event.severity = events::Severity::Warning;
        event.source = events::Source::Hub;
        event.actor = events::ActorKind::Hub;
        event.message = std::move(*message);
        // Goes into the same transaction, so the warning is stored only if the ending is.
        auto written = co_await events::record(*tx, signals, event);
        if (!written) {
            co_return std::unexpected(Error::database(std::move(written.error().database)));
        }
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error::database(std::move(committed.error())));
    }
    // Comes after the commit, so whoever reads the account on this signal can find the new state.
    scheduling.feed.publish(claimed.account.id);
    if (failed) {
        logger.warn("source sync failed",
                    {{"source", claimed.account.source}, {"kind", word(failed->failure.kind)}});
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::engine::sources::run::ending
