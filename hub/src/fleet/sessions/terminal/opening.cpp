/*
 * Opens an SSH session channel on a device for a terminal, in a fixed order: device record,
 * accepted host key, connection and handshake, stored credential, sign-in, channel. Each step
 * returns early on failure, so no credential is loaded before the handshake has succeeded against
 * the accepted key. Outcomes come in two groups: a key mismatch or refused sign-in is an Opening
 * value, while everything that kept the session from opening is a NotOpened with a kind, which
 * text() and log() turn into words.
 */
#include "fleet/sessions/terminal/opening.hpp"

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/terminal/terminal.hpp"
#include "fleet/sessions/upgrade/not_opened.hpp"
#include "fleet/ssh/handshakes.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/sign_in.hpp"
#include "fleet/ssh/ssh.hpp"
#include "fleet/targets/names.hpp"
#include "fleet/trust/store.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::terminal::opening {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::terminal"};

using K = NotOpened::Kind;
using Why = SignInRefused::Why;

std::unexpected<NotOpened> failed(K kind, std::string detail = {}) {
    return std::unexpected(NotOpened{kind, std::move(detail)});
}

// Covers only failures of the connect step; a connection lost at this point is reported as a
// missing key exchange, since none had taken place.
K connect_failure(ssh::SshError e) {
    switch (e) {
        case ssh::SshError::Unresolved:
            return K::Unresolved;
        case ssh::SshError::UnresolvedInTime:
            return K::UnresolvedInTime;
        case ssh::SshError::RefusedTarget:
            return K::RefusedAddress;
        case ssh::SshError::Unreachable:
            return K::Unreachable;
        case ssh::SshError::Timeout:
            return K::NotInTime;
        case ssh::SshError::Lost:
            return K::NoKeyExchange;
        default:
            return K::SshFailed;
    }
}

// Takes a pool connection just for this load and holds it until the load returns, so none is kept
// during the sign-in.
asio::awaitable<credentials::Result<std::optional<credentials::ssh::SshSecret>>> load_secret(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    credentials::DeviceBinding binding) {
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(credentials::Error::database(db.error()));
    }
    auto loading = credentials::load_ssh(*db, *vault, binding);
    co_return co_await std::move(loading);
}

}  // namespace

// The three store converters keep the store's own text as the detail and pass on its given_up
// value, which log() reports only as present or absent.
NotOpened device_store(const devices::Error& e) {
    return NotOpened{K::DeviceStore, devices::describe(e), start::given_up(e)};
}

NotOpened trust_store(const trust::Error& e) {
    return NotOpened{K::SessionStore, trust::display(e), start::given_up(e)};
}

NotOpened credential_store(const credentials::Error& e) {
    return NotOpened{K::CredentialStore, credentials::display(e), e.given_up};
}

void log(const NotOpened& failure, std::string_view session) {
    upgrade::log_not_opened(logger, {"the terminal did not open", session, text(failure.kind),
                                     failure.detail, failure.given_up.has_value()});
}

