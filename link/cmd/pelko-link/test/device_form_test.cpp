// The built pelko-link's device and join forms beside its hub form on a
// real relay: joining with an invite, the link's loopback port leading to
// the hub's target, the device's status verb, the stops, and the refusals
// of a used invite, of a revoked key, of an invite whose relay does not
// answer (on loopback, the hub's own from another test host, and on a test
// host) and of wrong use, each after the line that names the relay it tries.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "fixtures/relay_host.hpp"
#include "fixtures/spawn.hpp"
#include "identity/identity.hpp"
#include "invites/invites.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "run.hpp"
#include "serving.hpp"
#include "statedir/statedir.hpp"
#include "testing/netns.hpp"
#include "tunnel/address.hpp"

namespace control = pelko::link::control;
namespace statedir = pelko::link::statedir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using pelko::link::fixtures::RelayHost;
using pelko::link::fixtures::spawn;

// Longer than any start, join or stop of the agent takes here.
constexpr auto agent_limit = std::chrono::seconds(60);
// Counted from the moment the request is sent, after the dial of the control socket, which has
// five seconds of its own.
constexpr auto call_limit = std::chrono::seconds(30);

// Written out here instead of taken from run.hpp, so a change of the usage text has to be made in
// both places. It ends with a newline, which the constant there lacks, because the tests compare
// it with the whole of standard error.
const char usage[] =
    "usage: pelko-link hub -state DIR -target SOCKET-PATH|127.0.0.1:PORT [-relay HOST[:PORT] "
    "[-replace-relay]] [-stop-with-stdin]\n"
    "       pelko-link device -state DIR [-listen 127.0.0.1:PORT] [-stop-with-stdin]\n"
    "       pelko-link join -state DIR [-hub-name NAME]   (the invite is read from standard "
    "input)\n"
    "       pelko-link ctl -state DIR VERB [JSON-ARGUMENTS]\n";

// The hub's stand-in behind the link: echoes each connection back, each on
// a thread of its own.
class EchoTarget {
  public:
    // Port 0 lets the kernel pick a free port, which text() then reports. The acceptor listens
    // from here on, so a connection made before the thread reaches accept waits in the queue.
    EchoTarget() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Started in the body and not in the initializers: the thread uses the mutex and both
        // vectors, which are declared after it and have to exist first.
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                // Owned by served_ and by the echo thread together, so the destructor can shut the
                // socket down while that thread still blocks in its read.
                auto s = std::make_shared<tcp::socket>(io_);
                acceptor_.accept(*s, ec);
                // The accept fails once the destructor shuts the listening socket down, which is
                // how this loop ends.
                if (ec) {
                    return;
                }
                std::lock_guard lock(mu_);
                served_.push_back(s);
                echoes_.emplace_back([s] {
                    char buffer[4096];
                    for (;;) {
                        boost::system::error_code ec;
                        const std::size_t n = s->read_some(asio::buffer(buffer), ec);
                        if (ec) {
                            break;
                        }
                        asio::write(*s, asio::buffer(buffer, n), ec);
                    }
                });
            }
        });
    }
    // Three steps whose order matters: the shutdown of the acceptor wakes the blocked accept, the
    // shutdown of each served socket wakes the read of its echo thread, and only then can the echo
    // threads be joined. A std::thread destroyed while joinable would end the test program.
    ~EchoTarget() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // After this join nothing adds to served_ or echoes_, so the loops below walk them without
        // the mutex.
        thread_.join();
        for (auto& s : served_) {
            ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        for (auto& t : echoes_) {
            t.join();
        }
    }
    std::string text() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::shared_ptr<tcp::socket>> served_;
    std::vector<std::thread> echoes_;
};

