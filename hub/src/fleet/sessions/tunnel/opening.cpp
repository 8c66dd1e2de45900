/*
 * Turns one pending ticket into an open gateway connection, or into the reason why there is none.
 * `opened` runs the steps strictly in order, and the first that fails ends it with a `NotOpened`.
 * The address from `target` or `awake` is carried through the certificate check and into the
 * gateway's arguments, so they all concern the same machine. The certificate check comes before
 * the password load, and the password load before the gateway is contacted, so a device that fails
 * an early step costs none of the later ones. `display` and `log` turn a failure into text
 * afterwards.
 */
#include "fleet/sessions/tunnel/opening.hpp"

#include <fmt/format.h>

#include "fingerprint.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/connection_test/rdp.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/tunnel/arguments.hpp"
#include "fleet/sessions/tunnel/gateway.hpp"
#include "fleet/sessions/tunnel/tunnel.hpp"
#include "fleet/sessions/upgrade/not_opened.hpp"
#include "fleet/ssh/ssh.hpp"
#include "fleet/targets/names.hpp"
#include "fleet/trust/store.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::tunnel::opening {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::tunnel"};

using K = NotOpened::Kind;
namespace rdp = connection_test::rdp;
using Milliseconds = std::chrono::milliseconds;

// TLS, CredSSP and CredSSP with the early authorization result.
constexpr std::uint32_t kRequested = rdp::kTls | rdp::kCredSsp | rdp::kCredSspEarlyAuth;

// For failures that have neither a gateway status nor a store wait given up; `NotOpened::of`
// leaves both empty.
std::unexpected<NotOpened> failed(K kind, std::string detail = {}) {
    return std::unexpected(NotOpened::of(kind, std::move(detail)));
}

// Anything finer than a millisecond is cut off, not rounded.
Milliseconds ms(Duration d) {
    return std::chrono::duration_cast<Milliseconds>(d);
}

// An IPv6 socket reports an IPv4 peer as ::ffff:a.b.c.d; this gives back plain a.b.c.d and leaves
// other addresses as they are. Both tests must come first, because `to_v6` throws on an IPv4
// address and the `v4_mapped` conversion throws on an IPv6 address that is not mapped.
targets::IpAddr unmapped(const targets::IpAddr& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

K address_failure(AddressError e) {
    switch (e) {
        case AddressError::Unresolved:
            return K::Unresolved;
        case AddressError::UnresolvedInTime:
            return K::UnresolvedInTime;
        case AddressError::Refused:
            return K::RefusedAddress;
        case AddressError::NotAwake:
            return K::NotAwake;
    }
    // Reached only by a value outside the enumerators; without a `default` above, the compiler can
    // warn when a new `AddressError` has no case.
    return K::Unresolved;
}

// The pool connection and the shared vault stay in this coroutine's frame until the load has
// finished. A connection that cannot be had becomes a credentials error too, so the caller has one
// error type to handle. An empty optional is a success: `opened` then goes on without a password.
asio::awaitable<credentials::Result<std::optional<credentials::secret::Secret>>> load_password(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    credentials::DeviceBinding binding, credentials::password::Protocol protocol) {
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(credentials::Error::database(db.error()));
    }
    auto loading = credentials::load_password(*db, *vault, binding, protocol);
    co_return co_await std::move(loading);
}

// What the certificate read says: the security the device chose, or why
// the opening ends; none when the certificate is another one.
struct Certified {
    // `opened` uses this only when the device's own setting is `Any`.
    devices::RdpSecurity chosen = devices::RdpSecurity::Tls;
};
using Checked = std::variant<Certified, CertificateMismatch, NotOpened>;

