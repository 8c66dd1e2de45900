/*
 * Runs a loop that reads the due accounts, starts a sync task for each that fits, and sleeps a
 * period before the next pass. A pass first clears finished tasks from Running, then spends the
 * free slots in order of due time. The loop owns the Running, so taken slots carry over from pass
 * to pass. A pass that fails is logged and the loop goes on.
 */
#include "engine/sources/scheduler.hpp"

#include <algorithm>

#include "engine/extensions/store.hpp"
#include "engine/sources/run.hpp"
#include "engine/sources/store.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/time.hpp"

namespace hub::engine::sources::scheduler {

namespace asio = boost::asio;

namespace {

constexpr fleet::events::process_log::Logger logger{"pelko_hub::engine::sources"};

// A run_until in the past counts as no run, so an account whose run never cleared it comes up
// again after the lease. The longest due goes first, with id settling ties.
constexpr std::string_view kDue =
    "SELECT id, source FROM sources.accounts WHERE paused_at IS NULL AND next_sync_at <= $1 "
    "AND (run_until IS NULL OR run_until < $1) ORDER BY next_sync_at, id";

asio::awaitable<void> scheduled(Scheduling scheduling, SourceAccountId account) {
    auto done = co_await run::run(std::move(scheduling), account, Trigger::Schedule);
    if (!done) {
        logger.warn("source sync could not be written", {{"error", display(done.error())}});
    }
}

void scheduling_failed(const std::string& error) {
    logger.warn("source scheduling failed", {{"error", error}});
}

asio::awaitable<void> loop(Scheduling scheduling) {
    Running running;
    for (;;) {
        co_await pass(scheduling, &running);
        // A late pass waits the whole period again: no catching up.
        co_await runtime::sleep_for(period);
    }
}

}  // namespace

asio::awaitable<std::size_t> pass(Scheduling scheduling, Running* running) {
    std::erase_if(running->tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
    if (running->tasks.size() >= runs_at_once) {
        co_return 0;
    }
    const std::size_t free = runs_at_once - running->tasks.size();
    const pg::Timestamp now = store::stored(scheduling.clock->now());
    auto db = co_await scheduling.pool.acquire();
    if (!db) {
        scheduling_failed(display(Error::database(db.error())));
        co_return 0;
    }
    auto rows = co_await db->query(kDue, now);
    // Handed back before on_keys turns to the same pool, so the pass doesn't wait for a second
    // connection while holding one.
    db = pg::Connection();
    if (!rows) {
        scheduling_failed(display(Error::database(rows.error())));
        co_return 0;
    }
    if (rows->size() == 0) {
        co_return 0;
    }
    auto on = co_await extensions::on_keys(scheduling.pool);
    if (!on) {
        scheduling_failed(display(Error{Error::Extensions{on.error()}}));
        co_return 0;
    }
    std::size_t started = 0;
    for (const pg::Row& row : *rows) {
        if (started == free) {
            break;
        }
        auto id = row.get<SourceAccountId>("id");
        auto source = row.get<std::string>("source");
        if (!id || !source) {
            scheduling_failed(display(Error::database(id ? source.error() : id.error())));
            co_return started;
        }
        // Skipped accounts take no slot, so a LIMIT of free in the query would start too few: with
        // 2 free and the first row skipped, rows two and three start.
        if (!scheduling.registry.consumer_on(*source, *on)) {
            continue;
        }
        running->tasks.push_back(runtime::spawn(scheduling.executor, scheduled(scheduling, *id)));
        ++started;
    }
    co_return started;
}

runtime::Task<void> spawn_scheduler(Scheduling scheduling) {
    auto ex = scheduling.executor;
    return runtime::spawn(std::move(ex), loop(std::move(scheduling)));
}

}  // namespace hub::engine::sources::scheduler
