// Device collections against a scripted SSH server that answers each
// command from a table: slow commands, a connection that drops during the
// GPU asks, NVIDIA GPUs whose names swap, a device soon after boot, and a
// macOS device.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fleet/metrics/collector/collection.hpp"
#include "testing/scripted_sshd.hpp"

namespace hub::fleet::metrics::collector::test {
namespace {

using namespace std::chrono_literals;
using pelko::testing::ScriptedSshd;

// What the server does for one command: the text and exit status it returns, the seconds it waits
// first, and whether it drops the connection instead. The defaults make a row with just an output
// a prompt success.
struct Row {
    std::string output;
    int exit = 0;
    double delay = 0;
    bool drop = false;
};
using Table = std::map<std::string, Row>;

// Writes a JSON string. Only quotes, backslashes and newlines are escaped, so the tables must not
// hold other control characters such as tabs.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string json_of(const Table& table) {
    std::string out = "[";
    for (const auto& [command, row] : table) {
        // Only the opening bracket is there before the first row, so that row gets no comma in
        // front.
        if (out.size() > 1) {
            out += ",";
        }
        out += "{\"command\": " + quoted(command) + ", \"output\": " + quoted(row.output) +
               ", \"exit\": " + std::to_string(row.exit) +
               ", \"delay\": " + std::to_string(row.delay) +
               ", \"drop\": " + (row.drop ? "true" : "false") + "}";
    }
    return out + "]";
}

// The key has to match the collector's command to the letter for the server to find its row. The
// column order in it is also the order of the values in the rows below.
const char* kNvidia =
    "nvidia-smi --query-gpu=index,name,utilization.gpu,memory.used,memory.total,"
    "temperature.gpu,power.draw --format=csv,noheader,nounits";

// A Linux device with one network interface, one file system and one disk. It has no row for any
// GPU tool; tests that want GPUs add one. The default uptime of a day is well past the minutes
// after boot in which a discovery does not hold.
Table linux_host(double uptime = 86400) {
    return {
        {"cat /proc/stat", {"cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n"}},
        {"cat /proc/meminfo", {"MemTotal: 16384 kB\nMemAvailable: 4096 kB\n"}},
        {"cat /proc/net/dev",
         {"Inter-|\n face |\n  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"}},
        {"cat /proc/uptime", {std::to_string(uptime) + " 100.00\n"}},
        {"cat /proc/loadavg", {"0.52 0.58 0.59 1/123 4567\n"}},
        {"df -P -B1",
         {"Filesystem 1-blocks Used Available Capacity Mounted on\n"
          "/dev/sda1 1000000 400000 600000 40% /\n"}},
        {"cat /proc/diskstats", {"   8 0 sda 1 2 2048 3 4 5 4096 6 7 120 0\n"}},
        {"lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINTS",
         {R"({"blockdevices": [{"name": "sda", "type": "disk", "size": "1000", "rota": "0",)"
          R"( "tran": "sata", "mountpoints": ["/"]}]})"}},
        {"cat /etc/os-release", {"ID=debian\n"}},
    };
}

// Runs whole collections over a real SSH connection to the scripted server and reads the results
// back from the database.
class Scripted : public CollectorTest {
  protected:
    // Stores the device with the address and host key line of this server, so the collection
    // connects to it and accepts its key.
    ids::DeviceId add_to(const ScriptedSshd& server, const std::string& name,
                         const std::string& os = "linux") {
        return add(name, {server.address(), server.host_key_line(), "secret", os});
    }

    // One collection at `at` with `kept`; the outcome.
    std::expected<Kept, Failure> collect_once(ids::DeviceId id, std::optional<Kept> kept,
                                              Instant at) {
        // Filled in by the coroutine, and read after with_pool returns.
        std::optional<std::expected<Kept, Failure>> out;
        // The limit of 40 s is longer than the 20 s a collection may take, so a test of that limit
        // sees the collection's own error and not this one.
        with_pool(
            [&](pg::Pool pool) -> asio::awaitable<void> {
                auto d = co_await device(pool, id);
                // The collection takes its time from the argument, so a test can go a day ahead
                // without waiting.
                out = co_await collect_at(context(pool), std::move(d), kept, at);
            },
            40s);
        // The coroutine did not get as far as an outcome. A failure is returned so that the
        // caller's assertion reports it, instead of reading an empty optional.
        if (!out) {
            return std::unexpected(Failure::of(Failure::Kind::Store));
        }
        return *out;
    }

