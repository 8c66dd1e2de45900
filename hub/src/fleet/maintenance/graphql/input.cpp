/*
 * Turns the JSON value of a window argument into a typed record, and that record into the form the
 * area works with. MaintenanceWindowInput::read takes the object apart with small readers that are
 * combined for lists, enums and optional members; WindowForm::from then moves the result over.
 * register_types declares the same members to the schema, so a name, a type or a "!" changed there
 * needs the same change in read. Only shape is judged here: any reader that fails makes the whole
 * record fail, without saying which member it was.
 */
#include "fleet/maintenance/graphql/input.hpp"

#include <limits>
#include <typeindex>
#include <utility>

#include "fleet/maintenance/graphql/window.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"

namespace hub::fleet::maintenance {

namespace graphql::input {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;

// Each reader gives false for a value of another shape.
bool read_text(const json::value& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = std::string(v.get_string());
    return true;
}

// The bounds are compared as 64-bit numbers before the cast, so 2147483648 is refused instead of
// wrapping to a negative value. A double such as 7.0 is refused too.
bool read_int(const json::value& v, std::int32_t& out) {
    if (!v.is_int64() || v.get_int64() < std::numeric_limits<std::int32_t>::min() ||
        v.get_int64() > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(v.get_int64());
    return true;
}

// A text that is no date-time counts as a wrong shape, and `out` is then left as it was.
bool read_instant(const json::value& v, UtcInstant& out) {
    if (!v.is_string()) {
        return false;
    }
    auto at = scalars::read_date_time(v.get_string());
    if (!at) {
        return false;
    }
    out = *at;
    return true;
}

template <class E, class From>
auto enum_reader(From from) {
    // The converter is copied into the returned reader, which is used after this call has ended. A
    // word the converter does not know is refused just like a value that is no string.
    return [from](const json::value& v, E& out) {
        if (!v.is_string()) {
            return false;
        }
        auto value = from(std::string_view(v.get_string()));
        if (!value) {
            return false;
        }
        out = *value;
        return true;
    };
}

template <class T, class Read>
auto list_reader(Read read) {
    // Items are appended straight to `out`, so it must start empty, and after a failure it holds
    // the items before the bad one. An empty array succeeds with an empty list; under optional()
    // that is a given value, unlike null.
    return [read](const json::value& v, std::vector<T>& out) {
        if (!v.is_array()) {
            return false;
        }
        for (const json::value& item : v.get_array()) {
            T value{};
            if (!read(item, value)) {
                return false;
            }
            out.push_back(std::move(value));
        }
        return true;
    };
}

bool read_target(const json::value& v, WindowTargetInput& out) {
    if (!v.is_object()) {
        return false;
    }
    // Both members must be present. The target text is taken as it stands, without a check that it
    // fits the type.
    const json::object& o = v.get_object();
    const json::value* type = o.if_contains("type");
    const json::value* target = o.if_contains("target");
    return type && target && enum_reader<TargetType>(target_type_from_graphql)(*type, out.type) &&
           read_text(*target, out.target);
}

// Left out and null are both not given.
template <class T, class Read>
bool optional(const json::object& o, std::string_view key, std::optional<T>& out, Read read) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    // The value is read into a local first, so a refused one leaves `out` empty rather than half
    // filled.
    T value{};
    if (!read(*v, value)) {
        return false;
    }
    out = std::move(value);
    return true;
}

template <class T, class Read>
bool required(const json::object& o, std::string_view key, T& out, Read read) {
    // Null goes on to the reader, and each reader above refuses it, so null fails here where
    // optional() accepts it.
    const json::value* v = o.if_contains(key);
    return v != nullptr && read(*v, out);
}

}  // namespace

std::optional<MaintenanceWindowInput> MaintenanceWindowInput::read(const json::value& coerced) {
    if (!coerced.is_object()) {
        return std::nullopt;
    }
    const json::object& o = coerced.get_object();
    MaintenanceWindowInput in;
    // The chain stops at the first member that fails; whatever `in` holds by then is dropped with
    // it.
    const bool ok =
        required(o, "name", in.name, read_text) &&
        required(o, "kind", in.kind, enum_reader<WindowKind>(window_kind_from_graphql)) &&
        required(o, "timezone", in.timezone, read_text) &&
        optional(o, "startsAt", in.startsAt, read_instant) &&
        optional(o, "endsAt", in.endsAt, read_instant) &&
        optional(o, "firstStartAt", in.firstStartAt, read_instant) &&
        optional(o, "everyDays", in.everyDays, read_int) &&
        optional(o, "weekdays", in.weekdays,
                 list_reader<Weekday>(enum_reader<Weekday>(weekday_from_graphql))) &&
        optional(o, "daysOfMonth", in.daysOfMonth, list_reader<std::int32_t>(read_int)) &&
        optional(o, "startTime", in.startTime, read_text) &&
        optional(o, "durationMinutes", in.durationMinutes, read_int) &&
        required(o, "targets", in.targets, list_reader<WindowTargetInput>(read_target));
    if (!ok) {
        return std::nullopt;
    }
    return in;
}

void register_types(gql::SchemaBuilder& builder) {
    // The inputs use the same enum definitions as the window's output type, so a kind or weekday
    // is spelled alike in both directions.
    window::register_enums(builder);
    builder.add(scalars::date_time_type());
    auto field = [](std::string name, gql::TypeRef type) {
        return gql::InputValue{std::move(name), std::move(type), std::nullopt, {}};
    };
    // A type marked "!" here matches required() or a reader that refuses null in read(); the
    // unmarked ones match optional().
    gql::Type target = gql::input_type("WindowTargetInput", {},
                                       {field("type", "TargetType!"), field("target", "String!")});
    target.origin = std::type_index(typeid(WindowTargetInput));
    builder.add(std::move(target));
    gql::Type window = gql::input_type(
        "MaintenanceWindowInput", {},
        {field("name", "String!"), field("kind", "WindowKind!"), field("timezone", "String!"),
         field("startsAt", "DateTime"), field("endsAt", "DateTime"),
         field("firstStartAt", "DateTime"), field("everyDays", "Int"),
         field("weekdays", "[Weekday!]"), field("daysOfMonth", "[Int!]"),
         field("startTime", "String"), field("durationMinutes", "Int"),
         field("targets", "[WindowTargetInput!]!")});
    window.origin = std::type_index(typeid(MaintenanceWindowInput));
    builder.add(std::move(window));
}

}  // namespace graphql::input

// Takes the input by value so that texts and lists can be moved out of it. Nothing is checked or
// dropped: members not given stay empty, and targets keep their order and duplicates.
WindowForm WindowForm::from(graphql::input::MaintenanceWindowInput input) {
    WindowForm form;
    form.name = std::move(input.name);
    form.kind = input.kind;
    form.timezone = std::move(input.timezone);
    form.startsAt = input.startsAt;
    form.endsAt = input.endsAt;
    form.firstStartAt = input.firstStartAt;
    form.everyDays = input.everyDays;
    form.weekdays = std::move(input.weekdays);
    form.daysOfMonth = std::move(input.daysOfMonth);
    form.startTime = std::move(input.startTime);
    form.durationMinutes = input.durationMinutes;
    form.targets.reserve(input.targets.size());
    for (auto& t : input.targets) {
        form.targets.push_back(TargetEntry{t.type, std::move(t.target)});
    }
    return form;
}

}  // namespace hub::fleet::maintenance
