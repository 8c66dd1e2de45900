/*
 * Gives I/O failures and listener errors their wording. io_kind shortens an error code to a fixed
 * phrase, which bind and the certificate reader store as text in their own errors. to_string then
 * builds the full sentence, naming the setting to change where there is one, and uses only the
 * fields that belong to the error's kind.
 */
#include "fleet/access/listen/error.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <system_error>

namespace hub::fleet::access::listen {

// The cases are errno numbers. A number not listed becomes "other error" and is lost, so add a
// case if it should be told apart.
std::string io_kind(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EADDRINUSE:
            return "address in use";
        case EADDRNOTAVAIL:
            return "address not available";
        case EACCES:
        case EPERM:
            return "permission denied";
        case ENOENT:
            return "not found";
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset";
        case ECONNABORTED:
            return "connection aborted";
        case ENOTCONN:
            return "not connected";
        case EPIPE:
            return "broken pipe";
        case ETIMEDOUT:
            return "timed out";
        case EEXIST:
            return "entity already exists";
        case EISDIR:
            return "is a directory";
        case ENOTDIR:
            return "not a directory";
        case ENETUNREACH:
            return "network unreachable";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENAMETOOLONG:
            return "invalid filename";
        case EINVAL:
            return "invalid input parameter";
        case EMFILE:
        case ENFILE:
            return "too many open files";
        case ENOMEM:
            return "out of memory";
        case EINTR:
            return "operation interrupted";
        // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label
        // and not compile.
        case EAGAIN:
            return "operation would block";
        default:
            break;
    }
    if (ec == boost::asio::error::eof) {
        return "unexpected end of file";
    }
    return "other error";
}

std::string to_string(const Error& e) {
    const auto ip = e.address.to_string();
    switch (e.kind) {
        case Error::Kind::Listen: {
            const auto& a = e.endpoint.address();
            const auto where = a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.endpoint.port())
                                         : fmt::format("{}:{}", a.to_string(), e.endpoint.port());
            return fmt::format("cannot listen on {} ({})", where, e.io);
        }
        case Error::Kind::Unspecified:
            return fmt::format(
                "PELKO_LISTEN={} is the unspecified address; give the VPN or private address to "
                "listen on",
                ip);
        // The ranges repeat those tested in check_bind; a change there has to be made in this text
        // too.
        case Error::Kind::Public:
            return fmt::format(
                "PELKO_LISTEN={} is not a loopback, private (10/8, 172.16/12, 192.168/16, "
                "fc00::/7) or VPN (100.64/10) address; the hub must not listen on a public address",
                ip);
        // From check_bind this comes only for private or VPN addresses, since public ones are
        // refused before TLS is looked at. Setting the two files is therefore enough to pass that
        // check.
        case Error::Kind::PlainNotLoopback:
            return fmt::format(
                "PELKO_TLS_CERT_FILE and PELKO_TLS_KEY_FILE must be set to listen on {}; plain "
                "HTTP is only for loopback",
                ip);
        // The cause comes ready as text in detail, so no certificate type is needed here.
        case Error::Kind::Certificate:
            return "the TLS certificate cannot be loaded: " + e.detail;
        case Error::Kind::TlsRefused:
            return "the TLS library refused the hub's settings";
        case Error::Kind::LinkFolder:
            return fmt::format(
                "PELKO_LINK_SOCKET={}: its folder must be a folder of the hub's user that no other "
                "user can reach (mode 0700)",
                e.path);
        case Error::Kind::LinkNotSocket:
            return fmt::format(
                "PELKO_LINK_SOCKET={} is a file that is not a socket; the hub does not replace it",
                e.path);
        case Error::Kind::LinkSocketFailed:
            return fmt::format("cannot make the link's socket {} ({})", e.path, e.io);
    }
    // Reached only if kind holds a value outside the cases above; it keeps the function from
    // ending without a return.
    return "listener error";
}

}  // namespace hub::fleet::access::listen
