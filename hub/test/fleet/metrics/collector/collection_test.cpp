// The collector against Debian's OpenSSH server on a network-namespace test
// host: what two collections store and publish, and the rounds that detect
// an operating system first.

#include "fleet/metrics/collector/collection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/collector/round.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::metrics::collector::test {
namespace {

using namespace std::chrono_literals;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

// The user and password must agree with the fixture's seeds: alice is the default username there,
// and the tests pass the same password to add().
SshdOptions with_alice() {
    return SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}};
}

// Adds a count of stored samples to the shared fixture, so that a test can tell how many rounds
// produced a given kind of reading.
class Collection : public CollectorTest {
  protected:
    // The text in more is appended to the WHERE clause as it stands, so it has to start with "
    // and". It can name the series as s, as in " and s.label = '/'".
    std::string count(const std::string& kind, ids::DeviceId id, const std::string& more = "") {
        return query(
            "select count(*) from metrics.samples m join metrics.series s on s.id = "
            "m.series_id where s.device_id = '" +
            id.to_string() + "' and s.kind = '" + kind + "'" + more);
    }
};

// Collects the same host twice, handing the first reading to the second call, and compares what
// each round added to the tables.
TEST_F(Collection, StoresTwoRoundsOfALinuxHost) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(with_alice());
    const auto id = add("box", {sshd.address(), sshd.host_key_line("ecdsa"), "correct horse"});
    // The subscription comes before the collection so that the samples it publishes are waiting in
    // the receiver afterwards.
    auto receiver = feed_.subscribe();
    // PostgreSQL keeps timestamps to the microsecond, so a finer time would not survive being
    // stored and read back.
    const Instant t0 = std::chrono::floor<std::chrono::microseconds>(clock_->now());
    std::optional<Kept> kept;
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto ctx = context(pool);
        auto first = co_await collect_at(ctx, co_await device(pool, id), std::nullopt, t0);
        PELKO_CO_ASSERT(first.has_value());
        // The reading is copied out because this pool and context end with the coroutine, while
        // the second collection runs in a new one.
        kept = *first;
        auto added = receiver.try_recv();
        PELKO_CO_ASSERT(added && *added);
        EXPECT_EQ((*added)->device_id, id.to_string());
        EXPECT_EQ((*added)->at, t0);
        EXPECT_FALSE((*added)->samples.empty());
    });
    // The test body carries on after the coroutine even when a check inside it has failed, so it
    // stops here if there is no reading to continue from.
    ASSERT_TRUE(kept.has_value());
    for (const char* kind : {"memory_percent", "memory_bytes", "load_1", "uptime_seconds"}) {
        EXPECT_EQ(count(kind, id), "1") << kind;
    }
    EXPECT_EQ(count("disk_percent", id, " and s.label = '/'"), "1");
    // No previous reading: no rates.
    EXPECT_EQ(count("cpu_percent", id), "0");
    EXPECT_EQ(count("network_in_bps", id), "0");
    const std::string drives_at = query(
        "select string_agg(name || ' ' || kind || ' ' || array_to_string(mounts, ','), ';') "
        "from metrics.drives where device_id = '" +
        id.to_string() + "'");
    EXPECT_NE(drives_at, "");
    EXPECT_EQ(drives_at.find("zram"), std::string::npos) << drives_at;
    // Remembered for the end of the test: if the second round rewrote the drives, the newest
    // found_at would move on from this value.
    const std::string found_at = query(
        "select max(found_at) from metrics.drives where device_id = '" + id.to_string() + "'");
    EXPECT_EQ(query("select distribution from devices.devices where id = '" + id.to_string() + "'"),
              "debian");

    // The first collection's own SSH traffic crossed the host's link after
    // its counters were read.
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto ctx = context(pool);
        // Nothing waits for 30 seconds; the time is only passed in. Together with kept it gives
        // the second round an earlier reading and an interval to work out rates from.
        auto second = co_await collect_at(ctx, co_await device(pool, id), kept, t0 + 30s);
        PELKO_CO_ASSERT(second.has_value());
    });
    // Two rounds give one CPU sample, since a rate needs a reading before it. Memory needs none
    // and so reaches two.
    EXPECT_EQ(count("cpu_percent", id), "1");
    // The host must have exactly one labelled link besides loopback for this count to be 1, and
    // loopback itself must not be stored.
    EXPECT_EQ(count("network_in_bps", id, " and s.label <> 'lo'"), "1");
    EXPECT_EQ(count("network_in_bps", id, " and s.label = 'lo'"), "0");
    EXPECT_EQ(count("memory_percent", id), "2");
    // The same drives again write nothing.
    EXPECT_EQ(query("select max(found_at) from metrics.drives where device_id = '" +
                    id.to_string() + "'"),
              found_at);
}

