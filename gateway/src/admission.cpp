// The hub's secret, leaving root and the device address rule.

#include "admission.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/addresses.hpp"

namespace gateway::admission {

namespace {

// Not the process's own name: the user everyone knows to own nothing.
constexpr const char* unprivileged_user = "nobody";

std::string system_text(int err) {
    return std::strerror(err);
}

// Also catches an IPv6 address in which embedded_v4 finds an IPv4 loopback address, not just ::1
// itself.
bool loopback(const boost::asio::ip::address& a) {
    if (a.is_v4()) {
        return a.to_v4().is_loopback();
    }
    if (a.to_v6().is_loopback()) {
        return true;
    }
    const auto e = runtime::addresses::embedded_v4(a.to_v6());
    return e && e->is_loopback();
}

}  // namespace

std::expected<WipedBytes, std::string> read_secret_file(const std::string& path) {
    // Everything below works on this descriptor, so the file checked is the file read, even if the
    // path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected("the secret file could not be read: " + system_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected("the secret file could not be read: " + system_text(err));
    }
    // A secret saved with a trailing newline is 33 bytes long and is refused here.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(secret_size)) {
        ::close(fd);
        return std::unexpected("the secret file must hold exactly 32 bytes");
    }
    // Any group or other bit counts, execute included: 0600 leaves 0, while 0640 leaves 040 and is
    // refused.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return std::unexpected(
            "the secret file must not be open to its group or others (mode 0600)");
    }
    WipedBytes bytes(secret_size);
    std::size_t at = 0;
    // read may return less than asked for; after 20 bytes the next call asks for the remaining 12.
    while (at < secret_size) {
        const ssize_t n = ::read(fd, bytes.data() + at, secret_size - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the file ended early, after fstat saw 32 bytes. It sets no errno, so
        // EIO stands in.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected("the secret file could not be read: " + system_text(err));
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

bool same_secret(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // The loop has no early exit: a differing bit is ORed in and stays set to the end. volatile
    // keeps the compiler from shortening the work.
    volatile unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
    }
    return differ == 0;
}

std::expected<void, std::string> leave_root() {
    if (::geteuid() != 0 && ::getuid() != 0) {
        return {};
    }
    errno = 0;
    const passwd* user = ::getpwnam(unprivileged_user);
    // An entry with user ID 0 is refused as well, since switching to it would still be root.
    if (user == nullptr || user->pw_uid == 0) {
        return std::unexpected(std::string("the session could not leave root: no user ") +
                               unprivileged_user);
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // The order matters: changing groups needs root's rights, so the user ID goes last. Setting
    // real, effective and saved IDs together leaves no root ID to return to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        return std::unexpected("the session could not leave root: " + system_text(errno));
    }
    // Leaving root must be for good.
    if (::setuid(0) == 0 || ::geteuid() == 0) {
        return std::unexpected(std::string("the session could not leave root for good"));
    }
    return {};
}

bool device_permitted(const boost::asio::ip::address& a, bool loopback_devices) {
    // Tested first, so an allowed loopback address is accepted without asking the two rules below.
    if (loopback_devices && loopback(a)) {
        return true;
    }
    return !runtime::addresses::special(a) && !runtime::addresses::held_by_host(a);
}

}  // namespace gateway::admission
