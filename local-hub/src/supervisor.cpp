// The supervisor's start sequence, its watch over the running programs and
// its stop in reverse order.

#include "supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cluster.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log_file.hpp"
#include "process.hpp"
#include "programs.hpp"
#include "records.hpp"
#include "relay_address.hpp"
#include "user_folders.hpp"
#include "vault_key.hpp"

namespace pelko::local_hub {

namespace {

using Clock = std::chrono::steady_clock;

// How long each program may take to be ready. A first server start after
// an unclean end replays its log first.
constexpr auto server_ready_limit = std::chrono::minutes(5);
constexpr auto migrate_limit = std::chrono::minutes(10);
constexpr auto gateway_ready_limit = std::chrono::seconds(30);
constexpr auto hub_ready_limit = std::chrono::minutes(2);
constexpr auto link_ready_limit = std::chrono::minutes(1);
// How often the server is asked whether it answers while it starts.
constexpr auto server_ping_interval = std::chrono::milliseconds(100);
// After a failure, and after the link ended, the next try waits this long.
constexpr auto retry_delay = std::chrono::seconds(10);
// How long each program has to stop before it is killed; the hub drains
// its requests for up to 10 s.
constexpr auto link_stop_limit = std::chrono::seconds(10);
constexpr auto hub_stop_limit = std::chrono::seconds(30);
constexpr auto gateway_stop_limit = std::chrono::seconds(10);
constexpr auto server_stop_limit = std::chrono::seconds(60);
constexpr auto kill_limit = std::chrono::seconds(10);
// A blocked supervisor looks at its signals at least this often.
constexpr auto blocked_wake = std::chrono::minutes(1);
// Longer output lines are logged in pieces.
constexpr std::size_t line_limit = 65536;
// The most of a program's last line that status gives as the reason the
// link is down.
constexpr std::size_t reason_limit = 300;

const std::string gateway_ready_prefix = "pelko-gateway: listening on ";
const std::string link_ready_text = "msg=\"the hub link is ready\"";
const std::string relay_ready_prefix = "pelko-link-relay: listening on ";

// A word as a POSIX shell takes it back: quoted where it holds more than
// letters, digits and a few marks.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:=@%+-") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

struct Child {
    std::string name;
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    bool expected_end = false;  // we asked it to end
    bool ended = false;
    int status = 0;
    std::unique_ptr<LogFile> log;
    std::string partial;
    std::string last_line;  // the last it wrote, cut to reason_limit
    std::function<void(const std::string&)> on_line;