// One pelko-link with its three standard streams piped.
// The PATH the agents started meanwhile inherit.
struct ScopedPath {
    // Empty when PATH was not set at all, which differs from a PATH set to an empty text: the
    // destructor then removes the variable instead of setting it.
    std::optional<std::string> before;
    explicit ScopedPath(const std::string& path) {
        if (const char* was = std::getenv("PATH")) {
            // Copied before the setenv, as the pointer getenv gave may no longer hold once the
            // variable changes.
            before = was;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() {
        if (before) {
            ::setenv("PATH", before->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
};

// Starts the built program when constructed and kills it, if it still runs, when destroyed.
// Nothing reads its output in the background: wait_for() and wait_exit() pull it in through
// read_some(), so out() and err() hold only what those calls have read so far.
class Agent {
  public:
    explicit Agent(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps this side's ends out of agents started later. A hub that inherited
        // the write end of another agent's input would keep that input open after close_input(),
        // and an agent waiting for its end would never see it.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = spawn(PELKO_LINK_BINARY, args, in[0], out[1], err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are closed above, so a read of out_ or err_ comes to its end once the
        // agent has closed its own copies.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Agent() {
        // A process already waited for is left alone, since its number may belong to another by
        // now. The test for a positive number keeps out 0 and -1, which kill takes for a whole
        // group or for every process it may signal.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Reads until standard error holds the text (true) or ends.
    bool wait_for(std::string_view text) {
        // Fixed once for the whole wait, so an agent that keeps writing other lines does not
        // extend it.
        const auto deadline = Clock::now() + agent_limit;
        // Searches from the start of the text collected, so a line that came in with an earlier
        // read is found without reading more.
        while (err_text_.find(text) == std::string::npos) {
            if (!read_some(deadline)) {
                return false;
            }
        }
        return true;
    }
    // Reads both streams to their ends and gives the exit status.
    int wait_exit() {
        const auto deadline = Clock::now() + agent_limit;
        // Read before the waitpid: an agent that fills a pipe blocks in its write and could not
        // exit while nobody empties it.
        while (read_some(deadline)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // An agent ended by a signal gives -1, which matches none of the statuses the tests
        // expect. One killed by SIGTERM is thereby told from one that caught it, stopped and
        // returned 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int s) { ::kill(pid_, s); }
    void write_input(std::string_view text) {
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // May be called again, as the destructor does after a test has closed the input itself; the -1
    // keeps a number that was reused meanwhile from being closed.
    void close_input() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

  private:
    // Some of either stream; false once both ended or at the deadline.
    bool read_some(Clock::time_point deadline) {
        if (out_ < 0 && err_ < 0) {
            return false;
        }
        // Cut to whole milliseconds, so less than one millisecond left counts as the deadline
        // reached.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended
        // can stay in the array at -1 while the other is still read.
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) {
            // Recorded here, so the test fails on a timeout even where the caller ignores the
            // result. Streams that ended in the ordinary way return above without a failure.
            ADD_FAILURE() << "pelko-link wrote nothing in time; its log:\n" << err_text_;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // Not only POLLIN: a writer that has gone may show as POLLHUP alone, and the read
            // below then returns 0 and closes the stream.
            if (p[i].revents == 0) {
                continue;
            }
            // A reference to the member, so that the -1 set below is what the next call sees.
            int& fd = i == 0 ? out_ : err_;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool exited_ = false;
    std::string out_text_, err_text_;
};

// A value of the agent's log line: name=value or name="value".
std::string log_value(const std::string& log, const std::string& name) {
    const auto at = log.find(" " + name + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + name.size() + 2;
    const auto end = log.find_first_of(" \n", start);
    // The value comes back as the log has it, quotes included. For a value at the very end of the
    // log, end is npos and substr stops at the end of the text.
    return log.substr(start, end - start);
}

// Gives each test a fresh folder, with the state of its hub and devices in folders below it.
// Agents are locals of the test body, so they are gone before TearDown removes the folder they
// write to.
class DeviceForm : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to the literal, because mkdtemp writes the name it chose over
        // the Xs.
        char pattern[] = "/tmp/pelko-device-form-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        // With the error code remove_all does not throw, and a folder that cannot be removed does
        // not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    // Only builds the path and creates nothing, which lets a test check that the agent made no
    // folder.
    std::string folder(const std::string& name) const { return base_ + "/" + name; }

    // How a call ended: result on success, code and message for a control::Error, and message
    // alone for other failures. An empty code with a message thus means that no control::Error
    // came back.
    struct Reply {
        std::optional<std::string> result;
        std::string code, message;
    };
    // Takes the arguments as JSON text, which has to be valid, and opens a new connection for each
    // call. The agent of that state folder must already be serving its control socket, so tests
    // wait for the ready line first.
    Reply call(const std::string& state, std::string_view verb, const std::string& args = "null") {
        auto fd = statedir::dial(state, "control.sock", std::chrono::seconds(5));
        // An EXPECT with a return of its own, since the ASSERT macros return without a value and
        // so do not compile in a function that gives one.
        EXPECT_TRUE(fd) << fd.error().text;
        if (!fd) {
            return {};
        }
        auto parsed = json::parse(args);
        auto r = control::call(fd->get(), verb, *parsed, Clock::now() + call_limit);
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
    // Gives an empty text alike for invalid JSON, a value that is no object, a missing key and a
    // member that is no string. Comparing with "" therefore checks that the member is there and is
    // a string with something in it.
    std::string member(const std::string& json_text, std::string_view key) {
        auto v = json::parse(json_text);
        if (!v || !v->if_object()) {
            return {};
        }
        const json::Value* m = v->if_object()->find(key);
        return m && m->if_string() ? *m->if_string() : std::string();
    }
    // The name goes into the JSON as it is, so it must hold no quote, backslash or control
    // character.
    std::string invite(const std::string& hub, const std::string& name) {
        auto made = call(hub, "invites.make", "{\"name\":\"" + name + "\"}");
        EXPECT_TRUE(made.result) << made.message;
        return made.result ? member(*made.result, "invite") : std::string();
    }
    // A join with the text on standard input.
    Agent join(const std::string& state, const std::string& text) {
        // The text waits in the pipe until the agent reads it, and the close after it gives the
        // end of input. With an empty text the agent sees the end at once.
        Agent j({"join", "-state", state});
        j.write_input(text);
        j.close_input();
        return j;
    }

    std::string base_;
};

// What a join says before it waits on the relay.
std::string joining_text(const std::string& relay) {
    // The tests compare standard error as a whole, so this line has to match to the letter, the 30
    // seconds included.
    return "pelko-link: joining the hub through the invite's relay " + relay +
           ", for up to 30 seconds\n";
}

// What a join whose relay never answered says, for the relay it tried.
std::string no_relay_text(const std::string& relay, bool loopback) {
    return joining_text(relay) + "pelko-link: devicelink: no relay of the invite answered (tried " +
           relay + ")" +
           (loopback ? "; a loopback relay serves only the computer that made the invite: on "
                       "that computer, give the hub a relay this device reaches and make a new "
                       "invite (for a local hub, ~/.local/share/pelko/hub/programs/"
                       "pelko-local-hub install --relay HOST:PORT with an address of that "
                       "computer's, where the hub then runs the relay; for make run, "
                       "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it "
                       "runs on, and a pelko-link-relay this device reaches at HOST:PORT; the "
                       "invite page there names the command as it is typed)\n"
                     : "; check that this device reaches it, or ask for an invite on a relay it "
                       "reaches\n");
}

// An invite of a hub that runs nowhere, on the relay given.
std::string invite_on(const std::string& relay) {
    // The keys and the code are drawn anew, so the invite is well formed and no hub has its key.
    // The join then gets past reading the text and goes on to the relay, which is what its test is
    // about.
    auto on = pelko::link::tunnel::own_relay(relay);
    EXPECT_TRUE(on);
    const auto key = pelko::link::tunnel::PrivateKey::generate();
    const auto psk = pelko::link::tunnel::PresharedKey::generate();
    std::array<std::uint8_t, 16> code{};
    EXPECT_TRUE(pelko::link::invites::system_random(code));
    return pelko::link::invites::Invite(pelko::link::tunnel::address_on(*on, key, psk), code)
        .reveal();
}

TEST_F(DeviceForm, JoinRefusesABadHubNameBeforeReadingItsInput) {
    const std::string state = folder("device");
    // The first entry only holds the place of the long name set below, so the empty name is not
    // tried, and the null entry is skipped by the loop. What remains is a name too long, one with
    // an underscore and one with a letter outside ASCII.
    const char* names[] = {"", "hub_name.example",
                           "h\xc3\xbc"
                           "b.example",
                           nullptr};
    // One character more than the 253 a DNS name may have. The array keeps only a pointer into
    // this string, so it has to outlive the loop.
    std::string long_name(254, 'a');
    names[0] = long_name.c_str();
    for (const char* name : names) {
        if (name == nullptr) {
            continue;
        }
        // Its standard input stays open: a join that read it would wait.
        Agent j({"join", "-state", state, "-hub-name", name});
        EXPECT_EQ(j.wait_exit(), 2) << name;
        EXPECT_EQ(j.err(), usage) << name;
        EXPECT_EQ(j.out(), "") << name;
    }
    // The refusal comes before the state folder is touched: three refused joins have not even
    // created it.
    EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(DeviceForm, RefusesInputThatIsNoInviteAndADeviceWithoutHub) {
    const std::string state = folder("device");
    // First no input at all, then a text that begins like an invite and does not go on as one.
    // Both have to give the same message and status 1, not the usage text with status 2.
    for (const std::string text : {"", "pelko-invite.1.nothing\n"}) {
        Agent j = join(state, text);
        EXPECT_EQ(j.wait_exit(), 1);
        EXPECT_EQ(j.err(), "pelko-link: the text is not an invite\n");
    }
    // Uses the folder the refused joins were given, so it also shows that neither of them left a
    // hub there.
    Agent d({"device", "-state", state});
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "pelko-link: devicelink: this device has no hub; it needs an invite\n");
    // The first start made the device's key.
    std::ifstream in(state + "/device.json");
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_TRUE(saved.str().starts_with("{\"key\":\"privkey:")) << saved.str();
    EXPECT_EQ(saved.str().find("hub"), std::string::npos) << saved.str();
}

TEST_F(DeviceForm, ASignalWhileItStartsStopsItOnceReady) {
    // A joined device's folder; its hub need not run.
    RelayHost relay;
    const std::string state = folder("device");
    {
        // The block prepares the folder and closes it again before the form run below uses it.
        auto dir = statedir::open(state);
        ASSERT_TRUE(dir) << dir.error().text;
        auto device = pelko::link::identity::load_device(*dir);
        ASSERT_TRUE(device);
        // A real relay with keys drawn here, so no hub answers behind it. The device form has to
        // become ready all the same, or the ready line checked below would not appear.
        device->hub =
            pelko::link::tunnel::address_on(*pelko::link::tunnel::own_relay(relay.text()),
                                            pelko::link::tunnel::PrivateKey::generate(),
                                            pelko::link::tunnel::PresharedKey::generate());
        ASSERT_TRUE(device->save(*dir));
        ASSERT_TRUE(dir->close());
    }
    // In this process: a signal caught by the form's first step, before
    // its stop is made, stops it instead of ending the program.
    int err[2];
    // Takes the log of the form run in this process. It is read only after run() has returned, so
    // the log has to fit into the pipe's buffer.
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Has to come before the raise, or SIGTERM would end the test program. The handler has run
    // when raise returns, so the flag is set before the form starts; the form's SignalStop then
    // finds it, clears it and requests the stop.
    pelko::link::program::catch_stop_signals();
    ASSERT_EQ(::raise(SIGTERM), 0);
    const int status = pelko::link::program::run({"device", "-state", state},
                                                 pelko::link::program::Streams{null, null, err[1]});
    ::close(err[1]);
    ::close(null);
    std::string log;
    char buffer[4096];
    // Ends because this process has closed its write end above; with that end open, the last read
    // would block for good.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
        log.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    EXPECT_EQ(status, 0);
    const auto ready = log.find("msg=\"the device link is ready\"");
    const auto stopped = log.find("msg=\"the device link stopped\"");
    // The signal was pending from the start, yet the link must first report ready and only then
    // stop, so the order of the two lines is checked as well as their presence.
    EXPECT_NE(ready, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(ready, stopped) << log;
}

TEST_F(DeviceForm, JoinNamesTheLoopbackRelayOfAnInviteThatServesOnlyItsComputer) {
    // The hub made the invite on its relay on loopback; a device elsewhere
    // reaches no such relay, as this one does not once hub and relay are gone.
    std::string made, relay_at;
    {
        RelayHost relay;
        EchoTarget target;
        const std::string hub_state = folder("hub");
        // Kept outside the block, because the message is compared after the relay is gone.
        relay_at = relay.text();
        Agent hub({"hub", "-state", hub_state, "-target", target.text(), "-relay", relay_at,
                   "-stop-with-stdin"});
        ASSERT_TRUE(hub.wait_for("msg=\"the hub link is ready\""));
        made = invite(hub_state, "laptop2");
        // The end of its input is the hub's stop here, as it runs with -stop-with-stdin. Waiting
        // for its exit inside the block has the hub finish while its relay and target still live.
        hub.close_input();
        EXPECT_EQ(hub.wait_exit(), 0) << hub.err();
    }
    ASSERT_FALSE(made.empty());
    Agent j = join(folder("device"), made + "\n");
    EXPECT_EQ(j.wait_exit(), 1);
    EXPECT_EQ(j.err(), no_relay_text(relay_at, true));
    EXPECT_EQ(j.out(), "");
    // Nothing joined: the device's folder holds no hub.
    std::ifstream saved(folder("device") + "/device.json");
    std::stringstream text;
    text << saved.rdbuf();
    // A device.json that was never written reads as an empty text and passes too: what counts is
    // that no hub was saved.
    EXPECT_EQ(text.str().find("\"hub\":\"tc"), std::string::npos) << text.str();
}

// Whether the file comes to hold the text before the deadline.
bool file_holds(const std::string& path, std::string_view text, Clock::time_point deadline) {
    // Reads the file anew in each round, as another process is writing it; one that does not exist
    // yet reads as empty. The look comes before the clock, so the file is read at least once even
    // with a deadline already past. Callers assert the result, as nothing is recorded here.
    for (;;) {
        std::ifstream in(path);
        std::stringstream read;
        read << in.rdbuf();
        if (read.str().find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(DeviceForm, JoinFromAnotherHostNamesTheLoopbackRelayOfTheHubsComputer) {
    PELKO_SKIP_UNLESS_ROOT();
    // The hub's computer is a test host: its relay and its hub link on its
    // own loopback, as a local hub runs them; the device is this one.
    pelko::testing::NetnsHost host;
    const std::string hub_state = folder("hub");
    const std::string relay_log = folder("relay.log");
    const std::string hub_log = folder("hub.log");
    // One limit for both waits below, the relay's and the hub's together.
    const auto deadline = Clock::now() + agent_limit;
    host.spawn(std::string(PELKO_LINK_RELAY_BINARY) + " -listen 127.0.0.1:7000 2>" + relay_log);
    ASSERT_TRUE(file_holds(relay_log, "pelko-link-relay: listening on ", deadline));
    host.spawn(std::string(PELKO_LINK_BINARY) + " hub -state " + hub_state +
               " -target 127.0.0.1:9 -relay 127.0.0.1:7000 2>" + hub_log);
    ASSERT_TRUE(file_holds(hub_log, "msg=\"the hub link is ready\"", deadline));
    // Works from outside the test host because the control socket is a path in the file system,
    // which the two share; only their networks are apart.
    const std::string made = invite(hub_state, "laptop2");
    ASSERT_FALSE(made.empty());
    Agent j = join(folder("device"), made + "\n");
    EXPECT_EQ(j.wait_exit(), 1);
    EXPECT_EQ(j.err(), no_relay_text("127.0.0.1:7000", true));
}

TEST_F(DeviceForm, JoinNamesTheRelayOnAnotherHostThatDidNotAnswer) {
    PELKO_SKIP_UNLESS_ROOT();
    // A test host that is up, with nothing on the relay's port.
    pelko::testing::NetnsHost host;
    // An address this computer reaches, unlike a loopback one, so the join has to give the other
    // advice.
    const std::string relay_at = host.address() + ":7000";
    Agent j = join(folder("device"), invite_on(relay_at) + "\n");
    EXPECT_EQ(j.wait_exit(), 1);
    EXPECT_EQ(j.err(), no_relay_text(relay_at, false));
}

// The steps build on one another: the first invite is used up by the join, the device folder it
// filled serves both device starts, and the key in that folder is the one revoked at the end.
TEST_F(DeviceForm, JoinsCarriesConnectionsAndIsRefusedOnceRevoked) {
    RelayHost relay;
    EchoTarget target;
    const std::string hub_state = folder("hub");
    const std::string device_state = folder("device");
    Agent hub({"hub", "-state", hub_state, "-target", target.text(), "-relay", relay.text()});
    ASSERT_TRUE(hub.wait_for("msg=\"the hub link is ready\""));

    const std::string first = invite(hub_state, "laptop");
    // A PATH whose pelko-link is this one: the message's command runs as
    // it is written.
    const std::string on_path = folder("on-path");
    std::filesystem::create_directories(on_path);
    std::filesystem::create_symlink(PELKO_LINK_BINARY, on_path + "/pelko-link");
    {
        const ScopedPath path(on_path + ":/usr/bin:/bin");
        Agent j = join(device_state, first + "\n");
        if (j.wait_exit() != 0) {
            // The hub is stopped first because its err() holds only what has been read; waiting
            // for its exit brings in the rest of its log for the failure message.
            hub.signal(SIGTERM);
            hub.wait_exit();
            FAIL() << j.err() << hub.err();
        }
        auto listed = call(hub_state, "devices.list");
        ASSERT_TRUE(listed.result);
        auto devices = json::parse(*listed.result);
        ASSERT_TRUE(devices && devices->if_array() && devices->if_array()->size() == 1u)
            << *listed.result;
        const json::Value& d = devices->if_array()->front();
        EXPECT_EQ(*d.if_object()->find("name")->if_string(), "laptop");
        // Taken from the hub and looked for in the join's output, so both sides must show the same
        // fingerprint for the device's key.
        const std::string fingerprint = *d.if_object()->find("fingerprint")->if_string();
        EXPECT_EQ(j.out(), "This device has joined the hub. Its key fingerprint is " + fingerprint +
                               ".\nStart the link with: pelko-link device -state " + device_state +
                               "\n");
        EXPECT_EQ(j.err(), joining_text(relay.text()));
    }
    {
        // The invite is used up: the hub lets its key in no more.
        Agent again = join(folder("other"), first + "\n");
        // Joins from a new folder, and so with another device key: the refusal is about the invite
        // and not about a device the hub already knows.
        EXPECT_EQ(again.wait_exit(), 1);
        EXPECT_EQ(again.err(), joining_text(relay.text()) +
                                   "pelko-link: devicelink: the hub did not answer; the invite is "
                                   "used, expired or wrong, or the hub is off\n");
    }
    {
        Agent device({"device", "-state", device_state, "-stop-with-stdin"});
        ASSERT_TRUE(device.wait_for("msg=\"the device link is ready\""));
        EXPECT_TRUE(std::filesystem::is_socket(device_state + "/control.sock"));
        // No -listen was given, so the port is known only from the log line.
        const std::string local = log_value(device.err(), "local");
        const auto colon = local.rfind(':');
        ASSERT_NE(colon, std::string::npos) << device.err();
        EXPECT_EQ(local.substr(0, colon), "127.0.0.1");

        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"),
                   static_cast<std::uint16_t>(std::stoi(local.substr(colon + 1)))});
        const std::string text = "to the hub and back";
        asio::write(s, asio::buffer(text));
        std::string back(text.size(), '\0');
        boost::system::error_code ec;
        asio::read(s, asio::buffer(back), ec);
        // The text has gone through the device's port and the hub to the echo target and back. The
        // read waits for its full length, so a link that closes early shows as an error and not as
        // a shorter text.
        EXPECT_EQ(back, text) << ec.message();
        s.close();

        auto status = call(device_state, "status");
        ASSERT_TRUE(status.result) << status.message;
        EXPECT_EQ(member(*status.result, "role"), "device");
        EXPECT_EQ(member(*status.result, "local"), local);
        EXPECT_NE(member(*status.result, "path"), "");
        // Devices are listed by the hub alone; the device's control socket answers the same verb
        // with an error code.
        EXPECT_EQ(call(device_state, "devices.list").code, "unknown_verb");

        device.close_input();
        EXPECT_EQ(device.wait_exit(), 0) << device.err();
        EXPECT_NE(device.err().find("msg=\"the device link stopped\""), std::string::npos)
            << device.err();
    }
    {
        Agent device({"device", "-state", device_state, "-listen", "127.0.0.1:0"});
        ASSERT_TRUE(device.wait_for("msg=\"the device link is ready\""));
        // The same folder started a second time, now stopped by the signal instead of the end of
        // input. Both ways have to end with status 0 and the stopped line.
        device.signal(SIGTERM);
        EXPECT_EQ(device.wait_exit(), 0) << device.err();
        EXPECT_NE(device.err().find("msg=\"the device link stopped\""), std::string::npos)
            << device.err();
    }

    auto listed = call(hub_state, "devices.list");
    ASSERT_TRUE(listed.result);
    // The key is written back as JSON just as the listing gave it, quotes included, so it can
    // stand in the arguments unchanged.
    auto revoked =
        call(hub_state, "devices.revoke",
             "{\"key\":" +
                 json::write(
                     *json::parse(*listed.result)->if_array()->front().if_object()->find("key")) +
                 "}");
    EXPECT_TRUE(revoked.result) << revoked.message;
    {
        // The same device key can never be permitted again.
        Agent j = join(device_state, invite(hub_state, "laptop") + "\n");
        // The invite is new and unused but the folder still holds the old device key, so the
        // refusal can only come from the revoked key.
        EXPECT_EQ(j.wait_exit(), 1);
        EXPECT_EQ(j.err(), joining_text(relay.text()) +
                               "pelko-link: devicelink: the hub refused this device; ask for a new "
                               "invite (\"key_retired\")\n");
    }
    // Where the PATH finds no pelko-link, or another one first, the message
    // ends with the command the person can type: this program's own path.
    const std::string other_link = folder("other-link");
    std::filesystem::create_directories(other_link);
    std::ofstream(other_link + "/pelko-link") << "#!/bin/sh\nexit 1\n";
    // The script needs the execute bit to count as a command on the PATH. It stands for another
    // program of the same name that is found first.
    std::filesystem::permissions(other_link + "/pelko-link", std::filesystem::perms::owner_all);
    // With links resolved, as the message is expected to name the program's real file and not the
    // link in on-path.
    const std::string self = std::filesystem::canonical(PELKO_LINK_BINARY).string();
    // The flag says whether the join has to add its own path: yes with no pelko-link on the PATH
    // or another one first, no when the first one found is this program. The leading colon of the
    // last case is an empty entry, which in a PATH means the current directory, so the search has
    // to go on past it.
    const struct {
        std::string path;
        bool named;
    } paths[] = {
        {"/usr/bin:/bin", true},
        {other_link + ":" + on_path, true},
        {":" + on_path, false},
    };
    int n = 0;
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        // Each case needs a folder and an invite of its own, since an invite serves one join. The
        // increment here also numbers the invite below, giving tablet-1 to tablet-3.
        const std::string state = folder("tablet-" + std::to_string(++n));
        const std::string made = invite(hub_state, "tablet-" + std::to_string(n));
        const ScopedPath path(c.path);
        Agent j = join(state, made + "\n");
        ASSERT_EQ(j.wait_exit(), 0) << j.err();
        const std::string start = "\nStart the link with: pelko-link device -state " + state + "\n";
        const std::string own = "pelko-link is not on the PATH here; start the link with: " + self +
                                " device -state " + state + "\n";
        EXPECT_TRUE(j.out().starts_with("This device has joined the hub. Its key fingerprint is "))
            << j.out();
        // Compares the end of the output, so in the last case the extra line about the PATH must
        // be missing and not merely go unnoticed.
        EXPECT_TRUE(j.out().ends_with(c.named ? start + own : start)) << j.out();
    }
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
}

// A loopback connection through the device link's port that echoes one text
// and is then left open.
std::optional<tcp::socket> echoed_through(asio::io_context& io, std::uint16_t port,
                                          const std::string& text) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
        ADD_FAILURE() << "no connection to the device link: " << ec.message();
        return std::nullopt;
    }
    asio::write(s, asio::buffer(text), ec);
    std::string back(text.size(), '\0');
    if (!ec) {
        asio::read(s, asio::buffer(back), ec);
    }
    if (ec || back != text) {
        ADD_FAILURE() << "the text did not come back: " << ec.message();
        return std::nullopt;
    }
    // Handed over open: the caller decides how long the connection lives. Callers that only test
    // the result drop it at once, which closes it.
    return s;
}

std::uint16_t port_in(const std::string& local) {
    const auto colon = local.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoi(local.substr(colon + 1)));
}

TEST_F(DeviceForm, StartedAgainAtOnceAfterItWasKilledItServesOnItsPortWhichALiveOneKeeps) {
    // As a service manager restarts it: the agent killed while it carries
    // connections, which then linger on its port, and started again at once
    // on the same port. A second agent is refused the port while one lives.
    const std::uint32_t seed = std::random_device{}();
    // Printed and traced, so that a failed run can be repeated by putting its seed in place of the
    // random one.
    std::cout << "connections drawn with seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 draw(seed);
    RelayHost relay;
    EchoTarget target;
    const std::string hub_state = folder("hub");
    Agent hub({"hub", "-state", hub_state, "-target", target.text(), "-relay", relay.text()});
    ASSERT_TRUE(hub.wait_for("msg=\"the hub link is ready\""));
    // Two devices, each with its own folder and key: the laptop is killed and started again, the
    // phone later tries to take its port.
    for (const char* name : {"laptop", "phone"}) {
        Agent j = join(folder(name), invite(hub_state, name) + "\n");
        ASSERT_EQ(j.wait_exit(), 0) << j.err();
    }

    asio::io_context io;
    std::uint16_t port = 0;
    // Lives outside the block, so the connections not closed below stay open on the client side
    // while the agent is started again.
    std::vector<tcp::socket> open;
    {
        Agent first({"device", "-state", folder("laptop"), "-listen", "127.0.0.1:0"});
        ASSERT_TRUE(first.wait_for("msg=\"the device link is ready\""));
        port = port_in(log_value(first.err(), "local"));
        ASSERT_NE(port, 0) << first.err();
        // Connections it carries when it is killed: some closed by their
        // clients once it is gone, the others left open.
        const int carried = std::uniform_int_distribution<int>(1, 6)(draw);
        for (int i = 0; i < carried; ++i) {
            auto s = echoed_through(io, port, "carried " + std::to_string(i));
            ASSERT_TRUE(s);
            open.push_back(std::move(*s));
        }
        // SIGKILL cannot be caught, so the agent tidies nothing up, and the next start has to cope
        // with its folder and port as they were left.
        first.signal(SIGKILL);
        first.wait_exit();
        // The kernel closes the killed agent's side of each connection. Where the client closes
        // too, the agent's side goes on to wait out its time; where the client does not, it stays
        // half closed. The draw mixes both, and neither may keep the port from being bound again.
        for (auto& s : open) {
            if (std::bernoulli_distribution(0.5)(draw)) {
                boost::system::error_code ignored;
                s.close(ignored);
            }
        }
    }
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // Asks for the very port the kernel chose the first time; with 0 again the agent could come up
    // elsewhere and prove nothing.
    Agent again({"device", "-state", folder("laptop"), "-listen", at});
    ASSERT_TRUE(again.wait_for("msg=\"the device link is ready\"")) << again.err();
    EXPECT_EQ(log_value(again.err(), "local"), at);
    EXPECT_TRUE(echoed_through(io, port, "served again"));

    // Started from the phone's folder, so what stands in its way is the port and not a state
    // folder in use by another agent.
    Agent second({"device", "-state", folder("phone"), "-listen", at});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(
        second.err().find(
            "pelko-link: devicelink: the local address cannot be used: Address already in use"),
        std::string::npos)
        << second.err();
    // The refused start must not have disturbed the agent that holds the port, so a new connection
    // is carried through it once more.
    EXPECT_TRUE(echoed_through(io, port, "still the first's"));

    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.err();
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
}

}  // namespace
