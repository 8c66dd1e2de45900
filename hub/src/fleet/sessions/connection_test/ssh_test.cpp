#include "fleet/sessions/connection_test/ssh_test.hpp"

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/sessions/connection_test/desktop_test.hpp"
#include "fleet/trust/store.hpp"

namespace hub::fleet::sessions::connection_test {

namespace {

Error trust_error(trust::Error e, devices::DeviceId device) {
    if (std::holds_alternative<trust::Error::NotFound>(e.kind)) {
        return Error{Error::Kind::NotFound, device, std::monostate{}};
    }
    return Error{Error::Kind::Trust, device, std::move(e)};
}

Failure failure_of(ssh::SshError e) {
    switch (e) {
        case ssh::SshError::Unresolved:
            return Failure::DoesNotResolve;
        case ssh::SshError::RefusedTarget:
            return Failure::RefusedAddress;
        case ssh::SshError::Unreachable:
            return Failure::NoAnswer;
        case ssh::SshError::UnresolvedInTime:
            return Failure::DoesNotResolve;
        case ssh::SshError::Timeout:
            return Failure::TimeLimit;
        case ssh::SshError::UnreadableKey:
            return Failure::KeyUnreadable;
        case ssh::SshError::CredentialRefused:
            return Failure::CredentialRefused;
        case ssh::SshError::Lost:
            break;
    }
    return Failure::WrongService;
}

ConnectionTest reached(std::string_view message) {
    ConnectionTest t;
    t.reachable = true;
    t.message = message;
    return t;
}

ConnectionTest nothing(std::string_view message) {
    ConnectionTest t;
    t.message = message;
    return t;
}

// The probe that fits the plan, under the SSH limit, which the host's
// look-up takes its share of first.
asio::awaitable<ssh_test::Probed> probe(const ssh_test::Plan& plan, targets::AddressPolicy policy) {
    const std::chrono::milliseconds limit = kSshLimit;
    const auto started = std::chrono::steady_clock::now();
    auto looking = reach::look_up(plan.host, limit);
    auto named = co_await std::move(looking);
    if (!named) {
        co_return named.error();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - (std::chrono::steady_clock::now() - started));
    if (plan.accepted && plan.sign_in) {
        auto signing =
            ssh::probe::sign_in(plan.host, plan.port, std::move(policy), limit, plan.accepted->key,
                                plan.sign_in->user, plan.sign_in->secret, std::move(*named));
        auto timed = co_await runtime::timeout(left, std::move(signing));
        if (!timed) {
            co_return Failure::TimeLimit;
        }
        if (std::holds_alternative<ssh::probe::SignedIn>(*timed)) {
            co_return ssh_test::SignedIn{};
        }
        if (auto* other = std::get_if<ssh::probe::OtherKey>(&*timed)) {
            co_return std::move(other->key);
        }
        co_return failure_of(std::get<ssh::SshError>(*timed));
    }
    auto reading = ssh::probe::read_host_key(plan.host, plan.port, std::move(policy), limit,
                                             std::move(*named));
    auto timed = co_await runtime::timeout(left, std::move(reading));
    if (!timed) {
        co_return Failure::TimeLimit;
    }
    if (!*timed) {
        co_return failure_of(timed->error());
    }
    co_return std::move(**timed);
}

}  // namespace

std::string describe(const Error& error) {
    switch (error.kind) {
        case Error::Kind::NotFound:
            return "device " + error.device.to_string() + " not found";
        case Error::Kind::Trust:
            return "session store error: " + trust::display(std::get<trust::Error>(error.source));
        case Error::Kind::Credentials:
            return "credential store error: " +
                   credentials::display(std::get<credentials::Error>(error.source));
    }
    return "connection test error";
}

api_errors::FieldError refused_address() {
    return api_errors::FieldError::make(
        "host",
        "The host resolves to a loopback, link-local, multicast or unspecified address, or to one "
        "in a network the hub refuses (PELKO_PROBE_DENY). Enter the address the device has on its "
        "network.");
}

namespace ssh_test {

asio::awaitable<std::expected<Plan, Error>> plan(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, SavedSsh subject) {
    // Named copies: GCC 12 can destroy temporaries of a co_await expression
    // twice.
    pg::Pool device_pool = pool;
    auto device = co_await trust::find_device(std::move(device_pool), subject.device);
    if (!device) {
        co_return std::unexpected(trust_error(std::move(device.error()), subject.device));
    }
    pg::Pool key_pool = pool;
    auto accepted = co_await trust::host_key(std::move(key_pool), subject.device);
    if (!accepted) {
        co_return std::unexpected(trust_error(std::move(accepted.error()), subject.device));
    }
    Plan out;
    out.host = device->host;
    out.port = device->ssh.port;
    out.accepted = std::move(*accepted);
    // Without an accepted key no secret is looked at, the form's neither.
    if (!out.accepted) {
        co_return out;
    }
    if (subject.secret) {
        out.sign_in = SignIn{device->ssh.username, std::move(*subject.secret)};
        co_return out;
    }
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(Error{Error::Kind::Credentials, subject.device,
                                        credentials::Error::database(db.error())});
    }
    credentials::DeviceBinding binding(device->id, device->host);
    auto stored = co_await credentials::load_ssh(*db, *vault, binding);
    if (!stored) {
        if (stored.error().kind == credentials::Error::Kind::EnteredForOtherHost) {
            out.credential_elsewhere = true;
            co_return out;
        }
        co_return std::unexpected(
            Error{Error::Kind::Credentials, subject.device, std::move(stored.error())});
    }
    if (*stored) {
        out.sign_in = SignIn{device->ssh.username, std::move(**stored)};
    }
    co_return out;
}

Outcome outcome(const std::optional<trust::HostKey>& accepted, bool credential_elsewhere,
                const Probed& probed, std::optional<trust::HostKey> seen) {
    if (std::holds_alternative<SignedIn>(probed)) {
        ConnectionTest t = reached("Connected and signed in.");
        t.authenticated = true;
        return t;
    }
    if (const auto* key = std::get_if<trust::public_key::PublicKey>(&probed)) {
        if (!accepted) {
            ConnectionTest t = reached(
                "The hub has not accepted this host key yet. Compare its fingerprint with the "
                "device's own, then accept it to sign in. An unsaved device must be saved first.");
            t.host_key = std::move(seen);
            return t;
        }
        if (!(accepted->key == *key)) {
            ConnectionTest t = reached(
                "The device presented a different host key from the one accepted. No credential "
                "was sent. Accept the new key only if you know why it changed.");
            t.host_key = std::move(seen);
            t.host_key_changed = true;
            return t;
        }
        if (credential_elsewhere) {
            return reached(
                "The host key is the accepted one, but the device's address changed after its SSH "
                "credential was entered, so no credential was sent. Enter the credential again.");
        }
        return reached(
            "The host key is the accepted one, but the hub holds no credential for this device.");
    }
    switch (std::get<Failure>(probed)) {
        case Failure::DoesNotResolve:
            return nothing("The host name does not resolve.");
        case Failure::RefusedAddress:
            return std::unexpected(std::vector<api_errors::FieldError>{refused_address()});
        case Failure::NoAnswer:
            return nothing("The device does not answer on its SSH port.");
        case Failure::TimeLimit:
            return nothing("The device did not finish within 10 seconds.");
        case Failure::KeyUnreadable:
            return reached("The private key or its passphrase cannot be read.");
        case Failure::CredentialRefused:
            return reached("The device refused the credential.");
        case Failure::WrongService:
        case Failure::NoTlsHandshake:
            break;
    }
    return nothing("The device did not complete an SSH key exchange.");
}

asio::awaitable<std::expected<Outcome, Error>> test_connection(Services services,
                                                               TestSubject subject,
                                                               trust::observations::Instant now) {
    if (auto* desktop = std::get_if<DesktopSubject>(&subject)) {
        auto testing = desktop_test::test_desktop(std::move(services), std::move(*desktop), now);
        co_return co_await std::move(testing);
    }
    Plan planned;
    if (auto* form = std::get_if<FormSsh>(&subject)) {
        planned.host = form->host;
        planned.port = form->port;
    } else {
        auto planning = plan(services.pool, services.vault, std::move(std::get<SavedSsh>(subject)));
        auto made = co_await std::move(planning);
        if (!made) {
            co_return std::unexpected(std::move(made.error()));
        }
        planned = std::move(*made);
    }
    targets::AddressPolicy policy = services.policy;
    Probed probed = co_await probe(planned, std::move(policy));
    // The secret is not needed past the probe.
    planned.sign_in.reset();
    std::optional<trust::HostKey> seen;
    if (const auto* key = std::get_if<trust::public_key::PublicKey>(&probed)) {
        const auto at = trust::sightings::Endpoint::make(planned.host, planned.port);
        auto observed = services.sightings.observe(at, *key, now);
        seen = trust::HostKey{std::move(observed.value), trust::stored_time(observed.first_seen)};
    }
    co_return outcome(planned.accepted, planned.credential_elsewhere, probed, std::move(seen));
}

}  // namespace ssh_test

}  // namespace hub::fleet::sessions::connection_test
