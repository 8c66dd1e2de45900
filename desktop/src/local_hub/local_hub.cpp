// Finding the carried launcher and tree, running the launcher once per
// operation, and the install, remove, start, stop and status commands.

#include "local_hub/local_hub.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "commands.hpp"
#include "json/read.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "runtime/blocking.hpp"

namespace pelko_desktop::local_hub {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

// Locates the hub's launcher and database tree, runs the launcher with a small environment and a
// time limit, and turns its result into command outcomes. Changes go through change, which lets
// one run at a time by a shared flag and works on a blocking thread; status only reads and skips
// the flag. Below both, ask and ask_read wrap run and differ in how often they log a failure. The
// developer folders are process-wide state behind a lock, so they have to be set before a lookup
// that should see them.
constexpr std::string_view target = "pelko_desktop::local_hub";
constexpr std::string_view main_label = "main";

// The limits are per launcher run. Status is polled and stays short, while an install may take up
// to 12 minutes, a removal 7, and a start or stop 3.
constexpr auto status_limit = std::chrono::seconds(10);
constexpr auto install_limit = std::chrono::seconds(720);
constexpr auto remove_limit = std::chrono::seconds(420);
constexpr auto start_stop_limit = std::chrono::seconds(180);

// Guards dev_folders: set_dev_folders writes it and carried copies it, possibly on different
// threads.
std::mutex dev_lock;
DevFolders dev_folders;

bool regular_file(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. A missing file, a folder or
    // a path that cannot be read all give false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Outcome error_outcome(Error e) {
    return Outcome::error(code(e), message(e));
}

// A launcher run that did not finish, with the cause its log line gives.
struct Failure {
    Error error;
    // Empty when the launcher was not started for want of a home folder; warn_cause then logs
    // nothing.
    std::string cause;
};

std::expected<std::string, Failure> run(const Carried& carried, std::vector<std::string> arguments,
                                        std::chrono::milliseconds limit) {
    auto env = environment();
    if (!env) {
        return std::unexpected(Failure{env.error(), {}});
    }
    // Before "::" only namespaces and types are looked up, so this names the namespace although a
    // parameter called carried is in scope.
    carried::Description description{carried.launcher, std::move(arguments), std::move(*env),
                                     limit};
    auto output = carried::run(description);
    if (output) {
        return std::move(*output);
    }
    // The launcher's own lines begin with its name already; the log line
    // names it once.
    std::string cause = carried::display(output.error());
    // "pelko-local-hub: no space" becomes "no space", and warn_cause puts the name back in front.
    // The match on the root message below also needs the bare text.
    if (constexpr std::string_view own = "pelko-local-hub: "; cause.starts_with(own)) {
        cause.erase(0, own.size());
    }
    // Root is reported only when the app itself runs as root and the launcher's words begin with
    // the text of message(Error::Root). That text therefore has to match the launcher's own
    // wording; otherwise the case falls back to Failed.
    Error error = Error::Failed;
    if (output.error().kind == carried::ProgramError::Kind::TimedOut) {
        error = Error::TimedOut;
    } else if (as_root() && cause.starts_with(message(Error::Root))) {
        error = Error::Root;
    }
    return std::unexpected(Failure{error, std::move(cause)});
}

void warn_cause(std::string_view cause) {
    if (!cause.empty()) {
        process_log::warn(target, fmt::format("pelko-local-hub: {}", cause));
    }
}

// The job of a change on a blocking worker; the flag is released when the
// job ends, however it ends.
asio::awaitable<std::expected<void, Error>> change(Changing changing,
                                                   std::function<std::optional<Error>()> job) {
    // A change that finds the flag taken is refused at once and not queued; its job does not run.
    if (!take(changing)) {
        co_return std::unexpected(Error::Busy);
    }
    // The release belongs to the worker's job and not to the coroutine, so the flag stays taken
    // for as long as the launcher is really running.
    auto work = [changing, job = std::move(job)]() -> std::optional<Error> {
        Release release{changing};
        return job();
    };
    // Empty means success here, as in the jobs themselves; the conversion to expected comes at the
    // end.
    std::optional<Error> failure;
    try {
        failure = co_await runtime::blocking(std::move(work));
    } catch (...) {
        failure = Error::Failed;
    }
    if (failure) {
        co_return std::unexpected(*failure);
    }
    co_return std::expected<void, Error>{};
}

// For verbs whose output does not matter: the text is dropped and only an error is returned. The
// lookup of the launcher touches the file system, which is why it happens here on the worker.
std::optional<Error> run_verb(std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    auto found = carried();
    if (!found) {
        return found.error();
    }
    auto output = ask(*found, std::move(arguments), limit);
    if (!output) {
        return output.error();
    }
    return std::nullopt;
}

// install and remove: their log lines name the hub's installation.
asio::awaitable<Outcome> install_or_remove(Context& context, Call call, bool install) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // The two branches make lambdas of different types; std::function gives them one type that
    // change accepts.
    std::function<std::optional<Error>()> job;
    if (install) {
        // Install cannot use run_verb, because its arguments need the tree's path, known only once
        // carried has found it.
        job = []() -> std::optional<Error> {
            auto found = carried();
            if (!found) {
                return found.error();
            }
            auto output = ask(*found, install_args(found->tree), install_limit);
            return output ? std::nullopt : std::optional<Error>(output.error());
        };
    } else {
        job = [] { return run_verb({"remove"}, remove_limit); };
    }
    auto changing = context.states->local_hub_changing;
    auto result = co_await change(changing, std::move(job));
    if (!result) {
        process_log::warn(target,
                          fmt::format("the hub was not {}: {}", install ? "installed" : "removed",
                                      code(result.error())));
        co_return error_outcome(result.error());
    }
    process_log::info(target, install ? "the hub was installed on this computer"
                                      : "the hub was removed from this computer");
    co_return Outcome::of(nullptr);
}