    bool running() const { return pid > 0 && !ended; }
};

bool exited_cleanly(const Child& child) {
    return WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

std::string message_of(const std::string& line) {
    auto value = json::parse(line);
    if (!value || value->if_object() == nullptr) {
        return {};
    }
    const auto& o = *value->if_object();
    if (const auto* fields = o.find("fields"); fields != nullptr && fields->if_object()) {
        if (const auto* m = fields->if_object()->find("message"); m && m->if_string()) {
            return *m->if_string();
        }
    }
    if (const auto* m = o.find("msg"); m != nullptr && m->if_string()) {
        return *m->if_string();
    }
    return {};
}

enum class Outcome { Ready, Blocked, Failed, Stop };

class Supervisor {
  public:
    Supervisor(HubFolder folder, Settings settings, bool recovered, int signals, RunLock& lock)
        : folder_(std::move(folder)),
          settings_(std::move(settings)),
          signals_(signals),
          lock_(lock),
          own_log_(folder_.logs() / "local-hub.log") {
        state_.recovered = recovered;
    }

    void serve() {
        note("the supervisor started");
        for (;;) {
            const auto outcome = start_all();
            if (outcome == Outcome::Stop) {
                break;
            }
            if (outcome == Outcome::Blocked) {
                stop_all();
                wake_ = false;
                note("blocked: " + state_.reason + "; waiting for start");
                while (!stop_ && !wake_) {
                    pump(Clock::now() + blocked_wake);
                }
                if (stop_) {
                    break;
                }
                continue;
            }
            if (outcome == Outcome::Ready) {
                // Until a program ends or the stop comes.
                while (!stop_ && !main_ended()) {
                    pump(Clock::now() + blocked_wake);
                }
                if (stop_) {
                    break;
                }
                fail_with(ended_name());
            }
            stop_all();
            set_state(StateKind::Failed);
            note("failed: " + state_.cause + " ended; trying again in 10 seconds");
            const auto again = Clock::now() + retry_delay;
            while (!stop_ && Clock::now() < again) {
                pump(again);
            }
            if (stop_) {
                break;
            }
        }
        set_state(StateKind::Stopping);
        note("stopping");
        stop_all();
        set_state(StateKind::Stopped);
        note("stopped");
    }

  private:
    // --- the start sequence ---

    Outcome start_all() {
        state_.link.reset();
        set_state(StateKind::Starting);
        const bool cluster = present(folder_.data() / "PG_VERSION");
        if (!present(folder_.vault_key())) {
            // Secrets sealed with the old key would be lost beside a new one.
            if (cluster) {
                return block("key-missing");
            }
            if (auto made = make_vault_key(folder_.vault_key()); !made) {
                note("the vault key could not be made: " + made.error().cause);
                return fail_with("pelko-local-hub");
            }
        }
        auto tree_version = tree_major_version(settings_.tree);
        if (!tree_version) {
            note(tree_version.error().cause);
            return fail_with("postgres");
        }
        if (cluster) {
            if (cluster_major_version(folder_) != *tree_version) {
                return block("database-version");
            }
            if (cluster_in_use(folder_)) {
                return block("database-in-use");
            }
        } else {
            note("making the database cluster");
            if (auto made = make_cluster(folder_, settings_.tree); !made) {
                note(made.error().cause);
                return fail_with("initdb");
            }
        }
        if (auto made = make_private_folder(folder_.socket_folder); !made) {
            note(made.error().cause);
            return fail_with("postgres");
        }

        // The server, ready once it answers.
        if (!start(server_, "postgres", server_program(folder_, settings_.tree), SIGQUIT, false)) {
            return fail_with("postgres");
        }
        for (const auto deadline = Clock::now() + server_ready_limit;;) {
            if (server_answers(folder_)) {
                break;
            }
            if (stop_) {
                return Outcome::Stop;
            }
            if (main_ended() || Clock::now() >= deadline) {
                return fail_with("postgres");
            }
            pump(std::min(deadline, Clock::now() + server_ping_interval));
        }
        if (!present(folder_.owner_url()) || !present(folder_.hub_url())) {
            if (auto made = make_roles(folder_); !made) {
                note(made.error().cause);
                return fail_with("postgres");
            }
        }

        // The migrations, ready once they ended well.
        Environment migrate_env = clean_environment();
        migrate_env.emplace_back("PELKO_DATABASE_URL_FILE", folder_.owner_url().string());
        if (!start(migrate_, "pelko-hub", Program{program("pelko-hub"), {"migrate"}, migrate_env},
                   SIGKILL, false)) {
            return fail_with("pelko-hub");
        }
        if (auto w = wait([&] { return migrate_ && migrate_->ended; }, migrate_limit);
            w != Outcome::Ready) {
            return w == Outcome::Stop ? w : failed_at("pelko-hub");
        }
        if (!exited_cleanly(*migrate_)) {
            migrate_.reset();
            return fail_with("pelko-hub");
        }
        migrate_.reset();

        // The gateway, ready at its listening line; it serves only a
        // connection that begins with the secret the hub is given too.
        if (!present(folder_.gateway_secret())) {
            if (auto made = make_gateway_secret(folder_.gateway_secret()); !made) {
                note("the gateway secret could not be made: " + made.error().cause);
                return fail_with("pelko-local-hub");
            }
        }
        std::string gateway_address;
        if (!start(gateway_, "pelko-gateway",
                   Program{program("pelko-gateway"),
                           {"listen", "127.0.0.1:0", "--secret-file",
                            folder_.gateway_secret().string()},
                           clean_environment()},
                   SIGKILL, false)) {
            return fail_with("pelko-gateway");
        }
        gateway_->on_line = [&gateway_address](const std::string& line) {
            if (gateway_address.empty() && line.starts_with(gateway_ready_prefix)) {
                gateway_address = line.substr(gateway_ready_prefix.size());
            }
        };
        if (auto w = wait([&] { return !gateway_address.empty(); }, gateway_ready_limit);
            w != Outcome::Ready) {
            return w == Outcome::Stop ? w : failed_at("pelko-gateway");
        }
        gateway_->on_line = nullptr;

        // The hub, ready at its "hub started" line.
        const std::string listen = "127.0.0.1:" + std::to_string(settings_.port);
        Environment hub_env = clean_environment();
        if (const char* home = std::getenv("HOME")) {
            hub_env.emplace_back("HOME", home);
        }
        hub_env.emplace_back("PELKO_LISTEN", listen);
        hub_env.emplace_back("PELKO_PUBLIC_ORIGIN", "http://" + listen);
        hub_env.emplace_back("PELKO_DATABASE_URL_FILE", folder_.hub_url().string());
        hub_env.emplace_back("PELKO_KEY_FILE", folder_.vault_key().string());
        hub_env.emplace_back("PELKO_GATEWAY", gateway_address);
        hub_env.emplace_back("PELKO_GATEWAY_SECRET_FILE", folder_.gateway_secret().string());
        // The hub then names this launcher's --relay as the way to another
        // relay, in the command this user types for it.
        hub_env.emplace_back("PELKO_STARTED_BY", "local-hub");
        hub_env.emplace_back("PELKO_RELAY_COMMAND", relay_command());
        if (has_link()) {
            if (auto made = make_private_folder(folder_.link_socket_folder()); !made) {
                note(made.error().cause);
                return fail_with("pelko-hub");
            }
            // The link mode admits loopback and the mesh by itself.
            hub_env.emplace_back("PELKO_LINK_SOCKET", folder_.link_socket().string());
            hub_env.emplace_back("PELKO_LINK_CONTROL", folder_.link_control().string());
        } else {
            hub_env.emplace_back("PELKO_PERMITTED_NETWORKS", "127.0.0.0/8");
        }
        bool hub_started = false;
        if (!start(hub_, "pelko-hub", Program{program("pelko-hub"), {}, hub_env}, SIGTERM, false)) {
            return fail_with("pelko-hub");
        }
        hub_->on_line = [&hub_started](const std::string& line) {
            if (!hub_started && message_of(line) == "hub started") {
                hub_started = true;
            }
        };
        if (auto w = wait([&] { return hub_started; }, hub_ready_limit); w != Outcome::Ready) {
            return w == Outcome::Stop ? w : failed_at("pelko-hub");
        }
        hub_->on_line = nullptr;

        // The link comes up on its own; the hub is ready without it.
        state_.hub = listen;
        if (has_link()) {
            start_link();
        }
        set_state(StateKind::Ready);
        note("ready on " + listen);
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        return Outcome::Ready;
    }

    Outcome block(std::string reason) {
        state_.reason = std::move(reason);
        set_state(StateKind::Blocked);
        return Outcome::Blocked;
    }

    // A failure while a program got ready: the program that ended, or the
    // one that did not get ready in time.
    Outcome failed_at(std::string waited_for) {
        return fail_with(main_ended() ? ended_name() : std::move(waited_for));
    }

    Outcome fail_with(std::string cause) {
        state_.cause = std::move(cause);
        return Outcome::Failed;
    }

    std::string program(std::string_view name) const {
        return (folder_.programs() / name).string();
    }

    // The installed launcher's install with another relay, as this user
    // types it.
    std::string relay_command() const {
        return launcher_command(folder_) + " install --relay HOST:PORT";
    }

    // Waits until done() holds, the stop comes, a program ends or the limit
    // passes (Failed).
    Outcome wait(const std::function<bool()>& done, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (done()) {
                return Outcome::Ready;
            }
            if (stop_) {
                return Outcome::Stop;
            }
            if (main_ended() || Clock::now() >= deadline) {
                return Outcome::Failed;
            }
            pump(deadline);
        }
    }

    // --- the link ---

    // A link runs with a named relay, or with one of its own that this
    // supervisor runs where the relay program is installed.
    bool has_link() const { return settings_.relay.has_value() || own_relay(); }
    bool own_relay() const {
        return !settings_.relay && settings_.own_relay_port != 0 &&
               present(folder_.programs() / relay_program);
    }

    // The address of a relay this supervisor runs for the link: its own on
    // loopback where none is named, and a named one on this computer that
    // no other program serves (the relay program being installed).
    std::optional<std::string> relay_to_serve() const {
        if (!present(folder_.programs() / relay_program)) {
            return std::nullopt;
        }
        if (!settings_.relay) {
            return own_relay() ? std::optional(relay_of(settings_)) : std::nullopt;
        }
        if (!on_this_computer(*settings_.relay)) {
            return std::nullopt;
        }
        const std::string listen = with_port(*settings_.relay);
        if (answers(listen, relay_probe_limit)) {
            return std::nullopt;
        }
        return listen;
    }

    // Starts the link: the relay it serves first when that does not run,
    // the agent once the relay listens (tend_link), else the agent at once.
    void start_link() {
        link_restart_.reset();
        set_link(LinkState::Starting);
        link_deadline_ = Clock::now() + link_ready_limit;
        const auto serve = relay_ ? std::nullopt : relay_to_serve();
        if (serve) {
            relay_ready_ = false;
            if (!start(relay_, std::string(relay_program),
                       Program{program(relay_program), {"-listen", *serve}, clean_environment()},
                       SIGTERM, false)) {
                link_ended(std::string(relay_program) + " did not start");
                return;
            }
            relay_->on_line = [this](const std::string& line) {
                if (!relay_ready_ && line.starts_with(relay_ready_prefix)) {
                    relay_ready_ = true;
                }
            };
            agent_due_ = true;
            return;
        }
        start_agent();
    }

    void start_agent() {
        agent_due_ = false;
        Environment env = clean_environment();
        Program link{
            program("pelko-link"),
            {"hub", "-state", folder_.link().string(), "-target", folder_.link_socket().string(),
             "-relay", relay_of(settings_), "-stop-with-stdin"},
            env};
        if (settings_.replace_relay) {
            link.args.push_back("-replace-relay");
        }
        if (!start(link_, "pelko-link", link, SIGTERM, true)) {
            link_ended("pelko-link did not start");
            return;
        }
        link_->on_line = [this](const std::string& line) {
            if (line.find(link_ready_text) != std::string::npos) {
                link_deadline_.reset();
                set_link(LinkState::Up);
                note("the link is up");
            }
        };
    }

    // The agent is gone, for the reason given, which status shows; the own
    // relay, if it still runs, stays for the next start.
    void link_ended(std::string why) {
        note("the link ended; starting it again in 10 seconds");
        link_.reset();
        link_deadline_.reset();
        agent_due_ = false;
        set_link(LinkState::Down, std::move(why));
        link_restart_ = Clock::now() + retry_delay;
    }

    // What a program that ended said last, for the reason the link is down.
    static std::string ended_saying(const Child& child) {
        if (child.last_line.empty()) {
            return child.name + " ended";
        }
        // Its own name it leaves out, as it begins its lines with it.
        std::string_view said = child.last_line;
        if (said.starts_with(child.name + ": ")) {
            said.remove_prefix(child.name.size() + 2);
        }
        return child.name + " ended: " + std::string(said);
    }

    void set_link(LinkState s, std::string why = {}) {
        state_.link = LinkStatus{s, now_text(), std::move(why)};
        if (state_.kind == StateKind::Ready || state_.kind == StateKind::Starting) {
            write_state();
        }
    }

    // Starts the agent once its relay listens, restarts the link when its
    // time has come, ends one that does not get ready in time, and takes
    // the link down with its relay.
    void tend_link() {
        // A link or relay being stopped is the stopper's to clear away.
        if ((link_ && link_->expected_end) || (relay_ && relay_->expected_end)) {
            return;
        }
        if (relay_ && relay_->ended) {
            std::string why = ended_saying(*relay_);
            end(relay_, SIGTERM, kill_limit);
            end(link_, SIGTERM, link_stop_limit);
            link_ended(std::move(why));
        }
        if (link_ && link_->ended) {
            link_ended(ended_saying(*link_));
        }
        if (agent_due_ && relay_ && relay_ready_) {
            start_agent();
        }
        if ((link_ || agent_due_) && link_deadline_ && Clock::now() >= *link_deadline_) {
            note("the link was not ready in time");
            end(link_, SIGKILL, kill_limit);
            if (!relay_ready_) {
                end(relay_, SIGKILL, kill_limit);
            }
            link_ended("the link was not ready in time");
        }
        if (!link_ && !agent_due_ && link_restart_ && Clock::now() >= *link_restart_ &&
            state_.kind == StateKind::Ready) {
            start_link();
        }
    }

    // --- children ---

    bool start(std::optional<Child>& slot, std::string name, const Program& program,
               int death_signal, bool pipe_input) {
        auto spawned = spawn(program, SpawnOptions{.pipe_input = pipe_input,
                                                   .pipe_output = true,
                                                   .death_signal = death_signal,
                                                   .new_session = false});
        if (!spawned) {
            note(name + " did not start: " + spawned.error().cause);
            return false;
        }
        ::fcntl(spawned->output, F_SETFL, O_NONBLOCK);
        slot.emplace();
        slot->name = name;
        slot->pid = spawned->pid;
        slot->input = spawned->input;
        slot->output = spawned->output;
        slot->log = std::make_unique<LogFile>(folder_.logs() / (name + ".log"));
        return true;
    }

    template <class F>
    void each(F f) {
        for (auto* slot : {&server_, &migrate_, &gateway_, &hub_, &relay_, &link_}) {
            if (*slot) {
                f(**slot);
            }
        }
    }

    bool main_ended() {
        bool ended = false;
        for (auto* slot : {&server_, &migrate_, &gateway_, &hub_}) {
            if (*slot && (*slot)->ended && !(*slot)->expected_end &&
                !(slot == &migrate_ && exited_cleanly(**slot))) {
                ended = true;
            }
        }
        return ended;
    }

    std::string ended_name() {
        for (auto* slot : {&server_, &migrate_, &gateway_, &hub_}) {
            if (*slot && (*slot)->ended && !(*slot)->expected_end) {
                return (*slot)->name;
            }
        }
        return "a program";
    }

    // Asks a child to end and waits; kills it past the limit.
    void end(std::optional<Child>& slot, int signal, Clock::duration limit) {
        if (!slot) {
            return;
        }
        slot->expected_end = true;
        if (slot->input >= 0) {
            ::close(slot->input);
            slot->input = -1;
        }
        if (slot->running()) {
            ::kill(slot->pid, signal);
            const auto deadline = Clock::now() + limit;
            while (!slot->ended && Clock::now() < deadline) {
                pump(deadline);
            }
            if (!slot->ended) {
                note(slot->name + " did not stop in time; killing it");
                ::kill(slot->pid, SIGKILL);
                const auto last = Clock::now() + kill_limit;
                while (!slot->ended && Clock::now() < last) {
                    pump(last);
                }
            }
        }
        if (slot->output >= 0) {
            drain(*slot);
        }
        slot.reset();
    }

    void stop_all() {
        link_restart_.reset();
        agent_due_ = false;
        end(link_, SIGTERM, link_stop_limit);
        end(relay_, SIGTERM, link_stop_limit);
        end(hub_, SIGTERM, hub_stop_limit);
        end(migrate_, SIGTERM, hub_stop_limit);
        end(gateway_, SIGTERM, gateway_stop_limit);
        // SIGINT: the server's fast shutdown.
        end(server_, SIGINT, server_stop_limit);
    }

    // --- events ---

    void pump(Clock::time_point deadline) {
        if (link_restart_ && *link_restart_ < deadline) {
            deadline = *link_restart_;
        }
        if (link_deadline_ && *link_deadline_ < deadline) {
            deadline = *link_deadline_;
        }
        std::vector<pollfd> polled{{signals_, POLLIN, 0}};
        std::vector<Child*> owners{nullptr};
        each([&](Child& c) {
            if (c.output >= 0) {
                polled.push_back({c.output, POLLIN, 0});
                owners.push_back(&c);
            }
        });
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = static_cast<int>(std::max<long>(0, left.count()) + 1);
        const int ready = ::poll(polled.data(), polled.size(), timeout);
        if (ready > 0) {
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents != 0) {
                    read_output(*owners[i]);
                }
            }
            if (polled[0].revents != 0) {
                read_signals();
            }
        }
        tend_link();
    }

