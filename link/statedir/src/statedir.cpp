// The state folder: vetting of paths and files by their status without
// following links, the folder lock, atomic writes and the agent's sockets.

#include "statedir/statedir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"

namespace pelko::link::statedir {

namespace {

// The cause stays empty, so callers tell these errors apart by kind alone. An empty detail leaves
// out the ": " as well, which is how PathTooLong is reported without its path.
Error kind_error(ErrorKind kind, std::string_view detail) {
    std::string text(text_of(kind));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return Error{kind, std::move(text), {}};
}

// Reads errno, so it has to run before another system call can overwrite the failure being
// reported.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

Error system_error(std::string_view what, std::error_code cause) {
    return Error{ErrorKind::System, "statedir: " + std::string(what) + ": " + cause.message(),
                 cause};
}

// The parent of an absolute path without a trailing slash; "/" for "/x".
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Adds a slash only where the folder lacks one: "/a" and "/a/" both give "/a/lock" for "lock". An
// empty folder gives "/lock", a path at the root.
std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

// Any permission bit for group or others is enough to fail: 0600 and 0700 pass, while 0640 leaves
// 0040 after the mask and is refused. Root's files fail too, unless the process runs as root.
bool owner_only(const struct stat& st) {
    if ((st.st_mode & 0077) != 0) {
        return false;
    }
    return st.st_uid == ::getuid();
}

bool owned_by_root_or_this_user(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::getuid();
}

// Writable by group or others, unless the sticky bit lifts it.
bool writable_by_others(const struct stat& st) {
    // In a sticky folder only an entry's owner, the folder's owner or root can rename or remove
    // it. So 1777, as on /tmp, gives false, while 0775 gives true through its group bit.
    return (st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Looks at each parent as it is spelled in the path, before realpath replaces links by their
// targets and hides them. A link is accepted only when root or this user owns both it and the
// folder holding it, and others cannot write to that folder. The path itself is left to
// make_private, which demands a real directory there.
Result<void> no_foreign_link_above(const std::string& path) {
    // Expects an absolute path without a trailing slash. For "/a/b/c" it visits "/a/b" and then
    // "/a", and stops at "/", which cannot be a link.
    for (std::string at = parent_of(path); at != "/"; at = parent_of(at)) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return std::unexpected(system_error("read the status of " + at, last_error()));
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        struct stat up {};
        std::string above = parent_of(at);
        if (::lstat(above.c_str(), &up) != 0) {
            return std::unexpected(system_error("read the status of " + above, last_error()));
        }
        if (writable_by_others(up) || !owned_by_root_or_this_user(st) ||
            !owned_by_root_or_this_user(up)) {
            return std::unexpected(kind_error(ErrorKind::OtherUsers, at));
        }
    }
    return {};
}

// The folder must be a real owner-only directory on a path that no other
// user can change.
Result<void> make_private(const std::string& path) {
    // lstat reports a link as a link, so a link standing at the path fails the directory test even
    // when its target is a private folder.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(system_error("read the status of " + path, last_error()));
    }
    if (!S_ISDIR(st.st_mode) || !owner_only(st)) {
        return std::unexpected(kind_error(ErrorKind::OtherUsers, path));
    }
    if (auto ok = no_foreign_link_above(path); !ok) {
        return ok;
    }
    // The links in the path were accepted above; the folders they lead through still need
    // checking, so the second walk follows the resolved path.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(system_error("resolve " + path, last_error()));
    }
    std::string at(resolved);
    // Takes the parent before testing it, so "/" is checked as the last step. The folder itself
    // was already held to the stricter owner_only rule. Here others may read, as with 0755, but
    // not write, since a writable parent would let them swap the folder for another.
    while (at != "/") {
        at = parent_of(at);
        struct stat up {};
        if (::lstat(at.c_str(), &up) != 0) {
            return std::unexpected(system_error("read the status of " + at, last_error()));
        }
        if (writable_by_others(up) || !owned_by_root_or_this_user(up)) {
            return std::unexpected(kind_error(ErrorKind::OtherUsers, at));
        }
    }
    return {};
}

// Whether a failure on an entry says that it went, or stopped being a
// folder, while the walk came to it: what is gone holds no entries to drop.
bool gone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The names in a folder, without "." and ".."; none when it is gone.
// Gives 0, or the error that stopped the reading.
int names_in(const std::string& path, std::vector<std::string>& names) {
    // A link found where a folder was is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW can report a link. Like an entry that has gone, it counts as a
        // folder with no names.
        return gone(errno) || errno == ELOOP ? 0 : errno;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours, hence the separate close below. The error is saved first because close may change
    // errno.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int cause = errno;
        ::close(fd);
        return cause;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call lets the value after the loop tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int cause = errno;
    ::closedir(dir);
    return gone(cause) ? 0 : cause;
}

// Access-control entries could give another user a way in that the modes do
// not show, and a default entry on the folder would pass to every new file.
// They are dropped from the entry and, for a folder, from everything in it,
// while the folder's writers may be at work (a temporary file renamed over
// the one it replaces, a database server's own files): what is gone by the
// time the walk comes to it is passed over. A folder's names are read
// whole before its entries are visited, so the walk holds one folder open
// at a time. Gives 0, or the error that stopped the walk.
int drop_entries(const std::string& path, bool folder) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // The l form acts on a link itself and not on its target. ENODATA means the entry had no
        // such list and ENOTSUP that the file system keeps none there, so neither stops the walk.
        if (::lremovexattr(path.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
            return gone(errno) ? 0 : errno;
        }
    }
    if (!folder) {
        return 0;
    }
    std::vector<std::string> names;
    if (const int cause = names_in(path, names); cause != 0) {
        return cause;
    }
    for (const auto& name : names) {
        const std::string inner = join(path, name);
        struct stat st {};
        if (::lstat(inner.c_str(), &st) != 0) {
            if (gone(errno)) {
                continue;
            }
            return errno;
        }
        // lstat does not report a link as a directory, so the walk never descends through one and
        // stays inside the folder. The first real error ends the whole walk.
        if (const int cause = drop_entries(inner, S_ISDIR(st.st_mode)); cause != 0) {
            return cause;
        }
    }
    return 0;
}

