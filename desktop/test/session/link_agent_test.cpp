// This computer's link against the built pelko-link: a hub form on a relay
// of the test's own on loopback, an invite from its ctl invites.make,
// link_join through the router, the device the hub then lists, the link up
// with its path and latency, the used invite refused, an invite whose relay
// is gone refused as such, its port held by another program, and the leave.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "commands.hpp"
#include "fixtures/relay_host.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "link/link.hpp"
#include "runners.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelko_desktop;
using namespace std::chrono_literals;

// Drives the desktop's link commands through a Router in this process, against real agent
// processes that take the hub's part. The steps build on each other: the first join leaves a
// device folder and a running link, the refused joins must not disturb that link, and the stop,
// resume and leave then work on the same folder. The ctl calls reach a hub by the state folder it
// was started with. The processes change state in their own time, so their progress is polled, for
// at most this limit.
constexpr auto limit = 60s;

// A file that cannot be opened gives an empty string, so a log can be polled before it exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hub form of the agent, its error stream in a file.
struct Hub {
    pid_t pid = -1;
    fs::path log;
    // Returns once the process is spawned, not once it serves: callers wait for the ready line in
    // the log before they use ctl.
    Hub(const fs::path& state, const std::string& target, const std::string& relay, fs::path l)
        : log(std::move(l)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Truncated at the start, so a ready line found in the log is from this process.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const std::string s = state.string();
        const char* argv[] = {PELKO_LINK_BINARY, "hub",    "-state",      s.c_str(), "-target",
                              target.c_str(),    "-relay", relay.c_str(), nullptr};
        ::posix_spawn(&pid, PELKO_LINK_BINARY, &actions, nullptr, const_cast<char**>(argv),
                      environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Hub() {
        // The pid stays -1 if no spawn filled it in, and kill with -1 would signal every process
        // this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The condition is tried before the clock is read, so it runs at least once, and one that already
// holds returns without a sleep.
template <class Done>
bool wait_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The args are JSON text passed as a single argument. The failure text is not JSON, so a caller
// that parses the answer stops at its own assertion.
std::string ctl(const fs::path& state, const std::string& verb, const std::string& args) {
    os_program::Run r{PELKO_LINK_BINARY, {"ctl", "-state", state.string(), verb, args}, 30000ms};
    r.capture = true;
    r.cap = 65536;
    auto out = os_program::run(r);
    return out ? *out : std::string("ctl failed");
}

TEST(DesktopLinkAgent, JoinsAHubAndKeepsTheLinkUp) {
    // A writable array, because mkdtemp puts the folder's real name over the X characters.
    char pattern[] = "/tmp/pelko-desktop-link-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "home");
    link::set_agent_for_tests(fs::path(PELKO_LINK_BINARY));
    // XDG_DATA_HOME is root/data, so these are the folders the commands themselves work in.
    const auto folders = link::LinkFolders::below(root / "data/pelko");

    // Declared outside the block below, so it outlives the hub and the link that use it.
    pelko::link::fixtures::RelayHost relay;
    // The hub's side of the link leads to a listener nobody needs to answer.
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind takes a free one and getsockname writes it back here for the
    // hub's target.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(target, 4);
    ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &size);
    {
        Hub hub(root / "hub", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), relay.text(),
                root / "hub.log");
        ASSERT_TRUE(wait_for([&] {
            return slurp(hub.log).find("the hub link is ready") != std::string::npos;
        })) << slurp(hub.log);
        auto made = json::parse(ctl(root / "hub", "invites.make", R"({"name":"laptop"})"));
        ASSERT_TRUE(made && made->if_object() && made->if_object()->find("invite"));
        const std::string invite = *made->if_object()->find("invite")->if_string();

        runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
        States states;
        // The context holds pointers to the runtime and the states, so both are declared first and
        // are destroyed after the router.
        commands::Router router(commands::Context{&rt, &states, {}});
        link::add_commands(router);
        // Makes a blocking call of the router's callback: the future waits for the envelope. The
        // callback shares ownership of the promise, which therefore lives as long as either side
        // needs it.
        auto call = [&](std::string name, std::string args) {
            auto reply = std::make_shared<std::promise<std::string>>();
            auto future = reply->get_future();
            EXPECT_TRUE(router.handle(std::move(name), args, "main", [reply](commands::Outcome o) {
                reply->set_value(commands::envelope(o));
            }));
            return future.get();
        };
        json::Object args;
        args.insert("invite", invite);
        const std::string joined = call("link_join", json::write(json::Value(args)));
        auto parsed = json::parse(joined);
        // Stays null when the reply is no object or carries an error instead of "ok"; the
        // assertion then prints the reply and the hub's log.
        const json::Object* ok = parsed && parsed->if_object() && parsed->if_object()->find("ok")
                                     ? parsed->if_object()->find("ok")->if_object()
                                     : nullptr;
        ASSERT_NE(ok, nullptr) << joined << slurp(hub.log);
        const std::string fingerprint = *ok->find("fingerprint")->if_string();
        // The closing quote is part of the search, so a listed fingerprint that merely begins with
        // this one does not match.
        EXPECT_NE(ctl(root / "hub", "devices.list", "null")
                      .find("\"fingerprint\":\"" + fingerprint + "\""),
                  std::string::npos);
        EXPECT_EQ(link::read_port(folders.device), ok->find("port")->if_number()->to_uint64());

        std::string status;
        // One reply must hold both the state and the latency; the two checks after the wait read
        // that same reply.
        EXPECT_TRUE(wait_for([&] {
            status = call("link_status", "{}");
            return status.find("\"state\":\"up\"") != std::string::npos &&
                   status.find("\"latencyMs\":") != std::string::npos;
        })) << status;
        EXPECT_NE(status.find("\"joined\":true"), std::string::npos) << status;
        // The pattern ends in an opening quote, so the path must be a string, whatever it says;
        // null would not match.
        EXPECT_NE(status.find("\"path\":\""), std::string::npos) << status;

        // The invite is used up.
        EXPECT_NE(call("link_join", json::write(json::Value(args))).find("\"no-answer\""),
                  std::string::npos);
        // An invite of a hub whose relay on loopback is gone, as one made on
        // another computer's: no relay answers, and the join says so.
        std::string elsewhere;
        {
            // At the end of this block the hub goes first, then its relay; only the invite's text
            // is left. The used invite above gave "no-answer" with its relay still running, while
            // this one must give "no-relay".
            pelko::link::fixtures::RelayHost other;
            Hub second(root / "hub2", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                       other.text(), root / "hub2.log");
            ASSERT_TRUE(wait_for([&] {
                return slurp(second.log).find("the hub link is ready") != std::string::npos;
            })) << slurp(second.log);
            auto other_made =
                json::parse(ctl(root / "hub2", "invites.make", R"({"name":"laptop2"})"));
            ASSERT_TRUE(other_made && other_made->if_object() &&
                        other_made->if_object()->find("invite"));
            elsewhere = *other_made->if_object()->find("invite")->if_string();
        }
        json::Object gone;
        gone.insert("invite", elsewhere);
        const std::string unreached = call("link_join", json::write(json::Value(gone)));
        EXPECT_NE(unreached.find("\"no-relay\""), std::string::npos) << unreached;
        EXPECT_NE(call("link_status", "{}").find("\"state\":\"up\""), std::string::npos)
            << "the link that ran keeps running";

        // Its port held by another program: the link does not start there.
        link::stop(*states.device_link);
        // Stopping keeps the device folder, so the port can still be read. The stop has to come
        // first, as the running link would hold the port against the bind below.
        const auto port = link::read_port(folders.device);
        ASSERT_TRUE(port.has_value());
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the bind succeed while closed connections of the stopped link still linger on the
        // port.
        const int on = 1;
        ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in held{};
        held.sin_family = AF_INET;
        held.sin_port = htons(*port);
        held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
        ASSERT_EQ(::listen(holder, 4), 0);
        // Needs no invite: the link starts again from what the join left in the device folder.
        link::resume(*states.device_link, fs::path(PELKO_LINK_BINARY), folders.device);
        EXPECT_TRUE(wait_for([&] {
            status = call("link_status", "{}");
            return status.find("\"reason\":\"port-taken\"") != std::string::npos;
        })) << status;
        ::close(holder);

        // The leave has to work on a link that failed to start, and it takes the device folder
        // with it.
        EXPECT_EQ(call("link_leave", "{}"), R"({"ok":null})");
        EXPECT_FALSE(fs::exists(folders.device));
    }
    ::close(target);
    // The override outlives this test's objects, so it is cleared for other tests in the same
    // process.
    link::set_agent_for_tests(std::nullopt);
    fs::remove_all(root);
}

}  // namespace