asio::awaitable<Outcome> start_or_stop(Context& context, Call call, std::string verb) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // The verb is copied into the job because the log lines after the wait still use it. It serves
    // as the launcher's argument and as the word in those lines, as in "the hub did not start:
    // timed-out".
    auto job = [verb] { return run_verb({verb}, start_stop_limit); };
    auto changing = context.states->local_hub_changing;
    auto result = co_await change(changing, std::move(job));
    if (!result) {
        process_log::warn(target,
                          fmt::format("the hub did not {}: {}", verb, code(result.error())));
        co_return error_outcome(result.error());
    }
    process_log::info(target, fmt::format("the hub on this computer was told to {}", verb));
    co_return Outcome::of(nullptr);
}

// Does not take the change flag, so the status can still be read while a long install is running.
asio::awaitable<Outcome> status_command(Context& context, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // Shared by successive status calls: it holds the last logged cause, by which ask_read
    // recognises a repeated failure.
    auto said = context.states->local_hub_said;
    auto job = [said]() -> std::expected<json::Value, Error> {
        auto found = carried();
        if (!found) {
            return std::unexpected(found.error());
        }
        auto output = ask_read(*found, {"status"}, status_limit, *said);
        if (!output) {
            return std::unexpected(output.error());
        }
        return parse_status(*output);
    };
    std::expected<json::Value, Error> result = std::unexpected(Error::Failed);
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (...) {
        result = std::unexpected(Error::Failed);
    }
    if (!result) {
        co_return error_outcome(result.error());
    }
    co_return Outcome::of(std::move(*result));
}

asio::awaitable<Outcome> carried_command(Context&, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // Each reason for not finding the hub becomes a plain false. The search examines files, so it
    // runs on a worker.
    auto job = [] { return carried().has_value(); };
    const bool found = co_await runtime::blocking(std::move(job));
    co_return Outcome::of(found);
}

}  // namespace

// Short stable names used both in log lines and in the outcomes sent to the caller. The switch has
// no default, so a compiler can warn when a new error is left out; the last case leaves the switch
// so that the function still ends in a return.
std::string_view code(Error error) {
    switch (error) {
        case Error::Caller:
            return "caller";
        case Error::Unavailable:
            return "unavailable";
        case Error::NotCarried:
            return "not-carried";
        case Error::Busy:
            return "busy";
        case Error::NoHome:
            return "no-home";
        case Error::TimedOut:
            return "timed-out";
        case Error::Failed:
            return "failed";
        case Error::Argument:
            return "argument";
        case Error::Cancelled:
            return "cancelled";
        case Error::Refused:
            return "refused";
        case Error::NoKey:
            return "no-key";
        case Error::Root:
            return "root";
        case Error::Destination:
            break;
    }
    return "destination";
}

