#pragma once

// How a delivery try that did not deliver ended: a fixed reason, the HTTP
// status or SMTP reply code where there is one, and whether a reason that
// is normally final is worth another try. Never the target's reply text.

#include <cstdint>
#include <optional>

#include "fleet/notifications/model.hpp"

namespace hub::fleet::notifications::dispatch::failure {

struct Failure {
    DeliveryReason reason = DeliveryReason::NotUnderstood;
    std::optional<std::int32_t> code;
    bool transient = false;
    friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace hub::fleet::notifications::dispatch::failure
