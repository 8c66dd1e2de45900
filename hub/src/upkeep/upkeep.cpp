/*
 * Starts the hub's background work and hands back the task handles. The two daily jobs are wrapped
 * as callables that run_daily calls with the current time, while the other tasks are loops started
 * by their own areas. The services are copied out of UpkeepServices into each task. The sources
 * scheduler and the VPN reader are started only when their services are present. job_failed is the
 * shared warning that the build loops log through.
 */
#include "upkeep/upkeep.hpp"

#include <utility>

#include "engine/sources/scheduler.hpp"
#include "fleet/access/prune.hpp"
#include "fleet/access/store/prune.hpp"
#include "fleet/builds/builders.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/checks/scheduler/scheduler.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/upkeep.hpp"
#include "fleet/metrics/collector/collector.hpp"
#include "fleet/metrics/ingest/stale.hpp"
#include "fleet/notifications/dispatch.hpp"
#include "fleet/vpn/reader.hpp"
#include "runtime/time.hpp"
#include "upkeep/builds.hpp"
#include "upkeep/keep.hpp"

namespace hub::upkeep {

namespace {

namespace asio = boost::asio;
namespace daily = fleet::events::upkeep;

constexpr fleet::events::process_log::Logger logger{"pelko_hub::upkeep"};

// Gives run_daily its way of waiting, as a plain function that the Sleep callable can wrap without
// capturing anything.
asio::awaitable<void> steady_sleep(std::chrono::nanoseconds wait) {
    co_await runtime::sleep_for(wait);
}

// Pruning expired builder tokens takes their builders with them: the
// tokens go in one transaction with the audit entries of the builders that
// went, so that no builder disappears unaudited; then the rest is pruned.
asio::awaitable<daily::Outcome> access_prune(pg::Pool pool, clock::Instant now) {
    // The builders are listed before any token is deleted, because the audit step below needs to
    // know those that the deletion takes away.
    auto before = co_await fleet::builds::store::builders::builders(pool);
    if (!before) {
        co_return std::unexpected(fleet::builds::fault(before.error()));
    }
    const fleet::builds::Instant at = std::chrono::floor<std::chrono::microseconds>(now);
    {
        // The block ends the transaction's lifetime before the general prune, which works from the
        // pool itself.
        auto tx = co_await pool.begin();
        if (!tx) {
            co_return std::unexpected(fleet::access::error::fault_label(
                fleet::access::error::Error::from_database(tx.error()).kind));
        }
        auto tokens = co_await fleet::access::store::prune_builder_tokens(*tx, at);
        if (!tokens) {
            co_return std::unexpected(fleet::access::error::fault_label(
                fleet::access::error::Error::from_database(tokens.error()).kind));
        }
        // Works inside the same transaction, so its entries and the deletion become lasting
        // together at the commit. A failure here returns before the commit, and neither is kept.
        // The list is moved in and must not be used afterwards.
        auto audited =
            co_await fleet::builds::builders::audit_removed_in(*tx, std::move(*before), at, true);
        if (!audited) {
            co_return std::unexpected(fleet::builds::fault(audited.error()));
        }
        auto committed = co_await tx->commit();
        if (!committed) {
            co_return std::unexpected(std::string_view("database"));
        }
    }
    // Reached only once the token deletion is committed, so a failure here fails the job but does
    // not bring the tokens back.
    auto pruned = co_await fleet::access::prune(pool, now);
    if (!pruned) {
        co_return std::unexpected(fleet::access::error::fault_label(pruned.error().kind));
    }
    co_return daily::Outcome{};
}

// Callables are made outside any coroutine: GCC 12 copies a closure in a
// coroutine frame bitwise, which breaks the handles it captured.
daily::Job retention_job(pg::Pool pool) {
    // The closure holds its own pool handle, and keep takes the pool by value, so the running
    // coroutine does not depend on the closure's copy.
    return [pool](clock::Instant now) { return keep(pool, now); };
}

daily::Job access_prune_job(pg::Pool pool) {
    return [pool](clock::Instant now) { return access_prune(pool, now); };
}

runtime::Task<void> spawn_daily(asio::any_io_executor ex, std::string_view name,
                                clock::SharedClock clock, daily::Job job) {
    return runtime::spawn(std::move(ex), daily::run_daily(name, std::move(clock), std::move(job),
                                                          daily::Sleep(steady_sleep)));
}

// Pairs the bucket with the reason for not publishing. The publishing loop reads the reason only
// when there is no bucket; with none given, the Publisher's default stays.
fleet::builds::publishing::Publisher publisher(const UpkeepServices& s) {
    fleet::builds::publishing::Publisher out{s.release_bucket};
    if (s.publishing_off) {
        out.off = *s.publishing_off;
    }
    return out;
}

}  // namespace

// The daily jobs come first and the optional tasks last, so the number of handles varies with the
// configuration. A caller should not rely on a fixed count or on the position of the optional
// ones.
std::vector<runtime::Task<void>> spawn(const UpkeepServices& s) {
    std::vector<runtime::Task<void>> tasks;
    tasks.push_back(spawn_daily(s.executor, "retention", s.clock, retention_job(s.pool)));
    tasks.push_back(spawn_daily(s.executor, "access_prune", s.clock, access_prune_job(s.pool)));
    tasks.push_back(spawn_publishing(s.executor, Builds{s.pool, s.bus, s.build_updates, s.clock},
                                     publisher(s)));
    tasks.push_back(
        spawn_build_leases(s.executor, Builds{s.pool, s.bus, s.build_updates, s.clock}));
    // The attempt settings are gathered here and moved into the scheduler, so this local is spent
    // after the call.
    fleet::checks::scheduler::attempt::Probing probing{s.vault, s.policy, s.vpn_local_api, {}};
    tasks.push_back(fleet::checks::scheduler::spawn_scheduler(s.executor, s.pool, s.bus, s.clock,
                                                              std::move(probing)));
    tasks.push_back(fleet::metrics::collector::spawn_collector(
        s.executor, s.pool, s.metrics_feed, s.bus, s.clock, {s.vault, s.policy}));
    tasks.push_back(fleet::notifications::dispatch::spawn_dispatcher(
        s.executor, s.pool, s.bus, s.clock, {s.vault, s.policy}, s.lanes));
    tasks.push_back(
        fleet::metrics::ingest::stale::spawn_stale_watch(s.executor, s.pool, s.bus, s.clock));
    // Then, in this order: the sources scheduler and, with a VPN node's
    // local API, the VPN reader.
    if (s.sources) {
        tasks.push_back(
            engine::sources::scheduler::spawn_scheduler(engine::sources::Scheduling::make(
                s.executor, s.pool, s.bus, s.clock, s.vault, *s.sources)));
    }
    if (s.vpn_feed) {
        fleet::vpn::reader::Reading reading{s.vpn_broker, s.pool, s.bus, s.clock, *s.vpn_feed};
        // The reader may decline to start, in which case no handle is added. The local API address
        // is passed on even when it is not set.
        if (auto reader =
                fleet::vpn::reader::spawn_reader(s.executor, s.vpn_local_api, std::move(reading))) {
            tasks.push_back(std::move(*reader));
        }
    }
    return tasks;
}

// The fault is a short word or label, so the log line does not carry the full error.
void job_failed(std::string_view job, std::string_view fault) {
    logger.warn("scheduled job failed", {{"job", job}, {"fault", fault}});
}

}  // namespace hub::upkeep
