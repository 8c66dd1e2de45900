// Placing the agent in ~/.local/bin: every folder from there to "/" must be
// one only this user or root can change, by its mode bits and its ACL, and
// the copy lands by one rename so that no half-written agent is ever run.

#include <endian.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/agent.hpp"

namespace pelko_desktop::agent::placement {
namespace {

constexpr mode_t folder_mode = 0755;
constexpr mode_t part_mode = 0600;
constexpr mode_t agent_mode = 0755;
constexpr std::size_t copy_block = 65536;
// The largest extended attribute value Linux stores.
constexpr std::size_t acl_bytes = 65536;

class File {
  public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    int fd() const { return fd_; }
    bool close() {
        if (fd_ < 0) {
            return true;
        }
        const bool ok = ::close(std::exchange(fd_, -1)) == 0;
        return ok;
    }

  private:
    int fd_;
};

bool folder_passes(const struct stat& st, const Trust& trust) {
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    const bool group_writes = (st.st_mode & S_IWGRP) != 0;
    const bool others_write = (st.st_mode & S_IWOTH) != 0;
    if (st.st_uid != trust.user) {
        return st.st_uid == 0 && !group_writes && !others_write;
    }
    if (others_write) {
        return false;
    }
    return !group_writes || (trust.private_group && st.st_gid == *trust.private_group);
}

// The folder's access ACL beyond its mode bits: every entry but the owner's
// that lets someone write must be one the mode bits would pass (the owner's
// private group) or name this user or root. Without an extended ACL, or on a
// file system without ACLs, the mode bits are all there is; an ACL that
// cannot be read or does not parse fails.
bool acl_passes(const fs::path& folder, const struct stat& st, const Trust& trust) {
    std::vector<char> value(acl_bytes);
    const ssize_t size =
        ::lgetxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size());
    if (size < 0) {
        return errno == ENODATA || errno == ENOTSUP;
    }
    constexpr std::size_t header = sizeof(posix_acl_xattr_header);
    constexpr std::size_t entry = sizeof(posix_acl_xattr_entry);
    const auto length = static_cast<std::size_t>(size);
    if (length < header || (length - header) % entry != 0) {
        return false;
    }
    posix_acl_xattr_header head{};
    std::memcpy(&head, value.data(), header);
    if (le32toh(head.a_version) != POSIX_ACL_XATTR_VERSION) {
        return false;
    }
    std::vector<posix_acl_xattr_entry> entries((length - header) / entry);
    std::memcpy(entries.data(), value.data() + header, length - header);
    // The mask bounds what the named entries and the owning group get.
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (const auto& e : entries) {
        if (le16toh(e.e_tag) == ACL_MASK) {
            mask = le16toh(e.e_perm);
        }
    }
    const bool owned = st.st_uid == trust.user;
    const auto own_group = [&](std::uint32_t gid) {
        return owned && trust.private_group && gid == *trust.private_group;
    };
    for (const auto& e : entries) {
        const unsigned tag = le16toh(e.e_tag);
        const std::uint32_t id = le32toh(e.e_id);
        const bool masked = tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP;
        const unsigned allowed = le16toh(e.e_perm) & (masked ? mask : ~0U);
        if (tag == ACL_USER_OBJ || tag == ACL_MASK || (allowed & ACL_WRITE) == 0) {
            continue;
        }
        const bool trusted = (tag == ACL_USER && (id == trust.user || id == 0)) ||
                             (tag == ACL_GROUP_OBJ && own_group(st.st_gid)) ||
                             (tag == ACL_GROUP && own_group(id));
        if (!trusted) {
            return false;
        }
    }
    return true;
}

std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

std::optional<std::string> part_name() {
    std::uint64_t number = 0;
    if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
        return std::nullopt;
    }
    return fmt::format(".pelko-agent.{:016x}.part", number);
}

// The agent copied through a temporary file and renamed into place, made
// durable; false on any failure, the temporary file then removed.
bool copy_into(int from, const fs::path& folder, const fs::path& name) {
    const auto part = part_name();
    if (!part) {
        return false;
    }
    const fs::path temporary = folder / *part;
    File to(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, part_mode));
    if (to.fd() < 0) {
        return false;
    }
    auto fail = [&] {
        to.close();
        ::unlink(temporary.c_str());
        return false;
    };
    std::vector<char> block(copy_block);
    std::uintmax_t copied = 0;
    while (copied <= largest_agent) {
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uintmax_t>(block.size(), largest_agent + 1 - copied));
        const ssize_t n = ::read(from, block.data(), wanted);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail();
        }
        if (n == 0) {
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(to.fd(), block.data() + written, n - written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                return fail();
            }
            written += w;
        }
        copied += static_cast<std::uintmax_t>(n);
    }
    if (copied > largest_agent || ::fchmod(to.fd(), agent_mode) != 0 || ::fsync(to.fd()) != 0 ||
        !to.close()) {
        return fail();
    }
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
        return fail();
    }
    File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0 || ::fsync(dir.fd()) != 0) {
        return fail();
    }
    return true;
}

}  // namespace

bool check_chain(const fs::path& folder, const Trust& trust) {
    if (!folder.is_absolute()) {
        return false;
    }
    for (fs::path p = folder;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !folder_passes(st, trust) ||
            !acl_passes(p, st, trust)) {
            return false;
        }
        if (p == p.root_path()) {
            return true;
        }
    }
}

std::expected<fs::path, Failure> place(const fs::path& carried, const fs::path& target,
                                       const Trust& trust) {
    const fs::path folder = target.parent_path();
    if (folder.empty() || !target.has_filename()) {
        return std::unexpected(Failure::Copy);
    }
    // The first folder up from the target's that exists; those below it are
    // made one at a time, each checked where it resolves to.
    std::vector<fs::path> missing;
    fs::path existing = folder;
    while (true) {
        struct stat st {};
        if (::stat(existing.c_str(), &st) == 0) {
            break;
        }
        if (!existing.has_relative_path() || existing.parent_path() == existing) {
            existing = "/";
            missing.clear();
            break;
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    auto base = resolved(existing);
    if (!base) {
        return std::unexpected(Failure::Copy);
    }
    if (!check_chain(*base, trust)) {
        return std::unexpected(Failure::Untrusted);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const fs::path next = *base / *it;
        if (::mkdir(next.c_str(), folder_mode) != 0 && errno != EEXIST) {
            return std::unexpected(Failure::Copy);
        }
        base = resolved(next);
        if (!base) {
            return std::unexpected(Failure::Copy);
        }
        if (!check_chain(*base, trust)) {
            return std::unexpected(Failure::Untrusted);
        }
    }

    struct stat own {};
    if (::lstat(carried.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) {
        return std::unexpected(Failure::NotBundled);
    }
    File from(::open(carried.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat opened {};
    if (from.fd() < 0 || ::fstat(from.fd(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != own.st_ino || opened.st_dev != own.st_dev ||
        static_cast<std::uintmax_t>(opened.st_size) > largest_agent) {
        return std::unexpected(Failure::NotBundled);
    }
    if (!copy_into(from.fd(), *base, target.filename())) {
        return std::unexpected(Failure::Copy);
    }
    return *base / target.filename();
}

}  // namespace pelko_desktop::agent::placement
