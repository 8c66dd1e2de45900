/*
 * Judges a socket path by owner, mode bits and extended attributes, and stops at the first
 * failure. `check` starts with the socket's folder, then walks the path twice: as written, to
 * judge symbolic links, and as resolved, to judge the real folders above. The socket itself and
 * the access-control lists come last. The answer describes the moment of the reads, and nothing is
 * held open afterwards.
 */
#include "fleet/link/owned.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace hub::fleet::link::owned {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kType = 0170000;
constexpr mode_t kDirectory = 0040000;
constexpr mode_t kLink = 0120000;
constexpr mode_t kSocket = 0140000;
constexpr mode_t kGroupOther = 0077;
constexpr mode_t kGroupOtherWrite = 0022;
constexpr mode_t kSticky = 01000;

// A failed read of the path's metadata: a missing file means nobody is
// serving there; anything else the hub cannot judge, so it refuses.
Error unread(int err) {
    return err == ENOENT ? Error::of(Error::Kind::NotRunning) : Error::exposed(unreadable_reason);
}

// `lstat` does not follow a link in the last component, so a link is reported as a link and cannot
// pass for the folder or socket it points to.
std::expected<struct stat, Error> metadata(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        return std::unexpected(unread(errno));
    }
    return st;
}

// Root counts as an owner because the system's own folders belong to it.
bool root_or(const struct stat& st, uid_t uid) {
    return st.st_uid == 0 || st.st_uid == uid;
}

// Others cannot replace what the folder holds: no write for group or others,
// or the sticky bit that keeps them to their own entries.
bool guarded(const struct stat& st) {
    // Mode 01777 passes through its sticky bit, 0755 has no write bit to worry about, and 0775
    // fails.
    return (st.st_mode & kGroupOtherWrite) == 0 || (st.st_mode & kSticky) != 0;
}

// The ancestors of `folder` below its topmost component, nearest first.
template <class Fn>
std::expected<void, Error> each_ancestor(const fs::path& folder, Fn&& fn) {
    // For /run/a/b this visits /run/a and then /run. It leaves out the folder, which `check` has
    // already found to be a real directory, and the root, which cannot be a link.
    for (fs::path p = folder.parent_path(); !p.parent_path().empty() && p.parent_path() != p;
         p = p.parent_path()) {
        if (auto r = fn(p); !r) {
            return r;
        }
    }
    return {};
}

std::expected<void, Error> links_on_the_way(const fs::path& folder, uid_t uid) {
    return each_ancestor(folder, [uid](const fs::path& p) -> std::expected<void, Error> {
        auto st = metadata(p);
        if (!st) {
            return std::unexpected(st.error());
        }
        if ((st->st_mode & kType) != kLink) {
            return {};
        }
        if (!root_or(*st, uid)) {
            return std::unexpected(Error::exposed(link_reason));
        }
        // Owning the link is not enough: whoever can write to the folder that holds it could put
        // another link in its place.
        auto holder = metadata(p.parent_path());
        if (!holder) {
            return std::unexpected(holder.error());
        }
        if (!root_or(*holder, uid) || !guarded(*holder)) {
            return std::unexpected(Error::exposed(link_reason));
        }
        return {};
    });
}

std::expected<void, Error> folders_above(const fs::path& folder, uid_t uid) {
    // `realpath` allocates the result with malloc, so it must be released with `free`.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return std::unexpected(unread(errno));
    }
    const fs::path real(resolved.get());
    // The folder resolved to the root, which has nothing above it.
    if (real.parent_path() == real || real.parent_path().empty()) {
        return {};
    }
    for (fs::path p = real.parent_path();; p = p.parent_path()) {
        auto st = metadata(p);
        if (!st) {
            return std::unexpected(st.error());
        }
        if (!root_or(*st, uid) || !guarded(*st)) {
            return std::unexpected(Error::exposed(above_reason));
        }
        // Tested after the folder was judged, so the root is judged too: /run/a/b leads to /run/a,
        // /run and /.
        if (p.parent_path() == p || p.parent_path().empty()) {
            return {};
        }
    }
}

// An access-control list is kept as an extended attribute; its absence, or a
// file system that has none, means the mode bits tell the whole story.
std::expected<void, Error> no_acl(const fs::path& p, const char* attribute) {
    // A size of 0 asks only for the attribute's length, so any result from 0 up means that it
    // exists.
    if (::lgetxattr(p.c_str(), attribute, nullptr, 0) >= 0) {
        return std::unexpected(Error::exposed(acl_reason));
    }
    if (errno == ENODATA || errno == ENOTSUP) {
        return {};
    }
    return std::unexpected(Error::exposed(unreadable_reason));
}

}  // namespace

std::expected<void, Error> check(const fs::path& socket, uid_t uid) {
    const fs::path folder = socket.parent_path();
    if (folder.empty()) {
        return std::unexpected(Error::exposed(folder_reason));
    }
    auto dir = metadata(folder);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // One comparison tests type and permissions: 0040700 masks to 0040000 and passes, while
    // 0040750 leaves 0040050 and fails. The socket's test below works the same way.
    if (dir->st_uid != uid || (dir->st_mode & (kType | kGroupOther)) != kDirectory) {
        return std::unexpected(Error::exposed(folder_reason));
    }
    if (auto r = links_on_the_way(folder, uid); !r) {
        return r;
    }
    if (auto r = folders_above(folder, uid); !r) {
        return r;
    }
    auto sock = metadata(socket);
    if (!sock) {
        return std::unexpected(sock.error());
    }
    if (sock->st_uid != uid || (sock->st_mode & (kType | kGroupOther)) != kSocket) {
        return std::unexpected(Error::exposed(socket_reason));
    }
    // The folder is asked twice because a directory can also have a default list, which new
    // entries in it inherit.
    for (auto [p, attribute] : {std::pair{&socket, "system.posix_acl_access"},
                                std::pair{&folder, "system.posix_acl_access"},
                                std::pair{&folder, "system.posix_acl_default"}}) {
        if (auto r = no_acl(*p, attribute); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace hub::fleet::link::owned
