/*
 * Sends one request line to the VPN broker over a Unix socket and brings back its one reply line.
 * With the turn held, `call_holding` owns the socket and the reply buffer and runs `exchange`
 * under a time limit. That checks the socket's path, connects, checks which user runs the peer,
 * and only then writes the request and reads the reply. Both checks are needed: the first covers
 * who could replace the socket, the second who actually answers. An absent broker is reported
 * apart from a distrusted one.
 */
#include "fleet/vpn/broker/broker.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fleet/credentials/secret.hpp"
#include "fleet/events/process_log.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "text.hpp"

namespace hub::fleet::vpn::broker {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Unix = asio::local::stream_protocol;
// Makes socket operations return their error code as the first tuple element instead of throwing,
// so the end of the stream can be handled as an ordinary result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr fleet::events::process_log::Logger logger{"pelko_hub::fleet::vpn::broker"};

std::unexpected<Error> failed(Error::Kind k) {
    return std::unexpected(Error::of(k));
}

// Why the socket's path is not trusted; logged, never shown.
struct Distrust {
    bool missing = false;  // nothing at the path: the broker is not installed
    std::string_view reason;
};

// Linux `st_mode` values in octal. The file type is a field, not a set of flags, so it is masked
// with kType and compared whole; the permission bits are tested one mask at a time.
constexpr mode_t kType = 0170000;
constexpr mode_t kDirectory = 0040000;
constexpr mode_t kLink = 0120000;
constexpr mode_t kSocket = 0140000;
constexpr mode_t kGroupOtherWrite = 0022;
constexpr mode_t kOtherWrite = 0002;
constexpr mode_t kOther = 0007;
constexpr mode_t kSticky = 01000;

using Trusted = std::expected<void, Distrust>;

// Only ENOENT counts as missing. Any other failure, such as a denied permission, leaves the path
// unproven and so distrusted.
Trusted unread(int err) {
    if (err == ENOENT) {
        return std::unexpected(Distrust{true, "nothing at the socket's path"});
    }
    return std::unexpected(Distrust{false, "a folder of the socket's path cannot be read"});
}

std::expected<struct stat, Distrust> metadata(const fs::path& p) {
    struct stat st {};
    // lstat reports a symbolic link as a link; stat would follow it and hide it from the checks
    // below.
    if (::lstat(p.c_str(), &st) != 0) {
        return std::unexpected(unread(errno).error());
    }
    return st;
}

bool root_or(const struct stat& st, uid_t uid) {
    return st.st_uid == 0 || st.st_uid == uid;
}

Trusted no_acl(const fs::path& p, const char* attribute) {
    // With no buffer and size 0 the call returns the attribute's length, so any result from zero
    // up means that a list exists.
    if (::lgetxattr(p.c_str(), attribute, nullptr, 0) >= 0) {
        return std::unexpected(
            Distrust{false, "the socket or its folder has an access-control list"});
    }
    // No such attribute, or a file system without such lists, both mean there is no list. Any
    // other error leaves the question open and is refused.
    if (errno == ENODATA || errno == ENOTSUP) {
        return {};
    }
    return std::unexpected(Distrust{false, "a folder of the socket's path cannot be read"});
}

// The broker runs as root or as the hub's user: the socket, its folder and
// the way to them must be theirs alone.
Trusted trusted(const fs::path& socket, uid_t uid) {
    const fs::path folder = socket.parent_path();
    if (folder.empty()) {
        return std::unexpected(Distrust{false, "the socket has no folder"});
    }
    auto dir = metadata(folder);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // A folder that is itself a symbolic link fails here, since its own type is link and not
    // directory.
    if (!root_or(*dir, uid) || (dir->st_mode & kType) != kDirectory ||
        (dir->st_mode & kGroupOtherWrite) != 0) {
        return std::unexpected(
            Distrust{false, "the socket's folder can be changed by another user"});
    }
    // Walks the path as written, looking only at symbolic links above the folder. For
    // /var/run/x/sock it examines /var/run, then /var, and stops at the root. Whoever can replace
    // a link can redirect the path, so the link's owner and the directory holding it both count.
    for (fs::path p = folder.parent_path(); !p.parent_path().empty() && p.parent_path() != p;
         p = p.parent_path()) {
        auto st = metadata(p);
        if (!st) {
            return std::unexpected(st.error());
        }
        if ((st->st_mode & kType) != kLink) {
            continue;
        }
        auto holder = metadata(p.parent_path());
        if (!holder) {
            return std::unexpected(holder.error());
        }
        // In a sticky directory only the entry's owner, the directory's owner or root may rename
        // or delete an entry, so there a shared write bit is tolerated.
        if (!root_or(*st, uid) || !root_or(*holder, uid) ||
            ((holder->st_mode & kGroupOtherWrite) != 0 && (holder->st_mode & kSticky) == 0)) {
            return std::unexpected(Distrust{
                false, "a symbolic link in the socket's path can be changed by another user"});
        }
    }
    // realpath allocates the result with malloc when given no buffer, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return unread(errno);
    }
    const fs::path real(resolved.get());
    // Walks again over the resolved path, because links can lead through directories the written
    // path never names. If /var/run points to /run, then /var/run/x resolves to /run/x, and /run
    // and / are examined. The folder itself has already passed the stricter test above.
    for (fs::path p = real.parent_path(); !p.empty(); p = p.parent_path()) {
        auto st = metadata(p);
        if (!st) {
            return std::unexpected(st.error());
        }
        if (!root_or(*st, uid) ||
            ((st->st_mode & kOtherWrite) != 0 && (st->st_mode & kSticky) == 0)) {
            return std::unexpected(
                Distrust{false, "a folder above the socket can be changed by another user"});
        }
        // The root is its own parent, so without this break the loop would not end.
        if (p.parent_path() == p) {
            break;
        }
    }
    auto sock = metadata(socket);
    if (!sock) {
        return std::unexpected(sock.error());
    }
    // A socket with mode 0660 has st_mode 0140660: masked with kType it gives 0140000, and its
    // last digit is 0, so it passes. Mode 0666 leaves 6 in the last digit and is refused.
    if (!root_or(*sock, uid) || (sock->st_mode & kType) != kSocket ||
        (sock->st_mode & kOther) != 0) {
        return std::unexpected(
            Distrust{false, "the socket is another user's, or others can reach it"});
    }
    // An access list can admit users whom the mode bits do not show. A default list on the folder
    // matters too, as a socket created there later would inherit it.
    for (auto [p, attribute] : {std::pair{&socket, "system.posix_acl_access"},
                                std::pair{&folder, "system.posix_acl_access"},
                                std::pair{&folder, "system.posix_acl_default"}}) {
        if (auto r = no_acl(*p, attribute); !r) {
            return r;
        }
    }
    return {};
}

