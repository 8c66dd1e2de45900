/*
 * Sends real HTTP requests with curl to the push route and compares the status code and the
 * heartbeat that ends up in the database. Listener runs the route on its own thread with its own
 * io_context, while the test thread runs curl and queries the tables. The constructor of Listener
 * returns only after the port is known, so a test can build its addresses right away. Each test
 * gets a fresh fixture with one push check, whose token is stored as a digest.
 */
#include "fleet/checks/push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "fleet/checks/store/sealed.hpp"
#include "http/connection.hpp"
#include "support/curl.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::push {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// The push route behind the hub's own connection handling on a loopback
// port, so that curl talks to it as a device would.
class Listener {
  public:
    explicit Listener(std::string url) {
        // The thread starts in the body and not in the initializer list, because the mutex, the
        // condition variable and the port are declared after it and must exist before serve
        // touches them.
        thread_ = std::thread([this, url] {
            asio::co_spawn(io_, serve(url), asio::detached);
            io_.run();
        });
        std::unique_lock lock(mutex_);
        // The predicate also covers a notification sent before this wait begins. failed_ is part
        // of it so that a database that cannot be reached does not block the constructor.
        ready_.wait(lock, [&] { return port_ != 0 || failed_; });
    }
    ~Listener() {
        // The accept loop has no end of its own, so run() returns only because of stop(). The join
        // must follow before the members that the thread uses are destroyed.
        io_.stop();
        thread_.join();
    }
    // No lock is needed: the port is written once, before the constructor returns, and does not
    // change afterwards.
    unsigned short port() const { return port_; }

  private:
    asio::awaitable<void> serve(std::string url) {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await pg::Pool::connect(ex, url);
        // Port 0 lets the system pick a free one, so parallel runs do not collide. The acceptor
        // already listens when this line is done, so a client may connect as soon as the port is
        // published.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        {
            std::lock_guard lock(mutex_);
            failed_ = !pool.has_value();
            port_ = acceptor.local_endpoint().port();
        }
        ready_.notify_all();
        // Leaving here closes the acceptor with the coroutine, so curl then fails to connect and
        // the test reports it instead of hanging.
        if (!pool) {
            co_return;
        }
        // The pool and the router live in this coroutine's frame, which the endless loop below
        // keeps alive while connections are served.
        http::Router router = push_router(*pool, std::nullopt, clock::system_clock());
        auto respond = std::make_shared<const http::Respond>(router.service());
        auto connections = http::Connections::make();
        const http::ConnectionLimits limits{std::chrono::seconds(10), std::chrono::seconds(10),
                                            std::chrono::seconds(20)};
        while (true) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            http::Peer peer;
            // The address has to be read before the socket is moved into the stream.
            peer.client = socket.remote_endpoint().address();
            // Each connection runs as a coroutine of its own, so a slow client does not hold up
            // the next accept.
            asio::co_spawn(
                ex,
                http::serve(http::AnyStream(std::move(socket)), peer, respond, limits, connections),
                asio::detached);
        }
    }

    asio::io_context io_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    unsigned short port_ = 0;
    bool failed_ = false;
};

using Answer = test_support::CurlAnswer;
using test_support::curl;

class PushRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto site = inv::add_site(db(), "lab", "10.1.0.0/16");
        const auto device = inv::add_device(db(), site, "nas");
        check_ = inv::add_check(db(), device, "backup", inv::CheckSeed{.type = "push"});
        // The update has no where clause because the database holds just this one check. The route
        // receives the plain token, so the column must hold its digest for the two to match. With
        // retries at 0 the first failing push is expected as a down beat at once.
        db().run_sql(Login::Owner, "update checks.checks set push_token = '" +
                                       store::sealed::push_digest(token_) + "', retries = 0");
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }
    std::string url(const Listener& l, std::string_view rest) const {
        // The quotes keep a query's ? and & inside a single argument of the curl command.
        return "'http://127.0.0.1:" + std::to_string(l.port()) + std::string(rest) + "'";
    }

    test_support::MigratedDatabase migrated_;
    CheckId check_;
    // Contains both - and _, the two characters of the URL-safe alphabet that are neither letters
    // nor digits.
    const std::string token_ = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";
};

