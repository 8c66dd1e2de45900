/*
 * Runs the read cycle against helper programs: a Python proxy that serves the status and a Python
 * broker on a socket file, together with a migrated database and a manual clock. The tests write
 * the answer files, run reads, and then look at the published picture, the log lines or the event
 * table. State remembers what is already failing, so passing the same object acts as one running
 * process and a new object acts as a restart. The last test starts the background task instead of
 * calling read().
 */
#include "fleet/vpn/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/async.hpp"

namespace hub::fleet::vpn::reader {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::BrokerState;
using pelko::testing::Login;

// Longest wait for a helper program to print its ready line.
constexpr auto kReady = 10s;
const std::string kScripts = std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/";

// Writes two lower-case digits per byte, so a newline becomes 0a. The unsigned type matters: a
// signed byte of 0x80 or more would be negative and index outside `digits`.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Name, key and address all follow from `n`: peer(0) is pc0.mesh. at 100.64.0.10. Starting at 10
// keeps clear of the hub at .1, and `n` must stay at 245 or below for a valid address.
std::string peer(int n) {
    return R"({"PublicKey":"nodekey:)" + std::to_string(n) + R"(","HostName":"h","DNSName":"pc)" +
           std::to_string(n) + R"(.mesh.","OS":"linux","TailscaleIPs":["100.64.0.)" +
           std::to_string(10 + n) + R"("],"Online":true})";
}

// With 0 peers the Peer member is still there as an empty object, so the status stays readable.
std::string status_with(int peers) {
    std::string out =
        R"({"Self":{"PublicKey":"nodekey:hub","HostName":"hub","DNSName":"hub.mesh.","OS":"linux",)"
        R"("Tags":["tag:hub"],"TailscaleIPs":["100.64.0.1"],"Online":true},"Peer":{)";
    for (int i = 0; i < peers; ++i) {
        out += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":" + peer(i);
    }
    return out + "}}";
}

// The closing newline is part of the reply. The text is later hex-coded, so it needs no escaping
// inside broker.json.
const std::string kNodes = R"({"ok":true,"value":{"nodes":[],"sites":[]}})"
                           "\n";

// Gives each test its own folder, database, clock and feed. The proxy runs from the start and
// answers 500 until told otherwise, while the broker runs only after start_broker(), so a test can
// begin without one.
class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/vpn-reader-XXXXXX";
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        proxy_answers(500, "no");
        broker_answers("{}");
        std::vector<std::string> args = {kScripts + "localapi_proxy.py",
                                         (folder_ / "proxy.json").native()};
        proxy_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        auto ready = proxy_->wait_for_line(
            [](const std::string& l) { return l.starts_with("ready "); }, kReady);
        ASSERT_TRUE(ready);
        address_ = "127.0.0.1:" + ready->substr(6);
    }
    void TearDown() override {
        // Both programs are let go before the folder that holds their files is removed.
        proxy_.reset();
        broker_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Writes the body first and then the file that points to it. Both streams are temporaries that
    // close at the end of their statement, so the files are complete on return. Tests call this
    // between reads to change the next answer.
    void proxy_answers(int code, const std::string& body) {
        std::ofstream(folder_ / "body", std::ios::binary) << body;
        std::ofstream(folder_ / "proxy.json")
            << R"({"code":)" << code << R"(,"body_file":")" << (folder_ / "body").native() << "\"}";
    }
    void broker_answers(const std::string& json) { std::ofstream(folder_ / "broker.json") << json; }
    // Waits for the ready line, because a read that finds no socket would report NotInstalled.
    void start_broker() {
        std::vector<std::string> args = {kScripts + "vpn_broker.py", socket().native(),
                                         (folder_ / "broker.json").native()};
        broker_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        ASSERT_TRUE(
            broker_->wait_for_line([](const std::string& l) { return l == "ready"; }, kReady));
    }
    fs::path socket() const { return folder_ / "broker.sock"; }

    // One read with its own pool; `state` carries `failing` between reads.
    void read(State& state, std::optional<broker::Broker> broker = std::nullopt) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            // The clock and the feed belong to the fixture, so time and the last picture carry
            // over between reads, while the pool and the bus are new each time.
            Reading reading{broker, *pool, events::Bus(16), clock_, feed_};
            co_await read_and_publish(address_, reading, timing_, state);
            pool->close();
        });
    }

    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int lines_with(const events::process_log::Capture& log, std::string_view text) {
        int n = 0;
        for (const auto& l : log.lines()) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    test_support::MigratedDatabase db_;
    fs::path folder_;
    std::string address_;
    std::optional<test_support::Running> proxy_;
    std::optional<test_support::Running> broker_;
    std::shared_ptr<test::ManualClock> clock_ = test::manual_clock();
    feed::Feed feed_ = feed::Feed::make();
    Timing timing_{.period = 60s, .broker_wait = 2s, .status_limit = 5s};
};

