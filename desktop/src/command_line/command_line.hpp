#pragma once

// The command-line launcher: where "pelko" belongs on this user's PATH, what
// is there now, and placing or removing it. An AppImage copy of the app
// places the launcher script; a macOS bundle would place a link to the
// program inside it. Nothing is kept between calls: every command looks at
// the executable, the environment, the login shell and the candidate
// folders afresh.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace pelko_desktop::commands {
class Router;
}

namespace pelko_desktop::command_line {

namespace fs = std::filesystem;

// ---- errors ----

enum class Error {
    caller,
    unsupported,
    not_bundled,
    disk_image,
    translocated,
    not_appimage,
    unquotable,
    no_home,
    changed,
    occupied,
    unwritable,
    failed
};

std::string_view code(Error e);
std::string_view message(Error e);

struct Occupant {
    enum class Kind { file, folder, link, other };
    Kind kind = Kind::file;
    std::string link_target;  // for a link: its target as stored

    friend bool operator==(const Occupant&, const Occupant&) = default;
};

std::string_view word(Occupant::Kind kind);

struct CommandLineError {
    Error kind = Error::failed;
    std::optional<Occupant> occupant;  // with occupied

    CommandLineError(Error k) : kind(k) {}  // NOLINT: an error is its kind
    CommandLineError(Error k, Occupant o) : kind(k), occupant(std::move(o)) {}

    // {"code", "message"}, and "occupant" with "linkTarget" for occupied.
    json::Value to_json() const;
};

// ---- the carrier ----

struct Carrier {
    enum class Form { bundle, appimage };
    Form form = Form::appimage;
    // The program inside the bundle, or the AppImage file.
    fs::path path;
};

namespace carrier {

// A path ending in NAME.app/Contents/MacOS/pelko, absolute, of at least four
// components.
bool is_bundle_program(const fs::path& path);

// The macOS rules on the executable's resolved path (nothing when it could
// not be had or resolved); `is_file` tells whether a path names a regular
// file, links followed.
std::expected<Carrier, Error> bundle(const std::optional<fs::path>& resolved,
                                     const std::function<bool(const fs::path&)>& is_file);

// The Linux form: APPIMAGE as the AppImage runtime sets it, absolute, a
// regular file, with the running executable under APPDIR; the launcher
// must be able to hold its path, and `pelko` must be carried beside the
// executable.
std::expected<Carrier, Error> appimage(const std::optional<std::string>& appimage_variable,
                                       const std::optional<std::string>& appdir_variable,
                                       const fs::path& executable);

}  // namespace carrier

// ---- what one call knows ----

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// Where a call gathers its facts; `this_process` gives the real ones, tests
// their own.
struct Facts {
    Lookup environment;
    std::optional<fs::path> executable;  // the running executable, as the system reports it
    // The user's login shell: an absolute path to a regular file, or nothing.
    std::function<std::optional<fs::path>()> login_shell;
    std::chrono::milliseconds login_limit{5000};

    static Facts this_process();
};

// From the user database (by real user id), else SHELL only when there is
// no record; nothing unless absolute and a regular file.
std::optional<fs::path> login_shell(const Lookup& environment);

namespace login_path {

// The login shell's PATH out of its output: the last line that starts with
// the marker "pelko-path:".
std::optional<std::string> path_line(std::string_view output);

// Runs `shell -l -c ...` with no input for at most `limit`; its PATH, or
// nothing when it did not end in time, its output was not UTF-8 or held no
// marker line.
std::optional<std::string> login_path(const fs::path& shell, std::chrono::milliseconds limit);

// PATH split at ":" (an unset variable gives none).
std::vector<fs::path> split(std::string_view path);

}  // namespace login_path

// Paths compared component by component: repeated and trailing separators
// and "." components make no difference.
bool same_path(const fs::path& a, const fs::path& b);

// May this user write in the folder (the system's access check)?
bool writable(const fs::path& folder);

struct Proposal {
    fs::path folder;
    bool on_path = false;
    bool create = false;
};

namespace directory {

std::array<fs::path, 3> candidates(const fs::path& home);

Proposal propose(const fs::path& home, const std::vector<fs::path>& path_folders,
                 const std::function<bool(const fs::path&)>& writable_test = writable);

}  // namespace directory

namespace found {

struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Link {
    std::string target;
    friend bool operator==(const Link&, const Link&) = default;
};
struct Script {
    std::string appimage;
    friend bool operator==(const Script&, const Script&) = default;
};
using Found = std::variant<Nothing, Link, Script, Occupant>;

// What is at a launcher path; its last component is not followed.
Found look(const fs::path& launcher);

}  // namespace found

namespace state {

struct Free {};
struct Ours {};
struct Elsewhere {
    std::string points_at;
};
struct Occupied {
    Occupant occupant;
};
using Fit = std::variant<Free, Ours, Elsewhere, Occupied>;

struct Status {
    enum class Form { unavailable, not_installed, installed, elsewhere };
    Form form = Form::unavailable;
    std::string reason;  // unavailable
    fs::path folder;     // not-installed, elsewhere
    fs::path path;       // not-installed, installed, elsewhere
    bool on_path = false, create = false;
    std::optional<std::string> profile_line;
    std::string points_at;

    static Status unavailable(Error e);
    json::Value to_json() const;
};

inline constexpr std::string_view profile_line = "export PATH=\"$HOME/.local/bin:$PATH\"";

}  // namespace state

struct Here {
    Carrier carrier;
    fs::path home;
    std::vector<fs::path> path_folders;

    // Each candidate's launcher path and its fit, in order.
    std::vector<std::pair<fs::path, state::Fit>> fits() const;
    state::Status status() const;
};

namespace state {
Fit fit(const found::Found& found, const Here& here);
Status status(const Here& here, const std::vector<std::pair<fs::path, Fit>>& fits,
              const Proposal& proposal);
}  // namespace state

std::expected<Here, Error> here(const Facts& facts);

namespace placing {

// Places the launcher at `target` through a randomly named entry beside it:
// replacing an existing launcher in one rename, or refusing to overwrite
// anything.
std::expected<void, std::error_code> put(const fs::path& target, const Carrier& carrier,
                                         bool replace);

}  // namespace placing

std::expected<void, CommandLineError> install_in(const Here& here, const fs::path& folder);
std::expected<void, CommandLineError> remove_all(const Here& here);

struct Install {
    fs::path folder;
};
struct Remove {};
using Change = std::variant<Install, Remove>;

// The change, then the status of the same `Here`.
std::expected<state::Status, CommandLineError> changed(const Here& here, const Change& change);

// command_line_read, command_line_install and command_line_remove, with the
// facts the bodies gather (the running process's by default).
void add_commands(commands::Router& router, std::function<Facts()> facts = Facts::this_process);

}  // namespace pelko_desktop::command_line
