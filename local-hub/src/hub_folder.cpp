// The hub folder's files and locks.

#include "hub_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "statedir/statedir.hpp"

namespace pelko::local_hub {

namespace {

namespace statedir = pelko::link::statedir;

// How long a change waits for the one before it (an install copies the
// programs and restarts the hub, which takes well under this).
constexpr auto change_lock_limit = std::chrono::minutes(10);
// How often a waiting change tries the lock again.
constexpr auto change_lock_retry = std::chrono::milliseconds(50);

// The longest socket file path: sun_path less its final zero.
constexpr std::size_t max_socket_path = 107;

// Reads errno when called, so nothing that may change errno can run between the failing call and
// this one; callers that close a descriptor first save errno and put it back.
Failure system(std::string what) {
    return Failure{what + ": " + std::strerror(errno)};
}

// O_CLOEXEC keeps the descriptor out of programs run by exec; a flock lock would otherwise last as
// long as such a program kept it open. O_NOFOLLOW makes the open fail when the lock's name is a
// symbolic link.
int open_lock(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The run lock's bytes: held while running, and once the state is recorded.
// A supervisor of an earlier version locks the whole file, which counts as
// both.
constexpr off_t running_byte = 0;
constexpr off_t recorded_byte = 1;

// A length of 1 lets the two bytes be locked apart from each other. The file may stay empty, since
// a record lock can lie past its end.
struct flock write_lock_of(off_t byte) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

// The process holding the byte of the run lock, if any.
std::optional<pid_t> holder_of(const HubFolder& folder, off_t byte) {
    // Reading is enough to ask for a lock's holder, and a file that cannot be opened counts as not
    // held. The process that holds the run lock must not call this: F_GETLK does not report a
    // process's own locks, and closing this descriptor would drop them.
    int fd = ::open(folder.run_lock().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    auto lock = write_lock_of(byte);
    const int asked = ::fcntl(fd, F_GETLK, &lock);
    ::close(fd);
    // F_GETLK overwrites the struct with a conflicting lock, or sets only l_type to F_UNLCK when
    // there is none.
    if (asked != 0 || lock.l_type == F_UNLCK) {
        return std::nullopt;
    }
    return lock.l_pid;
}

}  // namespace

Result<HubFolder> hub_folder(const fs::path& root, const std::optional<fs::path>& socket_folder) {
    HubFolder folder;
    folder.root = fs::absolute(root).lexically_normal();
    // Normalising keeps a final slash: "/a/hub/" has "/a/hub" as its parent path, so one step
    // removes it. The size test leaves "/" itself alone.
    while (folder.root.string().size() > 1 && folder.root.string().back() == '/') {
        folder.root = folder.root.parent_path();
    }
    // The file name adds 14 bytes with its slash, so a socket folder of 93 bytes still fits the
    // limit of 107 and one of 94 is refused.
    folder.socket_folder =
        socket_folder ? fs::absolute(*socket_folder).lexically_normal() : folder.db() / "socket";
    // The server's socket is the file .s.PGSQL.5432 in the folder.
    if (folder.socket_folder.string().size() + std::strlen("/.s.PGSQL.5432") > max_socket_path) {
        return fail("the database socket folder " + folder.socket_folder.string() +
                    " is too long a path for a socket; give a shorter one with --socket-folder");
    }
    if (folder.link_socket().string().size() > max_socket_path) {
        return fail("the hub folder " + folder.root.string() +
                    " is too long a path for the link's sockets; give a shorter one with --root");
    }
    return folder;
}

Result<void> make_private_folder(const fs::path& folder) {
    auto made = statedir::make_owner_only(folder.string());
    if (!made) {
        return fail(made.error().text);
    }
    return {};
}

// lstat does not follow links, so a dangling link counts as present; a path that cannot be
// examined counts as absent.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A missing file is an empty optional, not a failure, which lets read_settings tell a first
// install from an unreadable file.
Result<std::optional<std::string>> read_private(const fs::path& file) {
    auto bytes = statedir::read_private(file.parent_path().string(), file.filename().string());
    if (!bytes) {
        if (bytes.error().kind == statedir::ErrorKind::NoSuchFile) {
            return std::optional<std::string>();
        }
        return fail(bytes.error().text);
    }
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> write_private(const fs::path& file, std::string_view bytes) {
    auto written =
        statedir::write_private(file.parent_path().string(), file.filename().string(), bytes);
    if (!written) {
        return fail(written.error().text);
    }
    return {};
}

void wipe(std::string& text) {
    // The volatile writes keep the compiler from dropping the zeroing as dead stores. It must come
    // before clear(), which sets the size to 0.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        p[i] = 0;
    }
    text.clear();
}

RunLock::~RunLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Does not wait: an empty optional means another process holds the running byte, while a failure
// means the lock could not be tried.
Result<std::optional<RunLock>> RunLock::take(const HubFolder& folder) {
    int fd = open_lock(folder.run_lock());
    if (fd < 0) {
        return std::unexpected(system("open " + folder.run_lock().string()));
    }
    auto lock = write_lock_of(running_byte);
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        const int cause = errno;
        ::close(fd);
        // POSIX allows either value for a lock held elsewhere.
        if (cause == EACCES || cause == EAGAIN) {
            return std::optional<RunLock>();
        }
        errno = cause;
        return std::unexpected(system("lock " + folder.run_lock().string()));
    }
    return std::optional<RunLock>(RunLock(fd));
}

// To be called once this run's state is written: from then on standing() trusts the record, and
// until then it reports Starting.
Result<void> RunLock::mark_recorded() {
    auto lock = write_lock_of(recorded_byte);
    if (::fcntl(fd_, F_SETLK, &lock) != 0) {
        return std::unexpected(system("mark the run lock as recorded"));
    }
    return {};
}

std::optional<pid_t> run_lock_holder(const HubFolder& folder) {
    return holder_of(folder, running_byte);
}

bool run_state_recorded(const HubFolder& folder) {
    return holder_of(folder, recorded_byte).has_value();
}

ChangeLock::~ChangeLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// flock belongs to the open file, so two takes conflict even within one process. The lock ends
// when its descriptor is closed, also when the process dies.
Result<ChangeLock> ChangeLock::take(const HubFolder& folder) {
    int fd = open_lock(folder.change_lock());
    if (fd < 0) {
        return std::unexpected(system("open " + folder.change_lock().string()));
    }
    const auto deadline = std::chrono::steady_clock::now() + change_lock_limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The deadline is checked only after a failed try, so a free lock is taken at once; an
        // error other than a held lock ends the wait immediately.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            const int cause = errno;
            ::close(fd);
            if (cause == EWOULDBLOCK) {
                return fail("another change of the hub did not end in time");
            }
            errno = cause;
            return std::unexpected(system("lock " + folder.change_lock().string()));
        }
        std::this_thread::sleep_for(change_lock_retry);
    }
    return ChangeLock(fd);
}

}  // namespace pelko::local_hub
