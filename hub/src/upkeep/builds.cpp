/*
 * Runs two endless loops over the build queue, one that expires leases and one that publishes
 * finished jobs or fails them. Each pass builds a fresh queue handle from the loop's own Builds,
 * logs a failure through job_failed and carries on, so one bad pass does not end the loop. Passes
 * are paced by the steady clock, while the times given to the queue come from the clock in Builds.
 */
#include "upkeep/builds.hpp"

#include <utility>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "runtime/time.hpp"
#include "upkeep/upkeep.hpp"

namespace hub::upkeep {

namespace asio = boost::asio;

asio::awaitable<void> build_leases(Builds builds) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const fleet::builds::jobs::BuildQueue queue{builds.pool, builds.bus, builds.updates};
        const fleet::builds::Instant now = fleet::builds::floor_now(*builds.clock);
        auto pass = fleet::builds::jobs::expire_leases(queue, now);
        auto done = co_await std::move(pass);
        if (!done) {
            job_failed("build_leases", fleet::builds::fault(done.error()));
        }
        // Missed ticks are skipped: the next tick after now, on the grid.
        const auto steady = std::chrono::steady_clock::now();
        // With ticks at 0, 30 and 60 s, a pass that ends at 65 s moves next to 90 s. A tick equal
        // to the present moment is skipped too, so the sleep always has a future end.
        do {
            next += kLeaseSweepPeriod;
        } while (next <= steady);
        co_await runtime::sleep_until(next);
    }
}

asio::awaitable<void> publishing(Builds builds, fleet::builds::publishing::Publisher publisher) {
    namespace publishing = fleet::builds::publishing;
    // One client serves every pass, so it is made before the loop starts.
    auto client = publishing::transfer::Client::make();
    if (!client) {
        job_failed("build_publishing", "http client");
        co_return;
    }
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const fleet::builds::jobs::BuildQueue queue{builds.pool, builds.bus, builds.updates};
        // Starts out as success; both branches below overwrite it.
        std::expected<void, fleet::builds::Error> done;
        if (publisher.bucket) {
            auto pass = publishing::publish_ready(queue, publisher.bucket, builds.clock, *client);
            done = co_await std::move(pass);
        } else {
            const fleet::builds::Instant now = fleet::builds::floor_now(*builds.clock);
            auto pass = publishing::publishing_off(queue, now, publisher.off);
            done = co_await std::move(pass);
        }
        if (!done) {
            job_failed("build_publishing", fleet::builds::fault(done.error()));
        }
        const auto steady = std::chrono::steady_clock::now();
        do {
            next += kPublishingPeriod;
        } while (next <= steady);
        co_await runtime::sleep_until(next);
    }
}

runtime::Task<void> spawn_publishing(asio::any_io_executor executor, Builds builds,
                                     fleet::builds::publishing::Publisher publisher) {
    // The loop dereferences the clock, so a null one is replaced before the coroutine takes its
    // copy.
    if (!builds.clock) {
        builds.clock = clock::system_clock();
    }
    return runtime::spawn(std::move(executor), publishing(std::move(builds), std::move(publisher)));
}

runtime::Task<void> spawn_build_leases(asio::any_io_executor executor, Builds builds) {
    if (!builds.clock) {
        builds.clock = clock::system_clock();
    }
    return runtime::spawn(std::move(executor), build_leases(std::move(builds)));
}

}  // namespace hub::upkeep
