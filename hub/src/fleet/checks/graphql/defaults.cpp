/*
 * Takes the default check settings from a coerced GraphQL argument to the stored record.
 * from_argument picks the four numbers out of the JSON object, parse holds them to their bounds
 * and builds the record, and change renders such a record as JSON. One table of bounds supplies
 * the field names, limits and messages, and its row order ties it to the value arrays and the
 * struct's members.
 */
#include "fleet/checks/graphql/defaults.hpp"

#include <boost/json.hpp>
#include <string_view>
#include <typeindex>

namespace hub::fleet::checks::graphql::defaults {

namespace {

struct Bound {
    std::string_view field;
    std::int32_t low;
    std::int32_t high;
    std::string_view sentence;
};

// The same bounds and sentences as the check table's own rules.
constexpr Bound bounds[] = {
    {"intervalSeconds", 10, 86400, "The interval is 10 to 86400 seconds."},
    {"retries", 0, 10, "Retries are 0 to 10."},
    {"retryIntervalSeconds", 5, 3600, "The retry interval is 5 to 3600 seconds."},
    {"degradedThresholdMs", 1, 600000, "The Degraded limit is 1 to 600000 milliseconds."},
};

}  // namespace

std::expected<model::CheckDefaults, std::vector<FieldError>> DefaultsInput::parse() const {
    // Same order as the rows of bounds, since the loop pairs the two by index; a swap would hold a
    // value to another field's limits.
    const std::int32_t values[] = {intervalSeconds, retries, retryIntervalSeconds,
                                   degradedThresholdMs};
    std::vector<FieldError> problems;
    for (std::size_t i = 0; i < std::size(bounds); ++i) {
        // Both ends are allowed: an interval of 10 passes, while 9 adds a problem and the loop
        // goes on to the next field.
        if (values[i] < bounds[i].low || values[i] > bounds[i].high) {
            problems.push_back(FieldError::make(bounds[i].field, bounds[i].sentence));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // The bounds make these casts lossless: no value is negative here, and retries is at most 10.
    return model::CheckDefaults{static_cast<std::uint32_t>(intervalSeconds),
                                static_cast<std::uint8_t>(retries),
                                static_cast<std::uint32_t>(retryIntervalSeconds),
                                static_cast<std::uint32_t>(degradedThresholdMs)};
}

json::Value change(const model::CheckDefaults& d) {
    json::Object o;
    o.insert("intervalSeconds", d.intervalSeconds);
    o.insert("retries", d.retries);
    o.insert("retryIntervalSeconds", d.retryIntervalSeconds);
    o.insert("degradedThresholdMs", d.degradedThresholdMs);
    return o;
}

::graphql::Type DefaultsInput::type() {
    ::graphql::Type t;
    t.kind = ::graphql::TypeKind::InputObject;
    t.name = "CheckDefaultsInput";
    for (const auto& bound : bounds)
        t.input_fields.push_back({.name = std::string(bound.field), .type = "Int!"});
    t.origin = std::type_index(typeid(DefaultsInput));
    return t;
}

std::optional<DefaultsInput> DefaultsInput::from_argument(const boost::json::value& argument) {
    const auto* object = argument.if_object();
    if (!object)
        return std::nullopt;
    std::int32_t values[std::size(bounds)] = {};
    for (std::size_t i = 0; i < std::size(bounds); ++i) {
        const auto* member = object->if_contains(bounds[i].field);
        // A missing member or a number not held as int64 gives nullopt, with no field error.
        if (!member || !member->is_int64())
            return std::nullopt;
        values[i] = static_cast<std::int32_t>(member->get_int64());
    }
    return DefaultsInput{values[0], values[1], values[2], values[3]};
}

}  // namespace hub::fleet::checks::graphql::defaults
