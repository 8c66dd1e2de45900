// The collector's rounds with the device list and the collections played by
// the test: the fan-out, the events of a device that fails and recovers,
// and what a round forgets.

#include "fleet/metrics/collector/round.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/collector/collector.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::metrics::collector::test {
namespace {

using namespace std::chrono_literals;
using devices::Device;

// What the played collections saw and are allowed to do.
struct Stage {
    // Guards the events, the count and the outcomes while collections run. A collection lets go of
    // it before it waits, so a blocked one does not stop the others from starting.
    std::mutex mu;
    std::vector<std::string> events;  // "start NAME" and "end NAME", in order
    int started = 0;
    // Carries the number of starts so far, so a test can wait for the eighth or ninth instead of
    // sleeping.
    runtime::WatchSender<int> started_watch{0};
    // How many collections may end, counted in the order they started. The initial 1000 is more
    // than any test here starts, so only a test that lowers it makes collections wait.
    runtime::WatchSender<int> released{1000};
    // Per device name, the outcomes of its rounds in turn; success when
    // none is left.
    std::unordered_map<std::string, std::vector<std::optional<Failure>>> outcomes;
};

// Takes the vector by value, so the coroutine owns its copy and a test may change the shared list
// between rounds.
asio::awaitable<devices::Result<std::vector<Device>>> listed(std::vector<Device> devices) {
    co_return devices;
}

asio::awaitable<void> no_detection(std::shared_ptr<const Context>, Device) {
    co_return;
}

// Stands in for one device's collection: notes its start, takes the next scripted outcome, waits
// until the stage releases it and then notes its end. The stage is a shared pointer held by the
// coroutine, so it lives as long as any collection that still waits.
asio::awaitable<Finished> played(std::shared_ptr<Stage> stage, Device device) {
    int me = 0;
    std::optional<Failure> outcome;
    {
        std::lock_guard lock(stage->mu);
        stage->events.push_back("start " + device.name);
        // Numbers the collections from 0 in starting order. Releasing 1 therefore lets number 0
        // end and no other.
        me = stage->started++;
        // A name without scripted outcomes gets an empty queue here, which means success.
        auto& queue = stage->outcomes[device.name];
        if (!queue.empty()) {
            outcome = queue.front();
            queue.erase(queue.begin());
        }
        // Sent while the lock is held, so the counts go out in rising order.
        stage->started_watch.send(stage->started);
    }
    auto rx = stage->released.subscribe();
    auto past_me = [me](int n) { return n > me; };
    // Goes on at once if the present value is already high enough. That matters with the initial
    // 1000, which is not sent again.
    co_await rx.wait_for(std::move(past_me));
    {
        std::lock_guard lock(stage->mu);
        stage->events.push_back("end " + device.name);
    }
    Finished out{device.id, device.name, Kept{}};
    if (outcome) {
        out.outcome = std::unexpected(*outcome);
    }
    co_return out;
}

class Round : public CollectorTest {
  protected:
    // Adds a row for the device, so events can be stored with its id and name. The source and the
    // operating system are set only on the returned object; that is enough, because the collector
    // gets its devices from the test's list and not from the table.
    Device seeded(const std::string& name,
                  devices::MetricsSource source = devices::MetricsSource::Ssh,
                  devices::OperatingSystem os = devices::OperatingSystem::Linux) {
        test_support::inventory::DeviceSeed d;
        const auto id = test_support::inventory::add_device(db_.database(), site_, name, d);
        Device out;
        out.id = id;
        out.name = name;
        out.remote.metrics_source = source;
        out.os = os;
        return out;
    }

    Steps steps(std::shared_ptr<Stage> stage, std::shared_ptr<std::vector<Device>> devices) {
        Steps s;
        // Reads the shared vector at each call, so a change a test makes after one round is seen
        // by the next.
        s.list = [devices](pg::Pool) { return listed(*devices); };
        s.detect = &no_detection;
        s.collect = [stage](std::shared_ptr<const Context>, Device d, std::optional<Kept>) {
            return played(stage, std::move(d));
        };
        return s;
    }

