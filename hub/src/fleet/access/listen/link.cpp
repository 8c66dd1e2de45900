/*
 * Creates the Unix socket for incoming links and turns each accepted stream into a device
 * endpoint. link_socket prepares the path and returns a LinkSocket; its accept records whether the
 * peer runs under the socket owner's user id, and named must then be called on the result before
 * any other read, since it consumes the header. Streams that named turns down are closed there.
 */
#include "fleet/access/listen/link.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hub::fleet::access::listen::link {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Signature, version 2 with command PROXY, IPv6 over a stream, 36 address bytes.
constexpr std::array<unsigned char, 16> fixed_block{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                                    0x55, 0x49, 0x54, 0x0A, 0x21, 0x21, 0x00, 0x24};
// The link mesh prefix fd50:454c:4b4f::/48.
constexpr std::array<unsigned char, 6> mesh_prefix{0xFD, 0x50, 0x45, 0x4C, 0x4B, 0x4F};

boost::system::error_code errno_code(int err) {
    return boost::system::error_code(err, boost::system::system_category());
}

// Passes a mode such as 0700 and refuses 0750, since any group or other bit counts. Callers fill
// `st` with lstat, so a symbolic link to a folder is refused too.
bool private_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & 0077) == 0;
}

}  // namespace

// The path is captured by value, so the returned function may outlive the argument.
std::function<Error(const boost::system::error_code&)> unmade(const std::string& path) {
    return [path](const boost::system::error_code& ec) {
        return Error{.kind = Error::Kind::LinkSocketFailed, .path = path, .io = io_kind(ec)};
    };
}

std::expected<LinkSocket, Error> link_socket(const asio::any_io_executor& executor,
                                             const std::string& path) {
    const auto folder_error = Error{.kind = Error::Kind::LinkFolder, .path = path};
    const auto failed = unmade(path);
    const std::filesystem::path p(path);
    // A bare name such as "hub.sock" has no folder part to check and is refused.
    if (!p.has_parent_path()) {
        return std::unexpected(folder_error);
    }
    const std::string folder = p.parent_path().string();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !private_folder(st)) {
        return std::unexpected(folder_error);
    }
    // lstat does not follow links, so a symbolic link here counts as another kind of file and is
    // not removed. If nothing can be found at the path, bind below reports any remaining trouble.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return std::unexpected(Error{.kind = Error::Kind::LinkNotSocket, .path = path});
        }
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(failed(errno_code(errno)));
        }
    }

    Unix::acceptor acceptor(executor);
    boost::system::error_code ec;
    // For use only once bind has succeeded: from then on the file at the path is this call's own
    // and may be unlinked. The earlier failures return without touching it.
    auto remove_and = [&](Error e) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        ::unlink(path.c_str());
        return std::unexpected(std::move(e));
    };
    acceptor.open(Unix(), ec);
    if (ec) {
        return std::unexpected(failed(ec));
    }
    acceptor.bind(Unix::endpoint(path), ec);
    if (ec) {
        // Kept aside because close writes its own result into `ec`.
        const auto bind_error = ec;
        acceptor.close(ec);
        return std::unexpected(failed(bind_error));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return remove_and(failed(ec));
    }
    // bind creates the file with a mode that depends on the umask, so it is narrowed to the owner
    // explicitly.
    if (::chmod(path.c_str(), 0600) != 0) {
        return remove_and(failed(errno_code(errno)));
    }
    acceptor.non_blocking(true, ec);
    if (ec) {
        return remove_and(failed(ec));
    }
    // The new socket's owner shows which user the hub runs as. The folder must belong to the same
    // user, and accept later compares peers with this id.
    struct stat sock {};
    if (::lstat(path.c_str(), &sock) != 0) {
        return remove_and(failed(errno_code(errno)));
    }
    if (::lstat(folder.c_str(), &st) != 0) {
        return remove_and(failed(errno_code(errno)));
    }
    // The folder may have been swapped while the socket was made.
    if (!private_folder(st) || st.st_uid != sock.st_uid) {
        return remove_and(folder_error);
    }
    return LinkSocket(std::move(acceptor), sock.st_uid, path);
}

asio::awaitable<std::expected<FromLink, boost::system::error_code>> LinkSocket::accept(
    const asio::any_io_executor& executor) {
    Unix::socket stream(executor);
    auto [ec] = co_await acceptor_.async_accept(stream, tuple_awaitable);
    if (ec) {
        co_return std::unexpected(ec);
    }
    FromLink from{std::move(stream), false};
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    // If the credentials cannot be read, from_owner stays false and named refuses the stream, so a
    // failed lookup never counts as a match.
    if (::getsockopt(from.stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        len == sizeof(cred)) {
        from.from_owner = cred.uid == owner_;
    }
    co_return from;
}

// Closes the acceptor but leaves the file at the path; the next link_socket call replaces it.
void LinkSocket::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> named(FromLink& from) {
    boost::system::error_code ignored;
    if (!from.from_owner) {
        from.stream.close(ignored);
        co_return std::nullopt;
    }
    std::array<unsigned char, header_size> bytes{};
    // async_read completes only with all 52 bytes or an error, and takes none beyond them, so the
    // device's own data is still unread afterwards.
    auto [ec, n] = co_await asio::async_read(from.stream, asio::buffer(bytes), tuple_awaitable);
    if (ec || n != header_size) {
        from.stream.close(ignored);
        co_return std::nullopt;
    }
    auto device = header::device(bytes);
    if (!device) {
        from.stream.close(ignored);
        co_return std::nullopt;
    }
    co_return device;
}

namespace header {

// After the 16 fixed bytes come the source address (16 to 31), the destination address (32 to 47),
// the source port (48, 49) and the destination port (50, 51). The destination fields are not
// looked at.
std::optional<asio::ip::tcp::endpoint> device(std::span<const unsigned char, header_size> bytes) {
    if (!std::equal(fixed_block.begin(), fixed_block.end(), bytes.begin())) {
        return std::nullopt;
    }
    if (!std::equal(mesh_prefix.begin(), mesh_prefix.end(), bytes.begin() + 16)) {
        return std::nullopt;
    }
    asio::ip::address_v6::bytes_type source{};
    std::copy_n(bytes.begin() + 16, 16, source.begin());
    // The port is in network byte order: bytes 0x1F and 0x90 give 0x1F90, which is 8080.
    const auto port = static_cast<unsigned short>((bytes[48] << 8) | bytes[49]);
    return asio::ip::tcp::endpoint(asio::ip::address_v6(source), port);
}

}  // namespace header

}  // namespace hub::fleet::access::listen::link