TEST_F(Reader, FailuresAreLoggedOnceAndTheLastPictureTurnsStaleOnce) {
    events::process_log::Capture log("info");
    State state;
    // Six failures in a row share one State, so one log line is expected. No picture exists yet,
    // so nothing is published as stale.
    for (int i = 0; i < 6; ++i) {
        read(state);
    }
    EXPECT_FALSE(feed_.latest());
    EXPECT_EQ(lines_with(log, "VPN status read failed"), 1);
    EXPECT_EQ(lines_with(log, "\"fault\":\"status\""), 1);

    proxy_answers(200, status_with(0));
    read(state);
    ASSERT_TRUE(feed_.latest());
    const auto read_at = feed_.latest()->read_at;
    EXPECT_TRUE(feed_.latest()->fresh);
    EXPECT_EQ(feed_.latest()->broker, BrokerState::NotSet);
    EXPECT_EQ(lines_with(log, "VPN status read again"), 1);

    auto watcher = feed_.watch();
    proxy_answers(200, "{}");  // unreadable
    clock_->advance(60s);
    read(state);
    ASSERT_TRUE(watcher.has_changed());
    // Marks the stale picture as seen, so the later has_changed() speaks for the second failed
    // read alone.
    watcher.borrow_and_update();
    EXPECT_FALSE(feed_.latest()->fresh);
    // The clock moved on 60 s, but a stale picture keeps the time of the last good read.
    EXPECT_EQ(feed_.latest()->read_at, read_at);
    read(state);
    EXPECT_FALSE(watcher.has_changed());
    EXPECT_EQ(lines_with(log, "\"fault\":\"unreadable\""), 1);
    EXPECT_EQ(lines_with(log, "VPN broker read"), 0);  // no broker configured
}

TEST_F(Reader, WarningsAreWrittenOnceAcrossReadsAndRestarts) {
    proxy_answers(200, status_with(5));
    State state;
    read(state);
    const auto count = [&] {
        return db_.query_text(Login::Owner,
                              "select count(*) from events.event_log where source = 'vpn'");
    };
    EXPECT_EQ(count(), "5");  // five peers without a device
    read(state);
    // A new State knows nothing of the earlier warnings. The count staying at 5 shows that the
    // stored events prevent the repeats.
    State restarted;
    read(restarted);
    EXPECT_EQ(count(), "5");
    EXPECT_EQ(feed_.latest()->nodes.size(), 5u);
}

TEST_F(Reader, BrokerStateIsLoggedOncePerChange) {
    events::process_log::Capture log("info");
    proxy_answers(200, status_with(0));
    auto client = broker::Broker::make(
        socket(), broker::Limits{.turn_wait = 1s, .exchange = 5s, .drain = 300ms});
    // The broker program is not running yet, so the first two reads find nothing at the socket
    // path. The second must not log the same fault again.
    State state;
    read(state, client);
    EXPECT_EQ(feed_.latest()->broker, BrokerState::NotInstalled);
    read(state, client);
    EXPECT_EQ(lines_with(log, "\"fault\":\"broker_not_installed\""), 1);

    broker_answers(R"({"nodes":{"reply_hex":")" + hex(kNodes) + R"("}})");
    start_broker();
    read(state, client);
    EXPECT_EQ(feed_.latest()->broker, BrokerState::Ready);
    ASSERT_TRUE(feed_.latest()->broker_view);
    EXPECT_EQ(lines_with(log, "VPN broker read again"), 1);

    // An operator's call holds the turn: the read keeps the state and view.
    auto held = client.turn().try_take();
    ASSERT_TRUE(held);
    read(state, client);
    EXPECT_EQ(feed_.latest()->broker, BrokerState::Ready);
    EXPECT_TRUE(feed_.latest()->broker_view);
    // This one line is from the missing broker at the start; a busy turn adds no failure.
    EXPECT_EQ(lines_with(log, "VPN broker read failed"), 1);
}

TEST_F(Reader, TheFirstReadStartsAtOnceAndWithoutAProxyNothingStarts) {
    proxy_answers(200, status_with(1));
    auto seen = pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        if (!pool) {
            co_return false;
        }
        const Reading reading{std::nullopt, *pool, events::Bus(16), clock_, feed_};
        EXPECT_FALSE(spawn_reader(ex, std::nullopt, reading));
        // Watching starts before the task, so its first publication cannot be missed.
        auto watcher = feed_.watch();
        // With a period of an hour, a change seen here must come from a read made at the start.
        auto task = spawn_reader(ex, address_, reading, Timing{.period = 1h});
        if (!task) {
            co_return false;
        }
        auto changed = co_await watcher.changed();
        // Abort asks the task to stop, and join waits until it has, so the pool is not closed
        // under a running read.
        task->abort();
        co_await task->join();
        pool->close();
        co_return changed.has_value();
    });
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace hub::fleet::vpn::reader
