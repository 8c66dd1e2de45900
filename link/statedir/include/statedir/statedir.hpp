#pragma once

// The link agent's private state folder: made owner-only and locked by one
// agent at a time, its JSON files replaced atomically and durably, and the
// agent's Unix sockets opened in it or vetted before they are dialled.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.hpp"

namespace pelko::link::statedir {

enum class ErrorKind {
    InUse,        // another agent holds the folder's lock
    OtherUsers,   // a path other users could reach or replace
    Damaged,      // a file that is not what its reader expects
    NoSuchFile,   // a state file that is not there (the first start)
    PathTooLong,  // a socket path the system cannot hold
    System,       // any other failure of the system, with its cause
};

// An error of the folder: its kind, which callers test, and its whole text
// (the kind's text, then ": " and the path or file name where there is one).
struct Error {
    ErrorKind kind = ErrorKind::System;
    std::string text;
    std::error_code cause;  // the system's error, for System and some others
};

// The kind's own text, without any detail.
std::string_view text_of(ErrorKind kind);

template <class T>
using Result = std::expected<T, Error>;

// A file descriptor that is closed when it is dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// The held state folder. Made only by open(); the lock lasts until close()
// or the end of the process.
class Dir {
  public:
    Dir(Dir&&) noexcept = default;
    Dir& operator=(Dir&&) noexcept = default;

    const std::string& path() const { return path_; }

    // Releases the folder. A Dir already closed gives an invalid-argument error.
    Result<void> close();

    // Reads the named file's JSON after making sure that it is an owner-only
    // regular file of its own (no link, no pipe).
    Result<json::Value> read(std::string_view name) const;

    // Replaces the named file with the value's compact JSON: a temporary file
    // beside it, flushed, renamed over it, and the folder flushed.
    Result<void> write(std::string_view name, const json::Value& value) const;

    // A listening Unix stream socket at the name in the folder, mode 0600;
    // whatever was at that path before is removed.
    Result<Fd> listen(std::string_view name) const;

  private:
    friend Result<Dir> open(std::string_view path);
    Dir(std::string path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::string path_;
    Fd lock_;
};

// Makes the folder (mode 0700, parents too), refuses one that other users
// could reach, removes its access-control entries and takes its lock.
Result<Dir> open(std::string_view path);

// The same rules for a private folder of another program, which keeps its
// own locks: makes the folder (mode 0700, parents too), refuses one that
// other users could reach and removes its access-control entries.
Result<void> make_owner_only(std::string_view path);

// The bytes of a file in such a folder, after making sure that it is an
// owner-only regular file of its own (no link, no pipe).
Result<std::string> read_private(std::string_view folder, std::string_view name);

// Replaces a file in such a folder with the bytes, mode 0600: a temporary
// file beside it, flushed, renamed over it, and the folder flushed.
Result<void> write_private(std::string_view folder, std::string_view name, std::string_view bytes);

// The longest socket path the system holds (sun_path less its final zero).
inline constexpr std::size_t max_socket_path = 103;

// A plain Unix stream connection to the name in the folder, without vetting
// (for a client beside a running agent), within the time limit.
Result<Fd> dial(std::string_view folder, std::string_view name, std::chrono::milliseconds limit);

// A connection to a socket outside the state folder, made only when its
// folder is private and the socket itself owner-only.
Result<Fd> dial_owned(std::string_view socket_path, std::chrono::milliseconds limit);

// The hub link's limit for reaching the hub's own link socket.
inline constexpr std::chrono::milliseconds hub_socket_dial_limit{5000};

}  // namespace pelko::link::statedir