// Text meant for the operator, built like code above.
std::string_view message(Error error) {
    switch (error) {
        case Error::Caller:
            return "only the main window may change the hub on this computer";
        case Error::Unavailable:
            return "a hub cannot run on this system";
        case Error::NotCarried:
            return "this build of the app does not carry the hub";
        case Error::Busy:
            return "another change of the hub on this computer is running";
        case Error::NoHome:
            return "the app could not find your home folder";
        case Error::TimedOut:
            return "the hub's program did not finish in time";
        case Error::Failed:
            return "the hub's program did not finish its work; the app's log has the cause";
        case Error::Argument:
            return "a value is empty, too long or not of its form";
        case Error::Cancelled:
            return "the account was not replaced: the confirmation was cancelled";
        case Error::Refused:
            return "the hub refused the account; check the code and try again";
        case Error::NoKey:
            return "the hub on this computer has no key file";
        case Error::Root:
            // Also compared with the launcher's output in run, so rewording it changes which
            // failures are recognised as Root.
            return "the hub runs as its user, not as root";
        case Error::Destination:
            break;
    }
    return "the key could not be saved at that place";
}

json::Value to_json(Error error) {
    json::Object o;
    o.insert("code", std::string(code(error)));
    o.insert("message", std::string(message(error)));
    return json::Value(std::move(o));
}

void set_dev_folders(DevFolders folders) {
    std::lock_guard guard(dev_lock);
    dev_folders = std::move(folders);
}

// Works on its parameters and the file system alone, without the shared folders. With from_bundle
// the places are derived from the executable; without it the two developer folders are used and
// the executable is ignored.
std::expected<Carried, Error> beside(const fs::path& executable, bool macos_layout,
                                     bool from_bundle, const DevFolders& dev) {
    Carried found;
    if (from_bundle) {
        if (!executable.has_parent_path()) {
            return std::unexpected(Error::NotCarried);
        }
        const fs::path folder = executable.parent_path();
        // The tree lies beside the program folder, so a grandparent is needed. "bin/app" has none.
        // For "/app" the folder is "/", which is its own parent, and the second test catches that.
        if (!folder.has_parent_path() || folder.parent_path() == folder) {
            return std::unexpected(Error::NotCarried);
        }
        // "/opt/p/bin/app" gives the tree "/opt/p/lib/Pelko/database" and the launcher
        // "/opt/p/bin/pelko-local-hub".
        found.tree = folder.parent_path() / (macos_layout ? fs::path("Resources/database")
                                                          : fs::path("lib/Pelko/database"));
        found.launcher = folder / "pelko-local-hub";
    } else {
        // Both folders are required and must be absolute, so the result does not depend on the
        // current directory.
        if (!dev.programs || !dev.programs->is_absolute() || !dev.tree ||
            !dev.tree->is_absolute()) {
            return std::unexpected(Error::NotCarried);
        }
        found.launcher = *dev.programs / "pelko-local-hub";
        found.tree = *dev.tree;
    }
    // One probe for each half: the launcher itself, and the database server inside the tree. Only
    // their presence as regular files is tested.
    if (!regular_file(found.launcher) || !regular_file(found.tree / "bin" / "postgres")) {
        return std::unexpected(Error::NotCarried);
    }
    return found;
}

std::expected<Carried, Error> in_build_folder(const fs::path& executable, const fs::path& tree) {
    if (tree.empty() || !executable.is_absolute() || !executable.has_parent_path()) {
        return std::unexpected(Error::NotCarried);
    }
    const fs::path folder = executable.parent_path();
    // For "/b/desktop/app" this tries "/b/desktop" and then "/b/local-hub". The first folder
    // holding the full set of programs decides; a single missing one moves the search on.
    for (const fs::path& programs : {folder, folder.parent_path() / "local-hub"}) {
        bool all = true;
        for (const char* program : build_programs) {
            all = all && regular_file(programs / program);
        }
        if (all) {
            // Passed on as developer folders, so beside repeats its checks for absolute paths, the
            // launcher and the tree.
            return beside(executable, false, false, {programs, tree});
        }
    }
    return std::unexpected(Error::NotCarried);
}

std::expected<Carried, Error> carried() {
    DevFolders dev;
    {
        // Copied under the lock, so the slower file checks below run without holding it.
        std::lock_guard guard(dev_lock);
        dev = dev_folders;
    }
    // Developer mode needs both folders; with only one set the bundle layout is used.
    const bool from_bundle = !(dev.programs && dev.tree);
    std::error_code ec;
    const auto executable = fs::read_symlink("/proc/self/exe", ec);
    // A failed read matters only for the bundle layout, since with developer folders the
    // executable's place is not used.
    if (from_bundle && (ec || executable.empty())) {
        return std::unexpected(Error::NotCarried);
    }
    auto found = beside(executable, false, from_bundle, dev);
    // Developer folders that do not fit are a final error, so a wrong setting is not hidden by a
    // hub found elsewhere. The build folder is tried only after the bundle layout failed.
    if (found || !from_bundle) {
        return found;
    }
    return in_build_folder(executable, PELKO_DESKTOP_BUILD_TREE);
}

