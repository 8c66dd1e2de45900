#pragma once

// The connection argument values the hub gives the gateway for one session,
// by argument name, and the time zone of the handshake. The gateway asks
// for the names it accepts; a name missing here is sent empty.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/credentials/secret.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/trust/records.hpp"
#include "guac_protocol/connect.hpp"

namespace hub::fleet::sessions::tunnel::arguments {

// The value sent for "security".
std::string_view security_word(devices::RdpSecurity security);

// The values of an RDP (`vnc` false) or VNC session to `target`: the
// address the opening found and tested. `security` is the device's
// setting, or for "any" the protocol the device chose when its certificate
// was read. Fails with the name of a value that is not UTF-8 ("password").
std::expected<guac_protocol::ArgValues, std::string> connect_values(
    bool vnc, const devices::Device& device, std::string_view drive_root,
    const credentials::secret::Secret* password, const trust::ServerCertificate* accepted,
    const devices::IpAddr& target, devices::RdpSecurity security);

// The ticket's zone when it has the form of one, else "UTC".
std::string time_zone(const std::optional<std::string>& zone);

}  // namespace hub::fleet::sessions::tunnel::arguments
