// The control protocol over a real Unix socket in a state folder: request
// lines and their replies, the line limit, the stop, and the client's
// reading of replies.

#include "control/control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "statedir/statedir.hpp"

namespace control = pelko::link::control;
namespace statedir = pelko::link::statedir;
namespace asio = boost::asio;

namespace {

// Runs the control protocol end to end. Server puts control::serve on a Unix socket in a temporary
// state folder and drives it on a thread of its own, while each test talks to it from the test
// thread, with raw lines through send_all and read_line or through control::call. Once that thread
// runs, the stop, the listener and the timer are reached by posting to io_, promises carry signals
// back, and the log is shared under a mutex. The last test needs no server: it writes replies by
// hand into a socket pair.
constexpr std::chrono::seconds exchange_limit{10};

// The key must be in the map, since the result of find is used unchecked. The verb asks for the
// same names it gave to text_arguments, and a name the request leaves out comes back as empty
// text.
std::string get(const std::map<std::string, std::string, std::less<>>& args, const char* key) {
    return args.find(key)->second;
}

// A server on control.sock with a few verbs, run on a thread of its own.
class Server {
  public:
    // The work guard keeps io_.run() from returning while no handler is pending, so tests can
    // still post to io_ after serve has ended.
    Server() : work_(asio::make_work_guard(io_)) {
        // mkdtemp writes the chosen name over the X's, so the pattern is a writable array and
        // base_ is copied from it afterwards.
        char pattern[] = "/tmp/control-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        EXPECT_TRUE(dir);
        // The path is taken before the folder is moved into dir_.
        folder_ = dir->path();
        dir_.emplace(std::move(*dir));
        auto fd = dir_->listen("control.sock");
        EXPECT_TRUE(fd);
        listener_ = std::make_shared<control::unix_socket::acceptor>(io_);
        // release() hands the descriptor over to the acceptor, so that it has one owner and is not
        // closed twice.
        listener_->assign(control::unix_socket(), fd->release());
        stop_ = std::make_shared<control::Stop>(io_.get_executor());
        // With the latest possible expiry the timer does not fire by itself; the "held" verb stays
        // in progress until a test cancels it.
        held_ = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());