std::expected<std::vector<std::pair<std::string, std::string>>, Error> environment(
    const Lookup& lookup) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto home = lookup("HOME");
    // The launcher gets an absolute home or is not run at all; unset, empty and relative values
    // are treated alike.
    if (!home || home->empty() || home->front() != '/') {
        return std::unexpected(Error::NoHome);
    }
    pairs.emplace_back("HOME", *home);
    // Passed on only when set, and unchanged even when empty. Other variables of the app are not
    // in the list, so a launcher that needs a new one has to have it added here.
    for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (auto value = lookup(name)) {
            pairs.emplace_back(name, std::move(*value));
        }
    }
    return pairs;
}

std::expected<std::vector<std::pair<std::string, std::string>>, Error> environment() {
    return environment([](std::string_view name) -> std::optional<std::string> {
        // getenv wants a terminated string, which a string_view does not promise, hence the
        // temporary copy. The value is copied as well, because a later change of the environment
        // may invalidate the pointer.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    });
}

// Logs each failure, which suits single operations; repeated reads go through ask_read.
std::expected<std::string, Error> ask(const Carried& carried, std::vector<std::string> arguments,
                                      std::chrono::milliseconds limit) {
    auto output = run(carried, std::move(arguments), limit);
    if (!output) {
        warn_cause(output.error().cause);
        return std::unexpected(output.error().error);
    }
    return std::move(*output);
}

// Logs a failure only when its cause differs from the previous one. Three polls failing with "no
// socket" write one line; a success stores an empty cause, so the same failure afterwards is
// logged again.
std::expected<std::string, Error> ask_read(const Carried& carried,
                                           std::vector<std::string> arguments,
                                           std::chrono::milliseconds limit, LauncherSaid& said) {
    auto output = run(carried, std::move(arguments), limit);
    // Empty once a read came through, so that the next failure is logged.
    const std::string_view cause = output ? std::string_view() : output.error().cause;
    bool changed = false;
    {
        // Comparing and storing under one lock keeps two overlapping reads from both taking the
        // same cause for new. The log line is written after the lock is released.
        std::lock_guard guard(said.lock);
        changed = said.last != cause;
        said.last = cause;
    }
    if (!output) {
        if (changed) {
            warn_cause(cause);
        }
        return std::unexpected(output.error().error);
    }
    return std::move(*output);
}

bool as_root() {
    // The effective user counts, so the answer is also true for a process raised to root.
    return ::geteuid() == 0;
}

std::vector<std::string> install_args(const fs::path& tree) {
    return {"install", "--tree", tree.string()};
}

// Only the two flags are checked, yet the whole object is returned, so further fields from the
// launcher reach the caller unchanged.
std::expected<json::Value, Error> parse_status(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) {
        return std::unexpected(Error::Failed);
    }
    const json::Object* o = parsed->if_object();
    if (o == nullptr) {
        return std::unexpected(Error::Failed);
    }
    const auto* installed = o->find("installed");
    const auto* running = o->find("running");
    // Tests that the values are booleans, not that they are true: a hub that is neither installed
    // nor running is a valid status.
    if (installed == nullptr || !installed->if_bool() || running == nullptr ||
        !running->if_bool()) {
        return std::unexpected(Error::Failed);
    }
    return std::move(*parsed);
}

// Defined in account.cpp. It has to stand outside the unnamed namespace, or it would declare a
// different function.
void add_account_commands(commands::Router& router);

void add_commands(commands::Router& router) {
    router.add("local_hub_carried", carried_command);
    router.add("local_hub_status", status_command);
    // Install and remove share one coroutine and differ in the flag passed; start and stop below
    // do the same with their verb.
    router.add("local_hub_install",
               [](Context& c, Call call) { return install_or_remove(c, std::move(call), true); });
    router.add("local_hub_remove",
               [](Context& c, Call call) { return install_or_remove(c, std::move(call), false); });
    router.add("local_hub_start",
               [](Context& c, Call call) { return start_or_stop(c, std::move(call), "start"); });
    router.add("local_hub_stop",
               [](Context& c, Call call) { return start_or_stop(c, std::move(call), "stop"); });
    add_account_commands(router);
}

}  // namespace pelko_desktop::local_hub