// A failure here is reported as OtherUsers and not System, because entries left in place could
// still let others in. The system's error goes along as the cause.
Result<void> drop_inherited_access(const std::string& path) {
    if (const int cause = drop_entries(path, true); cause != 0) {
        return std::unexpected(Error{ErrorKind::OtherUsers,
                                     std::string(text_of(ErrorKind::OtherUsers)) +
                                         ": cannot remove access-control entries from " + path,
                                     std::error_code(cause, std::generic_category())});
    }
    return {};
}

Result<void> make_folders(const std::string& path) {
    // Makes each prefix that ends before a slash or at the end of the path: "/a/b" gives "/a" at 2
    // and "/a/b" at 4. Starting at 1 skips the empty prefix before the leading slash.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        std::string prefix = path.substr(0, at);
        // An existing entry is accepted whatever its type or mode, so this must be followed by
        // make_private. The mode 0700 applies only to folders made here.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(system_error("make the directory", last_error()));
        }
    }
    return {};
}

// A rename changes the folder and not the file, so flushing the file alone could lose the new name
// in a crash.
Result<void> sync_folder(const std::string& path) {
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return std::unexpected(system_error("open " + path, last_error()));
    }
    if (::fsync(folder.get()) != 0) {
        return std::unexpected(system_error("flush " + path, last_error()));
    }
    return {};
}

// write may take only part of the bytes: if it takes 4 of 10, the view shrinks to the remaining 6
// and the loop goes on. A signal before any byte was written just repeats the call.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("write", last_error()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Seeded once per thread, so threads share no generator state. The digits only make clashes rare;
// O_EXCL in write_private is what detects one.
std::string random_digits() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::to_string(generator());
}

