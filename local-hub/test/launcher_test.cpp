// The built pelko-local-hub run as a user of its own with a temporary HOME,
// on the PostgreSQL 15 server tree and the built hub, gateway and link: its
// install, the supervisor's states and restarts, the account commands,
// updates, the blocked states, its refusals, and the unit calls on a
// stand-in user manager.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "hub_folder.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "process.hpp"
#include "testing/netns.hpp"

namespace fs = std::filesystem;
namespace local_hub = pelko::local_hub;
using Clock = std::chrono::steady_clock;

namespace {

const std::string tree = "/usr/lib/postgresql/15";
// Longer than any start of the hub here, a restart's 10 s included.
constexpr auto state_limit = std::chrono::minutes(3);
constexpr auto command_limit = std::chrono::minutes(4);
constexpr auto poll_interval = std::chrono::milliseconds(50);

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// What a run of the launcher printed, for a failure's message.
std::string said(const Ran& ran) {
    return "exit status " + std::to_string(ran.status) + "\nstandard output:\n" + ran.out +
           "\nstandard error:\n" + ran.err;
}

json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

std::string member(const json::Value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* m = o != nullptr ? o->find(key) : nullptr;
    if (m == nullptr) {
        return "";
    }
    return m->if_string() != nullptr ? *m->if_string() : json::write(*m);
}

// The process ids whose parent is the given one and whose program is named.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        std::string line;
        pid_t ppid = -1;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:")) {
                ppid = std::stoi(line.substr(5));
            }
        }
        std::error_code ec;
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ppid == parent && !ec && exe.filename() == name) {
            found.push_back(std::stoi(pid_text));
        }
    }
    return found;
}

// Whether a process other than this one has the file open.
bool opened_elsewhere(const fs::path& file) {
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
        const auto pid_text = p->path().filename().string();
        if (pid_text == self || pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end while it is looked at.
        std::error_code gone;
        for (fs::directory_iterator fd(p->path() / "fd", gone); !gone && fd != end;
             fd.increment(gone)) {
            std::error_code unread;
            if (fs::read_symlink(fd->path(), unread) == file) {
                return true;
            }
        }
    }
    return false;
}

// Runs a command until it succeeds, a few times at most.
bool retried(const std::string& command) {
    constexpr int attempts = 50;
    for (int i = 0; i < attempts; ++i) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class Launcher : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || std::string_view(PELKO_HUB_BINARY).empty()) {
            return;
        }
        user_ = "plh" + std::to_string(::getpid());
        // The other tests of this program make theirs at the same time, and
        // useradd gives up on a password file another one holds.
        ASSERT_TRUE(
            retried("useradd --system --no-create-home --shell /usr/sbin/nologin " + user_));
        const passwd* pw = ::getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        // The programs as the desktop carries them: side by side.
        char folder[] = "/tmp/plh-carried-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        carried_ = folder;
        ::chmod(folder, 0755);
        for (const char* program : {PELKO_LOCAL_HUB_BINARY, PELKO_HUB_BINARY, PELKO_GATEWAY_BINARY,
                                    PELKO_LINK_BINARY, PELKO_LINK_RELAY_BINARY}) {
            fs::copy_file(program, carried_ / fs::path(program).filename());
            ::chmod((carried_ / fs::path(program).filename()).c_str(), 0755);
        }
    }
    static void TearDownTestSuite() {
        if (!user_.empty()) {
            retried("userdel " + user_);
        }
        std::error_code ec;
        fs::remove_all(carried_, ec);
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the launcher as a user of its own";
        }
        if (std::string_view(PELKO_HUB_BINARY).empty()) {
            GTEST_SKIP() << "needs the hub, the gateway and the link in the build";
        }
        char folder[] = "/tmp/plh-home-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        home_ = folder;
        ASSERT_EQ(::chown(folder, uid_, gid_), 0);
        ::chmod(folder, 0700);
        root_ = home_ / ".local/share/pelko/hub";
    }

    void TearDown() override {
        if (home_.empty()) {
            return;
        }
        if (auto pid = run_pid()) {
            launcher({"stop"});
            if (auto still = run_pid()) {
                ::kill(*still, SIGKILL);
            }
        }
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Runs a program as the test's user.
    Ran as_user(std::vector<std::string> args, local_hub::Environment env,
                const std::string& input = "") {
        std::vector<std::string> words{"--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
        words.insert(words.end(), args.begin(), args.end());
        auto ran = local_hub::capture(local_hub::Program{"/usr/bin/setpriv", words, env}, input,
                                      command_limit);
        EXPECT_TRUE(ran.has_value());
        if (!ran) {
            return {};
        }
        return Ran{ran->exit.exited ? ran->exit.code : -1, ran->output, ran->errors};
    }

    local_hub::Environment environment() const {
        local_hub::Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}};
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    Ran launcher(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), (carried_ / "pelko-local-hub").string());
        return as_user(args, environment(), input);
    }

    // The launcher in a mount namespace of its own where an empty folder
    // hides the build folder: a supervisor it starts stays there.
    Ran launcher_without_build(std::vector<std::string> args) {
        std::vector<std::string> words{"-m",
                                       "--propagation",
                                       "private",
                                       "sh",
                                       "-c",
                                       "mount -t tmpfs -o mode=0700 tmpfs \"$0\" && exec \"$@\"",
                                       PELKO_BUILD_FOLDER,
                                       "/usr/bin/setpriv",
                                       "--reuid=" + std::to_string(uid_),
                                       "--regid=" + std::to_string(gid_),
                                       "--clear-groups",
                                       "--",
                                       (carried_ / "pelko-local-hub").string()};
        words.insert(words.end(), args.begin(), args.end());
        auto ran = local_hub::capture(local_hub::Program{"/usr/bin/unshare", words, environment()},
                                      "", command_limit);
        EXPECT_TRUE(ran.has_value());
        if (!ran) {
            return {};
        }
        return Ran{ran->exit.exited ? ran->exit.code : -1, ran->output, ran->errors};
    }

    json::Value status() {
        auto ran = launcher({"status"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        return parse(ran.out);
    }

    // Waits until the status satisfies the test; gives the last one.
    json::Value wait_status(const std::function<bool(const json::Value&)>& done,
                            std::vector<std::string>* seen = nullptr) {
        const auto deadline = Clock::now() + state_limit;
        json::Value last;
        while (Clock::now() < deadline) {
            last = status();
            if (seen != nullptr) {
                const auto s = member(last, "state");
                if (seen->empty() || seen->back() != s) {
                    seen->push_back(s);
                }
            }
            if (done(last)) {
                return last;
            }
            std::this_thread::sleep_for(poll_interval);
        }
        ADD_FAILURE() << "the status did not come; the last was " << json::write(last)
                      << "\nsupervisor log:\n"
                      << read_file(root_ / "logs/local-hub.log");
        return last;
    }

    json::Value wait_state(std::string_view state) {
        return wait_status([&](const json::Value& v) { return member(v, "state") == state; });
    }

    std::optional<pid_t> run_pid() {
        std::ifstream locks("/proc/locks");
        struct stat st {};
        if (::stat((root_ / "run.lock").c_str(), &st) != 0) {
            return std::nullopt;
        }
        // "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream words(line);
            std::string n, kind, mode, access, pid, where;
            words >> n >> kind >> mode >> access >> pid >> where;
            if (kind == "POSIX" && where.ends_with(":" + std::to_string(st.st_ino))) {
                return std::stoi(pid);
            }
        }
        return std::nullopt;
    }

    pid_t child_of_run(const std::string& name) {
        auto run = run_pid();
        EXPECT_TRUE(run.has_value());
        auto found = run ? children_named(*run, name) : std::vector<pid_t>{};
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? -1 : found.front();
    }

    // Records the installed programs as of another version.
    void record_version(const std::string& version) {
        const auto record = root_ / "installed.json";
        auto text = read_file(record);
        const auto at = text.find("\"version\":\"") + 11;
        text.replace(at, text.find('"', at) - at, version);
        write_file(record, text);
    }

    // The addresses the link's own relay listened on, one for each start.
    std::vector<std::string> relay_addresses() const {
        const std::string prefix = "pelko-link-relay: listening on ";
        std::vector<std::string> found;
        std::istringstream lines(read_file(root_ / "logs/pelko-link-relay.log"));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix)) {
                found.push_back(line.substr(prefix.size()));
            }
        }
        return found;
    }

    // Whether the supervisor waits in poll for its children's output: once
    // it does after a child's line reached its log, it has acted on the line.
    bool supervisor_waits() {
        const auto run = run_pid();
        if (!run) {
            return false;
        }
        std::ifstream in("/proc/" + std::to_string(*run) + "/syscall");
        long number = -1;
        if (!(in >> number)) {
            return false;  // "running"
        }
#ifdef SYS_poll
        if (number == SYS_poll) {
            return true;
        }
#endif
        return number == SYS_ppoll;
    }

    // A relay for the link on a loopback port, as root.
    std::string start_relay() {
        auto spawned = local_hub::spawn(
            local_hub::Program{PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"}, {}},
            local_hub::SpawnOptions{});
        EXPECT_TRUE(spawned.has_value());
        started_.push_back(spawned->pid);
        return read_until(spawned->output, "pelko-link-relay: listening on ");
    }

    // A port free now on an address of this computer's.
    static int start_relay_port(const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        socklen_t size = sizeof at;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << address;
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
        ::close(fd);
        return ntohs(at.sin_port);
    }

    // Reads lines from fd until one begins with the prefix; gives its rest.
    static std::string read_until(int fd, const std::string& prefix) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                const auto start = at + prefix.size();
                return text.substr(start, text.find('\n', at) - start);
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                ADD_FAILURE() << "no line beginning " << prefix << " in:\n" << text;
                return "";
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    static inline std::string user_;
    static inline uid_t uid_ = 0;
    static inline gid_t gid_ = 0;
    static inline fs::path carried_;
    fs::path home_;
    fs::path root_;
    local_hub::Environment extra_env_;
    std::vector<pid_t> started_;
};

