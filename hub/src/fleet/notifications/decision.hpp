#pragma once

// What one check result announces: a pure rule over the beat, the state the
// check's announcements left and the installation's expiry thresholds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/notifications/model.hpp"

namespace hub::fleet::notifications {

using ids::DeviceId;

// One check result handed to the decision.
struct Observation {
    std::string check_name;
    CheckId check;
    std::string check_type;  // the lower-case type word
    DeviceId device;
    std::string device_name;
    std::string site;  // the site's id as text
    std::optional<std::string> message;
    Instant at;
    std::optional<Instant> cert_not_after;
    std::optional<Instant> domain_not_after;
    bool covered = false;
    Status previous = Status::Unknown;  // the check's status before the beat
    Status status = Status::Unknown;    // the beat's
};

struct Notice {
    NotificationKind kind = NotificationKind::Down;
    std::optional<std::uint32_t> days;  // expiry notices: the whole days left
    friend bool operator==(const Notice&, const Notice&) = default;
};

struct Decision {
    CheckState state;
    std::vector<Notice> notices;
};

namespace decision {

// `certificate_days` in the installation's (descending) order; empty when
// the observation carries no expiry date.
Decision decide(const Observation& o, const CheckState& current, std::uint16_t resend_every_beats,
                const std::vector<std::uint16_t>& certificate_days);

}  // namespace decision

}  // namespace hub::fleet::notifications
