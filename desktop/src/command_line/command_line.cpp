// Finding, placing and removing the command-line launcher, and its three
// commands.

#include "command_line/command_line.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command_line/launcher.hpp"
#include "commands.hpp"
#include "process_log.hpp"
#include "runtime/runtime.hpp"
#include "spawn_attributes.hpp"

// Works out whether the running application can carry a launcher, looks for one in three fixed
// folders, and writes, replaces or unlinks it. Each command starts afresh: here() turns Facts into
// a Here with the carrier, the home folder and the PATH folders, Here::fits() classifies what lies
// at each candidate place, and state::status() reduces that to one answer. A change passes through
// changed(), which acts and then reads the status from disk again. Nothing is remembered between
// calls, so an install checks the folder anew instead of relying on an earlier reply. Files and a
// login shell can block, so read() and change() hand the work to runtime::blocking.
extern char** environ;

namespace pelko_desktop::command_line {
namespace {

// A longer file is not taken for a launcher. look() reads up to one byte more, so that 4097 bytes
// read means too long while exactly 4096 is still accepted.
constexpr std::size_t launcher_cap = 4096;
// A login shell printing more than this is not read for its PATH.
constexpr std::size_t login_output_cap = 1 << 20;
// Must stay the same as the text that the command in login_path() prints, or path_line() finds
// nothing.
constexpr std::string_view marker = "pelko-path:";

// Strict check: besides broken sequences it refuses overlong forms, surrogates and values above
// U+10FFFF. Empty input is valid.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gets 0.
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || i + len > bytes.size()) {
            return false;
        }
        // Keeps the payload bits of the first byte: for two bytes the mask is 0xFF >> 3 = 0x1F,
        // for four it is 0x07.
        std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Smallest code point each length may encode, indexed by length. The bytes C0 80 decode to
        // 0, which is below 0x80 and so refused as overlong.
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// A path as the front end reads it: invalid UTF-8 becomes U+FFFD.
std::string shown_path(const fs::path& path) {
    const std::string& bytes = path.native();
    if (valid_utf8(bytes)) {
        return bytes;
    }
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        // Takes the shortest valid sequence at this position, which is one character. If none of
        // the lengths fits, a single byte is replaced and the scan moves on by one, so a truncated
        // E2 82 yields two U+FFFD.
        for (std::size_t l = 1; l <= 4 && i + l <= bytes.size(); ++l) {
            if (valid_utf8(std::string_view(bytes).substr(i, l))) {
                len = l;
                break;
            }
            len = 0;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

// Drops empty and "." parts, so "/usr//bin/." gives "/", "usr", "bin". It works on the text alone:
// ".." stays and symbolic links are not resolved.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const auto& s = part.native();
        if (s.empty() || s == ".") {
            continue;
        }
        out.push_back(s);
    }
    return out;
}

// stat follows symbolic links, so a link to a regular file counts. A path that cannot be examined
// counts as no file.
bool regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path launcher_of(const fs::path& folder) {
    return folder / "pelko";
}

// Makes the folder and its missing parents, each new one 0755.
bool make_folders(const fs::path& folder) {
    if (is_folder(folder)) {
        return true;
    }
    const auto parent = folder.parent_path();
    // Parents come first: for /h/.local/bin with just /h present, the call makes /h/.local and
    // then bin. Comparing the parent with the folder itself ends the recursion at the root.
    if (!parent.empty() && parent != folder && !make_folders(parent)) {
        return false;
    }
    // EEXIST is a success if another process made the folder in the meantime, but not if a file
    // has that name.
    return ::mkdir(folder.c_str(), 0755) == 0 || (errno == EEXIST && is_folder(folder));
}

// Keeps an unset variable (nullopt) apart from one that is set but empty.
std::optional<std::string> read_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

// ---- errors ----

std::string_view code(Error e) {
    switch (e) {
        case Error::caller:
            return "caller";
        case Error::unsupported:
            return "unsupported";
        case Error::not_bundled:
            return "not-bundled";
        case Error::disk_image:
            return "disk-image";
        case Error::translocated:
            return "translocated";
        case Error::not_appimage:
            return "not-appimage";
        case Error::unquotable:
            return "unquotable";
        case Error::no_home:
            return "no-home";
        case Error::changed:
            return "changed";
        case Error::occupied:
            return "occupied";
        case Error::unwritable:
            return "unwritable";
        case Error::failed:
            break;
    }
    return "failed";
}

// Text for people; code() gives the fixed word that goes beside it in the JSON and into the log.
std::string_view message(Error e) {
    switch (e) {
        case Error::caller:
            return "only the main window may install the command line tool";
        case Error::unsupported:
            return "the command line tool cannot be installed on this system";
        case Error::not_bundled:
            return "this build of the app carries no command line tool";
        case Error::disk_image:
            return "the app runs from a disk image; move it to Applications first";
        case Error::translocated:
            return "macOS runs the app from a temporary place (App Translocation); move it to "
                   "Applications first";
        case Error::not_appimage:
            return "the app is not running from an AppImage";
        case Error::unquotable:
            return "the path of the AppImage has a character the launcher cannot hold";
        case Error::no_home:
            return "the app could not find your home folder";
        case Error::changed:
            return "the proposed folder changed; look at the new one and confirm it";
        case Error::occupied:
            return "something that the app did not make is already there";
        case Error::unwritable:
            return "the folder could not be made or written";
        case Error::failed:
            break;
    }
    return "the command line tool could not be changed";
}

std::string_view word(Occupant::Kind kind) {
    switch (kind) {
        case Occupant::Kind::file:
            return "file";
        case Occupant::Kind::folder:
            return "folder";
        case Occupant::Kind::link:
            return "link";
        case Occupant::Kind::other:
            break;
    }
    return "other";
}

json::Value CommandLineError::to_json() const {
    json::Object o;
    o.insert("code", code(kind));
    o.insert("message", message(kind));
    // The occupant is reported for this one error. A link also gets its target, passed through
    // shown_path because a link may hold bytes that are not UTF-8.
    if (kind == Error::occupied && occupant) {
        o.insert("occupant", word(occupant->kind));
        if (occupant->kind == Occupant::Kind::link) {
            o.insert("linkTarget", shown_path(occupant->link_target));
        }
    }
    return o;
}

// ---- the carrier ----

namespace carrier {

// Judges the shape of the path without touching the disk, so a link to an application since
// deleted is still recognised. "/Applications/X.app/Contents/MacOS/pelko" passes: its last four
// components are compared and the folders before them are free.
bool is_bundle_program(const fs::path& path) {
    if (!path.is_absolute()) {
        return false;
    }
    const auto parts = components(path);
    // "/" is the first component of an absolute path.
    if (parts.size() < 4) {
        return false;
    }
    const auto n = parts.size();
    const fs::path app(parts[n - 4]);
    return app.extension() == ".app" && app.stem() != "" && parts[n - 3] == "Contents" &&
           parts[n - 2] == "MacOS" && parts[n - 1] == "pelko";
}

// Expects a path with its symbolic links already resolved. The is_file test is passed in, which
// lets a caller decide without a real bundle on disk.
std::expected<Carrier, Error> bundle(const std::optional<fs::path>& resolved,
                                     const std::function<bool(const fs::path&)>& is_file) {
    if (!resolved || !resolved->is_absolute()) {
        return std::unexpected(Error::not_bundled);
    }
    const auto parts = components(*resolved);
    // Checked before the shape of the bundle, since a translocated or disk-image copy may be a
    // complete bundle. A link to such a place would break once it goes away.
    for (const auto& part : parts) {
        if (part == "AppTranslocation") {
            return std::unexpected(Error::translocated);
        }
    }
    if (parts.size() >= 2 && parts[0] == "/" && parts[1] == "Volumes") {
        return std::unexpected(Error::disk_image);
    }
    // The launcher points at the program beside the running executable, not at the executable
    // itself.
    const fs::path program = resolved->parent_path() / "pelko";
    if (!is_file(program) || !is_bundle_program(program)) {
        return std::unexpected(Error::not_bundled);
    }
    return Carrier{Carrier::Form::bundle, program};
}

// Both variables must be absolute paths, and APPIMAGE must name an existing regular file, before
// anything else is looked at.
std::expected<Carrier, Error> appimage(const std::optional<std::string>& appimage_variable,
                                       const std::optional<std::string>& appdir_variable,
                                       const fs::path& executable) {
    if (!appimage_variable || !appdir_variable || !appimage_variable->starts_with('/') ||
        !appdir_variable->starts_with('/') || !regular_file(*appimage_variable)) {
        return std::unexpected(Error::not_appimage);
    }
    const auto dir = components(*appdir_variable);
    const auto exe = components(executable);
    // The executable must lie strictly below APPDIR; otherwise the variables may be inherited from
    // some other AppImage that started this process. Whole components are compared, so /tmp/ab/x
    // is not below /tmp/a.
    if (!executable.is_absolute() || exe.size() <= dir.size() ||
        !std::equal(dir.begin(), dir.end(), exe.begin())) {
        return std::unexpected(Error::not_appimage);
    }
    // Tries the script now, so that an unusable path is reported as unavailable before an install
    // is offered.
    if (!launcher::script(*appimage_variable)) {
        return std::unexpected(Error::unquotable);
    }
    if (!regular_file(executable.parent_path() / "pelko")) {
        return std::unexpected(Error::not_bundled);
    }
    // The carrier is the AppImage file, not the program inside APPDIR, because that folder lasts
    // no longer than the running AppImage.
    return Carrier{Carrier::Form::appimage, fs::path(*appimage_variable)};
}

}  // namespace carrier

// ---- facts ----

std::optional<fs::path> login_shell(const Lookup& environment) {
    std::optional<std::string> shell;
    struct passwd record {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The account record wins over SHELL, which is consulted when no record is found. A record
    // with an empty shell does not fall back: it fails the check below.
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        shell = std::string(found->pw_shell != nullptr ? found->pw_shell : "");
    } else {
        shell = environment("SHELL");
    }
    if (!shell || !shell->starts_with('/') || !regular_file(*shell)) {
        return std::nullopt;
    }
    return fs::path(*shell);
}

// Gathers little at once: the environment and the login shell are functions, run when here() asks
// for them. If the link cannot be read, the executable stays empty and here() reports an error.
Facts Facts::this_process() {
    Facts facts;
    facts.environment = read_variable;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        facts.executable = exe;
    }
    facts.login_shell = [] { return command_line::login_shell(read_variable); };
    return facts;
}