std::string curl_health(const std::string& hub) {
    auto ran = local_hub::capture(local_hub::Program{"/usr/bin/curl",
                                                     {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                      "http://" + hub + "/health"},
                                                     {{"PATH", "/usr/bin:/bin"}}},
                                  "", std::chrono::seconds(30));
    return ran ? ran->output : "";
}

std::string totp_code(const std::string& secret, std::chrono::seconds ago = {}) {
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()) -
                    ago;
    auto ran = local_hub::capture(
        local_hub::Program{"/usr/bin/oathtool",
                           {"--totp", "-b", "-N", "@" + std::to_string(at.count()), secret},
                           {{"PATH", "/usr/bin:/bin"}}},
        "", std::chrono::seconds(30));
    return ran ? local_hub::first_line(ran->output) : "";
}

// One GraphQL request to the hub as a client on this computer: the answer.
json::Value graphql(const std::string& hub, const std::string& query, json::Object variables,
                    const std::string& token = "") {
    json::Object body;
    body.insert("query", query);
    body.insert("variables", json::Value(std::move(variables)));
    std::vector<std::string> args{"-s", "-X", "POST", "-H", "content-type: application/json"};
    if (!token.empty()) {
        args.insert(args.end(), {"-H", "authorization: Bearer " + token});
    }
    args.insert(args.end(), {"--data-binary", "@-", "http://" + hub + "/graphql"});
    auto ran =
        local_hub::capture(local_hub::Program{"/usr/bin/curl", args, {{"PATH", "/usr/bin:/bin"}}},
                           json::write(json::Value(std::move(body))), std::chrono::seconds(60));
    EXPECT_TRUE(ran.has_value());
    return ran ? parse(ran->output) : json::Value();
}

// The member at a path of objects, as member() gives it.
std::string at_path(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* here = &v;
    for (auto key : path) {
        const auto* o = here->if_object();
        here = o != nullptr ? o->find(key) : nullptr;
        if (here == nullptr) {
            return "";
        }
    }
    return here->if_string() != nullptr ? *here->if_string() : json::write(*here);
}

// Makes the operator alice on a ready hub and signs her in: her token.
std::string operator_token(
    const std::string& hub,
    const std::function<Ran(std::vector<std::string>, const std::string&)>& launcher) {
    auto fresh = launcher({"account", "totp-new", "alice"}, "");
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    const std::string secret = member(parse(fresh.out), "secret");
    const std::string password = "a long enough password";
    // Made with the last step's code, so that this step's signs in.
    auto made = launcher(
        {"account", "create", "alice"},
        password + "\n" + secret + "\n" + totp_code(secret, std::chrono::seconds(30)) + "\n");
    EXPECT_EQ(made.status, 0) << made.err;
    json::Object input;
    input.insert("username", "alice");
    input.insert("password", password);
    input.insert("totpCode", totp_code(secret));
    json::Object login;
    login.insert("input", json::Value(std::move(input)));
    const auto signed_in = graphql(
        hub, "mutation($input: LoginInput!) { login(input: $input) { token } }", std::move(login));
    const std::string token = at_path(signed_in, {"data", "login", "token"});
    EXPECT_FALSE(token.empty()) << json::write(signed_in);
    return token;
}

