#include "fleet/sessions/wake.hpp"

#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/ssh/link.hpp"
#include "fleet/targets/names.hpp"

namespace hub::fleet::sessions::wake {

namespace {

using K = Error::Kind;
using LinkKind = ssh::link::Error::Kind;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::wake"};

constexpr std::string_view kPrefix = "No Wake-on-LAN packet was sent: ";

std::string_view link_rest(LinkKind kind) {
    switch (kind) {
        case LinkKind::SshOff:
            return "SSH is turned off for the wake relay. Turn it on in the relay's SSH settings.";
        case LinkKind::NoHostKey:
            return "no host key is accepted for the wake relay. Test its connection and accept "
                   "its key.";
        case LinkKind::Unresolved:
        case LinkKind::RefusedTarget:
            return "the wake relay's host does not resolve to an address the hub may connect to.";
        case LinkKind::UnresolvedInTime:
            static_assert(targets::names::name_limit == std::chrono::seconds(10));
            return "the wake relay's host did not resolve in 10 s.";
        case LinkKind::Unreachable:
        case LinkKind::Timeout:
        case LinkKind::NoKeyExchange:
        case LinkKind::Lost:
            return "the wake relay cannot be reached over SSH.";
        case LinkKind::HostKeyChanged:
            return "the wake relay presented another host key than the accepted one. No "
                   "credential was sent.";
        case LinkKind::NoCredential:
            return "no SSH credential is stored for the wake relay.";
        case LinkKind::CredentialForOtherHost:
            return "the wake relay's address changed after its SSH credential was entered, so "
                   "the hub sent no credential. Enter the credential again in the relay's SSH "
                   "settings.";
        case LinkKind::CredentialRefused:
        case LinkKind::UnreadableKey:
            return "the wake relay did not accept its stored SSH credential, or the stored key "
                   "cannot be read.";
        case LinkKind::CommandRefused:
            return "the wake relay refused to run wakeonlan.";
        case LinkKind::TimeLimit:
            return "wakeonlan did not finish on the wake relay within 10 seconds.";
        case LinkKind::Trust:
        case LinkKind::Credentials:
            break;
    }
    return "the hub could not read or write its records. Try again.";
}

std::string_view rest(const Error& e) {
    switch (e.kind) {
        case K::NotFound:
            return "the device does not exist.";
        case K::NoMacAddress:
            return "the device has no MAC address. Add it in the device's remote access "
                   "settings.";
        case K::NoRelay:
            return "the device's site has no wake relay. Choose one in the site's settings.";
        case K::RelayIsDevice:
            return "the device is its own site's wake relay. Choose another device of the site "
                   "as the wake relay.";
        case K::Link:
            return link_rest(std::get<ssh::link::Error>(e.source).kind);
        case K::NotSent:
            return "wakeonlan failed on the wake relay. Check that it is installed there.";
        case K::Devices:
        case K::Events:
        case K::Database:
            break;
    }
    return "the hub could not read or write its records. Try again.";
}

Error link_error(ssh::link::Error e) {
    return Error{K::Link, std::move(e)};
}

// Steps 2 to 7: everything after the device was read.
asio::awaitable<Outcome> attempt(pg::Pool pool,
                                 std::shared_ptr<const credentials::vault::Vault> vault,
                                 targets::AddressPolicy policy, devices::Device device,
                                 events::Instant sent_at) {
    if (!device.remote.mac_address) {
        co_return std::unexpected(Error::of(K::NoMacAddress));
    }
    // Named copies: GCC 12 can destroy temporaries of a co_await expression
    // twice.
    pg::Pool relay_pool = pool;
    auto relay = co_await devices::wake_relay(std::move(relay_pool), device.site_id);
    if (!relay) {
        co_return std::unexpected(Error{K::Devices, std::move(relay.error())});
    }
    if (!*relay) {
        co_return std::unexpected(Error::of(K::NoRelay));
    }
    if ((*relay)->id == device.id) {
        co_return std::unexpected(Error::of(K::RelayIsDevice));
    }
    devices::Device relay_device = **relay;
    auto link = co_await ssh::link::link(std::move(pool), std::move(vault), std::move(policy),
                                         relay_device);
    if (!link) {
        co_return std::unexpected(link_error(std::move(link.error())));
    }
    auto command = ssh::link::command::wake_on_lan(*device.remote.mac_address);
    auto ran = co_await link->run(std::move(command), kCommandLimit);
    co_await link->close();
    if (!ran) {
        co_return std::unexpected(link_error(std::move(ran.error())));
    }
    // The output is not read: only a reported status 0 means sent.
    if (ran->exit_status != std::optional<std::uint32_t>(0)) {
        co_return std::unexpected(Error::of(K::NotSent));
    }
    co_return WakeSent{relay_device.name, relay_device.id, sent_at};
}

asio::awaitable<std::expected<void, Error>> write_event(pg::Pool pool, events::Bus bus,
                                                        events::NewEvent entry) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error{K::Database, std::move(tx.error())});
    }
    events::AfterCommit signals(std::move(bus));
    auto recorded = co_await events::record(*tx, signals, entry);
    if (!recorded) {
        co_return std::unexpected(Error{K::Events, std::move(recorded.error())});
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error{K::Database, std::move(committed.error())});
    }
    co_return std::expected<void, Error>{};
}

}  // namespace

