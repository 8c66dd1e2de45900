// The systemd user unit over sd-bus, and the detached supervisor.

#include "service.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "process.hpp"

namespace pelko::local_hub {

namespace {

// Runs the hub's supervisor in one of two ways: as a systemd user unit, or as a detached process
// where no user manager is found. UserManager::find hands out a connection only after checking
// that systemd is on the bus, and the other methods each make one blocking call over it. The
// detached path spawns the supervisor and later signals it. There the run lock shows whether a
// supervisor lives, and its holder's pid is where signals go. A unit job's reply means only that
// the job was queued, so wait_stopped is what tells that the supervisor is gone.
constexpr const char* systemd_name = "org.freedesktop.systemd1";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

// How long a started supervisor may take to take its lock.
constexpr auto start_limit = std::chrono::seconds(30);
// How long a stopping hub may take: the hub drains for up to 10 s, then
// the gateway, and the server shuts down fast.
constexpr auto stop_limit = std::chrono::seconds(120);
// The lock is polled, both for a supervisor's start and for its end, so either is noticed about
// this long after it happens.
constexpr auto lock_poll = std::chrono::milliseconds(20);
// How long a call to the user manager may take.
constexpr std::uint64_t bus_call_limit_us = 30'000'000;

// The header keeps the connection as void*, so that its users need not include the sd-bus header;
// the cast back is made here alone.
sd_bus* bus_of(void* bus) {
    return static_cast<sd_bus*>(bus);
}

// A text quoted for an ExecStart line: double quotes, with the characters
// systemd would read as escapes, specifiers or variables doubled.
std::string quoted(const std::string& word) {
    // The quotes keep a word with spaces whole: /home/a b/50% becomes "/home/a b/50%%", which
    // systemd reads back as the one original argument.
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The manager's own message is preferred. When a step failed without one, such as building the
// call, r is a negative errno and -r gives the text. Call this before the error is freed, since
// the message belongs to it.
Failure bus_failure(const char* method, int r, const sd_bus_error& error) {
    std::string cause = "the user service manager refused " + std::string(method);
    if (error.message != nullptr) {
        cause += ": " + std::string(error.message);
    } else {
        cause += ": " + std::string(std::strerror(-r));
    }
    return Failure{cause};
}

}  // namespace

// Each word is quoted by itself and joined with one space, so the words "run" and "a b" stay two
// arguments. TimeoutStopSec equals stop_limit above: change them together, or wait_stopped gives
// up before systemd does, or waits on after it has killed the programs.
std::string unit_text(const std::vector<std::string>& exec_start) {
    std::string line;
    for (const auto& word : exec_start) {
        if (!line.empty()) {
            line += ' ';
        }
        line += quoted(word);
    }
    // KillMode=mixed: the stop signal goes to the supervisor alone, which
    // stops the hub's programs in their order; the rest are killed only
    // when it has not finished in time. LimitNOFILE, soft and hard: the
    // user manager's default soft limit of 1,024 is no more than the hub's
    // connection slots alone, before its database pool, its sessions'
    // sockets and the server's files.
    return "[Unit]\n"
           "Description=pelko hub on this computer\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "ExecStart=" +
           line +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=120\n"
           "LimitNOFILE=" +
           std::to_string(open_files_limit) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

// A moved-from manager holds null, so the connection is closed once, by its last owner.
UserManager::~UserManager() {
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_of(bus_));
    }
}

std::optional<UserManager> UserManager::find() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return std::nullopt;
    }
    // The manager owns the connection from here on, so the early return below closes it too.
    UserManager manager(bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The bus itself is asked, not systemd: a session bus can run without a systemd user manager,
    // and this question does not try to start one.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               systemd_name);
    sd_bus_error_free(&error);
    int has = 0;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_message_unref(reply);
    if (r < 0 || !has) {
        return std::nullopt;
    }
    // Becomes the default for the later calls, which pass no limit of their own.
    sd_bus_set_method_call_timeout(bus, bus_call_limit_us);
    return std::optional<UserManager>(std::move(manager));
}

// Each step runs only when the one before succeeded, so r keeps the first failure for the message.
// The cleanup runs in every case, as sd-bus accepts null for a message that was never made.
Result<void> UserManager::enable() {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string name(unit_name);
    int r = sd_bus_message_new_method_call(bus_of(bus_), &call, systemd_name, systemd_path,
                                           manager_interface, "EnableUnitFiles");
    if (r >= 0) {
        // The list must end with a null pointer. The strings are copied into the message, so the
        // const_cast leads to no write.
        r = sd_bus_message_append_strv(
            call, std::vector<char*>{const_cast<char*>(name.c_str()), nullptr}.data());
    }
    if (r >= 0) {
        // The flags are runtime and force: the links are made to last beyond a reboot, and
        // existing ones that conflict are replaced.
        r = sd_bus_message_append(call, "bb", 0, 1);
    }
    if (r >= 0) {
        r = sd_bus_call(bus_of(bus_), call, 0, &error, &reply);
    }
    // The result copies the error's text, so it has to be built before the error is freed.
    auto result = r < 0 ? Result<void>(std::unexpected(bus_failure("EnableUnitFiles", r, error)))
                        : Result<void>();
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
}