bool is(const json::Value& v, std::string_view key, std::string_view text) {
    return member(v, key) == text;
}

TEST_F(Launcher, InstallsSupervisesUpdatesAndRemovesTheHub) {
    EXPECT_EQ(json::write(status()), R"({"installed":false,"running":false})");
    const std::string relay = start_relay();
    ASSERT_FALSE(relay.empty());

    auto installed = launcher({"install", "--tree", tree, "--relay", relay});
    ASSERT_EQ(installed.status, 0) << installed.err;
    std::vector<std::string> seen;
    auto ready = wait_status([](const json::Value& v) { return is(v, "state", "ready"); }, &seen);
    ASSERT_TRUE(is(ready, "state", "ready"));
    EXPECT_EQ(seen.front() == "" ? seen.at(1) : seen.front(), "starting");
    EXPECT_EQ(member(ready, "installed"), "true");
    EXPECT_EQ(member(ready, "running"), "true");
    EXPECT_EQ(member(ready, "recovered"), "false");
    const std::string hub = member(ready, "hub");
    EXPECT_TRUE(hub.starts_with("127.0.0.1:")) << hub;
    EXPECT_EQ(curl_health(hub), "200");
    // Install says where the hub listens and, for a new hub, the account to
    // make next, with the installed launcher; a relay that another program
    // serves, here the test's, the hub leaves to it.
    const std::string installed_launcher = (root_ / "programs/pelko-local-hub").string();
    const std::string account_step = installed_launcher + " account totp-new NAME";
    EXPECT_EQ(installed.out, "The hub is installed and listens on http://" + hub +
                                 " once it is ready (" + installed_launcher +
                                 " status says when).\n"
                                 "The link's relay is now " +
                                 relay +
                                 ": invites made from now on serve the devices that reach it.\n"
                                 "Next, the operator account: " +
                                 account_step +
                                 " prints a TOTP secret and its otpauth:// URI for an "
                                 "authenticator app; then " +
                                 installed_launcher +
                                 " account create NAME reads three lines from a pipe: the "
                                 "password, that secret and the code the app shows now.\n");
    // The secret the hub proves itself to its gateway with: 32 bytes, its
    // owner's alone.
    const auto gateway_secret = root_ / "gateway.secret";
    EXPECT_EQ(fs::file_size(gateway_secret), 32u);
    EXPECT_EQ(fs::status(gateway_secret).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // The unit is one systemd takes.
    const auto unit = home_ / ".config/systemd/user/pelko-local-hub.service";
    auto verified = local_hub::capture(
        local_hub::Program{
            "/usr/bin/systemd-analyze", {"verify", unit.string()}, {{"PATH", "/usr/bin:/bin"}}},
        "", std::chrono::seconds(60));
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->exit.code, 0) << verified->errors << read_file(unit);
    // Room for every connection slot the hub keeps, and its own files.
    EXPECT_NE(read_file(unit).find("\nLimitNOFILE=65536\n"), std::string::npos) << read_file(unit);

    wait_status(
        [](const json::Value& v) { return member(v, "link").find("\"up\"") != std::string::npos; });

    // The account, through the hub's own command.
    auto none = launcher({"account", "status"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "null\n");
    // The first step as install printed it, typed as it reads.
    const auto printed = installed.out.find(account_step);
    ASSERT_NE(printed, std::string::npos) << installed.out;
    std::string typed = installed.out.substr(printed, account_step.size());
    typed.replace(typed.rfind("NAME"), 4, "alice");
    auto fresh = as_user({"/bin/sh", "-c", typed}, environment());
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto totp = parse(fresh.out);
    EXPECT_TRUE(member(totp, "uri").starts_with("otpauth://totp/")) << fresh.out;
    const std::string secret = member(totp, "secret");
    const std::string password = "a long enough password";
    const std::string code = totp_code(secret);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    auto refused =
        launcher({"account", "create", "alice"}, password + "\n" + secret + "\n" + wrong + "\n");
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.err, "pelko-local-hub: the hub refused the account command (exit code " +
                               std::to_string(refused.status) + ")\n");
    auto made = launcher({"account", "create", "alice"},
                         password + "\n" + secret + "\n" + totp_code(secret) + "\n");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "{\"name\":\"alice\",\"totp\":true}\n");

    // A program that ends: the hub fails and comes back; the link alone
    // goes down and comes back while the hub stays ready.
    // Never kill(-1): as root that is every process here.
    const pid_t hub_program = child_of_run("pelko-hub");
    ASSERT_GT(hub_program, 0);
    ASSERT_EQ(::kill(hub_program, SIGKILL), 0);
    auto failed = wait_state("failed");
    EXPECT_EQ(member(failed, "cause"), "pelko-hub");
    wait_state("ready");
    wait_status(
        [](const json::Value& v) { return member(v, "link").find("\"up\"") != std::string::npos; });
    const pid_t link_program = child_of_run("pelko-link");
    ASSERT_GT(link_program, 0);
    ASSERT_EQ(::kill(link_program, SIGKILL), 0);
    std::vector<std::string> during;
    wait_status(
        [](const json::Value& v) {
            return member(v, "link").find("\"down\"") != std::string::npos;
        },
        &during);
    wait_status(
        [](const json::Value& v) { return member(v, "link").find("\"up\"") != std::string::npos; },
        &during);
    for (const auto& s : during) {
        EXPECT_EQ(s, "ready");
    }

    // Updates: the same programs, newer ones, and older ones.
    struct Case {
        std::string installed_version;
        std::string output;
    } cases[] = {
        {"0.1.0", R"({"updated":false})"},
        {"0.0.9", R"({"updated":true})"},
        {"99.0.0", R"({"updated":false,"older":true})"},
    };
    for (const auto& c : cases) {
        record_version(c.installed_version);
        auto updated = launcher({"update", "--tree", tree});
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(updated.out, c.output + "\n") << c.installed_version;
        wait_state("ready");
    }

    // An unclean end of the supervisor and the server is recovered from.
    const pid_t server = child_of_run("postgres");
    const auto supervisor = run_pid();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(supervisor.has_value());
    ASSERT_EQ(::kill(*supervisor, SIGKILL), 0);
    ::kill(server, SIGKILL);
    wait_status([](const json::Value& v) { return member(v, "running") == "false"; });
    EXPECT_TRUE(is(status(), "state", "stopped"));
    {
        // A supervisor that has taken the run lock and not yet recorded its
        // start: state.json still holds the killed one's "ready", which
        // neither status nor the account commands take for this run's.
        auto folder = local_hub::hub_folder(root_, std::nullopt);
        ASSERT_TRUE(folder.has_value());
        auto starting = local_hub::RunLock::take(*folder);
        ASSERT_TRUE(starting.has_value() && starting->has_value());
        EXPECT_NE(read_file(root_ / "state.json").find("\"ready\""), std::string::npos);
        EXPECT_EQ(json::write(status()), R"({"installed":true,"running":true,"state":"starting"})");
        auto early = launcher({"account", "status"});
        EXPECT_EQ(early.status, 1);
        EXPECT_EQ(early.err,
                  "pelko-local-hub: the hub is not ready; start it and wait until it is ready\n");
    }
    ASSERT_EQ(launcher({"start"}).status, 0);
    auto recovered = wait_state("ready");
    EXPECT_EQ(member(recovered, "recovered"), "true");

    // Stopped: no account command; removed: the data stays for the next.
    ASSERT_EQ(launcher({"stop"}).status, 0);
    auto stopped = status();
    EXPECT_TRUE(is(stopped, "state", "stopped"));
    EXPECT_EQ(member(stopped, "running"), "false");
    auto refused_stopped = launcher({"account", "status"});
    EXPECT_EQ(refused_stopped.status, 1);
    EXPECT_EQ(refused_stopped.err,
              "pelko-local-hub: the hub is not ready; start it and wait until it is ready\n");
    ASSERT_EQ(launcher({"remove"}).status, 0);
    EXPECT_EQ(json::write(status()), R"({"installed":false,"running":false})");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_TRUE(fs::exists(root_ / "vault.key"));
    EXPECT_TRUE(fs::exists(root_ / "db/data/PG_VERSION"));
    ASSERT_EQ(launcher({"install", "--tree", tree}).status, 0);
    wait_state("ready");
    auto kept = launcher({"account", "status"});
    EXPECT_EQ(kept.out, "{\"name\":\"alice\",\"totp\":true}\n") << kept.err;
}

