// The test helpers against the real cluster and the real kernel.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testing/async.hpp"
#include "testing/database.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using pelko::testing::Login;
using pelko::testing::TestDatabase;

// Gives "user@database" as the server itself reports it, or libpq's error text when the connection
// fails, so a failed comparison shows the reason. A query that fails after connecting gives an
// empty string.
std::string who(const std::string& conninfo) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, "SELECT current_user || '@' || current_database()");
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            // PQgetvalue points into the result, so the text is copied before PQclear frees it.
            out = PQgetvalue(r, 0, 0);
        }
        PQclear(r);
    } else {
        out = PQerrorMessage(c);
    }
    // PQconnectdb hands back a connection object even when connecting fails, so both branches must
    // end here. The error text belongs to that object and is already copied into `out`.
    PQfinish(c);
    return out;
}

TEST(TestDatabase, EachLoginReachesTheNewDatabaseInBothForms) {
    // Declared outside the block because the name is still needed once the first database object
    // is destroyed.
    std::string name;
    {
        TestDatabase db;
        name = db.name();
        const struct {
            Login login;
            const char* user;
        } cases[] = {{Login::Superuser, "postgres"},
                     {Login::Owner, "pelko_owner"},
                     {Login::Runtime, "pelko_hub"}};
        for (const auto& k : cases) {
            const std::string expected = std::string(k.user) + "@" + name;
            // libpq takes a URL and a keyword string through the same call, so one helper checks
            // both forms.
            EXPECT_EQ(who(db.url(k.login)), expected);
            EXPECT_EQ(who(db.conninfo(k.login)), expected);
        }
        EXPECT_EQ(db.query_text(Login::Superuser,
                                "SELECT pg_get_userbyid(datdba) FROM pg_database "
                                "WHERE datname = current_database()"),
                  "pelko_owner");
    }
    // The second database serves twice: its name must differ from the first, and it gives a
    // connection from which to look for the first. pg_database is shared by the whole cluster, so
    // a count of 0 means the first was dropped at the end of its scope.
    TestDatabase other;
    EXPECT_NE(other.name(), name);
    EXPECT_EQ(other.query_text(Login::Superuser,
                               "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"),
              "0");
}

TEST(RunAsync, ReturnsValuesAndRethrows) {
    auto v = pelko::testing::run_async([](asio::any_io_executor ex) -> asio::awaitable<int> {
        // The short wait makes the coroutine really suspend, so the value has to come back through
        // a resumed frame.
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_THROW(pelko::testing::run_async([](asio::any_io_executor) -> asio::awaitable<void> {
                     throw std::logic_error("inside");
                     // Never reached, but it makes the lambda a coroutine. Without it the
                     // exception would leave the plain call instead of travelling through the
                     // awaitable.
                     co_return;
                 }),
                 std::logic_error);
}

TEST(RunAsync, FailsTheTestPastItsDeadline) {
    // Passes only if the block records exactly one non-fatal failure holding the text below. The
    // catch keeps the exception that comes with the timeout from ending this test.
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                pelko::testing::run_async(
                    [](asio::any_io_executor ex) -> asio::awaitable<void> {
                        asio::steady_timer t(ex, std::chrono::seconds(30));
                        co_await t.async_wait(asio::use_awaitable);
                    },
                    std::chrono::milliseconds(50));
            } catch (const std::runtime_error&) {
            }
        },
        "did not finish within 50 ms");
}

// A task the body started and left running: two steps, each after a wait.
asio::awaitable<void> left_running(std::shared_ptr<int> steps, std::chrono::milliseconds wait) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, wait);
    co_await t.async_wait(asio::use_awaitable);
    // The caller sees how far the task came: 0 while it waits, 1 after the timer, 2 at its end.
    ++*steps;
    // Goes through the executor's queue once more, so the second step needs the context to go on
    // running handlers after the timer fired.
    co_await asio::post(ex, asio::use_awaitable);
    ++*steps;
}

TEST(RunAsync, LetsWhatTheBodyLeftRunningEndBeforeTheContextGoes) {
    auto steps = std::make_shared<int>(0);
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The frame holds its own copy of `steps`, so the use count tells whether the frame still
        // exists: 2 with it, 1 without.
        asio::co_spawn(ex, left_running(steps, std::chrono::milliseconds(20)), asio::detached);
        co_return;
    });
    EXPECT_EQ(*steps, 2);
    EXPECT_EQ(steps.use_count(), 1) << "its frame is gone";
}