namespace login_path {

// Cuts the output into lines, dropping a carriage return before each line feed; a last line
// without a line feed counts too.
std::optional<std::string> path_line(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < output.size()) {
        const auto lf = output.find('\n', at);
        if (lf == std::string_view::npos) {
            lines.push_back(output.substr(at));
            break;
        }
        auto line = output.substr(at, lf - at);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        at = lf + 1;
    }
    // Searches from the end, because the command runs after the profile and its line comes after
    // what the profile printed before it.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->size() < marker.size()) {
            continue;
        }
        if (it->starts_with(marker)) {
            return std::string(it->substr(marker.size()));
        }
    }
    return std::nullopt;
}

// Keeps empty entries: "/a::/b" gives three paths and empty input gives one empty path. An empty
// path has no components, so it matches no candidate folder in same_path().
std::vector<fs::path> split(std::string_view path) {
    std::vector<fs::path> out;
    std::size_t at = 0;
    for (;;) {
        const auto colon = path.find(':', at);
        out.emplace_back(
            std::string(path.substr(at, colon == std::string_view::npos ? path.npos : colon - at)));
        if (colon == std::string_view::npos) {
            break;
        }
        at = colon + 1;
    }
    return out;
}

// Runs the shell with its profile and reads back the PATH it ends up with. One limit covers both
// the reading and the exit; a failed start, a timeout, too much output or invalid UTF-8 gives
// nullopt.
std::optional<std::string> login_path(const fs::path& shell, std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 survives the exec, while the pipe's own descriptors are
    // close-on-exec. With the parent's write end closed after the spawn, the end of the output can
    // be seen.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that what the profile starts ends with it.
    const SpawnAttributes attributes(SpawnAttributes::Group::Own);
    std::string program = shell.native();
    // The leading line feed puts the marker at the start of a line even if the profile printed
    // "hi" without ending its line. The shell, not this program, expands $PATH.
    std::string l = "-l", c = "-c", command = "printf '\\npelko-path:%s\\n' \"$PATH\"";
    char* argv[] = {program.data(), l.data(), c.data(), command.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool ended = false, too_long = false;
    for (;;) {
        // Recomputed on each turn, so a shell that keeps printing in small pieces cannot stretch
        // the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd p {
            pipe_fds[0], POLLIN, 0
        };
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        // Goes on reading after the cap and discards the rest, so that the shell does not block on
        // a full pipe and can still exit.
        if (output.size() + static_cast<std::size_t>(n) > login_output_cap) {
            too_long = true;
        } else {
            output.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    // The shell must also have ended within the limit.
    bool exited = false;
    // Entered after a clean end of output. WNOHANG with short sleeps keeps the wait within the
    // deadline, as a shell may close its output and go on running.
    while (ended) {
        int status = 0;
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        ::usleep(10000);
    }
    // Covers a timeout and a read error alike. The negative pid addresses the whole group, and the
    // wait afterwards collects the shell so that no zombie remains.
    if (!exited) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    if (too_long || !valid_utf8(output)) {
        return std::nullopt;
    }
    return path_line(output);
}

}  // namespace login_path

// Compares spelling by components: "/h/bin/" equals "/h/bin", but a symbolic link and its target
// differ.
bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

bool writable(const fs::path& folder) {
    // access() stops at the first NUL and would answer for a shorter path than the one given.
    if (folder.native().find('\0') != std::string::npos) {
        return false;
    }
    return ::access(folder.c_str(), W_OK) == 0;
}

namespace directory {

// Order is preference: propose() takes the first that fits, and its fallback is the first entry.
// fits() looks for launchers in the same three.
std::array<fs::path, 3> candidates(const fs::path& home) {
    return {home / ".local/bin", home / "bin", fs::path("/usr/local/bin")};
}

// Picks the first candidate that exists, passes the writable test and is on the PATH. With
// "/usr/bin:/h/bin" as PATH and both /h/.local/bin and /h/bin present and writable, /h/.local/bin
// is passed over and /h/bin is proposed.
Proposal propose(const fs::path& home, const std::vector<fs::path>& path_folders,
                 const std::function<bool(const fs::path&)>& writable_test) {
    const auto on_path = [&](const fs::path& folder) {
        for (const auto& p : path_folders) {
            if (same_path(p, folder)) {
                return true;
            }
        }
        return false;
    };
    const auto folders = candidates(home);
    for (const auto& folder : folders) {
        if (is_folder(folder) && writable_test(folder) && on_path(folder)) {
            return Proposal{folder, true, false};
        }
    }
    const auto& first = folders[0];
    // With no full match the first candidate is proposed anyway. The last value is true if that
    // folder is missing or fails the writable test.
    return Proposal{first, on_path(first), !(is_folder(first) && writable_test(first))};
}

}  // namespace directory

namespace found {

// Examines the entry itself with lstat, without following a link. What it cannot identify is an
// Occupant, which keeps later steps from replacing or removing it.
Found look(const fs::path& launcher_path) {
    struct stat st {};
    if (::lstat(launcher_path.c_str(), &st) != 0) {
        // Just a missing entry counts as free. Other failures, such as a folder that may not be
        // searched, are reported as occupied.
        if (errno == ENOENT) {
            return Nothing{};
        }
        return Occupant{Occupant::Kind::other, {}};
    }
    if (S_ISDIR(st.st_mode)) {
        return Occupant{Occupant::Kind::folder, {}};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(launcher_path, ec);
        if (ec) {
            return Occupant{Occupant::Kind::other, {}};
        }
        return Link{target.native()};
    }
    if (!S_ISREG(st.st_mode)) {
        return Occupant{Occupant::Kind::other, {}};
    }
    const Occupant file{Occupant::Kind::file, {}};
    // The entry may be swapped after the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
    // from hanging the open, and the fstat below checks the file really opened.
    const int fd = ::open(launcher_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return file;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return file;
    }
    std::string text;
    char chunk[launcher_cap + 1];
    bool failed = false;
    while (text.size() <= launcher_cap) {
        const ssize_t n = ::read(fd, chunk, launcher_cap + 1 - text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed = true;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed || text.size() > launcher_cap || !valid_utf8(text)) {
        return file;
    }
    // The content decides whether a file is a launcher: it must be a script from which launcher
    // can read the AppImage path back.
    if (auto appimage = launcher::appimage_of(text)) {
        return Script{std::move(*appimage)};
    }
    return file;
}

}  // namespace found

// ---- fits and the status ----

namespace state {

// Ours points at this carrier, Elsewhere at another copy of the application, and Occupied is
// something foreign. Later steps rely on this: the first two may be unlinked, an Occupied entry is
// left alone.
Fit fit(const found::Found& what, const Here& here) {
    if (std::holds_alternative<found::Nothing>(what)) {
        return Free{};
    }
    if (const auto* link = std::get_if<found::Link>(&what)) {
        // The form is compared too, so an application running as an AppImage sees a link to a
        // bundle as Elsewhere, not Ours.
        if (here.carrier.form == Carrier::Form::bundle &&
            same_path(link->target, here.carrier.path)) {
            return Ours{};
        }
        // Needs an absolute target of the bundle's shape; a relative link is Occupied even if it
        // leads to a bundle.
        if (carrier::is_bundle_program(link->target)) {
            return Elsewhere{link->target};
        }
        return Occupied{Occupant{Occupant::Kind::link, link->target}};
    }
    if (const auto* script = std::get_if<found::Script>(&what)) {
        if (here.carrier.form == Carrier::Form::appimage &&
            same_path(script->appimage, here.carrier.path)) {
            return Ours{};
        }
        return Elsewhere{script->appimage};
    }
    return Occupied{std::get<Occupant>(what)};
}

Status Status::unavailable(Error e) {
    Status s;
    s.form = Form::unavailable;
    s.reason = std::string(code(e));
    return s;
}

// Each state writes its own keys, so a reader must look at "state" first. The paths go through
// shown_path and may differ from the real bytes.
json::Value Status::to_json() const {
    json::Object o;
    switch (form) {
        case Form::unavailable:
            o.insert("state", "unavailable");
            o.insert("reason", reason);
            break;
        case Form::not_installed:
            o.insert("state", "not-installed");
            o.insert("folder", shown_path(folder));
            o.insert("path", shown_path(path));
            o.insert("onPath", on_path);
            o.insert("create", create);
            // The key is present even without a line, as null, when the folder is already on the
            // PATH.
            o.insert("profileLine",
                     profile_line ? json::Value(*profile_line) : json::Value(nullptr));
            break;
        case Form::installed:
            o.insert("state", "installed");
            o.insert("path", shown_path(path));
            break;
        case Form::elsewhere:
            o.insert("state", "elsewhere");
            o.insert("folder", shown_path(folder));
            o.insert("path", shown_path(path));
            o.insert("pointsAt", shown_path(points_at));
            break;
    }
    return o;
}

Status status(const Here&, const std::vector<std::pair<fs::path, Fit>>& fits,
              const Proposal& proposal) {
    Status s;
    // Two passes, so that a launcher of ours in any folder outranks one pointing elsewhere, even
    // if the latter comes first. Occupied entries do not show here and surface when an install is
    // tried.
    for (const auto& [path, fit] : fits) {
        if (std::holds_alternative<Ours>(fit)) {
            s.form = Status::Form::installed;
            s.path = path;
            return s;
        }
    }
    for (const auto& [path, fit] : fits) {
        if (const auto* other = std::get_if<Elsewhere>(&fit)) {
            s.form = Status::Form::elsewhere;
            s.folder = path.parent_path();
            s.path = path;
            s.points_at = other->points_at;
            return s;
        }
    }
    s.form = Status::Form::not_installed;
    s.folder = proposal.folder;
    s.path = launcher_of(proposal.folder);
    s.on_path = proposal.on_path;
    s.create = proposal.create;
    // The line to add to a profile is needed just when the proposed folder is not on the PATH.
    if (!proposal.on_path) {
        s.profile_line = std::string(profile_line);
    }
    return s;
}

}  // namespace state

// Reads the disk on every call and keeps the order of candidates(), which decides which launcher
// status() reports when there are several.
std::vector<std::pair<fs::path, state::Fit>> Here::fits() const {
    std::vector<std::pair<fs::path, state::Fit>> out;
    for (const auto& folder : directory::candidates(home)) {
        const auto path = launcher_of(folder);
        out.emplace_back(path, state::fit(found::look(path), *this));
    }
    return out;
}

state::Status Here::status() const {
    const auto all = fits();
    return state::status(*this, all, directory::propose(home, path_folders));
}

// Builds the snapshot the other steps work from. The carrier is checked before HOME, so its error
// is the one reported if both fail, and the slow login shell comes last, after both have passed.
std::expected<Here, Error> here(const Facts& facts) {
#if defined(__linux__)
    if (!facts.executable) {
        return std::unexpected(Error::not_appimage);
    }
    auto found_carrier = carrier::appimage(facts.environment("APPIMAGE"),
                                           facts.environment("APPDIR"), *facts.executable);
#elif defined(__APPLE__)
    std::optional<fs::path> resolved;
    if (facts.executable) {
        std::error_code ec;
        auto canonical = fs::canonical(*facts.executable, ec);
        if (!ec) {
            resolved = canonical;
        }
    }
    auto found_carrier = carrier::bundle(resolved, regular_file);
#else
    std::expected<Carrier, Error> found_carrier = std::unexpected(Error::unsupported);
#endif
    if (!found_carrier) {
        return std::unexpected(found_carrier.error());
    }
    Here h;
    h.carrier = std::move(*found_carrier);
    auto home = facts.environment("HOME");
    if (!home || !home->starts_with('/')) {
        return std::unexpected(Error::no_home);
    }
    h.home = *home;
    if (auto path = facts.environment("PATH")) {
        h.path_folders = login_path::split(*path);
    }
    // The folders of the login shell are added to those of the process, because an application
    // started from the desktop may have a shorter PATH than a terminal. Duplicates do no harm,
    // since the list is just searched.
    if (auto shell = facts.login_shell ? facts.login_shell() : std::nullopt) {
        // A login shell that fails adds nothing; the reply is still made.
        if (auto login = login_path::login_path(*shell, facts.login_limit)) {
            for (auto& folder : login_path::split(*login)) {
                h.path_folders.push_back(std::move(folder));
            }
        }
    }
    return h;
}

// ---- placing and removing ----

namespace placing {

// Prepares the launcher under a temporary name in the target's own folder, then gives it the real
// name. Without replace, an existing target makes it fail with EEXIST and is left untouched.
std::expected<void, std::error_code> put(const fs::path& target, const Carrier& carrier,
                                         bool replace) {
    const auto fail = [](int e) {
        return std::unexpected(std::error_code(e, std::generic_category()));
    };
    const fs::path folder = target.parent_path();
    if (folder.empty()) {
        return fail(EINVAL);
    }
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return fail(EIO);
    }
    // In the same folder because rename and link do not work across file systems.
    const fs::path temporary = folder / fmt::format(".pelko.{:016x}", random);
    // Takes the error as a value, so the unlink cannot overwrite the errno being reported.
    const auto undo = [&](int e) {
        ::unlink(temporary.c_str());
        return fail(e);
    };

    if (carrier.form == Carrier::Form::bundle) {
        if (::symlink(carrier.path.c_str(), temporary.c_str()) != 0) {
            return undo(errno);
        }
    } else {
        const auto text = launcher::script(carrier.path.native());
        if (!text) {
            return fail(EINVAL);
        }
        // O_EXCL makes sure the file is new. It stays 0600 until the text is complete.
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return fail(errno);
        }
        std::size_t written = 0;
        int error = 0;
        while (written < text->size()) {
            const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // fchmod sets exactly 0755, where a mode given to open would be narrowed by the umask. The
        // fsync comes before the final name, so that a crash does not leave that name on an
        // incomplete script.
        if (error == 0 && ::fchmod(fd, 0755) != 0) {
            error = errno;
        }
        if (error == 0 && ::fsync(fd) != 0) {
            error = errno;
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            return undo(error);
        }
    }

    if (replace) {
        // rename swaps the entry in one step, so there is no moment without a launcher. It
        // replaces a symbolic link itself, not the file it leads to.
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            return undo(errno);
        }
    } else {
        // symlink and link refuse an existing name, unlike rename, so something that appeared
        // since the last look is not overwritten. The script gets a second hard link, and the
        // unlink below removes the temporary one.
        const int rc = carrier.form == Carrier::Form::bundle
                           ? ::symlink(carrier.path.c_str(), target.c_str())
                           : ::link(temporary.c_str(), target.c_str());
        if (rc != 0) {
            return undo(errno);
        }
        if (::unlink(temporary.c_str()) != 0) {
            return fail(errno);
        }
    }

    // Syncing the folder makes the new name itself durable; syncing the file covers its content.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return fail(errno);
    }
    const int synced = ::fsync(dir);
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(dir);
    if (synced != 0) {
        return fail(e);
    }
    return {};
}

}  // namespace placing

