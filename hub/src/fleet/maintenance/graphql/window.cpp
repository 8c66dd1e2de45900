/*
 * Defines the output side of the maintenance schema: the window and target object types, their
 * enums and the resolvers behind each field. window_output wraps a Window under the name of its
 * type; the resolvers then get that same Window back as their parent and read the answer from it.
 * Most fields are plain picks through view(), with of_rule() or a visit giving null where the rule
 * lacks the member. Only `activeNow` needs more than the window, as it asks for the schema's
 * clock.
 */
#include "fleet/maintenance/graphql/window.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <limits>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/maintenance/schedule.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::maintenance::graphql::window {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

template <class Pick>
gql::Field view(std::string name, gql::TypeRef type, Pick pick, std::string description = {}) {
    // The pick is copied into the resolver, which runs long after this call. The parent is
    // dereferenced unchecked, so these fields belong only on a type whose objects are made from a
    // Window.
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& ctx) -> Resolved {
        return pick(*ctx.parent_as<Window>());
    };
    return f;
}

// The member of the rule when it is of kind R, else null.
template <class R, class Pick>
auto of_rule(Pick pick) {
    return [pick](const Window& w) -> gql::Output {
        if (const R* r = std::get_if<R>(&w.rule)) {
            return pick(*r);
        }
        return gql::Output(nullptr);
    };
}

// GraphQL's Int is a signed 32-bit number, while the model counts unsigned. A count above
// 2147483647, such as 3000000000, is answered with null instead of turning negative in the cast.
gql::Output count(std::uint32_t n) {
    if (n > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return gql::Output(nullptr);
    }
    return gql::Output(static_cast<int>(n));
}

gql::Output instant(UtcInstant at) {
    return gql::Output(scalars::date_time_text(at));
}

// "HH:MM": a validated start time has no seconds.
gql::Output clock_time(std::chrono::nanoseconds time_of_day) {
    // Both parts are padded to two digits: 7 hours and 5 minutes give "07:05".
    const std::chrono::hh_mm_ss<std::chrono::nanoseconds> t{time_of_day};
    return gql::Output(fmt::format("{:02}:{:02}", t.hours().count(), t.minutes().count()));
}

gql::Output duration_of(const Window& w) {
    return std::visit(
        [](const auto& r) -> gql::Output {
            // Decided at compile time for each rule type: one with a member named
            // `duration_minutes` reports it, the others give null. A new recurring rule is picked
            // up without a change here as long as it uses that name.
            if constexpr (requires { r.duration_minutes; }) {
                return count(r.duration_minutes);
            } else {
                return gql::Output(nullptr);
            }
        },
        w.rule);
}

gql::Output start_time_of(const Window& w) {
    return std::visit(
        [](const auto& r) -> gql::Output {
            // Works like duration_of, by the member name `start_time`. An interval rule has none,
            // as its time of day is part of its first start, so it gives null.
            if constexpr (requires { r.start_time; }) {
                return clock_time(r.start_time);
            } else {
                return gql::Output(nullptr);
            }
        },
        w.rule);
}

// Answers from the stored flag for a manual window and from the schedule, in the window's own time
// zone, for every other kind. The field is declared `Boolean!`, so by GraphQL's rules an error
// here cannot leave just this field null: the null moves up to the nearest nullable parent.
Resolved active_now(const gql::ResolveContext& ctx) {
    // The clock is needed first, whatever the kind.
    auto shared = api_errors::schema_dependency<clock::SharedClock>(ctx);
    // Two failures are told apart: the schema has no clock at all, whose error is passed on, or it
    // has one whose pointer is empty. The order of the test matters, as `shared` may be
    // dereferenced only when it holds a value.
    if (!shared || !shared->get()) {
        if (!shared) {
            return std::unexpected(std::move(shared.error()));
        }
        return std::unexpected(api_errors::internal(std::string("the schema's clock is empty")));
    }
    const UtcInstant now = shared->get()->now();
    const Window& w = *ctx.parent_as<Window>();
    // A manual window has no times to compute with, so the flag alone decides and `now` goes
    // unused.
    if (std::holds_alternative<rule::Manual>(w.rule)) {
        return gql::Output(w.active_manual);
    }
    return gql::Output(schedule::is_active(w.rule, *w.timezone, now));
}