// Reads the certificate the device presents now and compares its fingerprint with the accepted
// one. The parameters are taken by value because the coroutine still needs them after it has been
// suspended. `limit` covers the whole read.
asio::awaitable<Checked> check_certificate(targets::IpAddr address, std::uint16_t port,
                                           targets::AddressPolicy policy, Duration limit,
                                           std::string accepted) {
    // The address goes in as text in place of the host name, so the certificate is read from the
    // address already chosen and not from whatever the name might resolve to now.
    connection_test::Target target{address.to_string(), port, std::move(policy)};
    auto reading = rdp::read_server_certificate(std::move(target), kRequested);
    auto timed = co_await runtime::timeout(limit, std::move(reading));
    if (!timed) {
        co_return NotOpened::of(K::CertificateUnreadable);
    }
    const rdp::Reply& reply = *timed;
    if (std::holds_alternative<rdp::StandardOnly>(reply)) {
        co_return NotOpened::of(K::StandardSecurityOnly);
    }
    if (std::holds_alternative<rdp::SecurityRefused>(reply)) {
        co_return NotOpened::of(K::SecurityRefused);
    }
    // Only the two address failures keep a kind of their own; every other failure is reported as
    // an unreadable certificate, just like a read that ran out of time.
    if (const auto* failure = std::get_if<connection_test::Failure>(&reply)) {
        switch (*failure) {
            case connection_test::Failure::DoesNotResolve:
                co_return NotOpened::of(K::Unresolved);
            case connection_test::Failure::RefusedAddress:
                co_return NotOpened::of(K::RefusedAddress);
            default:
                co_return NotOpened::of(K::CertificateUnreadable);
        }
    }
    // The other outcomes have returned by now; `std::get` would throw if the reply held anything
    // but `Presented`.
    const auto& presented = std::get<rdp::Presented>(reply);
    // An accepted fingerprint that does not parse counts as a mismatch, so the opening stops
    // instead of going on with nothing to compare against.
    const auto stored = fingerprint::CertificateFingerprint::parse(accepted);
    if (!stored || !(*stored == presented.certificate.fingerprint)) {
        co_return CertificateMismatch{};
    }
    switch (presented.protocol) {
        case 2:
            co_return Certified{devices::RdpSecurity::NlaExt};
        case 1:
            co_return Certified{devices::RdpSecurity::Nla};
        default:
            co_return Certified{devices::RdpSecurity::Tls};
    }
}

}  // namespace

// The store's own text goes into `detail`, which `log` writes beside the fixed text of `display`.
// `given_up` is what makes `log` report a cancelled request instead of a failure.
NotOpened device_store(const devices::Error& e) {
    return NotOpened{K::DeviceStore, std::nullopt, devices::describe(e), start::given_up(e)};
}

NotOpened trust_store(const trust::Error& e) {
    return NotOpened{K::SessionStore, std::nullopt, trust::display(e), start::given_up(e)};
}

// This error already carries its given-up wait, so it is copied and not worked out with
// `start::given_up` as for the two stores above.
NotOpened credential_store(const credentials::Error& e) {
    return NotOpened{K::CredentialStore, std::nullopt, credentials::display(e), e.given_up};
}

// `detail` is only a view into `failure`, which therefore has to outlive the call to
// `log_not_opened`.
void log(const NotOpened& failure, std::string_view session) {
    std::string_view detail = failure.detail;
    if (failure.kind == K::NotUtf8) {
        // The value's name is part of the text already.
        detail = {};
    }
    upgrade::log_not_opened(logger, {"the tunnel did not open", session, display(failure), detail,
                                     failure.given_up.has_value()});
}