// Accepts a folder in two cases: it is what propose() gives right now, or a launcher of this
// application already lies there. If ~/.local/bin was confirmed and ~/bin has since become the
// first full match, the answer is changed and nothing is written.
std::expected<void, CommandLineError> install_in(const Here& here, const fs::path& folder) {
    const auto proposal = directory::propose(here.home, here.path_folders);
    const auto fits = here.fits();
    const fs::path target = launcher_of(folder);
    const bool proposed = same_path(folder, proposal.folder);
    bool repair = false;
    for (const auto& [path, fit] : fits) {
        if (same_path(path, target) && (std::holds_alternative<state::Ours>(fit) ||
                                        std::holds_alternative<state::Elsewhere>(fit))) {
            repair = true;
        }
    }
    if (!proposed && !repair) {
        return std::unexpected(Error::changed);
    }
    // Folders are made for a proposed place alone; a repair has its folder already.
    if (proposed && proposal.create && !make_folders(folder)) {
        return std::unexpected(Error::unwritable);
    }
    // Looks again after the folder step, as the fits above may be out of date. A launcher that is
    // already ours ends here as a success without a write.
    const auto now = state::fit(found::look(target), here);
    if (std::holds_alternative<state::Ours>(now)) {
        return {};
    }
    if (const auto* occupied = std::get_if<state::Occupied>(&now)) {
        return std::unexpected(CommandLineError(Error::occupied, occupied->occupant));
    }
    const bool replace = std::holds_alternative<state::Elsewhere>(now);
    auto placed = placing::put(target, here.carrier, replace);
    if (placed) {
        return {};
    }
    // Something took the name between the look and the placing. A further look lets the error say
    // what it is; if it is not foreign, the general error below is given.
    if (placed.error() == std::errc::file_exists) {
        const auto again = state::fit(found::look(target), here);
        if (const auto* occupied = std::get_if<state::Occupied>(&again)) {
            return std::unexpected(CommandLineError(Error::occupied, occupied->occupant));
        }
    }
    return std::unexpected(Error::unwritable);
}

