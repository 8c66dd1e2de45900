// The accept loop, session process start and the waiters that hold permits.

#include "listening.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "guac_protocol/instruction.hpp"
#include "handshake/handshake.hpp"
#include "runtime/time.hpp"

namespace gateway::listening {

using boost::system::error_code;

namespace {

constexpr auto accept_pause = std::chrono::milliseconds(100);
// How often a session's end is looked for once its pidfd cannot be awaited.
constexpr auto exit_look = std::chrono::milliseconds(100);
constexpr int busy_status = 513;

std::string system_text(int err) {
    return std::strerror(err);
}

// The permits of the session processes; everything runs on one strand.
struct Permits {
    std::size_t free;
};

// The permit comes back only once the child is reaped. A readable pidfd is
// taken as a hint and checked without blocking: a wake-up that finds the
// child still running waits again instead of stopping the strand, and with it
// the accept loop, in waitpid.
asio::awaitable<void> wait_for_exit(Child child, std::shared_ptr<Permits> permits) {
    auto ex = co_await asio::this_coro::executor;
    // The only descriptor of the pidfd, so that closing it also ends its
    // place in the reactor.
    asio::posix::stream_descriptor pidfd(ex, child.take_pidfd());
    bool polling = false;
    while (!child.reaped()) {
        if (polling) {
            co_await runtime::sleep_for(exit_look);
            continue;
        }
        auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::interrupted) {
            // Looked at every exit_look from here on.
            fmt::print(stderr, "pelko-gateway: a session's end could not be awaited: {}\n",
                       ec.message());
            polling = true;
        }
    }
    permits->free += 1;
}

void refuse_busy(tcp::socket& s) {
    static const std::string wire = guac_protocol::encode(handshake::error(busy_status));
    error_code ec;
    s.non_blocking(true, ec);
    s.write_some(asio::buffer(wire), ec);
    s.close(ec);
}

}  // namespace

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool Child::reaped() {
    if (pid_ <= 0) {
        return true;
    }
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return false;
    }
    // Reaped now, or no longer this process's child: nothing is left to wait for.
    pid_ = -1;
    return true;
}

std::expected<tcp::acceptor, std::string> bind(asio::any_io_executor ex,
                                               const std::string& address) {
    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    tcp::resolver resolver(ex);
    error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
        return std::unexpected("could not resolve to any address");
    }
    std::string last = "the gateway listens only on a loopback address";
    for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        if (!endpoint.address().is_loopback()) {
            continue;
        }
        tcp::acceptor acceptor(ex);
        error_code step;
        acceptor.open(endpoint.protocol(), step);
        if (!step) {
            // A gateway started again on its port at once binds it while
            // the sessions it carried still linger there; a live listener
            // keeps it refused.
            acceptor.set_option(asio::socket_base::reuse_address(true), step);
        }
        if (!step) {
            acceptor.bind(endpoint, step);
        }
        if (!step) {
            acceptor.listen(asio::socket_base::max_listen_connections, step);
        }
        if (!step) {
            return acceptor;
        }
        last = step.message();
    }
    return std::unexpected(last);
}

std::expected<Child, std::string> start(int fd, const Workers& w) {
    std::vector<std::string> args = {w.exe, "session", "--secret-file", w.secret_file};
    if (w.loopback_devices) {
        args.push_back("--loopback-devices");
    }
    if (w.other_gateway) {
        args.push_back("--other-gateway");
        args.push_back(*w.other_gateway);
        for (const auto& p : w.pass) {
            args.push_back("--pass");
            args.push_back(p);
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Sockets of other sessions are not close-on-exec: the child keeps only
    // its standard descriptors. It reads the secret file itself and leaves
    // root before it reads from the hub.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (rc != 0) {
        return std::unexpected(system_text(rc));
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(system_text(err));
    }
    return Child(pid, pidfd);
}

asio::awaitable<void> listen(tcp::acceptor acceptor, Workers workers) {
    auto ex = co_await asio::this_coro::executor;
    auto permits = std::make_shared<Permits>(Permits{workers.limit});
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            fmt::print(stderr, "pelko-gateway: a connection was not accepted: {}\n", ec.message());
            co_await runtime::sleep_for(accept_pause);
            continue;
        }
        error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !peer.address().is_loopback()) {
            socket.close(peer_ec);
            continue;
        }
        if (permits->free == 0) {
            fmt::print(stderr, "pelko-gateway: busy: a connection was refused\n");
            refuse_busy(socket);
            continue;
        }
        permits->free -= 1;
        error_code released;
        const int fd = socket.release(released);
        if (released) {
            fmt::print(stderr, "pelko-gateway: a worker did not start: {}\n", released.message());
            permits->free += 1;
            continue;
        }
        auto child = start(fd, workers);
        if (!child) {
            fmt::print(stderr, "pelko-gateway: a worker did not start: {}\n", child.error());
            permits->free += 1;
            continue;
        }
        asio::co_spawn(ex, wait_for_exit(std::move(*child), permits), asio::detached);
    }
}

std::expected<tcp::socket, std::string> hub_connection(asio::any_io_executor ex) {
    const int fd = ::dup(0);
    if (fd < 0) {
        return std::unexpected(system_text(errno));
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(system_text(err));
    }
    if (type != SOCK_STREAM || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        ::close(fd);
        return std::unexpected(system_text(ENOTSOCK));
    }
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    socket.non_blocking(true, ec);
    if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
    }
    if (ec) {
        return std::unexpected(ec.message());
    }
    return socket;
}

}  // namespace gateway::listening
