// The local hub's commands in pelko-desktop-test against the built launcher:
// the desktop runs as a user of the test's own (the launcher refuses root),
// installs the hub from its development folders, waits for it to be ready,
// makes the operator account with oathtool's code, declines its replacement,
// saves a copy of the hub's key, then stops and removes the hub; and, from
// a saved port another user holds, the whole way through the window from
// the sign-in's refusal to a hub made on the welcome and signed in to.
// Driven through the test bridge under the Xvfb this program runs on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "runners.hpp"
#include "testing/other_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path tree = "/usr/lib/postgresql/15";
constexpr auto page_limit = 60s;
// The hub's first start (a new cluster, every migration) and a restart.
constexpr auto ready_limit = 3min;
// The longest a command may take to answer, an install included.
constexpr auto answer_limit = 300s;
constexpr auto poll_interval = 50ms;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command until it succeeds, a few times at most: another test
// program may hold the password file.
bool retried(const std::string& command) {
    for (int i = 0; i < 50; ++i) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// One connection to the test bridge: a request line, an answer line.
class Bridge {
  public:
    ~Bridge() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connect(const fs::path& socket) {
        const auto until = Clock::now() + page_limit;
        while (Clock::now() < until) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                timeval tv{std::chrono::duration_cast<std::chrono::seconds>(answer_limit).count(),
                           0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                fd_ = fd;
                return true;
            }
            ::close(fd);
            std::this_thread::sleep_for(poll_interval);
        }
        return false;
    }
    std::string request(json::Object r) {
        const std::string line = json::write(json::Value(std::move(r))) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "(write failed)";
        }
        std::string in;
        for (;;) {
            char c;
            const ssize_t n = ::read(fd_, &c, 1);
            if (n == 1 && c == '\n') {
                return in;
            }
            if (n == 1) {
                in.push_back(c);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return "(no answer: " + std::string(n == 0 ? "closed" : std::strerror(errno)) +
                       ") " + in;
            }
        }
    }
    json::Value script(std::string body) {
        json::Object r;
        r.insert("op", "script");
        r.insert("body", std::move(body));
        const auto in = request(std::move(r));
        auto parsed = json::parse(in);
        const json::Object* o = parsed ? parsed->if_object() : nullptr;
        const json::Value* ok = o ? o->find("ok") : nullptr;
        return ok ? *ok : json::Value("script error: " + in);
    }
    // The command as the main view's, through the router: its envelope.
    std::string call(const std::string& name) {
        json::Object r;
        r.insert("op", "call");
        r.insert("view", "main");
        r.insert("name", name);
        r.insert("args", "{}");
        return request(std::move(r));
    }
    // The page's invoke, as text: {"ok": V} or {"rejected": E}.
    std::string invoke(const std::string& name, const std::string& args = "{}") {
        return json::write(script("try { return { ok: await window.__PELKO_DESKTOP__.invoke(" +
                                  json::write(json::Value(name)) + ", " + args +
                                  ") }; } catch (e) { return { rejected: e }; }"));
    }
    // Answers the native dialog once it is open; the bridge's answer.
    std::string answer_dialog(const std::string& response, std::optional<fs::path> path = {}) {
        const auto until = Clock::now() + page_limit;
        std::string in;
        while (Clock::now() < until) {
            json::Object r;
            r.insert("op", "dialog");
            r.insert("response", response);
            if (path) {
                r.insert("path", path->string());
            }
            in = request(std::move(r));
            if (in != R"({"error":"no native dialog is open"})") {
                return in;
            }
            std::this_thread::sleep_for(poll_interval);
        }
        return in;
    }
    bool until(const std::string& condition, Clock::duration limit = page_limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (script("return Boolean(" + condition + ");") == json::Value(true)) {
                return true;
            }
            std::this_thread::sleep_for(poll_interval);
        }
        return false;
    }

  private:
    int fd_ = -1;
};