// Removes launchers that point at other copies as well as ours, in all three folders, and leaves
// foreign entries. Finding none is a success. The first failure stops the loop, and those already
// removed stay removed.
std::expected<void, CommandLineError> remove_all(const Here& here) {
    for (const auto& [path, fit] : here.fits()) {
        if (std::holds_alternative<state::Ours>(fit) ||
            std::holds_alternative<state::Elsewhere>(fit)) {
            if (::unlink(path.c_str()) != 0) {
                return std::unexpected(Error::unwritable);
            }
        }
    }
    return {};
}

std::expected<state::Status, CommandLineError> changed(const Here& here, const Change& change) {
    std::expected<void, CommandLineError> done;
    if (const auto* install = std::get_if<Install>(&change)) {
        done = install_in(here, install->folder);
    } else {
        done = remove_all(here);
    }
    if (!done) {
        return std::unexpected(done.error());
    }
    // The fits are read from disk again, while the PATH folders are those gathered before the
    // change, so the login shell does not run twice.
    return here.status();
}

// ---- the commands ----

namespace {

namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

constexpr std::string_view log_target = "pelko_desktop::command_line";
constexpr std::string_view main_label = "main";

Outcome error_outcome(const CommandLineError& e) {
    return {Outcome::Kind::CommandError, e.to_json(), {}};
}

// Reports trouble as an "unavailable" status in an ordinary reply; just a wrong caller gets a
// command error. The parameters are taken by value because they must outlive the suspension.
asio::awaitable<Outcome> read(std::function<Facts()> facts, Call call) {
    if (call.view != main_label) {
        co_return error_outcome(Error::caller);
    }
    std::optional<state::Status> status;
    try {
        // facts() is called inside the job, so gathering them happens off the event loop as well.
        // Any exception from the job becomes the status "failed".
        auto job = [facts]() -> state::Status {
            auto h = here(facts());
            if (!h) {
                return state::Status::unavailable(h.error());
            }
            return h->status();
        };
        status = co_await runtime::blocking(std::move(job));
    } catch (...) {
        status = state::Status::unavailable(Error::failed);
    }
    co_return Outcome::of(status->to_json());
}

// Serves install and remove. Unlike in read(), a failed here() is a command error, since the
// requested change did not happen.
asio::awaitable<Outcome> change(std::function<Facts()> facts, Call call, bool install) {
    std::string folder;
    if (install) {
        // The argument is read before the caller is checked, so a malformed call gets the argument
        // error from whichever view it comes.
        if (auto bad = commands::string_arg(call, "folder", folder)) {
            co_return std::move(*bad);
        }
    }
    if (call.view != main_label) {
        co_return error_outcome(Error::caller);
    }
    std::expected<state::Status, CommandLineError> result = std::unexpected(Error::failed);
    try {
        auto job = [facts, folder, install]() -> std::expected<state::Status, CommandLineError> {
            auto h = here(facts());
            if (!h) {
                return std::unexpected(h.error());
            }
            const Change what = install ? Change(Install{fs::path(folder)}) : Change(Remove{});
            return changed(*h, what);
        };
        result = co_await runtime::blocking(std::move(job));
    } catch (...) {
        result = std::unexpected(Error::failed);
    }
    if (!result) {
        // Logs the short code and no paths.
        process_log::warn(log_target,
                          fmt::format("{}{}",
                                      install ? "the command line tool was not installed: "
                                              : "the command line tool was not removed: ",
                                      code(result.error().kind)));
        co_return error_outcome(result.error());
    }
    process_log::info(log_target, install ? "the command line tool was installed"
                                          : "the command line tool was removed");
    co_return Outcome::of(result->to_json());
}

}  // namespace

// Each handler keeps its own copy of facts and calls it per command, so a changed PATH or a moved
// application is noticed without a restart.
void add_commands(commands::Router& router, std::function<Facts()> facts) {
    router.add("command_line_read",
               [facts](Context&, Call call) { return read(facts, std::move(call)); });
    router.add("command_line_install",
               [facts](Context&, Call call) { return change(facts, std::move(call), true); });
    router.add("command_line_remove",
               [facts](Context&, Call call) { return change(facts, std::move(call), false); });
}

}  // namespace pelko_desktop::command_line
