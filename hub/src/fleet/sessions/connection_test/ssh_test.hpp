#pragma once

// Connection tests: what is tested (a saved device or a form's values, over
// SSH, RDP or VNC), the SSH test's plan and probe, and the one result every
// test ends in, with its fixed sentence for the operator. The SSH test sends
// a credential only to the accepted host key; a key it is shown is recorded
// as a sighting, which the operator may then accept.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/credentials/ssh.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/sessions/connection_test/reach.hpp"
#include "fleet/ssh/probe.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/error.hpp"
#include "fleet/trust/records.hpp"
#include "fleet/trust/sightings.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::connection_test {

// The SSH probe, from the start to the end of the sign-in.
inline constexpr std::chrono::seconds kSshLimit{10};
// Each RDP and VNC probe.
inline constexpr std::chrono::seconds kDesktopLimit{8};

enum class Desktop { Rdp, Vnc };

// A saved device over SSH, with the form's credential if one came.
struct SavedSsh {
    devices::DeviceId device;
    std::optional<credentials::ssh::SshSecret> secret;
};
// A form's SSH host.
struct FormSsh {
    std::string host;
    std::uint16_t port = 22;
};
// A form's RDP or VNC host; the security matters for RDP only.
struct FormDesktop {
    std::string host;
    std::uint16_t port = 0;
    devices::RdpSecurity security = devices::RdpSecurity::Nla;
};
struct DesktopSubject {
    Desktop kind = Desktop::Rdp;
    std::variant<devices::DeviceId, FormDesktop> target;
};
using TestSubject = std::variant<SavedSsh, FormSsh, DesktopSubject>;

// What a test found, as the API shows it. Only the outcome functions make
// one; a flag not set is false and a key or certificate not set absent.
struct ConnectionTest {
    std::optional<trust::HostKey> host_key;
    std::optional<trust::ServerCertificate> server_certificate;
    std::string_view message;  // one of the fixed sentences
    bool reachable = false;
    bool authenticated = false;
    bool host_key_changed = false;
    bool certificate_changed = false;
    bool certificate_matched = false;
};

// A result, or the field errors an outcome makes (an address the policy
// refuses is one at `host`).
using Outcome = std::expected<ConnectionTest, std::vector<api_errors::FieldError>>;

// A failure of the test itself: no such saved device, or a store failing.
struct Error {
    enum class Kind { NotFound, Trust, Credentials };
    Kind kind;
    devices::DeviceId device;  // NotFound
    std::variant<std::monostate, trust::Error, credentials::Error> source;
};
std::string describe(const Error& error);

// The shared services a test reaches.
struct Services {
    pg::Pool pool;
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
    trust::sightings::Sightings sightings;
};

// The sentence of an address the policy refuses, at `host`, for every
// protocol.
api_errors::FieldError refused_address();

namespace ssh_test {

struct SignIn {
    std::string user;
    credentials::ssh::SshSecret secret;
};

struct Plan {
    std::string host;
    std::optional<trust::HostKey> accepted;
    // Only with an accepted key and a secret at hand.
    std::optional<SignIn> sign_in;
    std::uint16_t port = 22;
    // The stored secret was entered for another host of the device.
    bool credential_elsewhere = false;
};

// What the probe gave: signed in, the key the device presented, or why not.
struct SignedIn {};
using Probed = std::variant<SignedIn, trust::public_key::PublicKey, Failure>;

asio::awaitable<std::expected<Plan, Error>> plan(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, SavedSsh subject);

// The result of an SSH test; `seen` is the presented key as the sighting
// gave it back (with its first-seen time), when the probe gave a key.
Outcome outcome(const std::optional<trust::HostKey>& accepted, bool credential_elsewhere,
                const Probed& probed, std::optional<trust::HostKey> seen);

// Runs the test of any subject at `now`; the desktop ones go to
// desktop_test::test_desktop.
asio::awaitable<std::expected<Outcome, Error>> test_connection(Services services,
                                                               TestSubject subject,
                                                               trust::observations::Instant now);

}  // namespace ssh_test

}  // namespace hub::fleet::sessions::connection_test