    // The count comes back as text, so the tests compare it with strings such as "1".
    std::string events_with(std::string_view message) {
        return query("select count(*) from events.event_log where message = '" +
                     std::string(message) + "'");
    }
};

TEST_F(Round, RunsAtMostEightAtOnceInListOrder) {
    auto stage = std::make_shared<Stage>();
    // Must come before the round starts: with 0 released no collection can end, and the number
    // running can only grow up to the limit.
    stage->released.send(0);
    auto devices = std::make_shared<std::vector<Device>>();
    // The names run from d10 to d21, in the order in which they should start.
    for (int k = 0; k < 12; ++k) {
        devices->push_back(seeded("d" + std::to_string(10 + k)));
    }
    // Neither this device nor the Windows one is collected over SSH. They are in the list to show
    // that a round passes over them: only 12 devices end up kept.
    devices->push_back(seeded("agent", devices::MetricsSource::Agent));
    devices->push_back(
        seeded("windows", devices::MetricsSource::Ssh, devices::OperatingSystem::Windows));
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto collector = std::make_shared<Collector>(context(pool), steps(stage, devices));
        // The round runs as a task of its own. Awaiting it here would hang, since it cannot end
        // before the lines below release the collections.
        auto task = runtime::spawn(ex, [collector]() { return collector->round(); });
        auto rx = stage->started_watch.subscribe();
        co_await rx.wait_for([](int n) { return n == 8; });
        // Nothing ends before the test lets it: the ninth waits.
        {
            std::lock_guard lock(stage->mu);
            EXPECT_EQ(stage->started, 8);
        }
        // Lets number 0, d10, end. That frees one place, and the ninth device takes it.
        stage->released.send(1);
        co_await rx.wait_for([](int n) { return n == 9; });
        stage->released.send(1000);
        auto done = co_await task.join();
        EXPECT_TRUE(done.has_value());
        EXPECT_EQ(collector->kept().size(), 12u);
    });
    std::vector<std::string> starts;
    int running = 0;
    int most = 0;
    // Index 0 can stand for "none yet" because the first event is a start: a collection notes its
    // end only after its start.
    std::size_t first_end = 0;
    for (std::size_t k = 0; k < stage->events.size(); ++k) {
        const auto& e = stage->events[k];
        if (e.starts_with("start ")) {
            starts.push_back(e.substr(6));
            // Replays the events with a running count, whose peak is the number of collections
            // that ran at once.
            most = std::max(most, ++running);
        } else {
            --running;
            if (first_end == 0) {
                first_end = k;
            }
        }
    }
    EXPECT_EQ(most, 8);
    EXPECT_EQ(first_end, 8u);  // the ninth started after the first end
    // Events 0 to 7 are the starts of d10 to d17. Then d10 ends, the only one released, and d18,
    // ninth in the list, starts.
    EXPECT_EQ(stage->events[8], "end d10");
    EXPECT_EQ(stage->events[9], "start d18");
    std::vector<std::string> want;
    for (int k = 0; k < 12; ++k) {
        want.push_back("d" + std::to_string(10 + k));
    }
    EXPECT_EQ(starts, want);
}

