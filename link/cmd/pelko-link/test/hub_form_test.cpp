// The built pelko-link's hub form on a real relay: its start, readiness and
// stop lines, the relay choice, the relay verbs and address.public, and the
// stops by signal (also while it starts), by the end of standard input and
// by relay.switch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "fixtures/relay_host.hpp"
#include "fixtures/spawn.hpp"
#include "json/read.hpp"
#include "run.hpp"
#include "serving.hpp"
#include "statedir/statedir.hpp"
#include "tunnel/address.hpp"

namespace control = pelko::link::control;
namespace program = pelko::link::program;
namespace statedir = pelko::link::statedir;
namespace tunnel = pelko::link::tunnel;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using pelko::link::fixtures::RelayHost;
using pelko::link::fixtures::spawn;

// Longer than any start or stop of the agent takes here.
constexpr auto agent_limit = std::chrono::seconds(60);

// One running pelko-link with its standard input and standard error piped.
class Agent {
  public:
    // Keeps the write end of the agent's standard input and the read end of its standard error,
    // and closes the other two, so that the end of the agent shows as the end of its log.
    explicit Agent(const std::vector<std::string>& args) {
        int in[2], err[2];
        // Close-on-exec matters where two agents run at once: a second one that inherited the
        // write end of the first one's input would keep that input open after close_input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = spawn(PELKO_LINK_BINARY, args, in[0], -1, err[1]);
        ::close(in[0]);
        ::close(err[1]);
        in_ = in[1];
        err_ = err[0];
    }
    // A failed ASSERT leaves a test early, so the agent may still run here; it is killed and
    // reaped before the folder of the test is removed.
    ~Agent() {
        // After wait_exit the process number may belong to another process, so it must not be
        // signalled again. A number of -1 would signal every process the user may reach.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (err_ >= 0) {
            ::close(err_);
        }
    }

    // Reads standard error until a line holds the text (true) or it ends.
    bool wait_for(std::string_view text) {
        // One deadline covers the whole wait, however many pieces the log comes in.
        const auto deadline = Clock::now() + agent_limit;
        for (;;) {
            // The whole log so far is searched, not just the newest piece. A text cut in two by
            // the reads is found, and one that was read earlier matches at once.
            if (log_.find(text) != std::string::npos) {
                return true;
            }
            if (err_ < 0 || !read_some(deadline)) {
                return false;
            }
        }
    }
    // Reads standard error to its end and gives the exit status.
    int wait_exit() {
        // The log is read to its end before the wait for the process, because an agent blocked on
        // a full pipe would never exit. The text read stays available through log.
        const auto deadline = Clock::now() + agent_limit;
        while (err_ >= 0 && read_some(deadline)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // Death by a signal gives -1, so an agent that a SIGTERM simply killed does not pass for
        // one that stopped in order with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int s) { ::kill(pid_, s); }
    void write_input(std::string_view text) {
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // May be called again, as the destructor does; only the first call closes. For the agent this
    // is the end of its standard input.
    void close_input() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    const std::string& log() const { return log_; }

  private:
    // Adds one piece of standard error to the log. False means either the end, after which err_ is
    // -1, or the deadline, which also fails the test and leaves err_ open.
    bool read_some(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{err_, POLLIN, 0};
        // The time left is checked before it goes to poll, which takes a negative timeout as no
        // limit at all.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "pelko-link wrote nothing in time; its log:\n" << log_;
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(err_);
            err_ = -1;
            return false;
        }
        log_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int err_ = -1;
    // Set once the process is reaped; from then on pid_ is not to be used.
    bool exited_ = false;
    std::string log_;
};

// Gives each test its own state folder and helps it to start agents there, to ask them through
// their control socket and to look at what they stored.
class HubForm : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-hub-form-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        // Only the path is set here; the folder itself does not exist until the agent makes it.
        state_ = base_ + "/state";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    // The extra arguments go last. A second -relay among them therefore takes the place of the one
    // given here, which a case with bad_host uses.
    std::vector<std::string> hub_args(const RelayHost& relay, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"hub",    "-state",    state_, "-target", "127.0.0.1:8443",
                                      "-relay", relay.text()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // One request to the running agent: its raw result, or the refusal's
    // code and message.
    struct Reply {
        // Holds a value only when the verb succeeded. A refusal by the agent fills code and
        // message; another failure of the call fills message alone.
        std::optional<std::string> result;
        std::string code, message;
    };
    Reply call(std::string_view verb, const std::string& args = "null") {
        // Each request opens its own connection, so calls do not depend on one another, and one
        // made after a restart reaches the new agent.
        auto fd = statedir::dial(state_, "control.sock", std::chrono::seconds(5));
        EXPECT_TRUE(fd) << fd.error().text;
        if (!fd) {
            return {};
        }
        // The arguments must be valid JSON, as the parsed value is used without a check.
        auto parsed = json::parse(args);
        auto r = control::call(fd->get(), verb, *parsed, Clock::now() + std::chrono::seconds(30));
        Reply reply;
        if (r) {
            reply.result = *r;
        } else if (const auto* e = std::get_if<control::Error>(&r.error().what)) {
            reply.code = e->code;
            reply.message = e->message;
        } else {
            reply.message = r.error().text();
        }
        return reply;
    }
    // Reads the file anew at each call, so it shows what the agent has stored by then; a file that
    // does not exist gives an empty text.
    std::string hub_json() {
        std::ifstream in(state_ + "/hub.json");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string base_;
    std::string state_;
};

constexpr char ready[] = "msg=\"the hub link is ready\"";
constexpr char stopped[] = "msg=\"the hub link stopped\"";

TEST_F(HubForm, StartsOnItsRelayAndStopsOnSigterm) {
    RelayHost relay;
    Agent agent(hub_args(relay));
    ASSERT_TRUE(agent.wait_for(ready));
    // The relay by its code and where it listens, port and all.
    const std::string at = relay.text();
    EXPECT_NE(agent.log().find("relay=127.0.0.1 relay_at=" + at + " devices=0"), std::string::npos)
        << agent.log();
    EXPECT_TRUE(std::filesystem::is_socket(state_ + "/control.sock"));
    EXPECT_NE(hub_json().find("\"relay\":{\"RegionID\":900"), std::string::npos) << hub_json();

    auto status = call("status");
    // An optional equals a text only when it holds one, so a refused or failed call cannot match
    // here.
    EXPECT_EQ(status.result, "{\"role\":\"hub\",\"relay\":\"127.0.0.1\",\"relayAt\":\"" + at +
                                 "\",\"devices\":0}");

    // A second agent on the same folder is refused.
    Agent second(hub_args(relay));
    // The second agent ends by itself. That the first one is unharmed shows below, where it still
    // stops with status 0.
    EXPECT_EQ(second.wait_exit(), 1);
    // The message names the folder with symbolic links resolved, so the expected path must be made
    // canonical as well.
    EXPECT_EQ(second.log(), "pelko-link: statedir: another pelko-link uses this directory: " +
                                std::filesystem::canonical(state_).string() + "\n");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(agent.log().find(stopped), std::string::npos) << agent.log();
}

TEST_F(HubForm, SigtermWhileTheLinkStartsEndsTheStartWithItsError) {
    // A relay that takes the connection and never answers holds the start
    // in its relay check.
    asio::io_context io(1);
    // Port 0 lets the system choose a free port. The kernel completes connections to a listening
    // socket by itself, so the agent gets connected although nobody here accepts or answers.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string silent_text = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    Agent agent({"hub", "-state", state_, "-target", "127.0.0.1:8443", "-relay", silent_text});
    // A listening socket becomes readable when a connection waits in its queue. The signal is sent
    // only after that, so it surely meets an agent that is busy starting.
    pollfd p{silent.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(agent_limit).count())), 1)
        << "the agent did not reach its relay";
    agent.signal(SIGTERM);
    // A stop during the start counts as a failed start, status 1, unlike the stop of a ready link,
    // which gives 0.
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.log(), "pelko-link: tunnel: the link did not start\n");
}

