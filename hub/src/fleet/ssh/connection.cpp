#include "fleet/ssh/connection.hpp"

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>

// GCC 12 mistakes the coroutine frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hub::fleet::ssh {

namespace {

// Never read: the hub keeps no SSH configuration, keys or known hosts of
// its own, so nothing on the machine changes what a connection offers.
constexpr const char* kUser = "pelko";
constexpr const char* kSshDir = "/nonexistent/pelko-ssh";
constexpr const char* kNoKnownHosts = "/dev/null";

void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

bool is_certificate(enum ssh_keytypes_e type) {
    switch (type) {
        case SSH_KEYTYPE_DSS_CERT01:
        case SSH_KEYTYPE_RSA_CERT01:
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01:
        case SSH_KEYTYPE_ED25519_CERT01:
        case SSH_KEYTYPE_SK_ECDSA_CERT01:
        case SSH_KEYTYPE_SK_ED25519_CERT01:
            return true;
        default:
            return false;
    }
}

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

// The server's host key as the hub reads keys; none when it is no plain
// key the hub accepts.
observer::Presented presented_key(ssh_session session) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
    if (ssh_key_is_public(key.get()) != 1 || is_certificate(ssh_key_type(key.get()))) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK || text == nullptr) {
        return std::nullopt;
    }
    auto read = trust::public_key::PublicKey::from_base64(text);
    ssh_string_free_char(text);
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

}  // namespace

void Connection::Free::operator()(ssh_session s) const {
    ssh_free(s);
}

Connection::~Connection() = default;

asio::awaitable<std::expected<Connection, Handshake>> Connection::open(
    Socket socket, ClientConfig config, observer::Observer& observer) {
    initialise_once();
    std::unique_ptr<ssh_session_struct, Free> session(ssh_new());
    if (!session) {
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    // libssh gets a duplicate of the socket: it closes its own descriptor,
    // and the Asio socket stays the one that waits and is closed last.
    socket_t fd = ::dup(socket.native_handle());
    if (fd < 0) {
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    int no = 0;
    const std::string algorithms(config.host_key_algorithms);
    ssh_session s = session.get();
    const bool set = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_USER, kUser) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_SSH_DIR, kSshDir) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
                     ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK;
    if (!set) {
        ::close(fd);
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    ssh_set_blocking(s, 0);
    Connection connection(std::move(socket), std::move(session));
    const int rc = co_await connection.drive([s] { return ssh_connect(s); });
    if (rc != SSH_OK) {
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    if (!observer.check(presented_key(s))) {
        connection.disconnect();
        co_return std::unexpected(Handshake::KeyRefused);
    }
    co_return std::move(connection);
}

asio::awaitable<bool> Connection::wait_ready() {
    const int flags = ssh_get_poll_flags(session_.get());
    const auto what = (flags & SSH_WRITE_PENDING) != 0 ? Socket::wait_write : Socket::wait_read;
    boost::system::error_code ec;
    co_await socket_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

void Connection::disconnect() {
    if (session_) {
        ssh_disconnect(session_.get());
    }
}

}  // namespace hub::fleet::ssh