std::string describe(const Error& error) {
    std::string text;
    switch (error.kind) {
        case K::NotFound:
            return "device " + std::get<devices::DeviceId>(error.source).to_string() + " not found";
        case K::NoMacAddress:
            return "the device has no MAC address";
        case K::NoRelay:
            return "the device's site has no wake relay";
        case K::RelayIsDevice:
            return "the device is its own site's wake relay";
        case K::Link:
            return "the SSH link to the wake relay failed: " +
                   std::string(ssh::link::display(std::get<ssh::link::Error>(error.source)));
        case K::NotSent:
            return "wakeonlan on the wake relay did not succeed";
        case K::Devices:
            return "device store error: " +
                   devices::describe(std::get<devices::Error>(error.source));
        case K::Events:
            return "event store error: " + events::describe(std::get<events::Error>(error.source));
        case K::Database:
            return "database error: " + pg::describe(std::get<pg::Error>(error.source));
    }
    return text;
}

std::string sentence(const Error& error) {
    return std::string(kPrefix) + std::string(rest(error));
}

events::NewEvent event(const devices::Device& device, const Outcome& outcome,
                       events::ActorKind actor, events::Instant at) {
    events::NewEvent e;
    e.at = at;
    e.source = events::Source::Session;
    e.actor = actor;
    e.device = events::EventDevice{device.id, device.name};
    if (outcome) {
        e.severity = events::Severity::Info;
        e.message = "Sent a Wake-on-LAN packet through the wake relay " + outcome->relay_name + ".";
    } else {
        e.severity = events::Severity::Error;
        e.message = sentence(outcome.error());
    }
    return e;
}

asio::awaitable<Outcome> wake(pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
                              targets::AddressPolicy policy, events::Bus bus,
                              devices::DeviceId device, events::Instant sent_at,
                              events::ActorKind actor) {
    pg::Pool read_pool = pool;
    auto found = co_await devices::store::get(std::move(read_pool), device);
    if (!found) {
        if (found.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Error{K::NotFound, device});
        }
        co_return std::unexpected(Error{K::Devices, std::move(found.error())});
    }
    pg::Pool attempt_pool = pool;
    Outcome outcome = co_await attempt(std::move(attempt_pool), std::move(vault), std::move(policy),
                                       *found, sent_at);
    events::NewEvent entry = event(*found, outcome, actor, sent_at);
    auto written = co_await write_event(std::move(pool), std::move(bus), std::move(entry));
    if (!written) {
        const std::string id = device.to_string();
        const std::string why = describe(written.error());
        logger.error("the event of a Wake-on-LAN could not be written",
                     {{"device", id}, {"error", why}});
    }
    co_return outcome;
}

}  // namespace hub::fleet::sessions::wake