        auto verbs = std::make_shared<control::Verbs>();
        (*verbs)["status"] = [](std::string) -> asio::awaitable<control::VerbResult> {
            json::Object status;
            status.insert("role", json::Value("hub"));
            co_return json::Value(std::move(status));
        };
        (*verbs)["devices.permit"] = [](std::string args) -> asio::awaitable<control::VerbResult> {
            auto given = control::text_arguments(args, {"key", "name"});
            if (!given) {
                co_return std::unexpected(control::VerbError(given.error()));
            }
            json::Object echo;
            echo.insert("key", json::Value(get(*given, "key")));
            echo.insert("name", json::Value(get(*given, "name")));
            co_return json::Value(std::move(echo));
        };
        (*verbs)["refuse"] = [](std::string) -> asio::awaitable<control::VerbResult> {
            co_return std::unexpected(control::VerbError(control::Error{"bad_name", "a <b> & c"}));
        };
        (*verbs)["break"] = [](std::string) -> asio::awaitable<control::VerbResult> {
            // Unlike an Error, whose code and message go to the client, a Failure is answered with
            // a general "failed" reply and its own text goes to the log.
            co_return std::unexpected(control::VerbError(control::Failure{"disk /x is full"}));
        };
        (*verbs)["held"] = [this](std::string) -> asio::awaitable<control::VerbResult> {
            // A promise can be set once, so a test may send "held" once per Server.
            held_started_.set_value();
            boost::system::error_code ignored;
            // Cancelling the timer ends the wait with an error code. redirect_error stores it
            // instead of throwing, so the verb goes on to reply null.
            co_await held_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return json::Value(nullptr);
        };
        auto log = [this](std::string_view verb, std::string_view text) {
            // The log is written on the server's thread and read by logged() on the test's thread.
            // Both views are copied into a string, as their text need not outlive the call.
            std::lock_guard guard(mutex_);
            logged_.push_back(std::string(verb) + ": " + std::string(text));
        };
        asio::co_spawn(io_, control::serve(stop_, listener_, verbs, log),
                       [this](std::exception_ptr, std::expected<void, std::error_code> ended) {
                           served_.set_value(ended.has_value());
                       });
        // The thread starts last: no handler runs before this, so the setup above needs no
        // locking.
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Server() {
        // The order matters: the stop is requested on the server's thread, the guard is dropped so
        // that run() can return, and the join comes before the members that handlers use are
        // destroyed. A verb still waiting on held_ would block the join, so its test must cancel
        // the timer first.
        asio::post(io_, [this] { stop_->request(); });
        work_.reset();
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    statedir::Fd connect() const {
        auto fd = statedir::dial(folder_, "control.sock", std::chrono::seconds(5));
        EXPECT_TRUE(fd) << fd.error().text;
        return fd ? std::move(*fd) : statedir::Fd();
    }

    // Asks the server's thread until the condition holds there.
    template <class Condition>
    void wait_on_io(Condition condition) {
        // Each round posts the condition and blocks until its answer is back, so the references it
        // captures stay alive. Past the deadline the assertion fails and leaves this function, but
        // the calling test goes on.
        auto deadline = std::chrono::steady_clock::now() + exchange_limit;
        for (;;) {
            std::promise<bool> held;
            asio::post(io_, [&] { held.set_value(condition()); });
            if (held.get_future().get()) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
    }

    std::vector<std::string> logged() {
        std::lock_guard guard(mutex_);
        return logged_;
    }

    // Members are destroyed in reverse order, so io_ comes first to outlive the guard, listener
    // and timer made on it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::string base_, folder_;
    std::optional<statedir::Dir> dir_;
    std::shared_ptr<control::unix_socket::acceptor> listener_;
    std::shared_ptr<control::Stop> stop_;
    std::shared_ptr<asio::steady_timer> held_;
    std::promise<void> held_started_;
    std::promise<bool> served_;
    std::mutex mutex_;
    std::vector<std::string> logged_;
    std::thread thread_;
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take part of the bytes, so the rest is sent in the next round. MSG_NOSIGNAL
        // turns a closed peer into a failed assertion instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line from the socket, or nothing when it is closed first.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    for (;;) {
        // Reading one byte at a time leaves whatever follows the line feed in the socket for the
        // next call. An error counts as a close, and a partial line is dropped.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

TEST(ControlSocket, AnswersEachLineInTurn) {
    Server server;
    auto fd = server.connect();
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::string not_json =
        R"({"ok":false,"error":{"code":"bad_request","message":"the request is not valid JSON"}})";
    const std::string bad_args =
        R"({"ok":false,"error":{"code":"bad_request","message":"the arguments of this verb are not valid"}})";
    // Valid JSON of the wrong shape (an array, null, a verb that is not text, a repeated key) gets
    // the same reply as broken JSON. A missing verb counts as an unknown one.
    const Case cases[] = {
        {"", not_json},
        {"not json", not_json},
        {"[1]", not_json},
        {"null", not_json},
        {R"({"verb":7})", not_json},
        {R"({"verb":"status","verb":"status"})", not_json},
        {R"({"verb":"status"})", R"({"ok":true,"result":{"role":"hub"}})"},
        {"{\"verb\":\"status\"}\r", R"({"ok":true,"result":{"role":"hub"}})"},
        {R"({"verb":"status","args":[1],"other":2})", R"({"ok":true,"result":{"role":"hub"}})"},
        {R"({"verb":"devices.list"})",
         R"({"ok":false,"error":{"code":"unknown_verb","message":"no such verb"}})"},
        {R"({"args":{}})",
         R"({"ok":false,"error":{"code":"unknown_verb","message":"no such verb"}})"},
        {R"({"verb":"devices.permit"})", bad_args},
        {R"({"verb":"devices.permit","args":{"key":"k","name":"n","more":"x"}})", bad_args},
        {R"({"verb":"devices.permit","args":{"key":5}})", bad_args},
        {R"({"verb":"devices.permit","args":"key"})", bad_args},
        {R"({"verb":"devices.permit","args":null})",
         R"({"ok":true,"result":{"key":"","name":""}})"},
        {R"({"verb":"devices.permit","args":{"name":"<a>&\u2028"}})",
         R"({"ok":true,"result":{"key":"","name":"\u003ca\u003e\u0026\u2028"}})"},
        {R"({"verb":"refuse"})",
         R"({"ok":false,"error":{"code":"bad_name","message":"a \u003cb\u003e \u0026 c"}})"},
        {R"({"verb":"break"})",
         R"({"ok":false,"error":{"code":"failed","message":"the request failed; see the log of pelko-link"}})"},
    };
    // All cases share one connection, so each reply also shows that the refused request before it
    // left the connection open.
    for (const auto& c : cases) {
        send_all(fd.get(), c.request + "\n");
        EXPECT_EQ(read_line(fd.get()), c.reply) << c.request;
    }
    // Among all these requests only the Failure is logged; malformed and refused ones leave no
    // entry.
    EXPECT_EQ(server.logged(), std::vector<std::string>{"break: disk /x is full"});
}

// A status request padded with spaces to the given length, line feed included.
std::string padded_request(std::size_t length) {
    std::string line = R"({"verb":"status"})";
    // For length 20, the 17 bytes of the request get 20 - 17 - 1 = 2 spaces, and the line feed
    // makes 20. The length must be at least 18, or the unsigned subtraction wraps.
    line += std::string(length - line.size() - 1, ' ');
    return line + "\n";
}

TEST(ControlSocket, ClosesAConnectionWhoseLineIsTooLong) {
    Server server;
    auto fitting = server.connect();
    // longest_line counts the line feed: a line of exactly that length is answered, and one byte
    // more closes the connection with no reply.
    send_all(fitting.get(), padded_request(control::longest_line));
    EXPECT_EQ(read_line(fitting.get()), R"({"ok":true,"result":{"role":"hub"}})");

    auto over = server.connect();
    send_all(over.get(), padded_request(control::longest_line + 1));
    EXPECT_EQ(read_line(over.get()), std::nullopt);

    // Other connections go on.
    send_all(fitting.get(), "{\"verb\":\"status\"}\n");
    EXPECT_EQ(read_line(fitting.get()), R"({"ok":true,"result":{"role":"hub"}})");
}

TEST(ControlSocket, StopWaitsForTheReplyInProgress) {
    Server server;
    auto fd = server.connect();
    // This connection sends nothing and stays open to the end, so the server must be able to stop
    // despite it.
    auto idle = server.connect();
    auto started = server.held_started_.get_future();
    send_all(fd.get(), "{\"verb\":\"held\"}\n");
    // Without this wait the stop could arrive before the request was read, and no reply would be
    // in progress.
    started.wait();

    auto served = server.served_.get_future();
    std::promise<void> stopped;
    asio::post(server.io_, [&] {
        server.stop_->request();
        stopped.set_value();
    });
    stopped.get_future().wait();
    server.wait_on_io([&] { return !server.listener_->is_open(); });
    // The listener is closed: nobody else gets in.
    auto late = statedir::dial(server.folder_, "control.sock", std::chrono::seconds(5));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().cause, std::errc::connection_refused);
    // The verb still runs, so the server cannot have ended.
    std::promise<bool> ended_early;
    asio::post(server.io_, [&] {
        // A wait of zero seconds polls the future without blocking the server's thread.
        ended_early.set_value(served.wait_for(std::chrono::seconds(0)) ==
                              std::future_status::ready);
    });
    EXPECT_FALSE(ended_early.get_future().get());

    asio::post(server.io_, [&] { server.held_->cancel(); });
    EXPECT_EQ(read_line(fd.get()), R"({"ok":true,"result":null})");
    EXPECT_TRUE(served.get());
}

TEST(ControlSocket, WaitsOutAShortageOfFileDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (UBSan probes memory
    // through a pipe), so with none left they report errors of their own.
    GTEST_SKIP() << "needs spare descriptors the sanitizers use";
#endif
    Server server;
    std::string path = server.folder_ + "/control.sock";
    int go[2], answer[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answer), 0);
    // The client is a process of its own, so that its socket does not count
    // against this process's limit.
    pid_t child = ::fork();
    // The child has just the forking thread, so it keeps to system calls on data prepared before
    // the fork. It leaves by _exit, because running the destructor of Server would join a thread
    // that does not exist here.
    if (child == 0) {
        // Ends with the test, which would otherwise wait on its output.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char byte;
        // The child holds back until the byte arrives, so that it connects after the limit is
        // lowered.
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(2);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        const char request[] = "{\"verb\":\"status\"}\n";
        if (::write(fd, request, sizeof request - 1) != sizeof request - 1) {
            ::_exit(4);
        }
        char reply[256];
        // The server keeps the connection open after a reply, so the line feed, not the end of the
        // stream, ends this loop.
        for (ssize_t n; (n = ::read(fd, reply, sizeof reply)) > 0;) {
            if (::write(answer[1], reply, static_cast<std::size_t>(n)) != n) {
                ::_exit(5);
            }
            if (reply[n - 1] == '\n') {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(answer[1]);

    // Every descriptor below the lowest free one is taken: with the limit
    // there, the server cannot accept.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit short_limit = limit;
    // The limit is one above the highest number allowed. If 0 to 11 are taken, open gives 12, and
    // a limit of 12 leaves no number free. The hard limit is unchanged, so the soft one can be
    // raised again.
    short_limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &short_limit), 0);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    auto deadline = std::chrono::steady_clock::now() + exchange_limit;
    // Two entries show that the server tried again after the first failure and doubled its delay,
    // from 5 to 10 ms.
    while (server.logged().size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never ran short";
        std::this_thread::yield();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::string reply;
    char buffer[256];
    // This ends when the child exits, which works because the parent closed its own copy of the
    // write end.
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's exit code tells which step failed: 2 the start byte, 3 connect, 4 the request, 5
    // passing on the reply.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reply, "{\"ok\":true,\"result\":{\"role\":\"hub\"}}\n");
    auto logged = server.logged();
    // More attempts may be logged before the limit is restored, so just the first two entries are
    // compared.
    EXPECT_EQ(logged[0], "accept: Too many open files; accepting again in 5 ms");
    EXPECT_EQ(logged[1], "accept: Too many open files; accepting again in 10 ms");
    ::close(go[0]);
    ::close(go[1]);
    ::close(answer[0]);
}

TEST(ControlSocket, CallReadsTheResultAsWritten) {
    Server server;
    auto fd = server.connect();
    auto deadline = std::chrono::steady_clock::now() + exchange_limit;

    json::Object args;
    args.insert("key", json::Value("nodekey:ab"));
    args.insert("name", json::Value("<desk>"));
    auto permitted =
        control::call(fd.get(), "devices.permit", json::Value(std::move(args)), deadline);
    ASSERT_TRUE(permitted) << permitted.error().text();
    // A result comes back as the bytes the server wrote, escapes included, while the error text
    // below is decoded.
    EXPECT_EQ(*permitted, R"({"key":"nodekey:ab","name":"\u003cdesk\u003e"})");

    auto refused = control::call(fd.get(), "refuse", json::Value(nullptr), deadline);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<control::Error>(refused.error().what),
              (control::Error{"bad_name", "a <b> & c"}));
    EXPECT_EQ(refused.error().text(), "a <b> & c");
}

TEST(ControlSocket, CallRefusesRepliesItCannotRead) {
    struct Case {
        std::string reply;  // what the other side wrote before closing
        std::string expected;
    };
    // An "ok" that is missing or not a boolean makes the reply invalid even beside a proper error.
    // A result is cut out with its inner spacing kept and the spaces around it dropped, and the
    // bracket inside the string does not end it. A missing result reads as null.
    const Case cases[] = {
        {"", "pelko-link closed the connection with no reply"},
        {"{\"ok\":tru\n", "the reply is not valid JSON"},
        {"{\"ok\":1}\n", "the reply is not valid JSON"},
        {"{\"error\":{\"code\":\"x\",\"message\":\"why\"}}\n", "the reply is not valid JSON"},
        {"{\"ok\":null,\"error\":{\"code\":\"x\",\"message\":\"why\"}}\n",
         "the reply is not valid JSON"},
        {"{\"ok\":false}\n", "the reply has no error"},
        {"{\"ok\":false,\"error\":{\"code\":\"x\",\"message\":\"why\"}}\n", "why"},
        {"{\"ok\":true,\"result\" : [1, \"]\" ,{}] }\n", "[1, \"]\" ,{}]"},
        {"{\"ok\":true}\n", "null"},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        statedir::Fd ours(pair[0]), theirs(pair[1]);
        send_all(theirs.get(), c.reply);
        // Only the writing side is shut: call finds the reply and then the end of the stream, yet
        // can still send its request, which is read back below.
        ASSERT_EQ(::shutdown(theirs.get(), SHUT_WR), 0);
        auto result = control::call(ours.get(), "status", json::Value(nullptr),
                                    std::chrono::steady_clock::now() + exchange_limit);
        EXPECT_EQ(result ? *result : result.error().text(), c.expected) << c.reply;
        EXPECT_EQ(read_line(theirs.get()), R"({"verb":"status","args":null})");
    }
}

}  // namespace
