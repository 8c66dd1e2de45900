#include "fleet/sessions/connection_test/desktop_test.hpp"

#include "fleet/trust/store.hpp"

namespace hub::fleet::sessions::connection_test::desktop_test {

namespace {

constexpr std::string_view kNoSignIn = " The hub does not sign in during a test.";

ConnectionTest with(std::string_view message, bool reachable) {
    ConnectionTest t;
    t.message = message;
    t.reachable = reachable;
    return t;
}

Error trust_error(trust::Error e, devices::DeviceId device) {
    if (std::holds_alternative<trust::Error::NotFound>(e.kind)) {
        return Error{Error::Kind::NotFound, device, std::monostate{}};
    }
    return Error{Error::Kind::Trust, device, std::move(e)};
}

}  // namespace

std::uint32_t requested_protocols(devices::RdpSecurity security) {
    if (security == devices::RdpSecurity::Rdp) {
        return 0;
    }
    return rdp::kTls | rdp::kCredSsp | rdp::kCredSspEarlyAuth;
}

asio::awaitable<std::expected<Plan, Error>> plan(pg::Pool pool, DesktopSubject subject) {
    Plan out;
    out.kind = subject.kind;
    if (auto* form = std::get_if<FormDesktop>(&subject.target)) {
        out.host = std::move(form->host);
        out.port = form->port;
        out.security = form->security;
        co_return out;
    }
    const devices::DeviceId id = std::get<devices::DeviceId>(subject.target);
    pg::Pool device_pool = pool;
    auto device = co_await trust::find_device(std::move(device_pool), id);
    if (!device) {
        co_return std::unexpected(trust_error(std::move(device.error()), id));
    }
    out.host = device->host;
    if (subject.kind == Desktop::Vnc) {
        out.port = device->remote.vnc.port;
        co_return out;
    }
    out.port = device->remote.rdp.port;
    out.security = device->remote.rdp.security;
    std::vector<devices::DeviceId> ids{id};
    auto accepted = co_await trust::server_certificates(std::move(pool), std::move(ids));
    if (!accepted) {
        co_return std::unexpected(trust_error(std::move(accepted.error()), id));
    }
    if (auto found = accepted->find(id); found != accepted->end()) {
        out.accepted = found->second;
    }
    co_return out;
}

Outcome unreached(Failure failure, std::string_view wrong_service) {
    switch (failure) {
        case Failure::DoesNotResolve:
            return with("The host name does not resolve.", false);
        case Failure::RefusedAddress:
            return std::unexpected(std::vector<api_errors::FieldError>{refused_address()});
        case Failure::NoAnswer:
            return with("The device does not answer on that port.", false);
        case Failure::TimeLimit:
            return with("The device did not finish within 8 seconds.", false);
        case Failure::NoTlsHandshake:
            return with("The device answered on RDP but did not complete a TLS handshake.", true);
        case Failure::WrongService:
        case Failure::KeyUnreadable:
        case Failure::CredentialRefused:
            break;
    }
    return with(wrong_service, false);
}

Outcome rdp_outcome(const std::optional<trust::ServerCertificate>& accepted,
                    const rdp::Reply& reply, const std::optional<trust::ServerCertificate>& seen) {
    if (std::holds_alternative<rdp::StandardOnly>(reply)) {
        return with(
            "The device offers only standard RDP security, which has no certificate to check. "
            "The hub does not sign in during a test.",
            true);
    }
    if (std::holds_alternative<rdp::SecurityRefused>(reply)) {
        return with(
            "The device refused the RDP security the hub asked for. Check the security setting. "
            "The hub does not sign in during a test.",
            true);
    }
    if (const auto* failure = std::get_if<Failure>(&reply)) {
        return unreached(*failure, "The device did not answer as an RDP server.");
    }
    const auto& presented = std::get<rdp::Presented>(reply);
    const std::string fingerprint = presented.certificate.fingerprint.rendered(':');
    if (accepted && accepted->fingerprint_sha256 == fingerprint) {
        ConnectionTest t = with(
            "The server certificate is the accepted one. The hub does not sign in during a test, "
            "so the credential was not checked.",
            true);
        t.certificate_matched = true;
        return t;
    }
    ConnectionTest t;
    t.reachable = true;
    t.server_certificate = seen;
    if (accepted) {
        t.certificate_changed = true;
        t.message =
            "The device presented a different server certificate from the one accepted. Accept "
            "the new certificate only if you know why it changed. The hub does not sign in during "
            "a test.";
    } else {
        t.message =
            "The hub has not accepted this server certificate yet. Compare its fingerprint with "
            "the device's own, then accept it. An unsaved device must be saved first. The hub "
            "does not sign in during a test.";
    }
    return t;
}

Outcome vnc_outcome(const std::expected<vnc::VncServer, Failure>& verdict) {
    if (verdict) {
        return with(
            "The device answered as a VNC server. The hub does not sign in during a test; no "
            "credential was sent.",
            true);
    }
    return unreached(verdict.error(), "The device did not answer as a VNC server.");
}

asio::awaitable<std::expected<Outcome, Error>> test_desktop(Services services,
                                                            DesktopSubject subject,
                                                            trust::observations::Instant now) {
    auto planned = co_await plan(services.pool, std::move(subject));
    if (!planned) {
        co_return std::unexpected(std::move(planned.error()));
    }
    const std::chrono::milliseconds limit = kDesktopLimit;
    // The host's look-up takes its share of the limit first.
    const auto started = std::chrono::steady_clock::now();
    auto looking = reach::look_up(planned->host, limit);
    auto named = co_await std::move(looking);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - (std::chrono::steady_clock::now() - started));
    if (!named) {
        if (planned->kind == Desktop::Vnc) {
            co_return vnc_outcome(std::unexpected(named.error()));
        }
        co_return rdp_outcome(planned->accepted, named.error(), std::nullopt);
    }
    Target target{planned->host, planned->port, services.policy, std::move(*named)};
    if (planned->kind == Desktop::Vnc) {
        auto reading = vnc::read_banner(std::move(target));
        auto verdict = co_await reach::within(left, std::move(reading));
        co_return vnc_outcome(verdict);
    }
    auto reading =
        rdp::read_server_certificate(std::move(target), requested_protocols(planned->security));
    auto timed = co_await runtime::timeout(left, std::move(reading));
    rdp::Reply reply = Failure::TimeLimit;
    if (timed) {
        reply = std::move(*timed);
    }
    std::optional<trust::ServerCertificate> seen;
    if (const auto* presented = std::get_if<rdp::Presented>(&reply)) {
        const auto at = trust::sightings::Endpoint::make(planned->host, planned->port);
        auto observed = services.sightings.observe_certificate(at, presented->certificate, now);
        const auto& c = observed.value;
        std::optional<trust::StoredTime> not_after;
        if (c.not_after) {
            not_after = trust::StoredTime(*c.not_after);
        }
        seen = trust::ServerCertificate{c.fingerprint.rendered(':'), c.subject, not_after,
                                        trust::stored_time(observed.first_seen)};
    }
    co_return rdp_outcome(planned->accepted, reply, seen);
}

}  // namespace hub::fleet::sessions::connection_test::desktop_test
