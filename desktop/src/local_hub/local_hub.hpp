#pragma once

// The hub on this computer, driven through the carried launcher
// pelko-local-hub: one launcher run per operation, within a fixed time, its
// output read back. Only one change (install, remove, start, stop, account
// creation, the update at start) runs at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "states.hpp"

namespace pelko_desktop::commands {
class Router;
struct Context;
}  // namespace pelko_desktop::commands

namespace pelko_desktop::local_hub {

namespace fs = std::filesystem;

enum class Error : std::uint8_t {
    Caller,
    Unavailable,
    NotCarried,
    Busy,
    NoHome,
    TimedOut,
    Failed,
    Argument,
    Cancelled,
    Refused,
    NoKey,
    Destination,
    Root,
};

std::string_view code(Error error);
std::string_view message(Error error);

// {"code", "message"}.
json::Value to_json(Error error);

// Where the carried programs lie.
struct Carried {
    fs::path launcher;
    fs::path tree;  // holds bin/postgres
};

// A development build's own programs folder and PostgreSQL tree, used in
// place of the bundle's layout when both are set. Never set in a release
// build.
struct DevFolders {
    std::optional<fs::path> programs;
    std::optional<fs::path> tree;
};

void set_dev_folders(DevFolders folders);

// The search itself: the bundle layout beside the executable, or the
// development folders when the program does not run from its bundle.
std::expected<Carried, Error> beside(const fs::path& executable, bool macos_layout,
                                     bool from_bundle, const DevFolders& dev);

// The hub's programs that a build folder holds together: the launcher,
// and what it installs from beside itself (the link's relay too, when it
// is there).
inline constexpr const char* build_programs[] = {"pelko-local-hub", "pelko-hub", "pelko-gateway",
                                                 "pelko-link"};

// A desktop run from a build folder, where it was built or wherever the
// folder was moved or copied: the four programs beside it (the build's
// copies), else in the launcher's own build folder beside the desktop's
// (`../local-hub`), with `tree`, the system's database server tree the
// build names.
std::expected<Carried, Error> in_build_folder(const fs::path& executable, const fs::path& tree);

// The carried programs of this running program: the bundle layout, the
// development folders, else the build folder's layout.
std::expected<Carried, Error> carried();

// The launcher's environment: HOME (required, absolute), then those of
// XDG_DATA_HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS that are set.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
std::expected<std::vector<std::pair<std::string, std::string>>, Error> environment(
    const Lookup& lookup);
std::expected<std::vector<std::pair<std::string, std::string>>, Error> environment();

// One launcher run with the given arguments: its output, or timed-out or
// failed (logged with the run's cause).
std::expected<std::string, Error> ask(const Carried& carried, std::vector<std::string> arguments,
                                      std::chrono::milliseconds limit);

// A read of the launcher (the status, the update at start), which Settings
// repeats at every visit: as `ask`, but a failure's cause is logged only
// when it differs from the last read's.
std::expected<std::string, Error> ask_read(const Carried& carried,
                                           std::vector<std::string> arguments,
                                           std::chrono::milliseconds limit, LauncherSaid& said);

std::vector<std::string> install_args(const fs::path& tree);

// Whether this program runs as root, which the launcher refuses.
bool as_root();

// The status object: an object with boolean installed and running, passed
// whole.
std::expected<json::Value, Error> parse_status(std::string_view bytes);

// The one-change-at-a-time flag.
using Changing = std::shared_ptr<std::atomic<bool>>;

// Takes the flag for a change; false when another one holds it.
inline bool take(const Changing& changing) {
    return !changing->exchange(true);
}

// Releases the flag on every way out of a job.
struct Release {
    Changing changing;
    ~Release() {
        if (changing) {
            changing->store(false);
        }
    }
};

// The local hub's commands, the operator account's and the key copy's.
void add_commands(commands::Router& router);

// The update at start: skipped without a carried hub or while a change
// runs, else run in the background, its outcome logged; as root too, where
// the launcher's refusal is the outcome ("root").
void update_at_start(commands::Context& context);

// ---- the update ----

enum class UpdateOutcome { Updated, Unchanged, Older };

// Reads the launcher's update answer.
std::expected<UpdateOutcome, Error> read_update(std::string_view bytes);

std::expected<UpdateOutcome, Error> update(const Carried& carried, LauncherSaid& said);

// ---- the operator account ----

struct Account {
    std::string name;
    bool totp = false;
};

struct NewTotp {
    std::string secret;
    std::string uri;
};

bool name_ok(std::string_view name);

// The launcher's input for "account create": password, secret and code,
// each followed by a line feed, or argument. The result is wiped by the
// caller.
std::expected<std::string, Error> create_input(std::string_view password, std::string_view secret,
                                               std::string_view code);

std::expected<std::optional<Account>, Error> parse_account(std::string_view bytes);
std::expected<NewTotp, Error> parse_new_totp(std::string_view bytes);

// ---- the key copy ----

// Copies the key file to `destination` through a temporary file beside it
// (".NAME.RANDOM.part", 0600, flushed, renamed into place).
std::optional<Error> copy_key(const fs::path& source, const fs::path& destination);

// The hub's key file: D/hub/vault.key, or no-home.
std::expected<fs::path, Error> key_file();

}  // namespace pelko_desktop::local_hub