TEST_F(Launcher, WaitsInBlockedUntilStartedAgain) {
    // Two installs at once run one after the other.
    Ran other_install;
    std::thread other([&] { other_install = launcher({"install", "--tree", tree}); });
    Ran install = launcher({"install", "--tree", tree});
    other.join();
    for (const Ran* ran : {&install, &other_install}) {
        EXPECT_EQ(ran->status, 0) << said(*ran);
    }
    wait_state("ready");
    ASSERT_EQ(launcher({"stop"}).status, 0);

    const auto key = root_ / "vault.key";
    const auto version = root_ / "db/data/PG_VERSION";
    pid_t foreign = -1;
    const std::vector<std::string> start{"start"};
    struct Case {
        std::string reason;
        std::function<void()> make, undo;
        std::vector<std::string> begin;
    } cases[] = {
        {"key-missing", [&] { fs::rename(key, home_ / "key.copy"); },
         [&] { fs::rename(home_ / "key.copy", key); }, start},
        // Installed again with the cluster kept: a new key would leave its
        // sealed secrets unreadable, so none is made.
        {"key-missing",
         [&] { fs::rename(key, home_ / "key.copy"); },
         [&] { fs::rename(home_ / "key.copy", key); },
         {"install", "--tree", tree}},
        {"database-version", [&] { write_file(version, "14\n"); },
         [&] { write_file(version, "15\n"); }, start},
        {"database-in-use",
         [&] {
             // Another server on the hub's cluster, on a socket folder of its own.
             const auto socket = home_ / "foreign";
             fs::create_directory(socket);
             ::chown(socket.c_str(), uid_, gid_);
             std::vector<std::string> words{"--reuid=" + std::to_string(uid_),
                                            "--regid=" + std::to_string(gid_),
                                            "--clear-groups",
                                            "--",
                                            tree + "/bin/postgres",
                                            "-D",
                                            (root_ / "db/data").string(),
                                            "-k",
                                            socket.string(),
                                            "-c",
                                            "listen_addresses="};
             auto spawned = local_hub::spawn(
                 local_hub::Program{"/usr/bin/setpriv", words, {{"PATH", "/usr/bin:/bin"}}},
                 local_hub::SpawnOptions{.pipe_output = false});
             ASSERT_TRUE(spawned.has_value());
             foreign = spawned->pid;
             started_.push_back(foreign);
             const auto deadline = Clock::now() + state_limit;
             while (!fs::exists(socket / ".s.PGSQL.5432") && Clock::now() < deadline) {
                 std::this_thread::sleep_for(poll_interval);
             }
         },
         [&] {
             ::kill(foreign, SIGINT);
             ::waitpid(foreign, nullptr, 0);
             std::erase(started_, foreign);
         },
         start},
    };
    for (auto& c : cases) {
        c.make();
        ASSERT_EQ(launcher(c.begin).status, 0) << c.reason;
        auto blocked = wait_state("blocked");
        EXPECT_EQ(member(blocked, "reason"), c.reason);
        EXPECT_EQ(member(blocked, "running"), "true");
        if (c.reason == "key-missing") {
            EXPECT_FALSE(fs::exists(key)) << "no new key beside the kept cluster";
        }
        c.undo();
        // The supervisor waits for start, then tries again.
        ASSERT_EQ(launcher({"start"}).status, 0) << c.reason;
        wait_state("ready");
        ASSERT_EQ(launcher({"stop"}).status, 0);
    }
}