Result<Fd> connect_unix(const std::string& path, std::chrono::milliseconds limit) {
    // The address is zeroed and the copy is shorter than sun_path, so the path keeps a final zero.
    // A path of 103 bytes passes and one of 104 is refused before the copy.
    if (path.size() > max_socket_path) {
        return std::unexpected(kind_error(ErrorKind::PathTooLong, ""));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking so that connect returns at once and the waiting happens in poll, which can be
    // given the limit.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        return std::unexpected(system_error("make a socket", last_error()));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return std::unexpected(system_error("connect to " + path, last_error()));
        }
        pollfd waiting{fd.get(), POLLOUT, 0};
        // A limit of zero gives up at once if the connection is still pending, and a negative one
        // makes poll wait without end. A signal during the wait is reported as a failed
        // connection, not retried.
        int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        if (ready == 0) {
            return std::unexpected(
                system_error("connect to " + path, std::make_error_code(std::errc::timed_out)));
        }
        // Readiness only says that the attempt has ended. Its outcome is the pending error of the
        // socket, where zero means no failure.
        int failure = 0;
        socklen_t size = sizeof failure;
        if (ready < 0) {
            failure = errno;
        } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
            failure = errno;
        }
        if (failure != 0) {
            return std::unexpected(system_error("connect to " + path,
                                                std::error_code(failure, std::generic_category())));
        }
    }
    // The caller gets a blocking socket; the limit covers the connecting only, not later reads and
    // writes.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Works on the text alone: "/a/./b/../c/" becomes "/a/c/" and then "/a/c". The trailing slash has
// to go because parent_of would otherwise return the same folder without its slash, not its
// parent. "/" is kept as it is.
std::string normal_folder(std::string_view given) {
    std::string path = std::filesystem::absolute(std::filesystem::path(given)).lexically_normal();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The order matters: the folder must exist to be checked, and entries are removed only after
// make_private has shown it to be this user's own directory. Otherwise the walk could change files
// in a folder that is not ours.
Result<void> prepare(const std::string& path) {
    if (auto made = make_folders(path); !made) {
        return made;
    }
    if (auto ok = make_private(path); !ok) {
        return ok;
    }
    return drop_inherited_access(path);
}

}  // namespace

std::string_view text_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InUse:
            return "statedir: another pelko-link uses this directory";
        case ErrorKind::OtherUsers:
            return "statedir: other users can reach this path; set owner-only access";
        case ErrorKind::Damaged:
            return "statedir: the file is damaged";
        case ErrorKind::NoSuchFile:
            return "statedir: no such file";
        case ErrorKind::PathTooLong:
            return "statedir: the path is too long for a socket; use a shorter state directory";
        case ErrorKind::System:
            break;
    }
    // Reached for System, and for a value outside the enumeration. The switch has no default, so
    // compilers that check enum switches can point out a newly added kind.
    return "statedir: the system refused";
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Moving an Fd onto itself would otherwise close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Result<Dir> open(std::string_view given) {
    std::string path = normal_folder(given);
    if (auto ok = prepare(path); !ok) {
        return std::unexpected(ok.error());
    }
    std::string lock_path = join(path, "lock");
    // The lock file is only a handle for flock: its contents are never used and it stays behind
    // after the lock ends. O_CLOEXEC keeps a program started by the agent from inheriting the
    // descriptor and holding the lock after the agent has gone.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        return std::unexpected(system_error("open " + lock_path, last_error()));
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to this opening
    // of the file, so a second open() in the same process also gets InUse while the first Dir
    // lives.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::unexpected(kind_error(ErrorKind::InUse, path));
        }
        return std::unexpected(system_error("lock " + lock_path, last_error()));
    }
    return Dir(std::move(path), std::move(lock));
}

Result<void> Dir::close() {
    if (!lock_.valid()) {
        return std::unexpected(
            system_error("close", std::make_error_code(std::errc::invalid_argument)));
    }
    // Released before closing so that the destructor does not close the same number again, which
    // by then might belong to another file. Dropping a Dir unlocks too, but only this way is a
    // close error seen.
    int fd = lock_.release();
    if (::close(fd) != 0) {
        return std::unexpected(system_error("close", last_error()));
    }
    return {};
}

Result<std::string> read_private(std::string_view folder, std::string_view name) {
    std::string path = join(folder, name);
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the regular-file test
    // below then refuses it.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return std::unexpected(kind_error(ErrorKind::NoSuchFile, name));
        }
        // Failures other than a missing file, such as a link refused by O_NOFOLLOW or denied
        // access, count as OtherUsers, with the system's error kept as the cause.
        auto refused = kind_error(ErrorKind::OtherUsers, name);
        refused.cause = last_error();
        return std::unexpected(refused);
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the file that is checked is the very one that
    // is read, even if the name is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0) {
        return std::unexpected(system_error("read the status of " + path, last_error()));
    }
    if (!S_ISREG(st.st_mode) || !owner_only(st)) {
        return std::unexpected(kind_error(ErrorKind::OtherUsers, name));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("read " + path, last_error()));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<json::Value> Dir::read(std::string_view name) const {
    auto bytes = read_private(path_, name);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // Only the file name goes into the Damaged error; the parser's own reason is dropped.
    auto value = json::parse(*bytes);
    if (!value) {
        return std::unexpected(kind_error(ErrorKind::Damaged, name));
    }
    return std::move(*value);
}