// The text depends on the kind alone, except for two kinds: `NotUtf8` puts in the value's name
// from `detail`, and `GatewayRefused` the status if there is one. Store errors stay out, so
// callers that want them must read `detail`.
std::string display(const NotOpened& failure) {
    switch (failure.kind) {
        case K::WrongProtocol:
            return "the ticket is for a protocol the Guacamole tunnel does not serve";
        case K::DeviceGone:
            return "the device no longer exists";
        case K::ProtocolOff:
            return "the protocol is turned off for the device";
        case K::NoCertificate:
            return "no server certificate is accepted for the device";
        case K::Unresolved:
            return "the device host does not resolve";
        case K::UnresolvedInTime:
            // Ties the "10 s" in the text to the real limit: changing `name_limit` stops the build
            // until the text is changed too.
            static_assert(targets::names::name_limit == std::chrono::seconds(10));
            return "the device host did not resolve in 10 s";
        case K::RefusedAddress:
            return "the device host resolves to a refused address";
        case K::NotAwake:
            return "the device did not answer in time after the Wake-on-LAN packet";
        case K::CertificateUnreadable:
            return "the device's RDP server certificate could not be read";
        case K::StandardSecurityOnly:
            return "the device offers only standard RDP security, so it has no certificate";
        case K::SecurityRefused:
            return "the device refused the RDP security the hub asked for to read its certificate";
        case K::PasswordForOtherHost:
            return "the stored password was entered for another host of the device";
        case K::NotUtf8:
            return fmt::format("the stored {} is not UTF-8 text", failure.detail);
        case K::GatewayUnreachable:
            return "the gateway cannot be reached";
        case K::HandshakeLate:
            return "the gateway handshake did not finish in time";
        case K::GatewayClosed:
            return "the gateway closed the connection during the handshake";
        case K::GatewayRefused:
            if (failure.status) {
                return fmt::format("the gateway refused the handshake (status Some({}))",
                                   *failure.status);
            }
            return "the gateway refused the handshake (status None)";
        case K::GatewayBroke:
            return "the gateway broke the handshake";
        case K::GatewayUndecodable:
            return "the gateway sent bytes that do not decode";
        case K::DeviceStore:
            return "device store error";
        case K::SessionStore:
            return "session store error";
        case K::CredentialStore:
            return "credential store error";
    }
    // Only a value outside the enumerators gets here; the text is that of `GatewayBroke`, the
    // default kind.
    return "the gateway broke the handshake";
}

// Resolves the host and applies the policy in one call, then keeps only the address of the first
// result, since the caller already has the port.
asio::awaitable<std::expected<targets::IpAddr, AddressError>> target(
    std::string host, std::uint16_t port, targets::AddressPolicy policy) {
    auto resolving = targets::resolve_checked(std::move(host), port, std::move(policy));
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        switch (resolved.error()) {
            case targets::TargetError::Refused:
                co_return std::unexpected(AddressError::Refused);
            case targets::TargetError::NotInTime:
                co_return std::unexpected(AddressError::UnresolvedInTime);
            case targets::TargetError::Unresolved:
                break;
        }
        co_return std::unexpected(AddressError::Unresolved);
    }
    // An empty list has no front element to read, so it is reported as a name that does not
    // resolve.
    if (resolved->empty()) {
        co_return std::unexpected(AddressError::Unresolved);
    }
    co_return resolved->front().address();
}

// The retrying happens inside `connect_waking`; nothing here limits the total time, so the caller
// has to put a timeout around it, as `opened` does.
asio::awaitable<std::expected<targets::IpAddr, AddressError>> awake(std::string host,
                                                                    std::uint16_t port,
                                                                    targets::AddressPolicy policy,
                                                                    Milliseconds pause) {
    auto connecting = ssh::connect_waking(std::move(host), port, std::move(policy), pause);
    auto socket = co_await std::move(connecting);
    if (!socket) {
        // A refused address and a name that did not resolve in time are told apart; whatever else
        // went wrong counts as a device that is not awake.
        switch (socket.error()) {
            case ssh::SshError::RefusedTarget:
                co_return std::unexpected(AddressError::Refused);
            case ssh::SshError::UnresolvedInTime:
                co_return std::unexpected(AddressError::UnresolvedInTime);
            default:
                break;
        }
        co_return std::unexpected(AddressError::NotAwake);
    }
    boost::system::error_code ec;
    // The peer of the connection is the address that really answered, which spares a second lookup
    // that might give another one. The connection has no further use and is closed, as the gateway
    // makes its own to the device.
    const auto peer = socket->remote_endpoint(ec);
    socket->close(ec);
    if (ec) {
        co_return std::unexpected(AddressError::NotAwake);
    }
    co_return unmapped(peer.address());
}

