#pragma once

// The metrics page in the Prometheus text exposition format 0.0.4: seven
// gauge families written from one snapshot. Pure: no clock, no database.

#include <string>
#include <string_view>

#include "fleet/checks/exposition/model.hpp"

namespace hub::fleet::checks::exposition {

namespace labels {
// Cleaned to 200 characters, then escaped for a label value.
std::string label_value(std::string_view text);
}  // namespace labels

// device_id, device_name, site (no braces)
std::string device_labels(const model::DeviceIdentity& d);
// check_id, check_name, check_type, then the device's labels
std::string check_labels(const model::CheckSample& c);

std::string render(const model::Snapshot& snapshot);

// The shortest decimal text that reads back as `v`, never with an exponent.
std::string number(double v);

}  // namespace hub::fleet::checks::exposition
