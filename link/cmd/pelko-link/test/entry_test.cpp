// The built pelko-link program: wrong use, the ctl form against a folder
// where nothing runs and against a real control server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "fixtures/spawn.hpp"
#include "run.hpp"
#include "statedir/statedir.hpp"

namespace control = pelko::link::control;
namespace program = pelko::link::program;
namespace statedir = pelko::link::statedir;
namespace asio = boost::asio;

namespace {

// Longer than any run of the program against these peers takes.
constexpr int run_limit_ms = 60'000;

// The status stays -1 for a program that did not exit by itself; an exit code lies in 0 to 255, so
// the two cannot be confused.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Gathers both outputs until the program has closed each of them, and only then waits for its
// status, so the texts are complete when this returns.
Ran run_link(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // The parent closes its copies of the write ends right after the spawn. While it held one,
    // that pipe would never reach its end and the loop below would run into its limit.
    pid_t child = pelko::link::fixtures::spawn(PELKO_LINK_BINARY, args, -1, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Ran ran;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&ran.out, &ran.err};
    int open = 2;
    // Both pipes are drained together. Reading one to its end first could hang, because a program
    // that fills the other pipe blocks in its write.
    while (open > 0) {
        // The limit counts for each wait and not for the whole run: every piece of output starts
        // it anew. A result of 0 is the limit reached, a negative one a failed poll.
        int n = ::poll(fds, 2, run_limit_ms);
        if (n <= 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "pelko-link did not end";
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may report POLLHUP without POLLIN, so both
            // count; the read then gives 0 and ends this stream.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(fds[i].fd);
                    // poll skips an entry with a negative descriptor, so the finished stream no
                    // longer wakes the loop while the other one goes on.
                    fds[i].fd = -1;
                    --open;
                } else {
                    into[i]->append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program ended by a signal, such as the SIGKILL above, has no exit code and gives -1.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Gives each test a new folder of its own under /tmp and removes it with all it holds afterwards,
// also when the test failed.
class LinkEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/pelko-link-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    std::string base_;
};

TEST_F(LinkEntry, WrongUseGivesTheUsageAlone) {
    // A listener that ctl must not reach when its use is wrong.
    auto dir = statedir::open(base_ + "/state");
    ASSERT_TRUE(dir) << dir.error().text;
    auto listener = dir->listen("control.sock");
    ASSERT_TRUE(listener);
    const std::string state = dir->path();

    // Each of these must end with status 2. They lack a state folder, a target or a verb, have a
    // word too many, an undeclared flag, or arguments that are not JSON: {key:"k"} has an unquoted
    // name, and an empty text holds no value. A request for help counts as wrong use too.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"help"},
        {"--help"},
        {"hub"},
        {"hub", "-state", state},
        {"hub", "-state", state, "-target", "127.0.0.1:8443", "extra"},
        {"hub", "-target", "127.0.0.1:8443"},
        {"ctl"},
        {"ctl", "status"},
        {"ctl", "-state", state},
        {"ctl", "-state", state, "a", "b", "c"},
        {"ctl", "-state", state, "devices.permit", "{key:\"k\"}"},
        {"ctl", "-state", state, "devices.permit", ""},
        {"ctl", "-state", state, "-bogus", "status"},
        {"ctl", "-state", state, "-h"},
    };
    for (const auto& args : cases) {
        Ran ran = run_link(args);
        EXPECT_EQ(ran.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, std::string(program::usage) + "\n") << testing::PrintToString(args);
    }
    // Without O_NONBLOCK the accept would wait for ever when all is well. EAGAIN says that the
    // queue is empty, so none of the runs above left a connection in it.
    ASSERT_EQ(::fcntl(listener->get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(::accept(listener->get(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// A first word that names no form is named before the usage, without its
// control characters.
TEST_F(LinkEntry, NamesAWordThatIsNoFormBeforeTheUsage) {
    // The words are matched by case, so Hub is no form. A leading dash makes the word an option in
    // the message. In the last case only the escape byte is dropped; the [2J after it is printable
    // and stays.
    const struct {
        std::string word;
        std::string said;
    } cases[] = {
        {"bogus", "unknown command bogus"},
        {"Hub", "unknown command Hub"},
        {"-state", "unknown option -state"},
        {"bo\x1b[2Jgus", "unknown command bo[2Jgus"},
    };
    for (const auto& c : cases) {
        Ran ran = run_link({c.word, "-state", base_});
        EXPECT_EQ(ran.status, 2) << c.word;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "pelko-link: " + c.said + "\n" + std::string(program::usage) + "\n");
    }
}

TEST_F(LinkEntry, CtlWhereNoAgentRuns) {
    // The folder exists but holds no control.sock. That is a failure of the run, status 1, and not
    // wrong use, status 2.
    Ran ran = run_link({"ctl", "-state", base_, "status"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.starts_with("pelko-link: no pelko-link runs on this state directory: "))
        << ran.err;
    // The first newline is also the last character, so the message is one line. With an empty text
    // both sides would be npos; the check of the prefix above rules that out.
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
}

// Runs a control server inside the test, on a thread of its own, and lets the built program talk
// to it through the socket in the state folder.
TEST_F(LinkEntry, CtlPrintsTheResultAsTheAgentWroteIt) {
    asio::io_context io;
    auto dir = statedir::open(base_ + "/state");
    ASSERT_TRUE(dir) << dir.error().text;
    auto fd = dir->listen("control.sock");
    ASSERT_TRUE(fd);
    auto listener = std::make_shared<control::unix_socket::acceptor>(io);
    // release gives the descriptor up, so the acceptor alone owns and closes it.
    listener->assign(control::unix_socket(), fd->release());
    auto stop = std::make_shared<control::Stop>(io.get_executor());
    auto verbs = std::make_shared<control::Verbs>();
    (*verbs)["status"] = [](std::string) -> asio::awaitable<control::VerbResult> {
        json::Object status;
        status.insert("role", json::Value("hub"));
        status.insert("relay", json::Value("<r>"));
        co_return json::Value(std::move(status));
    };
    (*verbs)["devices.permit"] = [](std::string args) -> asio::awaitable<control::VerbResult> {
        // What arrived, so that the test sees the arguments sent.
        co_return json::Value(args);
    };
    (*verbs)["invites.cancel"] = [](std::string) -> asio::awaitable<control::VerbResult> {
        // ctl prints only the message of this error to standard error; the code does not appear
        // there.
        co_return std::unexpected(
            control::VerbError(control::Error{"invite_not_open",
                                              "no open invite has this key: it is used, expired, "
                                              "cancelled or wrong"}));
    };
    // The server is spawned before the thread starts, since run would return at once on a context
    // without work.
    asio::co_spawn(io, control::serve(stop, listener, verbs, nullptr), asio::detached);
    std::thread thread([&] { io.run(); });

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string state = dir->path();
    // Arguments left out reach the verb as null. Given ones arrive without their outer and inner
    // spaces: {"key" : "k"} is echoed as {"key":"k"}, then quoted once more because the verb
    // returns it as a string. devices.list is not in the map above, so the server refuses it.
    const Case cases[] = {
        {{"ctl", "-state", state, "status"},
         0,
         "{\"role\":\"hub\",\"relay\":\"\\u003cr\\u003e\"}\n",
         ""},
        {{"ctl", "--state=" + state, "status", "[1]"},
         0,
         "{\"role\":\"hub\",\"relay\":\"\\u003cr\\u003e\"}\n",
         ""},
        {{"ctl", "-state", state, "devices.permit"}, 0, "\"null\"\n", ""},
        {{"ctl", "-state", state, "devices.permit", " {\"key\" : \"k\"} "},
         0,
         "\"{\\\"key\\\":\\\"k\\\"}\"\n",
         ""},
        {{"ctl", "-state", state, "invites.cancel", "{\"id\":\"0a1b2c3d\"}"},
         1,
         "",
         "pelko-link: no open invite has this key: it is used, expired, cancelled or wrong\n"},
        {{"ctl", "-state", state, "devices.list"}, 1, "", "pelko-link: no such verb\n"},
    };
    for (const auto& c : cases) {
        Ran ran = run_link(c.args);
        EXPECT_EQ(ran.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(ran.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(ran.err, c.err) << testing::PrintToString(c.args);
    }

    // The stop is requested on the thread that runs the server, not from this one. The join
    // returns once the context has no work left, and it must come before the locals the thread
    // uses go away.
    asio::post(io, [&] { stop->request(); });
    thread.join();
}

}  // namespace
