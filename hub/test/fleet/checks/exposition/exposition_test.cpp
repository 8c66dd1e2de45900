/*
 * Serves the metrics page over a real loopback socket and reads it with curl, promtool and the
 * Python Prometheus parser. The test seeds checks, a heartbeat and uptime buckets, sets the hub's
 * clock to the database's time, and starts an accept loop beside itself. It then counts the
 * database reads behind twenty parallel scrapes, compares the parsed samples and tries the
 * requests that must be refused. The shell commands run through runtime::blocking, because the
 * coroutine's executor also has to answer them.
 */
#include "fleet/checks/exposition.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <sstream>
#include <string>

#include "http/connection.hpp"
#include "runtime/blocking.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"

namespace hub::fleet::checks::exposition {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using test_support::Login;

// Returns what the command printed. The exit status is dropped, so callers judge by the text, and
// a command that could not be started gives an empty string. The redirect is appended to the text
// and so belongs to the last command of a pipeline.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

// The newline that ends the text does not produce an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The whole route table on a loopback port, so that curl and the
// Prometheus tools read the page as a scraper would.
asio::awaitable<void> accept_on(asio::ip::tcp::acceptor& acceptor, const http::Service& service) {
    // One responder and one connection registry are shared by all the connections accepted below.
    // The acceptor and the service are held by reference, so they must outlive the loop.
    auto respond = std::make_shared<const http::Respond>(service);
    auto connections = http::Connections::make();
    const http::ConnectionLimits limits{std::chrono::seconds(10), std::chrono::seconds(10),
                                        std::chrono::seconds(20)};
    for (;;) {
        // The error arrives as a value instead of an exception, so closing the acceptor ends the
        // loop quietly and without touching the acceptor again.
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        http::Peer peer;
        peer.client = socket.remote_endpoint().address();
        // Spawning a coroutine per connection lets the loop go back to accepting at once, which
        // the parallel scrapes rely on.
        asio::co_spawn(
            acceptor.get_executor(),
            http::serve(http::AnyStream(std::move(socket)), peer, respond, limits, connections),
            asio::detached);
    }
}

TEST(MetricsRoute, ScrapersReadOneSharedBuildThatTheToolsAccept) {
    test_support::GraphqlHub hub;
    hub.whole_table = true;
    hub.add_operator();
    const auto& db = hub.database().database();
    // The scrapes come from the loopback address, so its network is permitted first.
    db.run_sql(Login::Owner,
               "insert into access.permitted_networks values "
               "('00000000-0000-7000-8000-000000000001', '127.0.0.0/8', 'test')");
    db.count_statements();
    const auto site = inv::add_site(db, "lab", "10.1.0.0/16");
    const auto nas = inv::add_device(db, site, "nas");
    const auto web = inv::add_device(db, site, "web \"1\"");
    const auto tls = inv::add_check(db, nas, "cert", {.type = "tls", .status = "down"});
    inv::add_check(db, nas, "ping");
    inv::add_check(db, web, "old", {.paused = true});
    // The day partition has to exist before the heartbeat is inserted into it. The beat took 1500
    // ms, read back below as 1.5 seconds, and the 36 hours left on the certificate count as 1
    // whole day.
    db.run_sql(Login::Owner,
               "update checks.checks set config = '{\"port\": 443, \"timeoutMs\": 5000}', "
               "cert_not_after = now() + interval '36 hours' where type = 'tls'; "
               "select checks.ensure_day_partition(now() - interval '1 minute'); "
               "insert into checks.heartbeats (check_id, at, status, response_time_ms) values ('" +
                   tls.to_string() + "', now() - interval '1 minute', 'up', 1500)");
    // Three up and one down make a ratio of 3 / 4 = 0.75. The date is a placeholder that the next
    // statement replaces.
    inv::add_bucket(db, "minute", tls, "2000-01-01 00:00:00+00", 3, 1, 0);
    // Moves the bucket into the recent past and copies its counts to the hourly table, so a window
    // gives 0.75 from either table.
    db.run_sql(Login::Owner,
               "update checks.uptime_minute set bucket = date_trunc('minute', "
               "now()) - interval '2 minutes'; insert into checks.uptime_hour "
               "select check_id, date_trunc('hour', now()) - interval '1 hour', "
               "up_count, down_count, degraded_count from checks.uptime_minute");
    // The rows above are dated by the database's now(), so the hub's clock is set to the same
    // time, cut to whole seconds.
    const std::int64_t now = std::stoll(db.query_text(
        Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
    hub.clock().set(clock::Instant{std::chrono::seconds{now}});
    hub.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto key = co_await hub.issue(test_support::TokenRequest(
            fleet::access::AccessKind::ApiKey, fleet::access::AccessScope::Read));
        // Port 0 lets the system choose a free port, which the URL then reads back from the
        // acceptor.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string url =
            "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/metrics";
        asio::co_spawn(ex, accept_on(acceptor, hub.service()), asio::detached);
        // The noproxy option keeps a proxy set in the environment from taking the loopback
        // requests.
        const std::string curl = "curl -sS --noproxy '*' -H 'Authorization: " + key.bearer() + "' ";
        // The latest-beat read runs once per build.
        const std::string builds =
            "select coalesce(sum(calls), 0) from pg_stat_statements where query like 'SELECT "
            "c.id, h.at%' and dbid = (select oid from pg_database where datname = '" +
            hub.database().name() + "')";
        // The statistics cover the whole server and add up over time, so the query is limited to
        // this database and the test compares a count before with one after.
        const int before = std::stoi(db.query_text(Login::Superuser, builds));
        const std::string parallel = co_await runtime::blocking([&] {
            return shell("seq 20 | xargs -P 20 -I{} " + curl +
                         "-o /dev/null -w '%{http_code}\\n' " + url + " | sort | uniq -c");
        });
        EXPECT_NE(parallel.find("20 200"), std::string::npos) << parallel;
        EXPECT_EQ(std::stoi(db.query_text(Login::Superuser, builds)) - before, 1)
            << "twenty scrapes, one build";

        const std::string lint = co_await runtime::blocking(
            [&] { return shell(curl + url + " | promtool check metrics"); });
        // Complaints about the days unit in a metric's name are accepted; any other line from the
        // linter fails the test, and no output passes.
        for (const std::string& line : lines_of(lint)) {
            EXPECT_NE(line.find("_days_left"), std::string::npos) << line;
        }
        const std::string parsed = co_await runtime::blocking([&] {
            return shell(curl + url +
                         " | /usr/bin/python3 -c 'import sys\n"
                         "from prometheus_client.parser import text_string_to_metric_families\n"
                         "for f in text_string_to_metric_families(sys.stdin.read()):\n"
                         "    for s in f.samples:\n"
                         "        print(s.name, s.labels.get(\"check_name\", s.labels.get("
                         "\"device_name\")), s.labels.get(\"window\", \"-\"), s.value)'");
        });
        // The parser has already undone the escaping, hence the plain quotes in the device name.
        // The ping check has no heartbeat and so no response time, and the paused check shows
        // status 4 and up 0 without an uptime ratio.
        const std::vector<std::string> expected = {
            "pelko_check_status cert - 0.0",
            "pelko_check_status ping - 1.0",
            "pelko_check_status old - 4.0",
            "pelko_check_up cert - 0.0",
            "pelko_check_up ping - 1.0",
            "pelko_check_up old - 0.0",
            "pelko_check_response_time_seconds cert - 1.5",
            "pelko_check_uptime_ratio cert 1d 0.75",
            "pelko_check_uptime_ratio cert 7d 0.75",
            "pelko_check_uptime_ratio cert 30d 0.75",
            "pelko_check_certificate_days_left cert - 1.0",
            "pelko_device_status nas - 0.0",
            "pelko_device_status web \"1\" - 4.0",
        };
        EXPECT_EQ(lines_of(parsed), expected) << parsed;

        // Three requests in turn: without a token (401), a POST with a valid key (405), and a
        // HEAD, of which the status line and content type are kept with their carriage returns
        // removed.
        const std::string refused = co_await runtime::blocking([&] {
            return shell("curl -sS --noproxy '*' -o /dev/null -w '%{http_code} ' " + url + "; " +
                         curl + "-X POST -o /dev/null -w '%{http_code} ' " + url + "; " + curl +
                         "-I " + url + " | tr -d '\\r' | grep -i -e '^HTTP' -e '^content-type'");
        });
        EXPECT_EQ(refused,
                  "401 405 HTTP/1.1 200 OK\nContent-Type: text/plain; version=0.0.4; "
                  "charset=utf-8\n");
        acceptor.close();
    });
}

}  // namespace
}  // namespace hub::fleet::checks::exposition
