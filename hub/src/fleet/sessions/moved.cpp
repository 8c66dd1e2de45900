/*
 * Checks whether a device's stored credential still opens for the host the device has now, and
 * refuses the session if it was entered for another one. The path runs from the device row to a
 * binding of its id and host, then to a trial load of the credential. Only a refusal writes
 * anything: a warning event is committed first, and the conflict is returned after it.
 */
#include "fleet/sessions/moved.hpp"

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/events/events.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/store.hpp"

namespace hub::fleet::sessions::start::moved {

namespace {

// Whether the stored credential opens: true, false when it was entered for
// another host, or the credential store's error.
asio::awaitable<Result<bool>> opens(pg::Pool pool, const credentials::vault::Vault& vault,
                                    const credentials::DeviceBinding& binding, Protocol protocol) {
    // This connection is local to the check, so it is gone before refuse_moved begins its
    // transaction.
    auto conn = co_await pool.acquire();
    if (!conn) {
        co_return std::unexpected(store::database(conn.error()));
    }
    std::optional<credentials::Error> failed;
    if (protocol == Protocol::Ssh) {
        auto secret = co_await credentials::load_ssh(*conn, vault, binding);
        if (!secret) {
            failed = std::move(secret.error());
        }
    } else {
        const auto kind = protocol == Protocol::Rdp ? credentials::password::Protocol::Rdp
                                                    : credentials::password::Protocol::Vnc;
        auto password = co_await credentials::load_password(*conn, vault, binding, kind);
        if (!password) {
            // The password is loaded only to see whether it opens, so it is wiped at once. An
            // empty result, with no password stored, also counts as opening.
            failed = std::move(password.error());
        } else if (*password) {
            (*password)->wipe();
        }
    }
    if (!failed) {
        co_return true;
    }
    // Only this kind means the address moved; other failures go back as errors, so a store fault
    // isn't reported as a conflict.
    if (failed->kind == credentials::Error::Kind::EnteredForOtherHost) {
        co_return false;
    }
    co_return std::unexpected(credentials_error(*failed));
}

}  // namespace

Error credentials_error(const credentials::Error& e) {
    Error carried = Error::carrying(Error::Kind::Credentials, credentials::display(e));
    // Error::carrying takes only text, so the abandoned database wait is copied separately to stay
    // visible to the process log.
    carried.given_up = e.given_up;
    return carried;
}

events::NewEvent event(const Conflict& conflict, const devices::Device& device,
                       events::ActorKind actor, Instant at) {
    events::NewEvent e;
    e.at = at;
    e.severity = events::Severity::Warning;
    e.source = events::Source::Session;
    e.actor = actor;
    e.device = events::EventDevice{device.id, device.name};
    e.message = std::string(display(conflict));
    return e;
}

// Success means the credential opened. The vault is held by reference across every wait, so it
// must outlive the awaitable.
asio::awaitable<Result<void>> refuse_moved(pg::Pool pool, const credentials::vault::Vault& vault,
                                           events::Bus bus, Instant now, DeviceId device,
                                           Protocol protocol, events::ActorKind actor) {
    auto found = co_await find_device(pool, device);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    const credentials::DeviceBinding binding(found->id, found->host);
    auto opened = co_await opens(pool, vault, binding, protocol);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    if (*opened) {
        co_return Result<void>{};
    }
    const Conflict conflict = Conflict::moved(protocol);
    const events::NewEvent warning = event(conflict, *found, actor, now);
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    events::AfterCommit signals(bus);
    // If recording or committing fails, the caller gets that store error in place of the conflict.
    if (auto recorded = co_await events::record(*tx, signals, warning); !recorded) {
        co_return std::unexpected(end::events_error(recorded.error()));
    }
    if (auto done = co_await events::commit(*tx, signals); !done) {
        co_return std::unexpected(store::database(done.error()));
    }
    co_return std::unexpected(Error::of_conflict(conflict));
}

}  // namespace hub::fleet::sessions::start::moved