    void read_signals() {
        signalfd_siginfo info{};
        while (::read(signals_, &info, sizeof info) == sizeof info) {
            switch (info.ssi_signo) {
                case SIGTERM:
                case SIGINT:
                    stop_ = true;
                    break;
                case SIGUSR1:
                    wake_ = true;
                    break;
                default:
                    break;
            }
        }
        reap();
    }

    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                return;
            }
            each([&](Child& c) {
                if (c.pid == pid && !c.ended) {
                    c.ended = true;
                    c.status = status;
                    drain(c);
                    const bool done = migrate_ && &c == &*migrate_ && exited_cleanly(c);
                    if (!c.expected_end && !done) {
                        note(c.name + " ended (" + describe(status) + ")");
                    }
                }
            });
        }
    }

    static std::string describe(int status) {
        if (WIFEXITED(status)) {
            return "exit status " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            return std::string("signal ") + ::strsignal(WTERMSIG(status));
        }
        return "unknown";
    }

    void read_output(Child& c) {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(c.output, buffer, sizeof buffer);
            if (n > 0) {
                take(c, std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            // End of output: whatever is left is its last line.
            if (!c.partial.empty()) {
                line(c, c.partial);
                c.partial.clear();
            }
            ::close(c.output);
            c.output = -1;
            return;
        }
    }

    void drain(Child& c) {
        if (c.output >= 0) {
            read_output(c);
        }
    }

    void take(Child& c, std::string_view bytes) {
        c.partial.append(bytes);
        std::size_t at;
        while ((at = c.partial.find('\n')) != std::string::npos) {
            line(c, c.partial.substr(0, at));
            c.partial.erase(0, at + 1);
        }
        if (c.partial.size() > line_limit) {
            line(c, c.partial);
            c.partial.clear();
        }
    }

    void line(Child& c, const std::string& text) {
        c.log->line(text);
        if (!text.empty()) {
            c.last_line = text.substr(0, reason_limit);
        }
        if (c.on_line) {
            c.on_line(text);
        }
    }

    // --- state ---

    void set_state(StateKind kind) {
        state_.kind = kind;
        write_state();
    }

    void write_state() {
        auto written = write_private(folder_.state(), json::write(to_json(state_)));
        if (!written) {
            note("the state could not be recorded: " + written.error().cause);
            return;
        }
        // From the first record on, status shows this run's state; until
        // then it says "starting", whatever the last run left.
        if (!recorded_) {
            auto marked = lock_.mark_recorded();
            recorded_ = marked.has_value();
            if (!marked) {
                note("the state's record could not be marked as this run's: " +
                     marked.error().cause);
            }
        }
    }

    void note(const std::string& text) { own_log_.line(now_text() + " " + text); }

    HubFolder folder_;
    Settings settings_;
    int signals_;
    RunLock& lock_;
    bool recorded_ = false;  // the run lock says so
    LogFile own_log_;
    State state_;
    bool stop_ = false;
    bool wake_ = false;
    std::optional<Child> server_, migrate_, gateway_, hub_, relay_, link_;
    bool relay_ready_ = false;  // the own relay listens
    bool agent_due_ = false;    // the agent starts once the relay listens
    std::optional<Clock::time_point> link_restart_;
    std::optional<Clock::time_point> link_deadline_;
};

}  // namespace