    // An empty kind counts the samples of every kind.
    std::string samples_of(ids::DeviceId id, const std::string& kind = "") {
        return query(
            "select count(*) from metrics.samples m join metrics.series s on s.id = "
            "m.series_id where s.device_id = '" +
            id.to_string() + "'" + (kind.empty() ? "" : " and s.kind = '" + kind + "'"));
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // Cut to microseconds, the resolution of PostgreSQL timestamps, so the value does not change
    // when it is stored.
    Instant t0_ = std::chrono::floor<std::chrono::microseconds>(clock_->now());
};

TEST_F(Scripted, ACommandPastItsLimitEndsTheCollectionUnlessItMayFail) {
    PELKO_SKIP_UNLESS_ROOT();
    auto table = linux_host();
    // Thirty seconds is beyond the command's limit. The error expected below is the command's own
    // and not the 20-second one, so that limit runs out first.
    table["df -P -B1"].delay = 30;
    auto server = ScriptedSshd::table(json_of(table));
    const auto id = add_to(server, "slow-df");
    auto failed = collect_once(id, std::nullopt, t0_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "the command did not finish within its time limit");
    // The file systems are required, so their failure ends the collection with nothing stored, not
    // even from the commands that did answer.
    EXPECT_EQ(samples_of(id), "0");
    EXPECT_EQ(query("select count(*) from metrics.drives"), "0");

    // A slow /proc/diskstats only costs the drive activity.
    table = linux_host();
    table["cat /proc/diskstats"].delay = 30;
    // The same server goes on with the new table, so the device keeps its address and its row.
    server.set_table(json_of(table));
    auto first = collect_once(id, std::nullopt, t0_);
    ASSERT_TRUE(first.has_value()) << display(first.error());
    // Drive activity is a rate and needs two readings. Only after a second round does a count of
    // zero show that the slow command was the cause.
    auto second = collect_once(id, *first, t0_ + 30s);
    ASSERT_TRUE(second.has_value()) << display(second.error());
    EXPECT_EQ(samples_of(id, "memory_percent"), "2");
    EXPECT_EQ(samples_of(id, "disk_read_bps"), "0");
    // The drive itself is still recorded, since it comes from lsblk; "rota": "0" makes it an ssd.
    EXPECT_EQ(query("select name || ' ' || kind from metrics.drives"), "sda ssd");
}

TEST_F(Scripted, ADeviceSlowerThanTwentySecondsIsNotCollected) {
    PELKO_SKIP_UNLESS_ROOT();
    auto table = linux_host();
    for (auto& [command, row] : table) {
        // No command is slow enough to fail by itself, but nine rows at 3 s add up to 27 s, more
        // than the 20 s for the whole device.
        row.delay = 3;
    }
    auto server = ScriptedSshd::table(json_of(table));
    const auto id = add_to(server, "slow");
    auto failed = collect_once(id, std::nullopt, t0_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "the device's collection did not finish within 20 seconds");
    EXPECT_EQ(samples_of(id), "0");
}

TEST_F(Scripted, ADroppedConnectionEndsTheGpuAsksButNotTheCollection) {
    PELKO_SKIP_UNLESS_ROOT();
    auto table = linux_host();
    // NVIDIA is the first vendor asked, so the connection is lost before the others have their
    // turn.
    table[kNvidia].drop = true;
    auto server = ScriptedSshd::table(json_of(table));
    const auto id = add_to(server, "dropping");
    auto done = collect_once(id, std::nullopt, t0_);
    ASSERT_TRUE(done.has_value()) << display(done.error());
    // The readings taken before the GPU commands are still stored.
    EXPECT_EQ(samples_of(id, "memory_percent"), "1");
    const auto log = server.log();
    EXPECT_EQ(count(log, "exec nvidia-smi"), 1u);
    // With the connection gone, the commands for the remaining vendors are not sent.
    EXPECT_EQ(count(log, "exec grep -H"), 0u) << log;
    EXPECT_EQ(count(log, "exec timeout"), 0u) << log;
    // No vendor answered: each is asked again.
    ASSERT_TRUE(done->discovery.has_value());
    // A lost answer says nothing about the vendor, so it stays open even though no GPU was known.
    // A tool that ran and failed would have counted as having none.
    EXPECT_EQ(done->discovery->unanswered.size(), 3u);
}

TEST_F(Scripted, NvidiaGpusKeepTheirIndexesWhenTheirNamesSwap) {
    PELKO_SKIP_UNLESS_ROOT();
    auto table = linux_host();
    // The columns are index, name, busy percent, memory used, memory total, temperature and power.
    // Both GPUs report memory, hence has_vram is true for both.
    table[kNvidia] = {"0, Alpha, 10, 1024, 4096, 50, 100\n1, Beta, 20, 2048, 4096, 60, 200\n"};
    auto server = ScriptedSshd::table(json_of(table));
    const auto id = add_to(server, "gpus");
    auto first = collect_once(id, std::nullopt, t0_);
    ASSERT_TRUE(first.has_value()) << display(first.error());
    const std::string gpus_sql =
        "select string_agg(index || ' ' || name || ' ' || vendor || ' ' || has_vram, ';' order by "
        "index) from metrics.gpus";
    EXPECT_EQ(query(gpus_sql), "0 Alpha nvidia true;1 Beta nvidia true");
    EXPECT_EQ(samples_of(id, "gpu_percent"), "2");
    EXPECT_EQ(samples_of(id, "vram_percent"), "2");

    // A day later, a full discovery: the tool swapped the names.
    table[kNvidia] = {"0, Beta, 10, 1024, 4096, 50, 100\n1, Alpha, 20, 2048, 4096, 60, 200\n"};
    server.set_table(json_of(table));
    // The 25 hours are past the one-day limit. As the table still gives the same uptime, the boot
    // instant also moves by 25 hours; either is enough for a full discovery.
    auto second = collect_once(id, *first, t0_ + 25h);
    ASSERT_TRUE(second.has_value()) << display(second.error());
    // The rows follow the tool's index and just their names change: two GPUs remain, not four.
    EXPECT_EQ(query(gpus_sql), "0 Beta nvidia true;1 Alpha nvidia true");
}

TEST_F(Scripted, ADeviceJustBootedIsDiscoveredAfreshEachRound) {
    PELKO_SKIP_UNLESS_ROOT();
    // An uptime of 120 s is within the five minutes after boot in which a discovery is not kept
    // for the next round.
    auto server = ScriptedSshd::table(json_of(linux_host(120)));
    const auto id = add_to(server, "booted");
    auto kept = collect_once(id, std::nullopt, t0_);
    ASSERT_TRUE(kept.has_value()) << display(kept.error());
    // The uptime stays at 120 s while the clock moves on 30 s, so the boot seems to move by 30 s.
    // That is within the tolerance: the early discovery is what causes the new one, not a supposed
    // reboot.
    auto again = collect_once(id, *kept, t0_ + 30s);
    ASSERT_TRUE(again.has_value()) << display(again.error());
    // No tool installed: nothing found, every vendor asked both times.
    EXPECT_EQ(count(server.log(), "exec nvidia-smi"), 2u);

    // Long up, every vendor answered: the next round asks nothing.
    server.set_table(json_of(linux_host(86400)));
    // Starts without the kept state, so this round has to discover again and adds the third
    // nvidia-smi call.
    auto settled_first = collect_once(id, std::nullopt, t0_ + 60s);
    ASSERT_TRUE(settled_first.has_value());
    auto settled = collect_once(id, *settled_first, t0_ + 90s);
    ASSERT_TRUE(settled.has_value());
    // The log covers the server's whole life. Two calls came from the rounds after boot and one
    // from the round before this; the settled round added none.
    EXPECT_EQ(count(server.log(), "exec nvidia-smi"), 3u);
}

TEST_F(Scripted, ReadsAMacosDevice) {
    PELKO_SKIP_UNLESS_ROOT();
    // One hour before t0_, in whole seconds as kern.boottime gives them, which makes the uptime
    // 3600.
    const std::int64_t boot =
        std::chrono::floor<std::chrono::seconds>(t0_.time_since_epoch()).count() - 3600;
    // Some outputs hold a value that must not be used. The first of top's two reports would give
    // 10 percent busy; the second, with 75 idle, gives the expected 25. The capacity column of df
    // says 52%, while 500000000 of 971350180 blocks is 51.47.
    Table table{
        {"sysctl -n hw.memsize hw.pagesize vm.loadavg kern.boottime",
         {"17179869184\n16384\n{ 1.50 2.25 3.00 }\n{ sec = " + std::to_string(boot) +
          ", usec = 0 } Mon Jan  1 00:00:00 2024\n"}},
        {"vm_stat",
         {"Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages active: 100.\n"
          "Anonymous pages: 50000.\nPages purgeable: 100.\nPages wired down: 20000.\n"
          "Pages occupied by compressor: 5000.\n"}},
        {"df -P -k",
         {"Filesystem 1024-blocks Used Available Capacity Mounted on\n"
          "/dev/disk3s5 971350180 500000000 471350180 52% /System/Volumes/Data\n"}},
        {"netstat -ib -n",
         {"Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n"
          "en0 1500 <Link#6> a4:83:e7:1:2:3 5000 0 7000000 4000 0 3000000 0\n"}},
        {"top -l 2 -n 0 -s 1",
         {"CPU usage: 5.0% user, 5.0% sys, 90.00% idle\n"
          "CPU usage: 10.0% user, 15.0% sys, 75.00% idle\n"}},
        {"ioreg -r -d 1 -c IOAccelerator",
         {"+-o AGXAcceleratorG13X  <class AGXAcceleratorG13X>\n    {\n"
          "      \"model\" = \"Apple M1 Pro\"\n"
          "      \"PerformanceStatistics\" = {\"In use system memory\"=2097152,"
          "\"Device Utilization %\"=12}\n    }\n"}},
    };
    auto server = ScriptedSshd::table(json_of(table));
    // The operating system stored with the device decides which commands are sent, here those of
    // the macOS table.
    const auto id = add_to(server, "mac", "macos");
    auto done = collect_once(id, std::nullopt, t0_);
    ASSERT_TRUE(done.has_value()) << display(done.error());
    // Joined in order of the kind, so the five values can be compared as one string.
    const std::string values_sql =
        "select string_agg(s.kind || '=' || m.value, ' ' order by s.kind) from metrics.samples m "
        "join metrics.series s on s.id = m.series_id where s.kind in ('cpu_percent', "
        "'memory_bytes', 'load_1', 'uptime_seconds', 'gpu_percent')";
    // Memory in use is anonymous pages less purgeable ones, 50000 - 100 = 49900, plus wired and
    // compressed pages. That is 74900 pages of 16384 bytes, or 1227161600 bytes. The active pages
    // are not part of it.
    EXPECT_EQ(query(values_sql),
              "cpu_percent=25 gpu_percent=12 load_1=1.5 "
              "memory_bytes=" +
                  std::to_string((49900 + 20000 + 5000) * 16384) + " uptime_seconds=3600");
    EXPECT_EQ(query("select name from metrics.gpus"), "Apple M1 Pro");
    EXPECT_EQ(query("select s.label || ' ' || round(m.value::numeric, 2) from metrics.samples m "
                    "join metrics.series s on s.id = m.series_id where s.kind = 'disk_percent'"),
              "/System/Volumes/Data 51.47");
}

}  // namespace
}  // namespace hub::fleet::metrics::collector::test