// Holding `settings` as a shared pointer by value keeps the route alive across every suspension. A
// changed certificate leaves as a value of `Opening`, not as an error, so callers must look at
// both the `expected` and the variant inside it.
asio::awaitable<std::expected<Opening, NotOpened>> opened(std::shared_ptr<const Route> settings,
                                                          live::PendingTicket ticket) {
    // Tested before any database or network work. From here on `vnc` being false means RDP.
    if (ticket.protocol != Protocol::Rdp && ticket.protocol != Protocol::Vnc) {
        co_return failed(K::WrongProtocol);
    }
    const bool vnc = ticket.protocol == Protocol::Vnc;
    // Named copies throughout: GCC 12 can destroy temporaries of a co_await
    // expression twice.
    pg::Pool pool = settings->pool;
    auto reading = devices::get(pool, ticket.device);
    auto read = co_await std::move(reading);
    if (!read) {
        // A missing device gets its own kind; other read errors keep the store's text and any
        // given-up wait.
        if (read.error().kind == devices::Error::Kind::NotFound) {
            co_return failed(K::DeviceGone);
        }
        co_return std::unexpected(device_store(read.error()));
    }
    const devices::Device device = std::move(*read);
    const auto& rdp_settings = device.remote.rdp;
    // The ticket may be older than the device's settings, so the switch is tested on the record
    // just read.
    if (vnc ? !device.remote.vnc.enabled : !rdp_settings.enabled) {
        co_return failed(K::ProtocolOff);
    }
    // Under these two settings the presented certificate is not compared, and having no accepted
    // one is no obstacle. One that is stored is still looked up and handed to `connect_values`.
    const bool unpinned =
        rdp_settings.security == devices::RdpSecurity::Rdp || rdp_settings.ignore_certificate;
    std::optional<trust::ServerCertificate> accepted;
    if (!vnc) {
        pg::Pool trust_pool = settings->pool;
        std::vector<DeviceId> one{device.id};
        auto certificates = trust::server_certificates(std::move(trust_pool), std::move(one));
        auto found = co_await std::move(certificates);
        if (!found) {
            co_return std::unexpected(trust_store(found.error()));
        }
        if (auto it = found->find(device.id); it != found->end()) {
            accepted = it->second;
        } else if (!unpinned) {
            co_return failed(K::NoCertificate);
        }
    }

    const std::uint16_t port = vnc ? device.remote.vnc.port : rdp_settings.port;
    targets::AddressPolicy policy = settings->live.policy();
    // Only a starting value, as both branches below assign the result.
    std::expected<targets::IpAddr, AddressError> address =
        std::unexpected(AddressError::Unresolved);
    // A woken device gets the longer path: `awake` tries again after each `wake_retry` pause, and
    // `open_after_wake` ends the whole attempt. Running out of time means `NotAwake` here but
    // `Unresolved` in the other branch, where only the name is looked up.
    if (ticket.wake_sent) {
        auto waking = awake(device.host, port, policy, ms(settings->limits.wake_retry));
        auto timed = co_await runtime::timeout(settings->limits.open_after_wake, std::move(waking));
        address = timed ? std::move(*timed) : std::unexpected(AddressError::NotAwake);
    } else {
        auto finding = target(device.host, port, policy);
        auto timed = co_await runtime::timeout(settings->limits.open, std::move(finding));
        address = timed ? std::move(*timed) : std::unexpected(AddressError::Unresolved);
    }
    if (!address) {
        co_return failed(address_failure(address.error()));
    }

    devices::RdpSecurity security = rdp_settings.security;
    // Skipped for VNC and for unpinned devices. For RDP that is not unpinned, `accepted` is set by
    // now, because its absence ended the opening above.
    if (!vnc && accepted && !unpinned) {
        auto checking = check_certificate(*address, port, policy, settings->limits.open,
                                          accepted->fingerprint_sha256);
        Checked checked = co_await std::move(checking);
        if (std::holds_alternative<CertificateMismatch>(checked)) {
            co_return Opening(CertificateMismatch{});
        }
        if (auto* failure = std::get_if<NotOpened>(&checked)) {
            co_return std::unexpected(std::move(*failure));
        }
        // Only `Any` gives way to what the device chose. A device set to `Nla` stays at `Nla`,
        // even if the check reported `Tls`.
        if (security == devices::RdpSecurity::Any) {
            security = std::get<Certified>(checked).chosen;
        }
    }

    const auto protocol =
        vnc ? credentials::password::Protocol::Vnc : credentials::password::Protocol::Rdp;
    // The binding names the host as well as the device, so a password entered for an earlier host
    // is not sent to the present one; the load fails with `EnteredForOtherHost` instead.
    credentials::DeviceBinding binding(device.id, device.host);
    auto loading = load_password(settings->pool, settings->vault, std::move(binding), protocol);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        if (loaded.error().kind == credentials::Error::Kind::EnteredForOtherHost) {
            co_return failed(K::PasswordForOtherHost);
        }
        co_return std::unexpected(credential_store(loaded.error()));
    }
    // Declared outside the block so that the values outlive the password; the empty error is
    // replaced by the assignment inside.
    std::expected<guac_protocol::ArgValues, std::string> values = std::unexpected(std::string());
    {
        // Wiped at the end of this scope: from here the password lives only
        // inside the values.
        const std::optional<credentials::secret::Secret> password = std::move(*loaded);
        // A moved-from optional still holds a value, so without this line `loaded` would keep a
        // moved-from secret until the coroutine ends.
        loaded = std::optional<credentials::secret::Secret>();
        values = arguments::connect_values(vnc, device, settings->drive_root,
                                           password ? &*password : nullptr,
                                           accepted ? &*accepted : nullptr, *address, security);
    }
    // The error is the name of the value that is not UTF-8, which `display` puts into its text.
    if (!values) {
        co_return failed(K::NotUtf8, values.error());
    }

    relay::Switches switches;
    switches.protocol = ticket.protocol;
    switches.upload = device.remote.transfer.upload;
    switches.download = device.remote.transfer.download;
    switches.copy = device.remote.transfer.copy;
    switches.paste = device.remote.transfer.paste;
    // Microphone and shared drive exist only for RDP. With VNC both are false whatever the RDP
    // settings say, and the relay then refuses `audio`, `get`, `put` and `file` from the browser.
    switches.microphone = !vnc && rdp_settings.microphone;
    switches.shared_drive = !vnc && rdp_settings.shared_drive;

    guac_protocol::ConnectParams params;
    params.time_zone = arguments::time_zone(ticket.display.timezone);
    params.name = ticket.op.name;
    if (!vnc && rdp_settings.audio_out) {
        params.audio = {"audio/L8", "audio/L16"};
    }
    params.values = std::move(*values);
    params.width = ticket.display.width_px;
    params.height = ticket.display.height_px;
    params.dpi = ticket.display.dpi;

    std::string address_text = settings->gateway;
    auto connecting = gateway::connect(std::move(address_text));
    // `limits.open` starts afresh for each step it bounds. If it were 5 s, an RDP opening without
    // a wake could spend up to 5 s each on the address, the certificate and this connection, 15 s
    // together, before `hand_over` begins to count.
    auto reached = co_await runtime::timeout(settings->limits.open, std::move(connecting));
    // The outer test is the timeout and the inner one the connection's own result; both end as
    // `GatewayUnreachable`.
    if (!reached || !*reached) {
        co_return failed(K::GatewayUnreachable);
    }
    gateway::Socket socket = std::move(**reached);
    std::string selector(vnc ? "vnc" : "rdp");
    // The handshake takes over the socket and the parameters, so the failure returns below have no
    // connection of their own to close.
    auto shaking = gateway::handshake(std::move(socket), settings->gateway_secret,
                                      std::move(selector), std::move(params));
    auto shaken = co_await runtime::timeout(settings->limits.hand_over, std::move(shaking));
    if (!shaken) {
        co_return failed(K::HandshakeLate);
    }
    // Passed on unchanged, because the handshake's error may carry the gateway's status.
    if (!*shaken) {
        co_return std::unexpected(std::move(shaken->error()));
    }
    gateway::Handshaken& done = **shaken;
    // `decoder` and `rest` must travel with the socket: their bytes have already been read from it
    // and cannot be read again.
    co_return Opening(Opened{std::move(done.socket), std::move(done.decoder),
                             std::move(done.connection_id), std::move(done.rest), switches});
}

}  // namespace hub::fleet::sessions::tunnel::opening