std::string launcher_command(const HubFolder& folder) {
    std::string command = shell_word((folder.programs() / "pelko-local-hub").string());
    const auto folders = user_folders::of_this_user(user_folders::process_environment());
    if (!folders || user_folders::application_data(*folders) / "hub" != folder.root) {
        command += " --root " + shell_word(folder.root.string());
    }
    return command;
}

Result<void> run_service(const HubFolder& folder) {
    auto lock = RunLock::take(folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!*lock) {
        return fail("the hub already runs on " + folder.root.string());
    }
    auto text = read_private(folder.settings());
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return fail("the hub is not installed");
    }
    auto settings = settings_from(**text);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    if (auto made = make_private_folder(folder.logs()); !made) {
        return made;
    }
    // A state other than "stopped" left behind means the last run did not
    // end cleanly.
    bool recovered = false;
    if (auto previous = read_private(folder.state()); previous && *previous) {
        auto state = state_from(**previous);
        recovered = !state || state->kind != StateKind::Stopped;
    }

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) {
        sigaddset(&set, s);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        return fail(std::string("signals could not be watched: ") + std::strerror(errno));
    }
    Supervisor supervisor(folder, std::move(*settings), recovered, signals, **lock);
    supervisor.serve();
    ::close(signals);
    return {};
}

}  // namespace pelko::local_hub
