// The other user's listener: a child that drops to nobody and serves with
// system calls alone, as a child forked from a threaded test may.

#include "testing/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace pelko::testing {
namespace {

constexpr char refusal[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Runs in the child and does not return. A failure before the port is written ends the child, and
// the parent then sees the pipe close without a port.
[[noreturn]] void serve(int ready, int data, const sockaddr_storage& at, socklen_t length) {
    const int s = ::socket(at.ss_family, SOCK_STREAM, 0);
    sockaddr_storage bound = at;
    socklen_t size = length;
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        ::_exit(1);
    }
    // The address came with port 0, so the kernel chose one; getsockname has told which.
    const std::uint16_t port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (::write(ready, &port, sizeof port) != sizeof port) {
        ::_exit(1);
    }
    ::close(ready);
    for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n > 0) {
            // The bytes go into the pipe before the answer goes out, so a client that sees the
            // refusal knows its request was handled first. One read is made per connection, of up
            // to 65536 bytes.
            [[maybe_unused]] auto kept = ::write(data, chunk, static_cast<std::size_t>(n));
            [[maybe_unused]] auto said = ::send(c, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
        }
        ::close(c);
    }
}

}  // namespace

OtherUsersListener::OtherUsersListener(std::string_view address) {
    // Looked up before the fork, as getpwnam may allocate or take locks, which the child of a
    // threaded process must not do.
    const passwd* nobody = ::getpwnam("nobody");
    sockaddr_storage at{};
    socklen_t length = 0;
    const std::string text(address);
    if (auto* in = reinterpret_cast<sockaddr_in*>(&at);
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        length = sizeof *in;
    } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
               ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        length = sizeof *in6;
    }
    int ready[2];
    int data[2];
    // An unknown user or an address that is neither IPv4 nor IPv6 ends here, before any fork.
    if (nobody == nullptr || length == 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(data, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    child_ = ::fork();
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(data[0]);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(1);
        }
        serve(ready[1], data[1], at, length);
    }
    ::close(ready[1]);
    ::close(data[1]);
    data_ = data[0];
    std::uint16_t port = 0;
    // Blocks until the child listens or ends. With the parent's copy of the write end closed, a
    // child that fails gives end of file, and port_ stays as it was.
    if (child_ > 0 && ::read(ready[0], &port, sizeof port) == sizeof port) {
        port_ = port;
    }
    ::close(ready[0]);
}

OtherUsersListener::~OtherUsersListener() {
    stop();
    if (data_ >= 0) {
        ::close(data_);
    }
}

void OtherUsersListener::stop() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }
}

std::string OtherUsersListener::received() {
    // The child must end first: its open write end would keep the loop below from reaching end of
    // file. What it had already written stays in the pipe, and a second call returns an empty
    // string.
    stop();
    std::string out;
    char chunk[4096];
    for (ssize_t n; data_ >= 0 && (n = ::read(data_, chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace pelko::testing
