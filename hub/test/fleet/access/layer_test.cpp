/*
 * Sends requests with made-up peer addresses through the network gate and checks who is let in,
 * what is logged and how a lost database is answered. The Gate fixture holds a database with one
 * permitted network and a clock that moves only when a test sets it. Each test connects a pool,
 * builds an Edge from it and that clock, and either wraps it around small routes or calls it
 * directly. The exact seconds matter: the gate caches the networks for 30 seconds and limits its
 * log entries by the minute.
 */
#include "fleet/access/layer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fleet/access/client_addr.hpp"
#include "fleet/events/process_log.hpp"
#include "http/call.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access {
namespace {

namespace bh = boost::beast::http;
using std::chrono::seconds;
using test_support::Login;

constexpr const char* forbidden_body =
    R"({"data":null,"errors":[{"message":"This address is not in a permitted network.","extensions":{"code":"FORBIDDEN"}}]})";
constexpr const char* unavailable_body =
    R"({"data":null,"errors":[{"message":"The hub cannot reach its database. Try again shortly.","extensions":{"code":"UNAVAILABLE"}}]})";

// A clock the test moves by hand.
struct ManualClock {
    // Seconds after `start`, which is fixed at construction. Tests may also move it backwards. It
    // is atomic so that the gate may read it from another thread than the one that sets it.
    std::atomic<std::int64_t> offset{0};
    networks::Time start = std::chrono::system_clock::now();
    networks::Time now() const { return start + seconds(offset.load()); }
};

// The gate around a route that tells which client address it was given.
http::Service gated(layer::Edge edge) {
    http::Router router;
    // Answers with the address the gate attached to the request, or "none" when the gate let the
    // request by without attaching one. The body thus shows which of the two ways a request took.
    auto who = [](http::Request& request) -> asio::awaitable<http::Response> {
        const auto* addr = request.extensions.get<ClientAddr>();
        co_return http::text(bh::status::ok, addr ? addr->address.to_string() : "none");
    };
    // "/health/" has a route of its own, so a refusal there comes from the gate and not from a
    // missing route.
    router.get("/x", who).get("/health", who).get("/health/", who);
    router.layer(layer::admit(std::move(edge)));
    return router.service();
}

asio::awaitable<http::Response> ask(const http::Service& service, const char* from,
                                    const char* target) {
    // The peer address is set by hand and no socket is opened, so any client address can be tried
    // from one machine.
    http::testing::Call call{bh::verb::get, target};
    call.peer.client = boost::asio::ip::make_address(from);
    auto exchange = http::testing::exchange_for(call);
    co_return co_await service(exchange);
}

class Gate : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.run_sql(Login::Owner,
                    "insert into access.permitted_networks values "
                    "('00000000-0000-7000-8000-000000000001', '10.9.0.0/16', 'test')");
    }
    // Counts by the full message text, address included, so refusals of other addresses do not add
    // to the number.
    std::int64_t refusals(const std::string& address) const {
        return std::stoll(
            db_.query_text(Login::Owner,
                           "select count(*) from events.event_log where severity = 'warning' and "
                           "source = 'access' and message = 'Refused a request from " +
                               address + ": the address is not in a permitted network.'"));
    }
    test_support::MigratedDatabase db_;
    ManualClock clock_;
};

TEST_F(Gate, RefusesAddressesOutsideThePermittedNetworks) {
    struct Step {
        int at;  // seconds on the test clock
        const char* from;
        const char* target;
        unsigned status;
        std::string body;
        std::int64_t events_from_localhost;
    };
    // The steps share one gate, so their order and times matter. The refusal at 0 writes an event,
    // the one at 10 does not, and the one at 60 writes the second. At 60 only 50 seconds have
    // passed since the refusal at 10, so the minute runs from the written event and repeats do not
    // extend it. The query string does not affect the /health exemption, but a trailing slash ends
    // it. An IPv4 address mapped into IPv6 is matched and passed on in its IPv4 form.
    const Step steps[] = {
        {0, "127.0.0.1", "/x", 403, forbidden_body, 1},
        {10, "127.0.0.1", "/x", 403, forbidden_body, 1},
        {10, "127.0.0.1", "/health", 200, "none", 1},
        {10, "127.0.0.1", "/health?probe=1", 200, "none", 1},
        {10, "127.0.0.1", "/health/", 403, forbidden_body, 1},
        {11, "10.9.1.2", "/x", 200, "10.9.1.2", 1},
        {11, "::ffff:10.9.1.2", "/x", 200, "10.9.1.2", 1},
        {12, "172.16.5.9", "/x", 403, forbidden_body, 1},
        {60, "127.0.0.1", "/x", 403, forbidden_body, 2},
    };
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto service = gated(layer::Edge(*pool, events::Bus(), [this] { return clock_.now(); }));
        for (const auto& step : steps) {
            SCOPED_TRACE(std::to_string(step.at) + " " + step.from + " " + step.target);
            clock_.offset = step.at;
            auto response = co_await ask(service, step.from, step.target);
            EXPECT_EQ(response.result_int(), step.status);
            EXPECT_EQ(response.body(), step.body);
            // The refusal is answered only after its event is written.
            EXPECT_EQ(refusals("127.0.0.1"), step.events_from_localhost);
        }
    });
}

