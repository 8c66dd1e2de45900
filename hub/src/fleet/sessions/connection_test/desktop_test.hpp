#pragma once

// The RDP and VNC connection tests: neither signs in. RDP reads the server
// certificate through the security negotiation and compares it with the
// accepted one; VNC only recognises the server's banner.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "fleet/sessions/connection_test/rdp.hpp"
#include "fleet/sessions/connection_test/ssh_test.hpp"
#include "fleet/sessions/connection_test/vnc.hpp"

namespace hub::fleet::sessions::connection_test::desktop_test {

struct Plan {
    std::string host;
    std::uint16_t port = 0;
    Desktop kind = Desktop::Rdp;
    devices::RdpSecurity security = devices::RdpSecurity::Nla;
    std::optional<trust::ServerCertificate> accepted;  // RDP of a saved device only
};

// 0 for standard RDP security, else TLS, CredSSP and CredSSP with the early
// authorization result.
std::uint32_t requested_protocols(devices::RdpSecurity security);

asio::awaitable<std::expected<Plan, Error>> plan(pg::Pool pool, DesktopSubject subject);

// `seen` is the presented certificate as the sighting gave it back.
Outcome rdp_outcome(const std::optional<trust::ServerCertificate>& accepted,
                    const rdp::Reply& reply, const std::optional<trust::ServerCertificate>& seen);
Outcome vnc_outcome(const std::expected<vnc::VncServer, Failure>& verdict);
Outcome unreached(Failure failure, std::string_view wrong_service);

asio::awaitable<std::expected<Outcome, Error>> test_desktop(Services services,
                                                            DesktopSubject subject,
                                                            trust::observations::Instant now);

}  // namespace hub::fleet::sessions::connection_test::desktop_test