// Three devices point at the same SSH host and differ in their stored system and in whether SSH is
// on, so the outcome for each follows from its row and not from the host.
TEST_F(Collection, DetectsAnUnknownSystemAndCollectsItFromTheNextRound) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(with_alice());
    const auto key = sshd.host_key_line("ecdsa");
    const auto other = add("other", {sshd.address(), key, "correct horse", "other"});
    const auto windows = add("windows", {sshd.address(), key, "correct horse", "windows"});
    const auto off = add("off", {sshd.address(), key, "correct horse", "other", false});
    events::process_log::Capture log("debug");
    std::vector<std::size_t> kept_after;
    // Only the length is used, to cut away later whatever the server had logged before the rounds
    // began.
    const std::string before = sshd.log();
    with_pool(
        [&](pg::Pool pool) -> asio::awaitable<void> {
            // One collector runs both rounds because it holds the kept readings between them. The
            // first round only detects the system of other, so nothing is kept; the second
            // collects it, giving the sizes 0 and 1.
            Collector collector(context(pool));
            co_await collector.round();
            kept_after.push_back(collector.kept().size());
            co_await collector.round();
            kept_after.push_back(collector.kept().size());
            EXPECT_TRUE(collector.kept().contains(other));
        },
        40s);
    EXPECT_EQ(kept_after, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(query("select os from devices.devices where id = '" + other.to_string() + "'"),
              "linux");
    EXPECT_EQ(query("select os from devices.devices where id = '" + windows.to_string() + "'"),
              "windows");
    EXPECT_EQ(query("select os from devices.devices where id = '" + off.to_string() + "'"),
              "other");
    int detected = 0;
    int unread = 0;
    for (const auto& line : log.lines()) {
        if (line.find("the device's operating system was detected") != std::string::npos) {
            // Each matching line is also checked for its device, so a detection logged for windows
            // or off fails here even if the total is right.
            ++detected;
            EXPECT_NE(line.find(other.to_string()), std::string::npos) << line;
            EXPECT_NE(line.find("\"os\":\"linux\""), std::string::npos) << line;
        }
        if (line.find("the device's operating system cannot be read") != std::string::npos) {
            ++unread;
            EXPECT_NE(line.find(off.to_string()), std::string::npos) << line;
            EXPECT_NE(line.find("SSH is turned off for the device"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(detected, 1);
    // The device with SSH off is still other after the first round, so it is tried and reported
    // again in the second. The detected one has become linux by then and is reported once.
    EXPECT_EQ(unread, 2);
    // The host saw one uname and one collection, none for the Windows device.
    const std::string seen = sshd.log().substr(before.size());
    std::size_t sessions = 0;
    // Each search starts one character past the last match, so every accepted login is counted
    // once and the loop moves forward.
    for (auto at = seen.find("Accepted password"); at != std::string::npos;
         at = seen.find("Accepted password", at + 1)) {
        ++sessions;
    }
    EXPECT_EQ(sessions, 2u) << seen;
}

}  // namespace
}  // namespace hub::fleet::metrics::collector::test
