#pragma once

// The records the link agent's control replies carry, as the hub reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/credentials/secret.hpp"
#include "scalars.hpp"

namespace hub::fleet::link::model {

// Microseconds, so that a time far in the past (an agent's zero time) is
// still a time: a nanosecond clock ends in 1677.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// How a device reaches the hub now.
enum class LinkPath { Direct, Relayed, None };

// Why the agent refused a request; codes the hub has no use for are `Other`.
enum class Refusal { DeviceUnknown, BadName, BadRequest, Other };

// "direct", "relayed", "none": the word on the wire.
std::string_view word(LinkPath p);
std::optional<LinkPath> link_path_of(std::string_view word);

// The code byte for byte; anything else is `Other`.
Refusal refusal_of(std::string_view code);
// "device_unknown", "bad_name", "bad_request", "other".
std::string_view display(Refusal r);
// "DeviceUnknown", ...: the debug form.
std::string_view name(Refusal r);

// One permitted device of the link.
struct ListedDevice {
    std::string key;  // sent back unchanged to revoke the device
    std::string fingerprint;
    std::string name;
    scalars::IpAddr address;
    Instant expires;
    std::int64_t streams = 0;
    LinkPath path = LinkPath::None;
    std::optional<std::string> relay;

    friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

// One open invite.
struct ListedInvite {
    std::string id;  // what cancelling takes
    std::string name;
    Instant expires;

    friend bool operator==(const ListedInvite&, const ListedInvite&) = default;
};

// A new invite: its text is shown to the operator once and never kept.
struct MadeInvite {
    credentials::secret::Secret invite;
    Instant expires;
};

// What a revocation did.
struct Revoked {
    std::int64_t streams_closed = 0;

    friend bool operator==(const Revoked&, const Revoked&) = default;
};

}  // namespace hub::fleet::link::model