// The check on the blocking pool, waited for through a channel so that a
// slow file system never holds the call past its deadline.
asio::awaitable<Trusted> checked(fs::path path, uid_t uid) {
    auto [sender, receiver] = runtime::oneshot<Trusted>();
    // The task owns copies of the path and user id and refers to nothing in this coroutine, so it
    // may still be running after the caller has timed out.
    asio::post(runtime::blocking_pool().executor(),
               [sender = std::move(sender), path = std::move(path), uid]() mutable {
                   try {
                       sender.send(trusted(path, uid));
                   } catch (const std::exception&) {
                       // The sender goes unused: the call sees a lost check.
                   }
               });
    auto got = co_await receiver.recv();
    if (!got) {
        co_return std::unexpected(Distrust{false, "the check of the socket's path was lost"});
    }
    co_return std::move(*got);
}

// Shared by the path check and the peer check, so both log the same fault and differ only in the
// reason.
Error refused_connection(std::string_view reason) {
    logger.warn("VPN broker socket not trusted",
                {{"job", "vpn_broker"}, {"fault", "broker_untrusted"}, {"reason", reason}});
    Error e = Error::of(Error::Kind::BrokerUntrusted);
    e.detail = std::string(reason);
    return e;
}

// The reply line: up to the first line feed, the end of the stream, or a
// full buffer.
asio::awaitable<std::expected<void, Error>> read_line(Unix::socket& stream, Wiped& buffer) {
    std::size_t filled = 0;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(buffer.data() + filled, buffer.size() - filled), tuple_awaitable);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            break;
        }
        if (ec) {
            buffer.wipe();
            co_return failed(Error::Kind::BrokerUnreadable);
        }
        const std::uint8_t* fresh = buffer.data() + filled;
        // Only the new bytes are searched, as earlier reads held no line feed. Whatever follows
        // the line feed is left out of the used length.
        if (const void* lf = std::memchr(fresh, '\n', n)) {
            filled = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - buffer.data());
            break;
        }
        filled += n;
        if (filled == buffer.size()) {
            break;
        }
    }
    // The buffer is one byte larger than the longest reply. A line of 65,536 bytes plus its line
    // feed just fits, while 65,537 bytes without one fill the buffer and are refused here. An
    // empty line is refused too.
    if (filled == 0 || filled > kLongestReply) {
        buffer.wipe();
        co_return failed(Error::Kind::BrokerUnreadable);
    }
    buffer.set_used(filled);
    co_return std::expected<void, Error>{};
}

