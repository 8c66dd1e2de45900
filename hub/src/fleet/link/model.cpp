/*
 * Translates between the agent's words and the hub's enums by exact comparison, with no state.
 */
#include "fleet/link/model.hpp"

namespace hub::fleet::link::model {

std::string_view word(LinkPath p) {
    switch (p) {
        case LinkPath::Direct:
            return "direct";
        case LinkPath::Relayed:
            return "relayed";
        case LinkPath::None:
            return "none";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a case.
    return "none";
}

// Case matters: "Direct" or an empty word gives nullopt, which keeps an unknown word apart from a
// device whose path is "none".
std::optional<LinkPath> link_path_of(std::string_view w) {
    if (w == "direct") {
        return LinkPath::Direct;
    }
    if (w == "relayed") {
        return LinkPath::Relayed;
    }
    if (w == "none") {
        return LinkPath::None;
    }
    return std::nullopt;
}

// Loses the unknown code: "busy" becomes `Other`, and `display` then gives "other", not "busy".
Refusal refusal_of(std::string_view code) {
    if (code == "device_unknown") {
        return Refusal::DeviceUnknown;
    }
    if (code == "bad_name") {
        return Refusal::BadName;
    }
    if (code == "bad_request") {
        return Refusal::BadRequest;
    }
    return Refusal::Other;
}

std::string_view display(Refusal r) {
    switch (r) {
        case Refusal::DeviceUnknown:
            return "device_unknown";
        case Refusal::BadName:
            return "bad_name";
        case Refusal::BadRequest:
            return "bad_request";
        case Refusal::Other:
            return "other";
    }
    return "other";
}

std::string_view name(Refusal r) {
    switch (r) {
        case Refusal::DeviceUnknown:
            return "DeviceUnknown";
        case Refusal::BadName:
            return "BadName";
        case Refusal::BadRequest:
            return "BadRequest";
        case Refusal::Other:
            return "Other";
    }
    return "Other";
}

}  // namespace hub::fleet::link::model