// Files and folders come and go in the hub folder while an install makes it
// owner-only again, as a supervisor's and its server's writes make them, and
// another install's: the install passes over what has gone.
TEST_F(Launcher, InstallsWhileFilesComeAndGoInTheHubFolder) {
    const auto first = launcher({"install", "--tree", tree});
    ASSERT_EQ(first.status, 0) << said(first);
    wait_state("ready");
    ASSERT_EQ(launcher({"stop"}).status, 0);
    const std::string writes =
        "import os, sys\n"
        "root = sys.argv[1]\n"
        "while True:\n"
        "    for i in range(16):\n"
        "        f = os.path.join(root, 'file.%d' % i)\n"
        "        d = os.path.join(root, 'folder.%d' % i)\n"
        "        open(f, 'w').close()\n"
        "        os.mkdir(d)\n"
        "        open(os.path.join(d, 'inner'), 'w').close()\n"
        "        os.unlink(f)\n"
        "        os.unlink(os.path.join(d, 'inner'))\n"
        "        os.rmdir(d)\n";
    auto writer = local_hub::spawn(
        local_hub::Program{
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
             "--", "/usr/bin/python3", "-c", writes, root_.string()},
            {{"PATH", "/usr/bin:/bin"}}},
        local_hub::SpawnOptions{.pipe_output = false});
    ASSERT_TRUE(writer.has_value());
    started_.push_back(writer->pid);
    constexpr int installs = 5;
    for (int i = 0; i < installs; ++i) {
        const auto again = launcher({"install", "--tree", tree});
        EXPECT_EQ(again.status, 0) << said(again);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(writer->pid, &status, WNOHANG), 0) << "the writer ended early";
    wait_state("ready");
}

// A start that waits while a change of the hub goes on acts on what that
// change left: here a remove, so the hub is not installed any more.
TEST_F(Launcher, AStartThatWaitedForARemoveFindsTheHubRemoved) {
    const auto install = launcher({"install", "--tree", tree});
    ASSERT_EQ(install.status, 0) << said(install);
    wait_state("ready");
    ASSERT_EQ(launcher({"stop"}).status, 0);
    auto folder = local_hub::hub_folder(root_, std::nullopt);
    ASSERT_TRUE(folder.has_value());
    Ran started;
    std::thread start;
    bool waited = false;
    {
        auto change = local_hub::ChangeLock::take(*folder);
        ASSERT_TRUE(change.has_value());
        start = std::thread([&] { started = launcher({"start"}); });
        // Once it has the lock's file open, the start has found the hub
        // installed and waits for the lock.
        const auto deadline = Clock::now() + state_limit;
        while (!(waited = opened_elsewhere(folder->change_lock())) && Clock::now() < deadline) {
            std::this_thread::sleep_for(poll_interval);
        }
        // What the remove does while it holds the lock.
        fs::remove(folder->installed());
        fs::remove_all(folder->programs());
    }
    start.join();
    ASSERT_TRUE(waited) << "the start never waited for the lock";
    EXPECT_EQ(started.status, 1) << said(started);
    EXPECT_EQ(started.err, "pelko-local-hub: the hub is not installed\n");
    EXPECT_FALSE(run_pid().has_value());
}