TEST_F(HubForm, ASignalBeforeItsStopIsMadeEndsTheStart) {
    // In this process: a signal caught by the form's first step stops what
    // follows instead of ending the program.
    RelayHost relay;
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // Serves as standard input and standard output of the run below.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // This must come before the raise: the default action of SIGTERM would end the whole test
    // program.
    program::catch_stop_signals();
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Nothing reads the pipe while this runs on the same thread, so what it writes has to fit into
    // the pipe's buffer; the one line expected does.
    const int status = program::run(hub_args(relay), program::Streams{null, null, err[1]});
    ::close(err[1]);
    ::close(null);
    // The write end is closed by now; otherwise the read loop below would wait for ever after the
    // last byte.
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
        log.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log, "pelko-link: tunnel: the link did not start\n");
    // No control socket is left in the folder by a start that was stopped.
    EXPECT_FALSE(std::filesystem::exists(state_ + "/control.sock"));
}

TEST_F(HubForm, StopsWhenItsStandardInputCloses) {
    RelayHost relay;
    Agent agent(hub_args(relay, {"-stop-with-stdin"}));
    ASSERT_TRUE(agent.wait_for(ready));
    agent.write_input("what a parent writes is ignored\n");
    // Asked after the write, this shows that input alone does not stop the agent; only its end
    // does.
    EXPECT_EQ(call("status").code, "");
    agent.close_input();
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(agent.log().find(stopped), std::string::npos) << agent.log();
}