TEST_F(Gate, NewNetworksCountWithinTheCacheLifetime) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto service = gated(layer::Edge(*pool, events::Bus(), [this] { return clock_.now(); }));
        // Fills the cache at second 0, before the new network exists.
        auto r1 = co_await ask(service, "127.0.0.1", "/x");
        EXPECT_EQ(r1.result_int(), 403);
        db_.run_sql(Login::Owner,
                    "insert into access.permitted_networks values "
                    "('00000000-0000-7000-8000-000000000002', '127.0.0.0/8', 'by hand')");
        // The row was added straight to the database, so the gate learns of it only by reading
        // again. At 29 the list from second 0 still counts and refuses; at 30 it has expired, and
        // the fresh read admits the address.
        clock_.offset = 29;
        auto r2 = co_await ask(service, "127.0.0.1", "/x");
        EXPECT_EQ(r2.result_int(), 403);
        clock_.offset = 30;
        auto r3 = co_await ask(service, "127.0.0.1", "/x");
        EXPECT_EQ(r3.result_int(), 200);
        // A clock set back makes the cache stale at once.
        db_.run_sql(Login::Owner, "delete from access.permitted_networks where label = 'by hand'");
        // The list was last read at 30, so its age is now minus 30 seconds. Taken as merely young,
        // it would still admit the address through the deleted network; the 403 proves a new read.
        clock_.offset = 0;
        auto r4 = co_await ask(service, "127.0.0.1", "/x");
        EXPECT_EQ(r4.result_int(), 403);
    });
}

TEST_F(Gate, DatabaseOutageAnswers503AndLogsOncePerMinute) {
    events::process_log::Capture log("error");
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto service = gated(layer::Edge(*pool, events::Bus(), [this] { return clock_.now(); }));
        // Must come before the pool is closed: it loads the networks that the request at 29 is
        // served from.
        auto r5 = co_await ask(service, "10.9.0.1", "/x");
        EXPECT_EQ(r5.result_int(), 200);
        pool->close();
        // Still cached: served without the database.
        clock_.offset = 29;
        auto r6 = co_await ask(service, "10.9.0.1", "/x");
        EXPECT_EQ(r6.result_int(), 200);
        // At 30 the cache has expired and the read fails, which writes the first log line. 31 and
        // 89 fall 1 and 59 seconds after it and are answered 503 without another line.
        for (int at : {30, 31, 89}) {
            clock_.offset = at;
            auto response = co_await ask(service, "10.9.0.1", "/x");
            EXPECT_EQ(response.result_int(), 503);
            EXPECT_EQ(response.body(), unavailable_body);
        }
        // /health is answered although the cache has expired and the database is gone, so it does
        // not depend on the networks.
        auto r7 = co_await ask(service, "10.9.0.1", "/health");
        EXPECT_EQ(r7.body(), "none");
        // 60 seconds after the line written at 30, so this failure is logged again. That makes the
        // two lines counted below.
        clock_.offset = 90;
        auto r8 = co_await ask(service, "10.9.0.1", "/x");
        EXPECT_EQ(r8.result_int(), 503);
    });
    std::size_t failures = 0;
    for (const auto& line : log.lines()) {
        failures += line.find("access request failed") != std::string::npos &&
                    line.find("database_unreachable") != std::string::npos;
    }
    EXPECT_EQ(failures, 2u);
}

TEST_F(Gate, AGivenUpWaitLeavesTheMinuteToTheFailures) {
    // The gate writes a database failure once a minute: waits given up by
    // their clients, before a real fault, neither take that minute nor
    // write an error.
    events::process_log::Capture log("info");
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        layer::Edge edge(*pool, events::Bus(), [this] { return clock_.now(); });
        const pg::Error given_up{pg::ErrorKind::Cancelled, "", "", "given up", ""};
        const pg::Error refused{pg::ErrorKind::Connect, "", "", "Connection refused", ""};
        // The result tells whether this call wrote the failure as an error. The clock stands still
        // throughout, so the first refused connection takes the minute and the second finds it
        // taken. Cancelled waits return false both before and after it.
        EXPECT_FALSE(edge.unavailable(from_database(given_up)));
        EXPECT_FALSE(edge.unavailable(from_database(given_up)));
        EXPECT_TRUE(edge.unavailable(from_database(refused)));
        EXPECT_FALSE(edge.unavailable(from_database(refused))) << "within its minute";
        EXPECT_FALSE(edge.unavailable(from_database(given_up)));
    });
    std::vector<std::string> seen;
    for (const auto& line : log.lines()) {
        if (line.find("\"pelko_hub::fleet::access\"") == std::string::npos) {
            continue;
        }
        const bool error = line.find("\"level\":\"ERROR\"") != std::string::npos;
        if (line.find("\"access request failed\"") != std::string::npos) {
            // A line at the wrong level gets its own wording, so that the comparison below fails
            // and shows what was wrong.
            seen.push_back(error ? "failed" : "failed, not as an error");
        } else if (line.find("\"request cancelled\"") != std::string::npos) {
            seen.push_back(error ? "cancelled as an error" : "cancelled");
        }
    }
    // Five calls give four lines: each cancelled wait is logged, and the second refused connection
    // is the one that stays silent.
    const std::vector<std::string> want{"cancelled", "cancelled", "failed", "cancelled"};
    EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace hub::fleet::access
