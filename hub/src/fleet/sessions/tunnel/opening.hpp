#pragma once

// Opening a remote-desktop session before the browser's upgrade is
// answered: the device read afresh with its protocol on, an accepted RDP
// certificate, the device's address under the address policy (retried
// while a woken device comes up), the certificate it presents now, the
// stored password, then the gateway connection and its handshake. The
// gateway is given the address the hub found and tested, never the name.
// A changed certificate is no failure: no password is opened, the gateway
// is not contacted, and the browser is told over the WebSocket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/tunnel/relay.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/error.hpp"
#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"

namespace hub::fleet::sessions::tunnel {

struct Route;

namespace opening {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;

// Why the opening failed; every kind ends the session "gateway_error".
struct NotOpened {
    enum class Kind {
        WrongProtocol,
        DeviceGone,
        ProtocolOff,
        NoCertificate,
        Unresolved,
        UnresolvedInTime,
        RefusedAddress,
        NotAwake,
        CertificateUnreadable,
        StandardSecurityOnly,
        SecurityRefused,
        PasswordForOtherHost,
        NotUtf8,
        GatewayUnreachable,
        HandshakeLate,
        GatewayClosed,
        GatewayRefused,
        GatewayBroke,
        GatewayUndecodable,
        DeviceStore,
        SessionStore,
        CredentialStore,
    };
    Kind kind = Kind::GatewayBroke;
    // GatewayRefused: the gateway's status, when it gave one.
    std::optional<std::uint16_t> status;
    // NotUtf8: the value's name; the store kinds: the store's error.
    std::string detail;
    // The store kinds: the database wait given up below the store's error
    // (the client went away, or the session ended first).
    std::optional<pg::Error> given_up;

    static NotOpened of(Kind kind, std::string detail = {}) {
        return NotOpened{kind, std::nullopt, std::move(detail), std::nullopt};
    }
};

// The store kinds, from the device store's, the trust store's (as
// SessionStore) and the credential store's errors.
NotOpened device_store(const devices::Error& e);
NotOpened trust_store(const trust::Error& e);
NotOpened credential_store(const credentials::Error& e);
// The logged text: "the device no longer exists", "the gateway refused the
// handshake (status Some(519))", ...; a store's error is not part of it.
std::string display(const NotOpened& failure);

// Writes the failure of the opening of `session`: "the tunnel did not open"
// at WARN with its text and any store error (never a value's name), or for
// a store wait given up the info line "request cancelled".
void log(const NotOpened& failure, std::string_view session);

// The gateway connection after its handshake: the decoder that read it
// (it may hold the start of the next instruction), the connection's id,
// and what the gateway sent after `ready` in the same read, in order.
struct Opened {
    Socket gateway;
    guac_protocol::Decoder decoder;
    std::string connection_id;
    std::vector<guac_protocol::Instruction> rest;
    relay::Switches switches;
};
// The device presented another RDP certificate than the accepted one.
struct CertificateMismatch {};
using Opening = std::variant<Opened, CertificateMismatch>;

enum class AddressError { Unresolved, UnresolvedInTime, Refused, NotAwake };

// The first address of the host under the policy.
asio::awaitable<std::expected<targets::IpAddr, AddressError>> target(std::string host,
                                                                     std::uint16_t port,
                                                                     targets::AddressPolicy policy);
// After Wake-on-LAN: connects to the port every `pause` until an attempt
// connects, and gives the peer's address; a refused address at once.
asio::awaitable<std::expected<targets::IpAddr, AddressError>> awake(
    std::string host, std::uint16_t port, targets::AddressPolicy policy,
    std::chrono::milliseconds pause);

// Every step, each bounded by its own limit of the route.
asio::awaitable<std::expected<Opening, NotOpened>> opened(std::shared_ptr<const Route> settings,
                                                          live::PendingTicket ticket);

}  // namespace opening

}  // namespace hub::fleet::sessions::tunnel