// Installed from a copy of the build's programs and run where the build
// folder cannot be read, with no relay named: the hub starts on the copies
// alone, its link on a relay of the supervisor's own, and the operator signs
// in and makes an invite.
TEST_F(Launcher, RunsFromCopiesAloneAndInvitesThroughARelayOfItsOwn) {
    ASSERT_FALSE(std::string_view(PELKO_BUILD_FOLDER).empty());
    auto installed = launcher_without_build({"install", "--tree", tree});
    ASSERT_EQ(installed.status, 0) << installed.err;
    // The agent starts once its relay listens: the link comes up without
    // going down first.
    std::vector<std::string> links;
    auto ready = wait_status([&](const json::Value& v) {
        const auto link = at_path(v, {"link", "state"});
        if (!link.empty() && (links.empty() || links.back() != link)) {
            links.push_back(link);
        }
        return is(v, "state", "ready") && link == "up";
    });
    ASSERT_TRUE(is(ready, "state", "ready"));
    EXPECT_EQ(std::count(links.begin(), links.end(), "down"), 0) << ::testing::PrintToString(links);
    const std::string hub = member(ready, "hub");
    // The relay is the supervisor's, on a loopback port of its own.
    const pid_t relay = child_of_run("pelko-link-relay");
    EXPECT_GT(relay, 0);
    const auto settings = parse(read_file(root_ / "settings.json"));
    EXPECT_EQ(member(settings, "relay"), "");
    EXPECT_NE(member(settings, "own_relay_port"), "");
    EXPECT_NE(member(settings, "own_relay_port"), std::to_string(std::stoi(hub.substr(10))));
    // Every program installed is recorded with its digest, the relay too.
    const auto record = parse(read_file(root_ / "installed.json"));
    for (const char* program :
         {"pelko-local-hub", "pelko-hub", "pelko-gateway", "pelko-link", "pelko-link-relay"}) {
        EXPECT_EQ(at_path(record, {"programs", program}).size(), 64u) << program;
    }
    // Nothing the hub maps comes from the build folder.
    const auto maps = read_file("/proc/" + std::to_string(child_of_run("pelko-hub")) + "/maps");
    EXPECT_EQ(maps.find(PELKO_BUILD_FOLDER), std::string::npos) << maps;

    // The account is made with the last step's code, so that this step's
    // signs in at once.
    auto fresh = launcher({"account", "totp-new", "alice"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const std::string secret = member(parse(fresh.out), "secret");
    const std::string password = "a long enough password";
    auto made = launcher(
        {"account", "create", "alice"},
        password + "\n" + secret + "\n" + totp_code(secret, std::chrono::seconds(30)) + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    json::Object input;
    input.insert("username", "alice");
    input.insert("password", password);
    input.insert("totpCode", totp_code(secret));
    json::Object login;
    login.insert("input", json::Value(std::move(input)));
    const auto signed_in = graphql(
        hub, "mutation($input: LoginInput!) { login(input: $input) { token } }", std::move(login));
    const std::string token = at_path(signed_in, {"data", "login", "token"});
    ASSERT_FALSE(token.empty()) << json::write(signed_in);

    json::Object name;
    name.insert("name", "laptop");
    const auto invited = graphql(
        hub,
        "mutation($name: String!) { createLinkInvite(name: $name) { invite expiresAt startedBy } }",
        std::move(name), token);
    EXPECT_FALSE(at_path(invited, {"data", "createLinkInvite", "invite"}).empty())
        << json::write(invited);
    // The hub knows the launcher started it, whose --relay gives its link another relay.
    EXPECT_EQ(at_path(invited, {"data", "createLinkInvite", "startedBy"}), "LOCAL_HUB")
        << json::write(invited);
    EXPECT_EQ(at_path(invited, {"errors"}), "");

    // The relay keeps the port chosen at the install through every restart,
    // so that devices joined through it keep their link. One start has a
    // relay that gets ready late, behind a gate the test opens: the agent
    // waits for it instead of failing its first connection.
    const auto listened = relay_addresses();
    ASSERT_EQ(listened.size(), 1u);
    EXPECT_EQ(listened.front(), "127.0.0.1:" + member(settings, "own_relay_port"));
    const auto gate = home_ / "relay-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(::chown(gate.c_str(), uid_, gid_), 0);
    const std::string late_relay =
        "#!/bin/sh\necho 'pelko-link-relay: not listening yet' >&2\n"
        "read go < " +
        gate.string() + "\nexec " + (carried_ / "pelko-link-relay").string() + " \"$@\"\n";
    const struct {
        std::string what;
        std::function<void()> restart;
    } restarts[] = {
        {"started again with a relay that gets ready late",
         [&] {
             ASSERT_EQ(launcher({"stop"}).status, 0);
             write_file(root_ / "programs/pelko-link-relay", late_relay);
             ASSERT_EQ(launcher({"start"}).status, 0);
             int opened = -1;
             wait_status([&](const json::Value&) {
                 if (opened < 0) {
                     // Open once the stand-in waits at the gate.
                     opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                 }
                 return opened >= 0 &&
                        read_file(root_ / "logs/pelko-link-relay.log").find("not listening yet") !=
                            std::string::npos &&
                        supervisor_waits();
             });
             ASSERT_GE(opened, 0);
             EXPECT_EQ(children_named(*run_pid(), "pelko-link"), std::vector<pid_t>{});
             EXPECT_EQ(at_path(status(), {"link", "state"}), "starting");
             EXPECT_EQ(::write(opened, "go\n", 3), 3);
             ::close(opened);
         }},
        {"installed again",
         [&] {
             ASSERT_EQ(launcher({"install", "--tree", tree}).status, 0);
         }},
        {"updated",
         [&] {
             record_version("0.0.9");
             auto updated = launcher({"update", "--tree", tree});
             ASSERT_EQ(updated.out, "{\"updated\":true}\n") << updated.err;
         }},
    };
    for (const auto& r : restarts) {
        SCOPED_TRACE(r.what);
        const auto starts = relay_addresses().size();
        std::vector<std::string> links;
        const auto link_seen = [&](const json::Value& v) {
            const auto link = at_path(v, {"link", "state"});
            if (!link.empty() && (links.empty() || links.back() != link)) {
                links.push_back(link);
            }
            return link;
        };
        r.restart();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        wait_status([&](const json::Value& v) {
            link_seen(v);
            return relay_addresses().size() > starts;
        });
        ASSERT_EQ(relay_addresses().back(), listened.front());
        wait_status(
            [&](const json::Value& v) { return is(v, "state", "ready") && link_seen(v) == "up"; });
        EXPECT_EQ(std::count(links.begin(), links.end(), "down"), 0)
            << ::testing::PrintToString(links);
    }

    // A relay named at a later install replaces the link's own: its invites
    // served this computer alone, and the link keeps no relay it refused.
    const std::string named = start_relay();
    ASSERT_FALSE(named.empty());
    auto renamed = launcher({"install", "--tree", tree, "--relay", named});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    // A later install says where the hub listens, not the first account's steps.
    EXPECT_TRUE(renamed.out.starts_with("The hub is installed and listens on http://127.0.0.1:"))
        << renamed.out;
    EXPECT_EQ(renamed.out.find("Next, the operator account"), std::string::npos) << renamed.out;
    EXPECT_EQ(member(parse(read_file(root_ / "settings.json")), "replace_relay"), "true");
    const std::string on_named = "\"DERPPort\":" + named.substr(named.rfind(':') + 1);
    wait_status([&](const json::Value& v) {
        return is(v, "state", "ready") && at_path(v, {"link", "state"}) == "up" &&
               read_file(root_ / "link/hub.json").find(on_named) != std::string::npos;
    });
    EXPECT_EQ(read_file(root_ / "logs/pelko-link.log").find("has a relay already"),
              std::string::npos)
        << read_file(root_ / "logs/pelko-link.log");
}

// The invite of a hub on its own loopback relay says what to type for a
// device on another computer; typed as it says, by this user, with an
// address of this computer's, the launcher moves the link to a relay it
// runs there itself, and a device on another computer (a test host) joins.
TEST_F(Launcher, FollowsItsInviteAdviceToADeviceOnAnotherComputer) {
    pelko::testing::NetnsHost elsewhere;
    auto installed = launcher({"install", "--tree", tree});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto link_up = [](const json::Value& v) {
        return is(v, "state", "ready") && at_path(v, {"link", "state"}) == "up";
    };
    const std::string hub = member(wait_status(link_up), "hub");
    const std::string token =
        operator_token(hub, [&](std::vector<std::string> args, const std::string& input) {
            return launcher(std::move(args), input);
        });
    ASSERT_FALSE(token.empty());
    const auto invite = [&] {
        json::Object name;
        name.insert("name", "laptop");
        return graphql(hub,
                       "mutation($name: String!) { createLinkInvite(name: $name) { invite "
                       "startedBy relayCommand } }",
                       std::move(name), token);
    };
    const auto first = invite();
    const std::string command = at_path(first, {"data", "createLinkInvite", "relayCommand"});
    EXPECT_EQ(command, (root_ / "programs/pelko-local-hub").string() + " install --relay HOST:PORT")
        << json::write(first);

    // A port of this computer's address on the test host's side, free now.
    const std::string address = elsewhere.peer_address();
    const std::string port = std::to_string(start_relay_port(address));
    const std::string relay = address + ":" + port;
    std::string typed = command;
    typed.replace(typed.find("HOST:PORT"), 9, relay);
    auto moved = as_user({"/bin/sh", "-c", typed}, environment());
    ASSERT_EQ(moved.status, 0) << typed << "\n" << moved.err;
    EXPECT_EQ(moved.out, "The hub is installed and listens on http://" + hub +
                             " once it is ready (" + (root_ / "programs/pelko-local-hub").string() +
                             " status says when).\nThe link's relay is now " + relay +
                             ", which the hub runs on this computer: invites made from now on "
                             "serve the devices that reach it.\n");
    const std::string on_relay = "\"DERPPort\":" + port;
    wait_status([&](const json::Value& v) {
        return link_up(v) && read_file(root_ / "link/hub.json").find(on_relay) != std::string::npos;
    });
    EXPECT_EQ(relay_addresses().back(), relay);
    EXPECT_GT(child_of_run("pelko-link-relay"), 0);

    // The invite now serves other computers: one joins with it.
    const auto second = invite();
    const std::string text = at_path(second, {"data", "createLinkInvite", "invite"});
    ASSERT_FALSE(text.empty()) << json::write(second);
    auto joined = elsewhere.run("printf '%s\\n' '" + text + "' | " + PELKO_LINK_BINARY +
                                " join -state /tmp/plh-device-" + std::to_string(::getpid()) +
                                "; rm -rf /tmp/plh-device-" + std::to_string(::getpid()));
    EXPECT_NE(joined.output.find("pelko-link: joining the hub through the invite's relay " + relay),
              std::string::npos)
        << joined.output;
    EXPECT_NE(joined.output.find("This device has joined the hub."), std::string::npos)
        << joined.output;
}

// A relay of this computer's that nothing serves yet the supervisor runs
// as the user: one on a port the user cannot listen on, 443 when none is
// named, is refused at install, naming how to give a port; and a link
// whose relay cannot run says why it is down.
TEST_F(Launcher, RefusesARelayItCouldNeverRunAndSaysWhyTheLinkIsDown) {
    if (std::stoi(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start")) <= 443) {
        GTEST_SKIP() << "every user may listen on port 443 here";
    }
    pelko::testing::NetnsHost elsewhere;
    const std::string address = elsewhere.peer_address();
    for (const std::string& relay : {address, address + ":443", address + ":80"}) {
        SCOPED_TRACE(relay);
        const std::string listen = relay == address ? address + ":443" : relay;
        auto refused = launcher({"install", "--tree", tree, "--relay", relay});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "pelko-local-hub: the relay " + listen +
                                   " is on this computer, where the hub would run it, but this "
                                   "user cannot listen there (Permission denied): give a port it "
                                   "can listen on with --relay " +
                                   address + ":PORT\n");
        EXPECT_FALSE(fs::exists(root_ / "settings.json"));
    }

    // A relay recorded before the launcher refused such a one.
    auto installed = launcher({"install", "--tree", tree});
    ASSERT_EQ(installed.status, 0) << installed.err;
    wait_status([](const json::Value& v) {
        return is(v, "state", "ready") && at_path(v, {"link", "state"}) == "up";
    });
    ASSERT_EQ(launcher({"stop"}).status, 0);
    auto settings = parse(read_file(root_ / "settings.json"));
    auto* members = settings.if_object();
    ASSERT_NE(members, nullptr);
    if (auto* relay = members->find("relay")) {
        *relay = json::Value(address);
    } else {
        members->insert("relay", json::Value(address));
    }
    { std::ofstream(root_ / "settings.json") << json::write(settings); }
    ASSERT_EQ(launcher({"start"}).status, 0);
    const auto down = wait_status([](const json::Value& v) {
        return is(v, "state", "ready") && at_path(v, {"link", "state"}) == "down";
    });
    EXPECT_EQ(
        at_path(down, {"link", "reason"}),
        "pelko-link-relay ended: " + address + ":443 cannot be listened on: Permission denied")
        << json::write(down);
}

TEST_F(Launcher, RefusesWhatItCannotServe) {
    struct Case {
        std::string what;
        std::vector<std::string> args;
        local_hub::Environment env;  // empty: the test's own
        bool as_root = false;
        int status;
        std::string out, err;
        bool from_build = false;  // the launcher where the build put it
    } cases[] = {
        {"a fresh home", {"status"}, {}, false, 0, "{\"installed\":false,\"running\":false}\n", ""},
        {"no hub to update",
         {"update", "--tree", tree},
         {},
         false,
         0,
         "{\"updated\":false}\n",
         "pelko-local-hub: not updated: the hub is not installed\n"},
        {"the build's launcher, which finds the programs the build put beside it",
         {"update", "--tree", tree},
         {},
         false,
         0,
         "{\"updated\":false}\n",
         "pelko-local-hub: not updated: the hub is not installed\n",
         true},
        {"no hub for the account",
         {"account", "status"},
         {},
         false,
         1,
         "",
         "pelko-local-hub: the hub is not ready; start it and wait until it is ready\n"},
        {"no hub to start",
         {"start"},
         {},
         false,
         1,
         "",
         "pelko-local-hub: the hub is not installed\n"},
        {"a relative HOME",
         {"status"},
         {{"HOME", "home"}},
         false,
         1,
         "",
         "pelko-local-hub: HOME is not set to an absolute path\n"},
        {"root",
         {"status"},
         {},
         true,
         1,
         "",
         "pelko-local-hub: the hub runs as its user, not as root: log in as the user the hub "
         "is for and run pelko-local-hub as them\n"},
        {"a first install without its tree",
         {"install"},
         {},
         false,
         1,
         "",
         "pelko-local-hub: the hub has no server tree yet: give the PostgreSQL server tree with "
         "--tree TREE\n"},
        // A wrong command line: what is wrong, then the usage.
        {"an update without its tree",
         {"update"},
         {},
         false,
         2,
         "",
         "pelko-local-hub: update needs --tree TREE\n"},
        {"an unknown command",
         {"bogus"},
         {},
         false,
         2,
         "",
         "pelko-local-hub: unknown command bogus\n"},
        {"an unknown option",
         {"install", "--bogus"},
         {},
         false,
         2,
         "",
         "pelko-local-hub: unknown option --bogus\n"},
        {"no command", {}, {}, false, 2, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.from_build ? PELKO_LOCAL_HUB_BINARY
                                               : (carried_ / "pelko-local-hub").string());
        const auto env = c.env.empty() ? environment() : c.env;
        Ran ran;
        if (c.as_root) {
            auto r = local_hub::capture(
                local_hub::Program{args.front(), {args.begin() + 1, args.end()}, env}, "",
                command_limit);
            ASSERT_TRUE(r.has_value());
            ran = Ran{r->exit.code, r->output, r->errors};
        } else {
            ran = as_user(args, env);
        }
        EXPECT_EQ(ran.status, c.status) << c.what;
        EXPECT_EQ(ran.out, c.out) << c.what;
        if (c.status == 2) {
            EXPECT_EQ(ran.err,
                      c.err + "pelko-local-hub: " + std::string(local_hub::usage_text) + "\n")
                << c.what;
        } else {
            EXPECT_EQ(ran.err, c.err) << c.what;
        }
    }
}

// --help (or -h) prints the launcher's help, or the named command's, on
// standard output with status 0, for root as well, and touches nothing; a
// wrong command line is a usage error, status 2.
TEST_F(Launcher, PrintsHelpForEveryCommandAndNeedsNothingForIt) {
    struct Case {
        std::vector<std::string> args;
        std::string begins;
    } cases[] = {
        {{"--help"}, "usage: pelko-local-hub [--root FOLDER] [--socket-folder FOLDER] COMMAND\n"},
        {{"-h"}, "usage: pelko-local-hub [--root FOLDER] [--socket-folder FOLDER] COMMAND\n"},
        {{"--root", "--help", "-h"}, "usage: pelko-local-hub [--root FOLDER]"},
        {{"install", "--help"},
         "usage: pelko-local-hub install [--tree TREE] [--relay HOST[:PORT]]\n"},
        {{"--tree", tree, "install", "-h"}, "usage: pelko-local-hub install [--tree TREE]"},
        {{"update", "--help"}, "usage: pelko-local-hub update --tree TREE\n"},
        {{"remove", "--help"}, "usage: pelko-local-hub remove\n"},
        {{"start", "--help"}, "usage: pelko-local-hub start\n"},
        {{"stop", "-h"}, "usage: pelko-local-hub stop\n"},
        {{"status", "--help"}, "usage: pelko-local-hub status\n"},
        {{"run", "--help"}, "usage: pelko-local-hub run\n"},
        {{"account", "--help"}, "usage: pelko-local-hub [--root FOLDER]"},
        {{"account", "status", "--help"}, "usage: pelko-local-hub account status\n"},
        {{"account", "totp-new", "--help"}, "usage: pelko-local-hub account totp-new NAME\n"},
        {{"account", "create", "alice", "--help"}, "usage: pelko-local-hub account create NAME\n"},
        {{"bogus", "--help"}, "usage: pelko-local-hub [--root FOLDER]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        for (const bool root : {false, true}) {
            std::vector<std::string> args = c.args;
            const std::string program = (carried_ / "pelko-local-hub").string();
            Ran ran;
            if (root) {
                auto r = local_hub::capture(local_hub::Program{program, args, environment()}, "",
                                            command_limit);
                ASSERT_TRUE(r.has_value());
                ran = Ran{r->exit.code, r->output, r->errors};
            } else {
                args.insert(args.begin(), program);
                ran = as_user(args, environment());
            }
            EXPECT_EQ(ran.status, 0);
            EXPECT_TRUE(ran.out.starts_with(c.begins)) << ran.out;
            EXPECT_EQ(ran.err, "");
        }
    }
    // The launcher's help names every command.
    const Ran all = launcher({"--help"});
    for (const char* command : {"install", "update --tree TREE", "remove", "start", "stop",
                                "status", "run", "account status", "account totp-new NAME",
                                "account create NAME", "--root FOLDER", "--socket-folder FOLDER"}) {
        EXPECT_NE(all.out.find(command), std::string::npos) << command;
    }
    EXPECT_FALSE(fs::exists(root_));
    // A wrong command line: the word it could not read, then the usage.
    const struct {
        std::vector<std::string> words;
        std::string wrong;
    } wrongs[] = {
        {{"bogus"}, "unknown command bogus"},
        {{"install", "extra"}, "install takes nothing after it: extra"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"account"}, "account needs status, totp-new NAME or create NAME"},
    };
    for (const auto& wrong : wrongs) {
        const Ran ran = launcher(wrong.words);
        EXPECT_EQ(ran.status, 2) << ::testing::PrintToString(wrong.words);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "pelko-local-hub: " + wrong.wrong +
                               "\npelko-local-hub: " + std::string(local_hub::usage_text) + "\n");
    }
}

TEST_F(Launcher, DrivesTheUnitThroughTheUserManager) {
    // A private session bus of the test's user, with the stand-in on it.
    auto bus = local_hub::spawn(
        local_hub::Program{
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
             "--", "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}}},
        local_hub::SpawnOptions{});
    ASSERT_TRUE(bus.has_value());
    started_.push_back(bus->pid);
    std::string address = read_until(bus->output, "unix:");
    ASSERT_FALSE(address.empty());
    address = "unix:" + address;
    const auto calls = home_ / "calls";
    auto stand_in = local_hub::spawn(
        local_hub::Program{"/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                            "--clear-groups", "--", "/usr/bin/python3",
                            PELKO_SOURCE_DIR "/local-hub/test/systemd_stand_in.py", calls.string()},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", home_.string()},
                            {"DBUS_SESSION_BUS_ADDRESS", address}}},
        local_hub::SpawnOptions{});
    ASSERT_TRUE(stand_in.has_value());
    started_.push_back(stand_in->pid);
    ASSERT_EQ(read_until(stand_in->output, "ready"), "");
    extra_env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);

    auto installed = launcher({"install", "--tree", tree});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto after_install = read_file(calls);
    const auto enable = after_install.find("EnableUnitFiles pelko-local-hub.service");
    const auto start = after_install.find("StartUnit pelko-local-hub.service replace");
    EXPECT_NE(enable, std::string::npos) << after_install;
    EXPECT_NE(start, std::string::npos) << after_install;
    EXPECT_LT(enable, start) << after_install;
    EXPECT_TRUE(fs::exists(home_ / ".config/systemd/user/pelko-local-hub.service"));

    // Start and stop go to the manager too.
    ASSERT_EQ(launcher({"start"}).status, 0);
    ASSERT_EQ(launcher({"stop"}).status, 0);
    const auto after_stop = read_file(calls).substr(after_install.size());
    EXPECT_EQ(after_stop,
              "EnableUnitFiles pelko-local-hub.service\nReload\n"
              "StartUnit pelko-local-hub.service replace\n"
              "StopUnit pelko-local-hub.service replace\n");

    ASSERT_EQ(launcher({"remove"}).status, 0);
    const auto after_remove = read_file(calls).substr(after_install.size() + after_stop.size());
    EXPECT_NE(after_remove.find("StopUnit pelko-local-hub.service"), std::string::npos)
        << after_remove;
    EXPECT_NE(after_remove.find("DisableUnitFiles pelko-local-hub.service"), std::string::npos)
        << after_remove;
    EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/pelko-local-hub.service"));
    EXPECT_TRUE(fs::exists(root_ / "vault.key"));
    EXPECT_TRUE(fs::exists(root_ / "settings.json"));
}

}  // namespace