std::string member(const json::Value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* m = o != nullptr ? o->find(key) : nullptr;
    if (m == nullptr) {
        return "";
    }
    return m->if_string() != nullptr ? *m->if_string() : json::write(*m);
}

// {"ok": V} of an invoke's text: V, or null.
json::Value ok_of(const std::string& answer) {
    auto parsed = json::parse(answer);
    const auto* o = parsed && parsed->if_object() ? parsed->if_object() : nullptr;
    const auto* ok = o != nullptr ? o->find("ok") : nullptr;
    return ok != nullptr ? *ok : json::Value(nullptr);
}

std::string rejected_code(const std::string& answer) {
    auto parsed = json::parse(answer);
    const auto* o = parsed && parsed->if_object() ? parsed->if_object() : nullptr;
    const auto* r = o != nullptr ? o->find("rejected") : nullptr;
    return r != nullptr ? member(*r, "code") : "(" + answer + ")";
}

std::string totp_code(const std::string& secret) {
    pelko_desktop::carried::Description d{
        "/usr/bin/oathtool", {"--totp", "-b", secret}, {{"PATH", "/usr/bin:/bin"}}, 30s};
    auto out = pelko_desktop::carried::run(d);
    return out ? out->substr(0, out->find('\n')) : "";
}

class LocalHubLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the desktop as a user of its own";
        }
        if (!fs::exists(tree / "bin/postgres") || !fs::exists("/usr/bin/oathtool") ||
            !fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "needs PostgreSQL 15, oathtool and setpriv";
        }
        const char* display = std::getenv("DISPLAY");
        const char* xauthority = std::getenv("XAUTHORITY");
        ASSERT_TRUE(display != nullptr) << "runs under xvfb-run";
        user_ = "plhd" + std::to_string(::getpid());
        ASSERT_TRUE(
            retried("useradd --system --no-create-home --shell /usr/sbin/nologin " + user_));
        const passwd* pw = ::getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;

        char home[] = "/tmp/plhd-home-XXXXXX";
        ASSERT_NE(::mkdtemp(home), nullptr);
        home_ = home;
        // The programs as the desktop's development folder holds them.
        char carried[] = "/tmp/plhd-carried-XXXXXX";
        ASSERT_NE(::mkdtemp(carried), nullptr);
        carried_ = carried;
        ::chmod(carried, 0755);
        for (const char* program : {PELKO_LOCAL_HUB_BINARY, PELKO_HUB_BINARY, PELKO_GATEWAY_BINARY,
                                    PELKO_LINK_BINARY, PELKO_LINK_RELAY_BINARY}) {
            const auto to = carried_ / fs::path(program).filename();
            fs::copy_file(program, to);
            ::chmod(to.c_str(), 0755);
        }
        for (const char* folder : {".local/share", ".config", ".cache", "run"}) {
            fs::create_directories(home_ / folder);
        }
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"DISPLAY", display},
            {"PELKO_DESKTOP_TEST_SOCKET", (home_ / "bridge.sock").string()},
            {"PELKO_DESKTOP_DEV_PROGRAMS", carried_.string()},
            {"PELKO_DESKTOP_DEV_TREE", tree.string()},
            // No session bus: the launcher starts its supervisor itself.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus"},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
        };
        if (xauthority != nullptr) {
            // xvfb-run's cookie, readable by root alone: a copy of the user's.
            fs::copy_file(xauthority, home_ / ".Xauthority");
            env_.emplace_back("XAUTHORITY", (home_ / ".Xauthority").string());
        }
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            ::lchown(entry.path().c_str(), uid_, gid_);
        }
        ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
        ::chmod(home_.c_str(), 0700);
        ::chmod((home_ / "run").c_str(), 0700);
    }

    void end_desktop() {
        if (desktop_ > 0) {
            ::kill(desktop_, SIGTERM);
            ::waitpid(desktop_, nullptr, 0);
            desktop_ = -1;
        }
    }

    void TearDown() override {
        end_desktop();
        if (uid_ != 0) {
            // A hub left running by a failed step: told to stop, then
            // whatever of the test's user still runs is ended.
            as_user({(carried_ / "pelko-local-hub").string(), "stop"});
            end_processes_of_user();
            retried("userdel " + user_);
        }
        std::error_code ec;
        if (!home_.empty()) {
            fs::remove_all(home_, ec);
        }
        if (!carried_.empty()) {
            fs::remove_all(carried_, ec);
        }
    }

    void end_processes_of_user() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto pid_text = entry.path().filename().string();
            if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream status(entry.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("Uid:")) {
                    std::istringstream words(line.substr(4));
                    uid_t real = 0;
                    words >> real;
                    if (real == uid_) {
                        ::kill(std::stoi(pid_text), SIGKILL);
                    }
                }
            }
        }
    }

    std::vector<std::string> setpriv(std::vector<std::string> args) const {
        std::vector<std::string> words{"--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }

    // A program run as the test's user with the desktop's HOME.
    std::expected<std::string, pelko_desktop::carried::ProgramError> as_user(
        std::vector<std::string> args) {
        pelko_desktop::carried::Description d{
            "/usr/bin/setpriv",
            setpriv(std::move(args)),
            {{"PATH", "/usr/bin:/bin"},
             {"HOME", home_.string()},
             {"XDG_DATA_HOME", (home_ / ".local/share").string()}},
            60s};
        return pelko_desktop::carried::run(d);
    }

    // With `keyring`, on a session bus of its own with an unlocked
    // gnome-keyring serving the Secret Service, where the sign-in keeps its
    // token (the bus has no systemd, so the launcher still supervises).
    bool start_desktop(const fs::path& program = PELKO_DESKTOP_TEST_BINARY, bool keyring = false) {
        std::vector<std::string> words{program.string()};
        if (keyring) {
            words = {"/usr/bin/dbus-run-session",
                     "--",
                     "/bin/sh",
                     "-c",
                     "mkdir -p \"$XDG_DATA_HOME/keyrings\" && printf test | "
                     "gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null "
                     "&& for _ in $(seq 200); do busctl --user status org.freedesktop.secrets "
                     ">/dev/null 2>&1 && exec \"$@\"; sleep 0.05; done; exit 1",
                     "sh",
                     program.string()};
        }
        std::vector<std::string> args = setpriv(std::move(words));
        args.insert(args.begin(), "/usr/bin/setpriv");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> pairs;
        for (const auto& [name, value] : env_) {
            pairs.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& p : pairs) {
            envp.push_back(p.data());
        }
        envp.push_back(nullptr);
        return ::posix_spawn(&desktop_, "/usr/bin/setpriv", nullptr, nullptr, argv.data(),
                             envp.data()) == 0;
    }

    // The status through the desktop until `done` holds; the last one.
    json::Value wait_status(Bridge& b, const std::function<bool(const json::Value&)>& done) {
        const auto until = Clock::now() + ready_limit;
        json::Value last;
        while (Clock::now() < until) {
            const auto answer = b.invoke("local_hub_status");
            last = ok_of(answer);
            if (done(last)) {
                return last;
            }
            std::this_thread::sleep_for(poll_interval);
        }
        ADD_FAILURE() << "the status did not come; the last was " << json::write(last)
                      << "\nsupervisor log:\n"
                      << slurp(hub_folder() / "logs/local-hub.log");
        return last;
    }

    fs::path hub_folder() const { return home_ / ".local/share/pelko/hub"; }
    std::string desktop_log() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home_ / ".local/share/pelko/logs", ec)) {
            text += slurp(entry.path());
        }
        return text;
    }

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    fs::path home_, carried_;
    std::vector<std::pair<std::string, std::string>> env_;
    pid_t desktop_ = -1;
};

