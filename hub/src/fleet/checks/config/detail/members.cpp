/*
 * Reads typed members out of a JSON object and refuses with a text naming the member at fault.
 * Each reader looks up only its own key, so unexpected members go unnoticed unless known_members
 * is called as well.
 */
#include "fleet/checks/config/detail/members.hpp"

#include <algorithm>

namespace hub::fleet::checks::config::detail {

Read<void> known_members(const json::Object& object, std::initializer_list<std::string_view> names,
                         std::string_view what) {
    // Stops at the first unknown member. Without this check a misspelt optional name would
    // silently give the fallback.
    for (const auto& m : object) {
        if (std::find(names.begin(), names.end(), m.key) == names.end()) {
            return refused(fmt::format("{} has no member {}", what, m.key));
        }
    }
    return {};
}

Read<std::uint64_t> whole(const json::Object& object, std::string_view key, std::uint64_t max,
                          std::optional<std::uint64_t> fallback) {
    const json::Value* v = object.find(key);
    if (v == nullptr) {
        // The fallback stands in only for an absent member and is not held against `max`. A member
        // that is present but wrong is refused even when there is a fallback.
        if (fallback) {
            return *fallback;
        }
        return refused(fmt::format("the member {} is missing", key));
    }
    if (const json::Number* n = v->if_number()) {
        // `max` itself is allowed: with 255, 255 passes and 256 is refused.
        if (auto u = n->to_uint64(); u && *u <= max) {
            return *u;
        }
    }
    return refused(fmt::format("the member {} is not a whole number from 0 to {}", key, max));
}

Read<std::string> text(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr) {
        return refused(fmt::format("the member {} is missing", key));
    }
    if (const std::string* s = v->if_string()) {
        return *s;
    }
    return refused(fmt::format("the member {} is not a text", key));
}

Read<std::optional<std::string>> optional_text(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    // Absent and null both mean none, while an empty text stays a text.
    if (v == nullptr || v->is_null()) {
        return std::optional<std::string>{};
    }
    if (const std::string* s = v->if_string()) {
        return std::optional<std::string>(*s);
    }
    return refused(fmt::format("the member {} is not a text", key));
}

Read<bool> boolean(const json::Object& object, std::string_view key, bool fallback) {
    const json::Value* v = object.find(key);
    // Unlike in optional_text, null is not taken as absent here: it is refused below.
    if (v == nullptr) {
        return fallback;
    }
    if (const bool* b = v->if_bool()) {
        return *b;
    }
    return refused(fmt::format("the member {} is not true or false", key));
}

}  // namespace hub::fleet::checks::config::detail