gql::Type target_type() {
    // The counterpart of view() for fields whose parent is a Target.
    auto pick = [](std::string name, gql::TypeRef type, auto f, std::string description = {}) {
        gql::Field field = gql::field(std::move(name), std::move(type), std::move(description));
        field.resolve = [f](const gql::ResolveContext& ctx) -> Resolved {
            return f(*ctx.parent_as<Target>());
        };
        return field;
    };
    gql::Type t = gql::object_type(
        "WindowTarget", {},
        {pick("type", "TargetType!",
              [](const Target& target) { return gql::Output(graphql_name(target.type())); }),
         pick(
             "target", "String!", [](const Target& target) { return gql::Output(target.value()); },
             "Device ID, check ID or tag name.")});
    // Ties the GraphQL type to the C++ type its resolvers expect as parent; the two must name the
    // same type.
    t.origin = std::type_index(typeid(Target));
    return t;
}

gql::Type window_type() {
    std::vector<gql::Field> fields;
    fields.push_back(
        view("id", "ID!", [](const Window& w) { return gql::Output(w.id.to_string()); }));
    fields.push_back(view("name", "String!", [](const Window& w) { return gql::Output(w.name); }));
    fields.push_back(view("kind", "WindowKind!", [](const Window& w) {
        // The kind is not stored beside the rule but derived from it, so the two cannot disagree.
        return gql::Output(graphql_name(kind_of(w.rule)));
    }));
    fields.push_back(view("timezone", "String!", [](const Window& w) {
        return gql::Output(std::string(w.timezone->name()));
    }));
    // The flag is shown only for manual windows. Other kinds give null rather than false, so a
    // client can tell "switched off" from "has no switch".
    fields.push_back(view(
        "activeManual", "Boolean",
        [](const Window& w) {
            return std::holds_alternative<rule::Manual>(w.rule) ? gql::Output(w.active_manual)
                                                                : gql::Output(nullptr);
        },
        "Manual windows only."));
    fields.push_back(view("startsAt", "DateTime", of_rule<rule::Single>([](const rule::Single& r) {
                              return instant(r.starts_at);
                          }),
                          "Single windows only."));
    fields.push_back(view("endsAt", "DateTime", of_rule<rule::Single>([](const rule::Single& r) {
                              return instant(r.ends_at);
                          }),
                          "Single windows only."));
    fields.push_back(view("firstStartAt", "DateTime",
                          of_rule<rule::RecurringInterval>([](const rule::RecurringInterval& r) {
                              return instant(r.first_start_at);
                          }),
                          "Recurring-interval windows only."));
    fields.push_back(view("everyDays", "Int",
                          of_rule<rule::RecurringInterval>(
                              [](const rule::RecurringInterval& r) { return count(r.every_days); }),
                          "Recurring-interval windows only."));
    fields.push_back(view("weekdays", "[Weekday!]",
                          of_rule<rule::RecurringWeekday>([](const rule::RecurringWeekday& r) {
                              json::array days;
                              for (Weekday d : r.weekdays) {
                                  // These must be the API's spellings, as registered for the
                                  // Weekday enum ("MON"), not the lower-case words of the rule
                                  // document.
                                  days.emplace_back(graphql_name(d));
                              }
                              return gql::Output(json::value(std::move(days)));
                          }),
                          "Recurring-weekday windows only."));
    fields.push_back(
        view("daysOfMonth", "[Int!]",
             of_rule<rule::RecurringDayOfMonth>([](const rule::RecurringDayOfMonth& r) {
                 json::array days;
                 for (std::int8_t d : r.days_of_month) {
                     // Widened so that the array holds ordinary JSON integers; -1 for the last day
                     // passes through unchanged.
                     days.emplace_back(static_cast<std::int64_t>(d));
                 }
                 return gql::Output(json::value(std::move(days)));
             }),
             "Recurring-day-of-month windows only: 1..31, or -1 for the last day of "
             "the month."));
    fields.push_back(view("startTime", "String", start_time_of,
                          "Recurring-weekday and recurring-day-of-month windows: `HH:MM` local; "
                          "may end after midnight."));
    fields.push_back(view("durationMinutes", "Int", duration_of, "Every recurring kind."));
    // The list type allows no null, so a window without targets gives an empty list. The order is
    // that of the window.
    fields.push_back(view("targets", "[WindowTarget!]!", [](const Window& w) {
        std::vector<gql::Output> out;
        out.reserve(w.targets.size());
        for (const Target& t : w.targets) {
            // The name must be the one target_type() registers, and the wrapped value a Target,
            // since that is what the resolvers there read back.
            out.push_back(gql::Output::object(t, "WindowTarget"));
        }
        return gql::Output::list(std::move(out));
    }));
    // Built without view(), because view() hands its pick the window only and this resolver needs
    // the whole context to find the clock.
    gql::Field now = gql::field("activeNow", "Boolean!",
                                "Whether the window is in force now, by the schema's clock.");
    now.resolve = active_now;
    fields.push_back(std::move(now));
    gql::Type t = gql::object_type("MaintenanceWindow", {}, std::move(fields));
    t.origin = std::type_index(typeid(Window));
    return t;
}

