#pragma once

// Opening a terminal on the device before the browser's upgrade is
// answered: the device read afresh, SSH on, a host key accepted, a TCP
// connection (retried every `wake_retry` while a woken device comes up),
// the accepted key pinned, the stored secret, the sign-in and a session
// channel. A device that cannot be reached is not opened (the browser gets
// 503); one that shows another key or refuses the sign-in is opened as a
// refusal, which the browser is told over the WebSocket.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/credentials/error.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/ssh/config.hpp"
#include "fleet/ssh/connection.hpp"
#include "fleet/trust/error.hpp"
#include "pg/error.hpp"

namespace hub::fleet::sessions::terminal {

struct Terminal;

namespace opening {

namespace asio = boost::asio;

// Why the opening failed; every kind ends the session "gateway_error".
struct NotOpened {
    enum class Kind {
        DeviceGone,
        SshOff,
        NoHostKey,
        Unresolved,
        UnresolvedInTime,
        RefusedAddress,
        Unreachable,
        NotInTime,
        NoKeyExchange,
        SshFailed,
        DeviceStore,
        SessionStore,
        CredentialStore,
    };
    Kind kind = Kind::SshFailed;
    // The store error of the store kinds.
    std::string detail;
    // The store kinds: the database wait given up below the store's error
    // (the client went away, or the session ended first).
    std::optional<pg::Error> given_up;
};

// The store kinds, from the device store's, the trust store's (as
// SessionStore) and the credential store's errors.
NotOpened device_store(const devices::Error& e);
NotOpened trust_store(const trust::Error& e);
NotOpened credential_store(const credentials::Error& e);
// The logged text of the kind: "the device no longer exists", ...
std::string_view text(NotOpened::Kind kind);

// Writes the failure of the opening of `session`: "the terminal did not
// open" at WARN with its text and any store error, or for a store wait
// given up the info line "request cancelled".
void log(const NotOpened& failure, std::string_view session);

// Signed in, with the session channel open on the connection.
struct SignedIn {
    ssh::Connection connection;
    ssh::Channel channel;
};
// The device presented another key than the accepted one; it was sent
// nothing, and the connection is gone.
struct KeyMismatch {};
// No sign-in happened; the connection is gone.
struct SignInRefused {
    enum class Why { NoCredential, CredentialForOtherHost, UnreadableKey, RefusedByDevice };
    Why why = Why::RefusedByDevice;
};

using Opening = std::variant<SignedIn, KeyMismatch, SignInRefused>;

// The terminal's SSH settings: the hub's host key algorithms, a keep-alive
// every 30 s (the connection fails after 3 unanswered), no inactivity limit.
const ssh::ClientConfig& config();

// Every step, without the overall limit (the caller's).
asio::awaitable<std::expected<Opening, NotOpened>> opened(std::shared_ptr<const Terminal> settings,
                                                          DeviceId device, bool wake_sent);

}  // namespace opening

}  // namespace hub::fleet::sessions::terminal