Result<void> Dir::write(std::string_view name, const json::Value& value) const {
    return write_private(path_, name, json::write(value));
}

Result<void> make_owner_only(std::string_view path) {
    return prepare(normal_folder(path));
}

// Does not vet the folder, so open() or make_owner_only() should have prepared it. A reader of the
// target finds the old bytes or the new ones, never a mixture.
Result<void> write_private(std::string_view folder, std::string_view name, std::string_view bytes) {
    std::string target = join(folder, name);
    std::string temporary;
    Fd file;
    // Only a name already taken leads to another try, up to 100 times; other errors return at
    // once. O_EXCL ensures that the file is new, so the 0600 mode applies and no existing file is
    // overwritten.
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temporary = target + "." + random_digits();
        file = Fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file.valid() && errno != EEXIST) {
            return std::unexpected(system_error("make a temporary file", last_error()));
        }
    }
    if (!file.valid()) {
        return std::unexpected(system_error("make a temporary file", last_error()));
    }
    // On every way out the temporary name is gone: after the rename there is
    // nothing left to remove.
    struct Remove {
        // Refers to the string declared before it, which therefore outlives it. The guard is set
        // up only once the file was made here, so it cannot remove a file that merely had the same
        // name.
        const std::string& path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{temporary};
    if (auto ok = write_all(file.get(), bytes); !ok) {
        return ok;
    }
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // bytes never reached the disk.
    if (::fsync(file.get()) != 0) {
        return std::unexpected(system_error("flush " + temporary, last_error()));
    }
    // Closed by hand because the destructor would ignore a failure, and a failed close must stop
    // the rename.
    int fd = file.release();
    if (::close(fd) != 0) {
        return std::unexpected(system_error("close " + temporary, last_error()));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return std::unexpected(system_error("rename " + temporary, last_error()));
    }
    // An error from this step comes after the rename, so the target already holds the new bytes
    // although the write is reported as failed.
    return sync_folder(std::string(folder));
}

Result<Fd> Dir::listen(std::string_view name) const {
    std::string path = join(path_, name);
    // Checked before the unlink, so a name that is too long leaves the folder untouched.
    if (path.size() > max_socket_path) {
        return std::unexpected(kind_error(ErrorKind::PathTooLong, ""));
    }
    // bind fails on a path that exists, and a socket's file outlives the process that made it, so
    // a leftover must go first. ENOENT is the normal case of a first start.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(system_error("remove " + path, last_error()));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return std::unexpected(system_error("make a socket", last_error()));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(system_error("listen on " + path, last_error()));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        return std::unexpected(system_error("listen on " + path, last_error()));
    }
    // bind sets the mode from the process's umask, which often gives 0755. Without this step the
    // owner_only test in dial_owned would refuse the socket.
    if (::chmod(path.c_str(), 0600) != 0) {
        return std::unexpected(system_error("set the mode of " + path, last_error()));
    }
    return fd;
}

Result<Fd> dial(std::string_view folder, std::string_view name, std::chrono::milliseconds limit) {
    return connect_unix(join(folder, name), limit);
}

Result<Fd> dial_owned(std::string_view socket_path, std::chrono::milliseconds limit) {
    std::string path(socket_path);
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare name such as "x.sock" has no parent part, so the current directory is the folder to
    // vet.
    if (folder.empty()) {
        folder = ".";
    }
    folder = std::filesystem::absolute(folder).lexically_normal();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // Unlike open(), this changes nothing on disk: the folder is neither created nor stripped of
    // access-control entries, and a missing one is a System error.
    if (auto ok = make_private(folder); !ok) {
        return std::unexpected(ok.error());
    }
    struct stat st {};
    // lstat again, so a link at the socket's path is refused even when it leads to an owner-only
    // socket.
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(system_error("read the status of " + path, last_error()));
    }
    if (!S_ISSOCK(st.st_mode) || !owner_only(st)) {
        return std::unexpected(kind_error(ErrorKind::OtherUsers, path));
    }
    return connect_unix(path, limit);
}

}  // namespace pelko::link::statedir