Result<void> UserManager::disable() {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string name(unit_name);
    int r = sd_bus_message_new_method_call(bus_of(bus_), &call, systemd_name, systemd_path,
                                           manager_interface, "DisableUnitFiles");
    if (r >= 0) {
        r = sd_bus_message_append_strv(
            call, std::vector<char*>{const_cast<char*>(name.c_str()), nullptr}.data());
    }
    if (r >= 0) {
        // Runtime is false, matching enable, so the lasting links are the ones removed. A running
        // unit is not stopped by this.
        r = sd_bus_message_append(call, "b", 0);
    }
    if (r >= 0) {
        r = sd_bus_call(bus_of(bus_), call, 0, &error, &reply);
    }
    auto result = r < 0 ? Result<void>(std::unexpected(bus_failure("DisableUnitFiles", r, error)))
                        : Result<void>();
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
}

// systemd keeps unit files loaded, so a rewritten unit takes effect only after this call; a start
// or restart that should use the new text comes after it.
Result<void> UserManager::reload() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_of(bus_), systemd_name, systemd_path, manager_interface,
                                     "Reload", &error, &reply, "");
    auto result =
        r < 0 ? Result<void>(std::unexpected(bus_failure("Reload", r, error))) : Result<void>();
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
}

// Shared by start, restart and stop. The mode "replace" lets the new job displace a conflicting
// one still queued. The reply names the job and is not read, so success does not mean that the
// unit has started or stopped.
Result<void> UserManager::unit_job(const char* method) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string name(unit_name);
    const int r = sd_bus_call_method(bus_of(bus_), systemd_name, systemd_path, manager_interface,
                                     method, &error, &reply, "ss", name.c_str(), "replace");
    auto result =
        r < 0 ? Result<void>(std::unexpected(bus_failure(method, r, error))) : Result<void>();
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
}

Result<void> UserManager::start() {
    return unit_job("StartUnit");
}
Result<void> UserManager::restart() {
    return unit_job("RestartUnit");
}
Result<void> UserManager::stop() {
    return unit_job("StopUnit");
}

// The program's path is not included; start_detached expects it as the first word of its command.
std::vector<std::string> run_arguments(const HubFolder& folder, bool socket_folder_given) {
    std::vector<std::string> args{"run", "--root", folder.root.string()};
    if (socket_folder_given) {
        args.push_back("--socket-folder");
        args.push_back(folder.socket_folder.string());
    }
    return args;
}

// The command must not be empty: its first word is the program, the rest its arguments.
Result<void> start_detached(const HubFolder& folder, const std::vector<std::string>& command) {
    Environment env = clean_environment();
    // The supervisor finds the user's folders through these variables and hands HOME on to the
    // hub. One that is unset is left out, not passed as an empty text.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name)) {
            env.emplace_back(name, value);
        }
    }
    Program program{command.front(), {command.begin() + 1, command.end()}, env};
    // With no death signal and a session of its own, the supervisor outlives the launcher and the
    // terminal it was started from.
    auto started = spawn(
        program,
        SpawnOptions{
            .pipe_input = false, .pipe_output = false, .death_signal = 0, .new_session = true});
    if (!started) {
        return std::unexpected(started.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    for (;;) {
        // Whoever holds the lock counts, so a supervisor that was already running also ends the
        // wait with success.
        if (auto holder = run_lock_holder(folder); holder) {
            return {};
        }
        int status = 0;
        // WNOHANG keeps the loop polling; a supervisor that ended early is reported at once
        // instead of after the whole limit.
        if (::waitpid(started->pid, &status, WNOHANG) == started->pid) {
            // Another supervisor may have taken the lock first.
            if (run_lock_holder(folder)) {
                return {};
            }
            return fail("the hub's supervisor ended at its start; its log is " +
                        (folder.logs() / "local-hub.log").string());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the hub's supervisor did not start in time");
        }
        std::this_thread::sleep_for(lock_poll);
    }
}

Result<void> wait_stopped(const HubFolder& folder) {
    const auto deadline = std::chrono::steady_clock::now() + stop_limit;
    // Returns at once when nobody holds the lock, so waiting for a hub that is already stopped
    // succeeds.
    while (run_lock_holder(folder)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the hub did not stop in time");
        }
        std::this_thread::sleep_for(lock_poll);
    }
    return {};
}

Result<void> stop_running(const HubFolder& folder) {
    if (auto holder = run_lock_holder(folder)) {
        // ESRCH means the holder ended between the lookup and the signal, which is the outcome
        // wanted; the wait below then confirms it.
        if (::kill(*holder, SIGTERM) != 0 && errno != ESRCH) {
            return fail("the hub's supervisor could not be told to stop: " +
                        std::string(std::strerror(errno)));
        }
    }
    return wait_stopped(folder);
}

// The supervisor clears its wake flag just before it waits in "blocked", so a signal it handled
// earlier does not cause a retry. With no holder there is nothing to wake, and the signal's result
// is ignored.
void wake_blocked(const HubFolder& folder) {
    if (auto holder = run_lock_holder(folder)) {
        ::kill(*holder, SIGUSR1);
    }
}

}  // namespace pelko::local_hub