gql::Type enum_type(std::string name, std::string description,
                    std::initializer_list<std::string_view> values, const std::type_info& origin) {
    std::vector<gql::EnumValue> out;
    // The names are copied into owned strings, so the type does not depend on the storage of the
    // views passed in.
    for (std::string_view v : values) {
        out.push_back(gql::EnumValue{.name = std::string(v)});
    }
    gql::Type t = gql::enum_type(std::move(name), std::move(description), std::move(out));
    t.origin = std::type_index(origin);
    return t;
}

}  // namespace

// The values come from graphql_name(), the same tables the input readers search, so every name
// offered here is one they can read. A new enumerator must be added to its list here by hand.
// input::register_types calls this as well, so a builder given both sets of types receives these
// enums twice, from this one definition.
void register_enums(gql::SchemaBuilder& builder) {
    builder.add(enum_type(
        "WindowKind", "The five kinds of window the operator can create.",
        {graphql_name(WindowKind::Manual), graphql_name(WindowKind::Single),
         graphql_name(WindowKind::RecurringInterval), graphql_name(WindowKind::RecurringWeekday),
         graphql_name(WindowKind::RecurringDayOfMonth)},
        typeid(WindowKind)));
    builder.add(enum_type(
        "Weekday", "A day of the week; `Mon` is the first.",
        {graphql_name(Weekday::Mon), graphql_name(Weekday::Tue), graphql_name(Weekday::Wed),
         graphql_name(Weekday::Thu), graphql_name(Weekday::Fri), graphql_name(Weekday::Sat),
         graphql_name(Weekday::Sun)},
        typeid(Weekday)));
    builder.add(enum_type("TargetType", "What a window applies to.",
                          {graphql_name(TargetType::Device), graphql_name(TargetType::Check),
                           graphql_name(TargetType::Tag)},
                          typeid(TargetType)));
}

// Besides the two object types this adds what their fields refer to by name, the enums and the
// DateTime scalar.
void register_types(gql::SchemaBuilder& builder) {
    register_enums(builder);
    builder.add(scalars::date_time_type());
    builder.add(target_type());
    builder.add(window_type());
}

// The type name must match the one in window_type(), whose resolvers expect a Window as parent.
// The window is moved in, so the caller gives up its copy.
gql::Output window_output(Window window) {
    return gql::Output::object(std::move(window), "MaintenanceWindow");
}

}  // namespace hub::fleet::maintenance::graphql::window