// All the agents here use one state folder in turn, so each start sees what the earlier ones
// stored. The order of the steps and of the cases matters.
TEST_F(HubForm, ChoosesItsRelayAtTheFirstStartOnly) {
    RelayHost first, second;
    {
        // The mesh chooses no relay: the first start needs one.
        Agent agent({"hub", "-state", state_, "-target", "127.0.0.1:8443"});
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_EQ(agent.log(),
                  "pelko-link: this hub has no relay yet; start it with -relay HOST:PORT, the "
                  "address of a pelko-link-relay that the hub and its devices reach (a later "
                  "start keeps it)\n");
        // Even the refused start has written hub.json, with no relay in it.
        EXPECT_NE(hub_json().find("\"relay\":null"), std::string::npos) << hub_json();
    }
    {
        Agent agent(hub_args(first));
        ASSERT_TRUE(agent.wait_for(ready));
        // The announced relay is stored with the hub: the cases below find it again after
        // restarts.
        EXPECT_EQ(call("relay.announce", "{\"relay\":\"next.example\"}").code, "");
        agent.signal(SIGINT);
        ASSERT_EQ(agent.wait_exit(), 0);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string log;  // the whole log of a failed start
    };
    const std::string taken =
        "pelko-link: this hub has a relay already; change it with the verbs relay.announce and "
        "relay.switch, so that its devices can follow. If the hub cannot start on its relay, "
        "start it with -relay and -replace-relay\n";
    // The stored relay may be given again, and -replace-relay may stand without -relay. Another
    // relay without -replace-relay is refused. In the bad_host case the later -relay counts. A
    // target of localhost is refused because the host must be a loopback address, not a name.
    const Case cases[] = {
        {hub_args(first), 0, ""},
        {{"hub", "-state", state_, "-target", "127.0.0.1:8443", "-replace-relay"}, 0, ""},
        // Replaced by itself, the relay keeps the one announced next.
        {hub_args(first, {"-replace-relay"}), 0, ""},
        {hub_args(second), 1, taken},
        {hub_args(first, {"-relay", "bad_host"}), 1,
         "pelko-link: tunnel: a relay is a host name, or a host name and a port\n"},
        {{"hub", "-state", state_, "-target", "localhost:8443"},
         1,
         "pelko-link: hublink: the target must be the path of the hub's socket, or a loopback "
         "address and a port, for example 127.0.0.1:8443\n"},
    };
    for (const auto& c : cases) {
        Agent agent(c.args);
        if (c.status == 0) {
            ASSERT_TRUE(agent.wait_for(ready)) << testing::PrintToString(c.args);
            auto shown = call("relay.show");
            // Every start that works must show the same relay and the same announced one, so
            // neither the repeats nor the refused starts between them have changed the state. The
            // announced name came without a port and is shown with 443; waiting is empty as no
            // device is permitted.
            EXPECT_EQ(shown.result, "{\"relay\":\"127.0.0.1\",\"relayAt\":\"" + first.text() +
                                        "\",\"next\":\"next.example\",\"nextAt\":\"next."
                                        "example:443\",\"waiting\":[]}");
            // Only an agent that became ready needs a signal; the refused ones end by themselves.
            agent.signal(SIGTERM);
        }
        EXPECT_EQ(agent.wait_exit(), c.status) << testing::PrintToString(c.args);
        if (c.status != 0) {
            EXPECT_EQ(agent.log(), c.log);
        }
    }

    // Replacing the relay drops the announced one.
    Agent agent(hub_args(second, {"-replace-relay"}));
    ASSERT_TRUE(agent.wait_for(ready));
    // With nothing announced, the members next, nextAt and waiting are left out rather than shown
    // empty.
    EXPECT_EQ(call("relay.show").result,
              "{\"relay\":\"127.0.0.1\",\"relayAt\":\"" + second.text() + "\"}");
    EXPECT_NE(hub_json().find("\"nextRelay\":null"), std::string::npos);
    EXPECT_NE(hub_json().find(std::to_string(second.port())), std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(HubForm, RelayVerbsAnnounceAndSwitch) {
    RelayHost relay;
    Agent agent(hub_args(relay));
    ASSERT_TRUE(agent.wait_for(ready));

    // The ports 0 and 70000 lie outside 1 to 65535; the others are no host names: an empty text,
    // an underscore and a character beyond ASCII. All get the same refusal.
    for (const char* bad : {"next.example:0", "next.example:70000", "", "bad_host", "nxt.€"}) {
        auto r = call("relay.announce", "{\"relay\":\"" + std::string(bad) + "\"}");
        EXPECT_EQ(r.code, "bad_relay") << bad;
        EXPECT_EQ(r.message, "tunnel: a relay is a host name, or a host name and a port");
    }
    // A member the verb does not know fails the request as a whole, with another code than a bad
    // relay.
    EXPECT_EQ(call("relay.announce", "{\"relay\":\"a\",\"more\":\"b\"}").code, "bad_request");

    // The refused switch must leave the agent running, as the calls after it need it.
    auto none = call("relay.switch");
    EXPECT_EQ(none.code, "no_next_relay");
    EXPECT_EQ(none.message, "no relay is announced; use relay.announce first");

    auto address = call("address.public");
    ASSERT_TRUE(address.result);
    auto shown = json::parse(*address.result);
    ASSERT_TRUE(shown);
    const auto* current = shown->if_object()->find("current");
    ASSERT_NE(current, nullptr);
    auto facts = tunnel::parse_address(*current->if_string());
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->psk.is_zero());
    // The member next is absent, not null, until a relay is announced.
    EXPECT_EQ(shown->if_object()->find("next"), nullptr);
    // address.show carries the pre-shared key; address.public never does.
    auto full = call("address.show");
    ASSERT_TRUE(full.result);
    // Each address is compared with itself. The full one matches and the public one does not, so
    // same_hub needs what address.public leaves out.
    EXPECT_TRUE(tunnel::Address::same_hub(json::parse(*full.result)->if_string()->c_str(),
                                          json::parse(*full.result)->if_string()->c_str()));
    EXPECT_FALSE(tunnel::Address::same_hub(*current->if_string(), *current->if_string()));

    // Two relays of one host tell apart by their ports.
    const std::string running = "\"relay\":\"127.0.0.1\",\"relayAt\":\"" + relay.text() + "\"";
    auto first_next = call("relay.announce", "{\"relay\":\"127.0.0.1:7\"}");
    EXPECT_EQ(first_next.result,
              "{" + running + ",\"next\":\"127.0.0.1\",\"nextAt\":\"127.0.0.1:7\"}");
    auto announced = call("relay.announce", "{\"relay\":\"next.example\"}");
    const std::string next_one = "\"next\":\"next.example\",\"nextAt\":\"next.example:443\"";
    EXPECT_EQ(announced.result, "{" + running + "," + next_one + "}");
    EXPECT_EQ(call("status").result,
              "{\"role\":\"hub\"," + running + "," + next_one + ",\"devices\":0}");
    auto both = json::parse(*call("address.public").result);
    const auto* next = both->if_object()->find("next");
    ASSERT_NE(next, nullptr);
    auto next_facts = tunnel::parse_address(*next->if_string());
    ASSERT_TRUE(next_facts);
    EXPECT_TRUE(next_facts->psk.is_zero());
    // The announced address leads to the new relay alone: one region with one node, and no trace
    // of the relay still in use.
    ASSERT_EQ(next_facts->regions.size(), 1u);
    ASSERT_EQ(next_facts->regions[0].nodes.size(), 1u);
    EXPECT_EQ(next_facts->regions[0].nodes[0].host_name, "next.example");

    // A permitted device that never read the announcement would be left
    // behind: the switch is refused, naming it, and the agent runs on.
    const std::string key = tunnel::PrivateKey::generate().public_key().text();
    // The refusal and relay.show name a device by its fingerprint, so the expected one is derived
    // from the same key.
    const std::string fingerprint = tunnel::DeviceKey::parse(key)->fingerprint();
    // The device is permitted after the announcement and never connects, so it counts as one that
    // has not read it.
    EXPECT_EQ(call("devices.permit", "{\"key\":\"" + key + "\",\"name\":\"laptop\"}").code, "");
    auto behind = call("relay.switch");
    EXPECT_EQ(behind.code, "devices_behind");
    EXPECT_EQ(behind.message,
              "1 device has not read the announced relay yet, and a switch now would leave it "
              "behind: laptop (" +
                  fingerprint +
                  "); a device whose link runs reads it within 5 minutes of relay.announce, one "
                  "that starts reads it at once, and relay.show lists those still waiting: "
                  "switch once none is, or revoke a device that is gone");
    EXPECT_EQ(call("relay.show").result, "{" + running + "," + next_one +
                                             ",\"waiting\":[{\"name\":\"laptop\","
                                             "\"fingerprint\":\"" +
                                             fingerprint + "\"}]}");
    // The refused switch has left the stored relay as it was.
    EXPECT_NE(hub_json().find("\"RegionCode\":\"127.0.0.1\""), std::string::npos);
    // This removes the only device that was waiting, and with it the reason for the refusal, so
    // the next switch goes through.
    EXPECT_EQ(call("devices.revoke", "{\"key\":\"" + key + "\"}").code, "");

    auto switched = call("relay.switch");
    // The announced relay has become the current one, hence no next in the answer.
    EXPECT_EQ(switched.result, "{\"relay\":\"next.example\",\"relayAt\":\"next.example:443\"}");
    // No signal is sent: a switch makes the agent stop by itself, with status 0 and the usual stop
    // line.
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(agent.log().find("msg=\"the hub link moves to another relay\" relay=next.example "
                               "relay_at=next.example:443"),
              std::string::npos)
        << agent.log();
    EXPECT_NE(agent.log().find(stopped), std::string::npos) << agent.log();
    // The new relay is stored before the agent ends, so the next start finds it, and the
    // announcement is cleared.
    EXPECT_NE(hub_json().find("\"RegionCode\":\"next.example\""), std::string::npos);
    EXPECT_NE(hub_json().find("\"nextRelay\":null"), std::string::npos);
}

}  // namespace