TEST_F(LocalHubLauncher, InstallsTheHubAndMakesItsAccountFromTheWindow) {
    ASSERT_TRUE(start_desktop());
    Bridge page, dialogs;
    ASSERT_TRUE(page.connect(home_ / "bridge.sock"));
    ASSERT_TRUE(dialogs.connect(home_ / "bridge.sock"));
    ASSERT_TRUE(page.until("document.readyState === 'complete' && window.__PELKO_DESKTOP__"));

    EXPECT_EQ(page.invoke("local_hub_carried"), R"({"ok":true})");
    EXPECT_EQ(page.call("local_hub_status"),
              R"({"reply":{"ok":{"installed":false,"running":false}}})");

    // The update at start holds the change flag for a moment after launch.
    std::string installed;
    const auto until = Clock::now() + page_limit;
    do {
        installed = page.invoke("local_hub_install");
    } while (rejected_code(installed) == "busy" && Clock::now() < until);
    ASSERT_EQ(installed, R"({"ok":null})");

    const auto ready =
        wait_status(page, [](const json::Value& v) { return member(v, "state") == "ready"; });
    ASSERT_EQ(member(ready, "state"), "ready");
    EXPECT_EQ(member(ready, "installed"), "true");
    EXPECT_EQ(member(ready, "running"), "true");
    EXPECT_TRUE(member(ready, "hub").starts_with("127.0.0.1:")) << json::write(ready);
    // Passed whole: what the launcher itself prints.
    auto direct = as_user({(carried_ / "pelko-local-hub").string(), "status"});
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(page.call("local_hub_status"),
              R"({"reply":{"ok":)" + json::write(*json::parse(*direct)) + "}}");

    // The account: none yet, then made with the authenticator's code; a
    // wrong code first, which the hub refuses.
    EXPECT_EQ(page.invoke("local_hub_account"), R"({"ok":null})");
    const auto fresh = ok_of(page.invoke("local_hub_totp_new", "{name: 'alice'}"));
    EXPECT_TRUE(member(fresh, "uri").starts_with("otpauth://totp/")) << json::write(fresh);
    const std::string secret = member(fresh, "secret");
    ASSERT_FALSE(secret.empty());
    const std::string password = "a long enough password";
    const auto account = [&](const std::string& code) {
        json::Object a;
        a.insert("name", "alice");
        a.insert("password", password);
        a.insert("secret", secret);
        a.insert("code", code);
        json::Object args;
        args.insert("account", json::Value(std::move(a)));
        return json::write(json::Value(std::move(args)));
    };
    const std::string right = totp_code(secret);
    ASSERT_EQ(right.size(), 6u);
    const std::string wrong = right == "000000" ? "111111" : "000000";
    EXPECT_EQ(rejected_code(page.invoke("local_hub_account_create", account(wrong))), "refused");
    EXPECT_EQ(page.invoke("local_hub_account_create", account(totp_code(secret))),
              R"({"ok":null})");
    EXPECT_EQ(page.call("local_hub_account"), R"({"reply":{"ok":{"name":"alice","totp":true}}})");

    // Replacing it asks first: declined, then refused without asking
    // within the pause.
    const std::string replacement = account(totp_code(secret));
    std::string declined;
    std::thread asking([&] { declined = page.invoke("local_hub_account_create", replacement); });
    const auto cancelled = dialogs.answer_dialog("cancel");
    EXPECT_EQ(cancelled, R"({"ok":"Recover the account"})");
    if (!cancelled.starts_with(R"({"ok":)")) {
        end_desktop();  // the waiting call ends with it
    }
    asking.join();
    EXPECT_EQ(rejected_code(declined), "cancelled");
    EXPECT_EQ(rejected_code(page.invoke("local_hub_account_create", account(totp_code(secret)))),
              "busy");
    json::Object none;
    none.insert("op", "dialog");
    none.insert("response", "accept");
    EXPECT_EQ(dialogs.request(std::move(none)), R"({"error":"no native dialog is open"})");

    // A copy of the key the launcher made, where the operator chooses.
    const auto copy = home_ / "saved-key";
    std::string saved;
    std::thread saving([&] { saved = page.invoke("local_hub_key_save"); });
    const auto chosen = dialogs.answer_dialog("accept", copy);
    EXPECT_TRUE(chosen.starts_with(R"({"ok":)")) << chosen;
    if (!chosen.starts_with(R"({"ok":)")) {
        end_desktop();
    }
    saving.join();
    EXPECT_EQ(saved, R"({"ok":true})");
    const auto key = slurp(hub_folder() / "vault.key");
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(slurp(copy), key);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, uid_);

    // Stopped, then removed: the data stays.
    EXPECT_EQ(page.invoke("local_hub_stop"), R"({"ok":null})");
    const auto stopped = ok_of(page.invoke("local_hub_status"));
    EXPECT_EQ(member(stopped, "running"), "false") << json::write(stopped);
    EXPECT_EQ(member(stopped, "state"), "stopped");
    EXPECT_EQ(page.invoke("local_hub_remove"), R"({"ok":null})");
    EXPECT_EQ(page.call("local_hub_status"),
              R"({"reply":{"ok":{"installed":false,"running":false}}})");
    EXPECT_TRUE(fs::exists(hub_folder() / "vault.key"));

    const auto log = desktop_log();
    for (const char* line :
         {"the hub was installed on this computer",
          "the operator account of the hub on this computer was made",
          "the operator account was not made: refused",
          "the operator account was not made: cancelled", "a copy of the hub's key was saved",
          "the hub on this computer was told to stop", "the hub was removed from this computer"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
}

// A build folder moved or copied elsewhere: the desktop finds the programs
// beside it, with no development folders named, and the welcome offers a
// hub of this user's.
TEST_F(LocalHubLauncher, OffersAHubFromABuildFolderCopiedElsewhere) {
    const auto program = carried_ / "pelko-desktop-test";
    fs::copy_file(PELKO_DESKTOP_TEST_BINARY, program);
    ::chmod(program.c_str(), 0755);
    std::erase_if(env_,
                  [](const auto& pair) { return pair.first.starts_with("PELKO_DESKTOP_DEV_"); });
    ASSERT_TRUE(start_desktop(program));
    Bridge page;
    ASSERT_TRUE(page.connect(home_ / "bridge.sock"));
    ASSERT_TRUE(page.until("document.readyState === 'complete' && window.__PELKO_DESKTOP__"));
    // Without a key store the start goes to sign-in.
    page.script("setTimeout(() => location.assign('/welcome'), 0);");
    ASSERT_TRUE(page.until("location.pathname === '/welcome'"));
    EXPECT_EQ(page.invoke("local_hub_carried"), R"({"ok":true})");
    EXPECT_TRUE(
        page.until("[...document.querySelectorAll('a.title')].some((a) => "
                   "a.textContent.includes('Create a hub on this computer'))"))
        << json::write(page.script("return document.querySelector('.choices')?.innerText;"));
}

// The way out of a saved loopback address that another user's program
// holds (the hub `make run` serves as root), all in the window: the
// sign-in's refusal leads to the welcome, the saved address kept, and the
// welcome makes a hub of this user's, installed, its account made, signed
// in to with the token kept, on to the devices.
TEST_F(LocalHubLauncher, LeavesAPortAnotherUserHoldsForAHubOfItsOwnSignedIn) {
    // The hub `make run` serves as root stands in as a listener of nobody's.
    pelko::testing::OtherUsersListener held;
    const std::uint16_t port = held.port();
    ASSERT_NE(port, 0);
    const std::string held_origin = "http://127.0.0.1:" + std::to_string(port);

    ASSERT_TRUE(start_desktop(PELKO_DESKTOP_TEST_BINARY, true));
    Bridge page;
    ASSERT_TRUE(page.connect(home_ / "bridge.sock"));
    ASSERT_TRUE(page.until("document.readyState === 'complete' && window.__PELKO_DESKTOP__"));
    const auto text = [&](const std::string& js) {
        const auto v = page.script("return String(" + js + ");");
        return v.if_string() != nullptr ? *v.if_string() : json::write(v);
    };
    const std::string saved = "localStorage.getItem('pelko.hubAddress')";
    const std::string body = "document.body.innerText";

    // The address was chosen before, and the sign-in refuses it.
    page.script("localStorage.setItem('pelko.hubAddress', " +
                json::write(json::Value(held_origin)) +
                "); setTimeout(() => location.assign('/devices'), 0);");
    const std::string refusal =
        "[...document.querySelectorAll('[role=alert]')].find((a) => "
        "a.innerText.includes(\"Another program holds the hub's port\"))";
    ASSERT_TRUE(page.until("location.pathname === '/sign-in' && " + refusal)) << text(body);
    EXPECT_EQ(
        text("document.querySelector('button[form=credentials]')?.getAttribute('aria-disabled')"),
        "true");

    // Its advice leads to the welcome's choices; the address stays saved.
    page.script(refusal + ".querySelector('a[href=\"/welcome\"]').click();");
    const std::string create =
        "[...document.querySelectorAll('a.title')].find((a) => "
        "a.textContent.includes('Create a hub on this computer'))";
    ASSERT_TRUE(page.until("location.pathname === '/welcome' && " + create)) << text(body);
    EXPECT_EQ(text(saved), held_origin);
    EXPECT_TRUE(
        page.until("[...document.querySelectorAll('a.title')].some((a) => "
                   "a.textContent.includes('Join a hub'))"));

    // The hub installs and starts.
    page.script(create + ".click();");
    const std::string heading = "document.querySelector('.step h2')?.textContent";
    ASSERT_TRUE(page.until(heading + " === 'Make your account'", ready_limit))
        << text(body) << "\nsupervisor log:\n"
        << slurp(hub_folder() / "logs/local-hub.log");
    // The address the sign-in refused is still the one saved.
    EXPECT_EQ(text(saved), held_origin);

    const std::string fill =
        "const fill = (name, value) => { const l = [...document.querySelectorAll('label')]"
        ".find((l) => l.textContent.trim() === name); const e = "
        "document.getElementById(l.htmlFor); "
        "e.value = value; e.dispatchEvent(new Event('input', { bubbles: true })); };";
    const std::string password = "a long enough password";
    page.script(fill + "fill('User name', 'alice'); fill('Password', " +
                json::write(json::Value(password)) + "); fill('Repeat password', " +
                json::write(json::Value(password)) +
                "); document.querySelector('.step button[type=submit]').click();");
    const std::string key =
        "[...document.querySelectorAll('.copy-box')].find((b) => "
        "b.querySelector('.label')?.textContent === 'Authenticator key')?.querySelector('code')"
        "?.textContent";
    ASSERT_TRUE(page.until(key)) << text(body);
    std::string secret = text(key);
    std::erase(secret, ' ');
    const auto code_into_boxes = [&](const std::string& code) {
        page.script(
            "const e = document.querySelector('[aria-label=\"Digit 1 of 6\"]'); e.value = " +
            json::write(json::Value(code)) +
            "; e.dispatchEvent(new Event('input', { bubbles: true }));");
    };
    // The code with the time step it belongs to, read again if the step
    // turned while oathtool ran.
    const auto code_now = [&] {
        for (;;) {
            const auto step = std::time(nullptr) / 30;
            auto code = totp_code(secret);
            if (std::time(nullptr) / 30 == step) {
                return std::pair{step, code};
            }
        }
    };
    const auto [made_in, made_with] = code_now();
    code_into_boxes(made_with);

    // Signed in with the next code: the account's own is spent.
    const std::string next =
        "'Wait for the next code: the one that made the account cannot sign in.'";
    ASSERT_TRUE(
        page.until(heading + " === 'Sign in to your hub' && " + body + ".includes(" + next + ")"))
        << text(body);
    const auto status = ok_of(page.invoke("local_hub_status"));
    const std::string own_origin = "http://" + member(status, "hub");
    EXPECT_EQ(text(saved), own_origin);
    EXPECT_NE(own_origin, held_origin);
    const auto step_limit = Clock::now() + 35s;
    while (std::time(nullptr) / 30 <= made_in && Clock::now() < step_limit) {
        std::this_thread::sleep_for(poll_interval);
    }
    const auto [signed_in, signed_with] = code_now();
    ASSERT_GT(signed_in, made_in);
    code_into_boxes(signed_with);
    ASSERT_TRUE(page.until(heading + " === 'Back up the hub key'")) << text(body);

    const std::string button =
        "((name) => [...document.querySelectorAll('.step button')].find((b) => "
        "b.textContent.trim() === name))";
    page.script(button + "('Skip').click();");
    ASSERT_TRUE(page.until(heading + " === 'Invite your next device'")) << text(body);

    // The link runs on the local hub's own relay, on loopback: the invite
    // says it serves this computer only, and what to type for another: the
    // installed launcher, by its path.
    const auto link_limit = Clock::now() + ready_limit;
    std::string link;
    while (link.find("\"up\"") == std::string::npos && Clock::now() < link_limit) {
        link = member(ok_of(page.invoke("local_hub_status")), "link");
        std::this_thread::sleep_for(poll_interval);
    }
    ASSERT_NE(link.find("\"up\""), std::string::npos) << link;
    page.script(fill + "fill('Device name', 'laptop2');");
    page.script(button + "('Make invite').click();");
    EXPECT_TRUE(page.until(
        body + ".includes('This invite serves this computer only: its relay, 127.0.0.1:') && " +
        body + ".includes(" +
        json::write(json::Value(
            "For laptop2 on another computer, give the hub a relay it reaches, then make another "
            "invite: on the hub's computer, run " +
            (hub_folder() / "programs/pelko-local-hub").string() +
            " install --relay HOST:PORT, with an address of that computer's that the device "
            "reaches and a free port for HOST:PORT; the hub then runs the relay there.")) +
        ")"))
        << text(body);
    page.script(button + "('Done').click();");

    // On the devices of its own hub, the token kept for it alone.
    ASSERT_TRUE(
        page.until("location.pathname === '/devices' && " + body + ".includes('No devices yet')"))
        << text(body);
    EXPECT_EQ(text(saved), own_origin);
    const auto token_of = [&](const std::string& origin) {
        return ok_of(
            page.invoke("access_token_read", "{origin: " + json::write(json::Value(origin)) + "}"));
    };
    const auto kept = token_of(own_origin);
    ASSERT_NE(kept.if_string(), nullptr) << json::write(kept);
    EXPECT_FALSE(kept.if_string()->empty());
    EXPECT_EQ(token_of(held_origin), json::Value(nullptr));
    // The held port was sent no request, token or password: at most the
    // live socket's bare upgrades, which carry nothing of the operator's.
    const std::string sent = held.received();
    for (const std::string& never : {std::string("POST "), std::string("Bearer"),
                                     std::string("connection_init"), password, *kept.if_string()}) {
        EXPECT_EQ(sent.find(never), std::string::npos) << never << " in:\n" << sent;
    }

    // A loopback address where nothing answers: sign-in says to check that
    // the hub runs, and names the user's own hub's address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ::close(fd);
    const std::string silent = "localhost:" + std::to_string(ntohs(at.sin_port));
    page.script("localStorage.setItem('pelko.hubAddress', " +
                json::write(json::Value("https://" + silent)) +
                "); setTimeout(() => location.assign('/devices'), 0);");
    const std::string title = "Can't reach " + silent;
    const std::string advice =
        "Check that the hub is running, or use your own hub's address " + own_origin + ".";
    EXPECT_TRUE(page.until("location.pathname === '/sign-in' && " + body + ".includes(" +
                           json::write(json::Value(title)) + ") && " + body + ".includes(" +
                           json::write(json::Value(advice)) + ")"))
        << text(body);
}

}  // namespace
