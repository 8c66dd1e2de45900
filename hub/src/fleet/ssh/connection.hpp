#pragma once

// One SSH client connection of the hub over a TCP connection it opened:
// libssh drives the protocol on a non-blocking session that waits on the
// Asio socket whenever it would block, and the host key is judged by an
// Observer once the key exchange is done, before anything else is sent.

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "fleet/ssh/config.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/ssh.hpp"

namespace hub::fleet::ssh {

// How a handshake failed: the key exchange did not complete, or the key the
// server presented was refused (the observer holds what it was).
enum class Handshake { NoKeyExchange, KeyRefused };

class Connection {
  public:
    static asio::awaitable<std::expected<Connection, Handshake>> open(Socket socket,
                                                                      ClientConfig config,
                                                                      observer::Observer& observer);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Sends the disconnect message (reason 11, by application) and closes.
    void disconnect();

    // Repeats a libssh call of this connection while it answers `again`
    // (SSH_AGAIN, or SSH_AUTH_AGAIN for sign-in calls), waiting on the
    // socket for what the session needs in between. libssh wants the same
    // call with the same arguments until it answers otherwise.
    template <class Call>
    asio::awaitable<int> drive(Call call, int again = SSH_AGAIN);

    ssh_session native() const { return session_.get(); }

  private:
    struct Free {
        void operator()(ssh_session s) const;
    };
    Connection(Socket socket, std::unique_ptr<ssh_session_struct, Free> session)
        : socket_(std::make_unique<Socket>(std::move(socket))), session_(std::move(session)) {}

    asio::awaitable<bool> wait_ready();

    std::unique_ptr<Socket> socket_;
    std::unique_ptr<ssh_session_struct, Free> session_;
};

template <class Call>
asio::awaitable<int> Connection::drive(Call call, int again) {
    for (;;) {
        const int rc = call();
        if (rc != again) {
            co_return rc;
        }
        if (!co_await wait_ready()) {
            co_return SSH_ERROR;
        }
    }
}

}  // namespace hub::fleet::ssh