TEST_F(PushRoute, AnswersEachRequestByItsFormTokenSizeAndReport) {
    // The rows with 42 and 44 characters are made by cutting or extending this token, so they
    // depend on its length being 43.
    ASSERT_EQ(token_.size(), 43U);
    Listener listener(db().runtime_url());
    const std::string path = "/push/" + token_;
    // A stored beat is written as status, response time and message, with -1 and - for null. %2B5
    // decodes to +5 and is stored as 5, while a raw plus is refused. The unknown token with a bad
    // query gets 404 and not 400, so the token is judged before the query. A body of 1024 bytes
    // passes and 1025 does not; the chunked request declares no length, so its size shows only
    // while it is read.
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string stored;  // the newest beat, "" for none new
    } cases[] = {
        {"no query", url(listener, path), 200, "up -1 -"},
        {"down with ping 0", url(listener, path + "?status=down&ping=0&msg=disk%20full"), 200,
         "down -1 disk full"},
        {"the longest ping", url(listener, path + "?ping=600000"), 200, "degraded 600000 -"},
        {"an encoded plus", url(listener, path + "?ping=%2B5&other=1"), 200, "up 5 -"},
        {"a POST", "-X POST --data x " + url(listener, path + "?ping=7"), 200, "up 7 -"},
        {"a POST of 1024 bytes",
         "-X POST --data " + std::string(1024, 'a') + " " + url(listener, path + "?ping=8"), 200,
         "up 8 -"},
        {"a token of 42", url(listener, path.substr(0, path.size() - 1)), 404, ""},
        {"a token of 44", url(listener, path + "x"), 404, ""},
        {"a token with =", url(listener, path.substr(0, path.size() - 1) + "="), 404, ""},
        {"an unknown token with a bad query",
         url(listener, "/push/" + std::string(43, 'q') + "?status=UP"), 404, ""},
        {"HEAD", "-I " + url(listener, path), 405, ""},
        {"upper case status", url(listener, path + "?status=UP"), 400, ""},
        {"ping beyond", url(listener, path + "?ping=600001"), 400, ""},
        {"a raw plus", url(listener, path + "?ping=+5"), 400, ""},
        {"an empty ping", url(listener, path + "?ping="), 400, ""},
        {"a negative ping", url(listener, path + "?ping=-1"), 400, ""},
        {"a repeated key", url(listener, path + "?status=up&status=up"), 400, ""},
        {"1025 declared", "-X POST --data " + std::string(1025, 'a') + " " + url(listener, path),
         413, ""},
        {"2000 chunked",
         "-X POST -H 'Transfer-Encoding: chunked' --data " + std::string(2000, 'a') + " " +
             url(listener, path),
         413, ""},
    };
    for (const Case& c : cases) {
        const std::string before = sql("select count(*) from checks.heartbeats");
        const Answer a = curl(c.args);
        EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.text;
        if (c.status == 405) {
            EXPECT_NE(a.text.find("Allow: GET, POST"), std::string::npos) << a.text;
        }
        // A refused request must leave the table as it was, so the count is compared with the one
        // taken before the call.
        if (c.stored.empty()) {
            EXPECT_EQ(sql("select count(*) from checks.heartbeats"), before) << c.what;
        } else {
            // Every row that stores something expects a different beat, so one left over from an
            // earlier row cannot pass for a new one.
            EXPECT_EQ(sql("select status || ' ' || coalesce(response_time_ms, -1) || ' ' || "
                          "coalesce(message, '-') from checks.heartbeats order by at desc "
                          "limit 1"),
                      c.stored)
                << c.what;
        }
    }
    // The token is still correct, but a paused check answers just like an unknown token.
    db().run_sql(Login::Owner, "update checks.checks set paused = true");
    EXPECT_EQ(curl(url(listener, path)).status, 404) << "a paused check";
}

TEST_F(PushRoute, ADatabaseThatFailsAnswers500) {
    Listener listener(db().runtime_url());
    // The right is revoked after the listener has connected, so the lookup of the check fails and
    // not the connection. The token is valid, which means that a 404 here would show a database
    // error being mistaken for an unknown token.
    db().run_sql(Login::Owner, "revoke select on checks.checks from pelko_runtime");
    const Answer a = curl(url(listener, "/push/" + token_));
    EXPECT_EQ(a.status, 500) << a.text;
}

}  // namespace
}  // namespace hub::fleet::checks::push