// Connect, prove the peer, write the line, read the reply.
asio::awaitable<std::expected<void, Error>> exchange(fs::path path, uid_t uid, std::string line,
                                                     Unix::socket& stream, Wiped& reply) {
    auto mine = co_await checked(path, uid);
    if (!mine) {
        // An absent socket is an ordinary state and is not logged as distrust.
        if (mine.error().missing) {
            co_return failed(Error::Kind::NotInstalled);
        }
        co_return std::unexpected(refused_connection(mine.error().reason));
    }
    Unix::endpoint at;
    try {
        // The endpoint constructor throws when the path is longer than a Unix socket address can
        // hold.
        at = Unix::endpoint(path.native());
    } catch (const std::exception&) {
        co_return failed(Error::Kind::BrokerConnection);
    }
    auto [connect_error] = co_await stream.async_connect(at, tuple_awaitable);
    // Refused means that a socket file exists but nobody listens on it; the other error means that
    // the file went away after the check.
    if (connect_error == asio::error::connection_refused ||
        connect_error == boost::system::errc::no_such_file_or_directory) {
        co_return failed(Error::Kind::NotInstalled);
    }
    if (connect_error) {
        co_return failed(Error::Kind::BrokerConnection);
    }
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof cred) {
        co_return failed(Error::Kind::BrokerConnection);
    }
    // Has to come before the write, so that a process of another user never receives the request.
    if (cred.uid != 0 && cred.uid != uid) {
        co_return std::unexpected(refused_connection("the socket's process runs as another user"));
    }
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(line), tuple_awaitable);
    if (write_error) {
        co_return failed(Error::Kind::BrokerConnection);
    }
    co_return co_await read_line(stream, reply);
}

// Reads and throws away until the broker closes or a read fails.
asio::awaitable<void> closed(Unix::socket& stream) {
    // What arrives here may be the rest of a reply, so it also goes into a buffer that is wiped.
    Wiped scratch(kDrainBuffer);
    // Has no limit of its own; the caller bounds it with a timeout.
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch.data(), scratch.size()),
                                                       tuple_awaitable);
        if (ec || n == 0) {
            co_return;
        }
    }
}

}  // namespace

Broker Broker::make(fs::path path, Limits limits) {
    // The effective user is read once, here. Along with root, it is the only owner later accepted
    // for the socket and its process.
    return Broker(std::move(path), limits, ::geteuid());
}

asio::awaitable<std::expected<BrokerView, Error>> Broker::nodes_if_free() const {
    // Does not queue: if another call is under way, the answer is BrokerBusy at once. `held` keeps
    // the turn until this coroutine finishes, the drain included.
    auto held = turn_.try_take();
    if (!held) {
        co_return failed(Error::Kind::BrokerBusy);
    }
    auto exchanging = call_holding(Request{"nodes", {}});
    auto reply = co_await std::move(exchanging);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    // used() points into `reply`, so the parsing has to happen while that buffer is alive.
    co_return parse_reply<BrokerView>(reply->used());
}

asio::awaitable<std::expected<Wiped, Error>> Broker::call_holding(Request request) const {
    const auto deadline = std::chrono::steady_clock::now() + limits_.exchange;
    auto executor = co_await asio::this_coro::executor;
    Unix::socket stream(executor);
    Wiped reply(kReplyBuffer);
    const std::string line = request_line(request);
    auto work = exchange(path_, uid_, line, stream, reply);
    auto done = co_await runtime::timeout(limits_.exchange, std::move(work));
    // Two layers of result: the outer one is empty when time ran out, the inner one carries the
    // failure of the exchange itself.
    if (!done) {
        co_return failed(Error::Kind::BrokerTimedOut);
    }
    if (!*done) {
        co_return std::unexpected(done->error());
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // The drain comes out of the same allowance as the exchange. With the default limits, a reply
    // after 10 seconds leaves the full 2 seconds, one after 64 seconds leaves 1, and a deadline
    // already passed gives zero, not a negative wait.
    const auto drain =
        std::max(std::chrono::steady_clock::duration::zero(), std::min(left, limits_.drain));
    auto draining = closed(stream);
    // The outcome is dropped because the reply is already complete; a broker that is slow to close
    // does not turn a success into a failure.
    auto drained = co_await runtime::timeout(drain, std::move(draining));
    (void)drained;
    boost::system::error_code ignored;
    // Closed before returning, while the caller still holds the turn, so the next call's
    // connection does not overlap this one.
    stream.close(ignored);
    co_return std::move(reply);
}

}  // namespace hub::fleet::vpn::broker