TEST(RunAsync, EndsAfterItsBoundWhatTheBodyLeftWaitingForGood) {
    auto steps = std::make_shared<int>(0);
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // An hour is far beyond the test's life, so neither step can run and the frame can only be
        // destroyed while suspended.
        asio::co_spawn(ex, left_running(steps, std::chrono::hours(1)), asio::detached);
        co_return;
    });
    EXPECT_EQ(*steps, 0);
    EXPECT_EQ(steps.use_count(), 1) << "its frame went with the context";
}

// Connects (retrying while nothing listens yet, up to `limit`) and reads
// until the peer closes.
std::string read_from(const std::string& address, unsigned short port,
                      std::chrono::milliseconds limit) {
    asio::io_context io;
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), port);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A fresh socket for each try, since one whose connect failed cannot be relied on for
        // another.
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(at, ec);
        if (!ec) {
            std::string out;
            // The peer's close ends the read with an end-of-file error, which is expected here;
            // `out` keeps the bytes that came before it.
            asio::read(s, asio::dynamic_buffer(out), ec);
            return out;
        }
        // Checked after the attempt, so even a zero limit gets one try.
        if (std::chrono::steady_clock::now() >= until) {
            return "no connection: " + ec.message();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(NetnsHost, IsReachableBothWaysAndGoesAway) {
    PELKO_SKIP_UNLESS_ROOT();
    std::string name;
    {
        pelko::testing::NetnsHost host;
        name = host.name();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(host.address().rfind("198.51.100.", 0), 0u);
        const auto inside = host.run("ip -o -4 addr show");
        EXPECT_NE(inside.output.find(host.address() + "/30"), std::string::npos) << inside.output;
        // The host listens; the test side connects (retrying until it listens).
        host.spawn(
            "exec /usr/bin/python3 -c \"import socket; s=socket.socket(); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('" +
            host.address() +
            "', 7070)); s.listen(); c,_=s.accept(); c.sendall(b'hello'); c.close()\"");
        EXPECT_EQ(read_from(host.address(), 7070, std::chrono::seconds(5)), "hello");
        // And the host reaches the test side's address.
        const auto back = host.run("ip route get " + host.peer_address());
        // This only asks the kernel for a route and sends no packet.
        EXPECT_EQ(back.status, 0) << back.output;
    }
    const auto left = pelko::testing::run_command("ip netns list");
    // The list shows a name alone or followed by a space and its id. Matching the character after
    // it keeps a longer name with the same beginning from counting.
    EXPECT_EQ(left.output.find(name + " "), std::string::npos) << left.output;
    EXPECT_EQ(left.output.find(name + "\n"), std::string::npos) << left.output;
}

// A test process that dies at once (here by SIGKILL, which nothing can
// catch) leaves no namespace, link or process of its hosts behind.
TEST(NetnsHost, GoesWithAProcessThatDies) {
    PELKO_SKIP_UNLESS_ROOT();
    int told[2];
    // Close-on-exec keeps the write end out of programs the child starts. A surviving one would
    // otherwise hold the pipe open, and the read below could wait on it.
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t dying = ::fork();
    ASSERT_GE(dying, 0);
    if (dying == 0) {
        ::close(told[0]);
        pelko::testing::NetnsHost host;
        // Holding no output of the test's, so that a leak fails the test
        // rather than keeping its output open.
        const pid_t inside = host.spawn("exec sleep 600 >/dev/null 2>&1");
        // One line carries both facts to the parent: the name, a space, the process id.
        const std::string said = host.name() + " " + std::to_string(inside) + "\n";
        (void)!::write(told[1], said.data(), said.size());
        ::raise(SIGKILL);
    }
    ::close(told[1]);
    std::string said;
    char c = 0;
    // Stops at the line feed, or at end of file if the child died before writing; the missing
    // space is then caught below.
    while (::read(told[0], &c, 1) == 1 && c != '\n') {
        said.push_back(c);
    }
    ::close(told[0]);
    int status = 0;
    // Reaps the child and confirms that the signal ended it, so no destructor of its host ran.
    ASSERT_EQ(::waitpid(dying, &status, 0), dying);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto space = said.find(' ');
    ASSERT_NE(space, std::string::npos) << said;
    const std::string name = said.substr(0, space);
    const std::string pid = said.substr(space + 1);
    // The process is gone once /proc has no entry for it, or only a zombie's.
    auto running = [&] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // last one is taken. In "412 (sleep) S 1" it is at index 10 and the state letter at 12. A
        // missing file reads as empty and counts as not running.
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    auto left = [&] {
        const auto names = pelko::testing::run_command("ip netns list").output;
        return names.find(name + " ") != std::string::npos ||
               names.find(name + "\n") != std::string::npos || running();
    };
    // Cleanup goes on after the death, so it is polled. The sleep of 600 seconds far outlasts
    // these 10, so its own end cannot pass for cleanup.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (left() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(left()) << name << " " << pid;
}

}  // namespace