TEST_F(Round, OneEventWhenADeviceStopsBeingCollectableAndOneWhenItIsBack) {
    auto stage = std::make_shared<Stage>();
    auto devices = std::make_shared<std::vector<Device>>();
    devices->push_back(seeded("flaky"));
    const auto unreachable =
        Failure::of_link(ssh::link::Error::of(ssh::link::Error::Kind::Unreachable));
    // Three rounds fail. The fourth finds the queue empty and succeeds, which is the recovery.
    stage->outcomes["flaky"] = {unreachable, unreachable, unreachable};
    // Captures from debug level up, because repeated failures are logged at DEBUG.
    events::process_log::Capture log("debug");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        Collector collector(context(pool), steps(stage, devices));
        for (int k = 0; k < 3; ++k) {
            co_await collector.round();
            EXPECT_TRUE(collector.failing().contains(devices->front().id));
        }
        // Three failed rounds, one event: a device already among the failing ones gets no second
        // event.
        EXPECT_EQ(events_with(kFailingMessage), "1");
        EXPECT_EQ(events_with(kRecoveredMessage), "0");
        co_await collector.round();
        EXPECT_TRUE(collector.failing().empty());
    });
    EXPECT_EQ(events_with(kFailingMessage), "1");
    EXPECT_EQ(events_with(kRecoveredMessage), "1");
    EXPECT_EQ(query("select severity || ' ' || source || ' ' || device_name from events.event_log "
                    "where message = '" +
                    std::string(kFailingMessage) + "'"),
              "warning metrics flaky");
    int warn = 0;
    int debug = 0;
    for (const auto& line : log.lines()) {
        // The longer text has to be tested first. The shorter one is its beginning, so the other
        // way round every repeat would count as a first failure.
        if (line.find("the metrics collection failed again") != std::string::npos) {
            ++debug;
            EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
        } else if (line.find("the metrics collection failed") != std::string::npos) {
            ++warn;
            EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            EXPECT_NE(line.find("the device's SSH port cannot be reached"), std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(warn, 1);
    EXPECT_EQ(debug, 2);
}

TEST_F(Round, AFailedEventWriteIsTriedAgainNextRound) {
    auto stage = std::make_shared<Stage>();
    auto devices = std::make_shared<std::vector<Device>>();
    devices->push_back(seeded("flaky"));
    const auto timed_out = Failure::of(Failure::Kind::TimedOut);
    stage->outcomes["flaky"] = {timed_out, timed_out};
    events::process_log::Capture log("debug");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        Collector collector(context(pool), steps(stage, devices));
        // Only writing to the event log is refused; the rest of the database goes on working for
        // the round.
        db_.run_sql(Login::Owner, "revoke insert on events.event_log from pelko_runtime");
        co_await collector.round();
        db_.run_sql(Login::Owner, "grant insert on events.event_log to pelko_runtime");
        // The device is not marked as failing while its event is unwritten. If it were, the next
        // round would take the failure for a repeat and the event would never be stored.
        EXPECT_TRUE(collector.failing().empty());
        co_await collector.round();
        EXPECT_TRUE(collector.failing().contains(devices->front().id));
    });
    EXPECT_EQ(events_with(kFailingMessage), "1");
    int unwritten = 0;
    int warned = 0;
    for (const auto& line : log.lines()) {
        if (line.find("the metrics failure event cannot be written") != std::string::npos) {
            ++unwritten;
        }
        // The quotes match the complete message, so "failed again" is not counted.
        if (line.find("\"the metrics collection failed\"") != std::string::npos) {
            ++warned;
            EXPECT_NE(line.find("within 20 seconds"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(unwritten, 1);
    // Two warnings, because the second failure counts as the first again after the unwritten
    // event.
    EXPECT_EQ(warned, 2);
}

TEST_F(Round, ForgetsDeletedAndDeselectedDevicesWithoutAWord) {
    auto stage = std::make_shared<Stage>();
    auto devices = std::make_shared<std::vector<Device>>();
    devices->push_back(seeded("gone"));
    devices->push_back(seeded("moved"));
    const auto lost = Failure::of_link(ssh::link::Error::of(ssh::link::Error::Kind::Lost));
    // An empty outcome is a success, so "gone" is kept after round one and reported as deleted in
    // round two.
    stage->outcomes["gone"] = {std::nullopt, Failure::of(Failure::Kind::DeviceDeleted)};
    stage->outcomes["moved"] = {lost};
    events::process_log::Capture log("debug");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        Collector collector(context(pool), steps(stage, devices));
        co_await collector.round();
        EXPECT_TRUE(collector.kept().contains((*devices)[0].id));
        EXPECT_TRUE(collector.failing().contains((*devices)[1].id));
        // "moved" now sends its metrics through an agent.
        (*devices)[1].remote.metrics_source = devices::MetricsSource::Agent;
        // The two devices leave in different ways: "gone" through the outcome of its collection,
        // "moved" because it is no longer collected over SSH.
        co_await collector.round();
        EXPECT_TRUE(collector.kept().empty());
        EXPECT_TRUE(collector.failing().empty());
    });
    // This one event is from the loss of "moved" in round one. The deletion adds none, and leaving
    // the failing set without a successful round is not a recovery.
    EXPECT_EQ(events_with(kFailingMessage), "1");
    EXPECT_EQ(events_with(kRecoveredMessage), "0");
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("the device was deleted"), std::string::npos) << line;
    }
}

TEST(CollectorGrid, ALateRoundIsFollowedAtOnceAndTheGridResumes) {
    // Time zero of the grid. Tick n is due n periods later; the expected times below put a period
    // at 30 s.
    const std::chrono::steady_clock::time_point grid{};
    // A round from 0 to 75 s: the next at once, as tick 2 of the grid.
    auto [at, tick] = next_tick(grid, 0, grid + 75s, kPeriod);
    // Ticks 1 and 2, at 30 s and 60 s, have both passed by 75 s. They are not made up one by one:
    // a single round starts now and takes the number of the latest, 2.
    EXPECT_EQ(at, grid + 75s);
    EXPECT_EQ(tick, 2u);
    // That one ends before 90 s: the next at 90 s.
    std::tie(at, tick) = next_tick(grid, tick, grid + 80s, kPeriod);
    // Tick 3 is still ahead at 80 s, so the round waits for it. Counting from the late start
    // instead would give 105 s and shift the grid for good.
    EXPECT_EQ(at, grid + 90s);
    EXPECT_EQ(tick, 3u);
    // A short round keeps the beat.
    std::tie(at, tick) = next_tick(grid, tick, grid + 91s, kPeriod);
    EXPECT_EQ(at, grid + 120s);
    EXPECT_EQ(tick, 4u);
}

}  // namespace
}  // namespace hub::fleet::metrics::collector::test