std::string_view text(NotOpened::Kind kind) {
    switch (kind) {
        case K::DeviceGone:
            return "the device no longer exists";
        case K::SshOff:
            return "SSH is turned off for the device";
        case K::NoHostKey:
            return "no host key is accepted for the device";
        case K::Unresolved:
            return "the device host does not resolve";
        case K::UnresolvedInTime:
            // The text names 10 s, so the build fails if the limit changes without the wording.
            static_assert(targets::names::name_limit == std::chrono::seconds(10));
            return "the device host did not resolve in 10 s";
        case K::RefusedAddress:
            return "the device host resolves to a refused address";
        case K::Unreachable:
            return "the device's SSH port cannot be reached";
        case K::NotInTime:
            return "the device did not open the session in time";
        case K::NoKeyExchange:
            return "the device did not complete an SSH key exchange";
        case K::SshFailed:
            return "the SSH connection failed during the sign-in or the channel open";
        case K::DeviceStore:
            return "device store error";
        case K::SessionStore:
            return "session store error";
        case K::CredentialStore:
            return "credential store error";
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets the
    // compiler warn about a new kind without a text.
    return "the SSH connection failed during the sign-in or the channel open";
}

// Built on the first call and shared by every later one, so the settings are the same for each
// connection.
const ssh::ClientConfig& config() {
    static const ssh::ClientConfig settings = [] {
        ssh::ClientConfig c;
        // No inactivity limit is set, so a terminal may stay quiet; a dead peer is left to the
        // keepalives, where 3 intervals of 30 s make 90 s.
        c.inactivity = std::nullopt;
        c.keepalive_interval = std::chrono::seconds(30);
        c.keepalive_count = 3;
        c.channel_buffer = 8;
        return c;
    }();
    return settings;
}

asio::awaitable<std::expected<Opening, NotOpened>> opened(std::shared_ptr<const Terminal> settings,
                                                          DeviceId device, bool wake_sent) {
    // Named copies throughout: GCC 12 can destroy temporaries of a co_await
    // expression twice.
    pg::Pool pool = settings->pool;
    auto reading = devices::get(pool, device);
    auto read = co_await std::move(reading);
    if (!read) {
        // A missing device gets its own kind; any other store error is reported as a failure of
        // the device store.
        if (read.error().kind == devices::Error::Kind::NotFound) {
            co_return failed(K::DeviceGone);
        }
        co_return std::unexpected(device_store(read.error()));
    }
    const devices::Device found = std::move(*read);
    if (!found.ssh.enabled) {
        co_return failed(K::SshOff);
    }
    pg::Pool trust_pool = settings->pool;
    auto keying = trust::host_key(std::move(trust_pool), device);
    auto accepted = co_await std::move(keying);
    if (!accepted) {
        co_return std::unexpected(trust_store(accepted.error()));
    }
    // Without an accepted key there is nothing to compare the device's key with, so no connection
    // is tried.
    if (!*accepted) {
        co_return failed(K::NoHostKey);
    }

    // Held from the connect to the end of the sign-in.
    auto taking = ssh::handshakes::take(found.host, found.ssh.port);
    ssh::handshakes::Turn turn = co_await std::move(taking);
    // A placeholder until the first handshake replaces it; the loop is left only after an attempt
    // has set it.
    std::expected<ssh::Connection, ssh::Handshake> connection =
        std::unexpected(ssh::Handshake::Dropped);
    for (int tries = 1;; ++tries) {
        std::string host = found.host;
        targets::AddressPolicy policy = settings->live.policy();
        std::expected<ssh::Socket, ssh::SshError> socket = std::unexpected(ssh::SshError::Lost);
        // Only the first try waits for the device to wake: one that dropped
        // a connection is awake.
        if (wake_sent && tries == 1) {
            const auto pause =
                std::chrono::duration_cast<std::chrono::milliseconds>(settings->limits.wake_retry);
            auto connecting =
                ssh::connect_waking(std::move(host), found.ssh.port, std::move(policy), pause);
            socket = co_await std::move(connecting);
        } else {
            auto connecting = ssh::connect(std::move(host), found.ssh.port, std::move(policy));
            socket = co_await std::move(connecting);
        }
        // A failed connect ends the opening at once; the loop retries only dropped handshakes.
        if (!socket) {
            co_return failed(connect_failure(socket.error()));
        }
        // Made anew for each try, because the handshake takes the watcher over.
        auto [watcher, report] = ssh::observer::Observer::expecting((*accepted)->key);
        auto handshaking = ssh::Connection::open(std::move(*socket), config(), std::move(watcher));
        connection = co_await std::move(handshaking);
        // Success, a refused key and the last attempt all leave the loop; only a dropped handshake
        // goes round again.
        if (connection || connection.error() != ssh::Handshake::Dropped ||
            tries == ssh::handshakes::kAttempts) {
            break;
        }
        // The pause grows with the count: one kDropPause after the first try, two after the
        // second.
        co_await runtime::sleep_for(ssh::handshakes::kDropPause * tries);
    }
    if (!connection) {
        // The device answered with another key than the accepted one, so this is an outcome to
        // show and not a failed opening.
        if (connection.error() == ssh::Handshake::KeyRefused) {
            co_return Opening(KeyMismatch{});
        }
        co_return failed(K::NoKeyExchange);
    }

    // The credential is looked up for this device id and host together; one entered for a
    // different host comes back as its own error and is reported as a refused sign-in.
    credentials::DeviceBinding binding(found.id, found.host);
    auto loading = load_secret(settings->pool, settings->vault, std::move(binding));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        if (loaded.error().kind == credentials::Error::Kind::EnteredForOtherHost) {
            co_return Opening(SignInRefused{Why::CredentialForOtherHost});
        }
        co_return std::unexpected(credential_store(loaded.error()));
    }
    // The load worked but nothing is stored for the device, which differs from a store error.
    if (!*loaded) {
        co_return Opening(SignInRefused{Why::NoCredential});
    }
    {
        // Wiped at the end of this scope, whatever the sign-in gave.
        const credentials::ssh::SshSecret held = std::move(**loaded);
        // Replaces the moved-from secret, so that after this line only the scoped one is left
        // here.
        loaded = std::optional<credentials::ssh::SshSecret>();
        std::string user = found.ssh.username;
        auto signing = ssh::sign_in::authenticate(*connection, std::move(user), held);
        auto signed_in = co_await std::move(signing);
        if (!signed_in) {
            // Only a refusal by the device and an unreadable key are sign-in results; other errors
            // mean the connection itself failed.
            switch (signed_in.error()) {
                case ssh::SshError::CredentialRefused:
                    co_return Opening(SignInRefused{Why::RefusedByDevice});
                case ssh::SshError::UnreadableKey:
                    co_return Opening(SignInRefused{Why::UnreadableKey});
                default:
                    co_return failed(K::SshFailed);
            }
        }
    }
    // Given back once the sign-in is over, so opening the channel does not keep other handshakes
    // waiting.
    turn.give_back();
    connection->keep_alive();
    auto opening_channel = connection->open_session();
    auto channel = co_await std::move(opening_channel);
    if (!channel) {
        co_return failed(K::SshFailed);
    }
    // The connection is handed over along with its channel, so the caller owns both from here.
    co_return Opening(SignedIn{std::move(*connection), std::move(*channel)});
}

}  // namespace hub::fleet::sessions::terminal::opening
