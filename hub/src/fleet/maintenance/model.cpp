/*
 * Holds the words and documents of the window model: it converts kinds, weekdays and target types
 * between enum and text, writes a rule as JSON and reads one back, and puts errors into words.
 * rule_document and read_rule are two halves of one format, so a member changed in one must change
 * in the other. Enums, word tables and variants are tied together by position alone. Reading goes
 * through Members, which keeps the first failure and answers later reads with placeholders, so
 * read_rule can fill a rule first and ask about failure afterwards.
 */
#include "fleet/maintenance/model.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

#include "scalars.hpp"

namespace hub::fleet::maintenance {

namespace json = boost::json;

namespace {

// These tables are indexed by enum value to write a word and searched to read one, so each must
// keep the order of its enumerators. kKinds and kDays are the words of the rule document: once one
// is changed, read_rule refuses documents that hold the old word.
constexpr std::array<std::string_view, 5> kKinds = {"manual", "single", "recurring_interval",
                                                    "recurring_weekday", "recurring_day_of_month"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// The API's spellings of the same values, position by position: index 3 is "recurring_weekday"
// above and "RECURRING_WEEKDAY" here.
constexpr std::array<std::string_view, 5> kKindNames = {
    "MANUAL", "SINGLE", "RECURRING_INTERVAL", "RECURRING_WEEKDAY", "RECURRING_DAY_OF_MONTH"};
constexpr std::array<std::string_view, 7> kDayNames = {"MON", "TUE", "WED", "THU",
                                                       "FRI", "SAT", "SUN"};
constexpr std::array<std::string_view, 3> kTargetNames = {"DEVICE", "CHECK", "TAG"};

template <class E, std::size_t N>
std::optional<E> position_of(const std::array<std::string_view, N>& words, std::string_view word) {
    // The index found becomes the enum value: "TUE" is at 1 in kDayNames and gives the Weekday
    // with value 1. The match is exact, so "tue" is not found there.
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& words) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        // The separator goes before every word but the first: two words a and b give "one of `a`,
        // `b`".
        out += (i ? ", `" : "`") + std::string(words[i]) + "`";
    }
    return out;
}

std::string_view json_type(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "boolean";
        // All three number kinds share one word, so a message does not show whether a number was
        // whole, negative or too large.
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "sequence";
        case json::kind::object:
            return "map";
    }
    return "value";
}

// The members of one rule document, each read with its reason on failure.
class Members {
  public:
    // Keeps a reference, so the object must outlive this reader.
    explicit Members(const json::object& o) : o_(o) {}

    // After a failure this gives null even for a key that is present, which turns every later read
    // into a placeholder and keeps the first reason. A single rule without both instants reports
    // only "missing field `startsAt`".
    const json::value* need(std::string_view key) {
        const json::value* v = o_.if_contains(key);
        if (v == nullptr && !failed) {
            failed = "missing field `" + std::string(key) + "`";
        }
        return failed ? nullptr : v;
    }

    UtcInstant instant(std::string_view key) {
        const json::value* v = need(key);
        if (v == nullptr) {
            return {};
        }
        if (!v->is_string()) {
            // The comma expression records the reason and then returns a placeholder; the caller
            // learns of the failure from `failed`, not from the value.
            return wrong(*v, "an RFC 3339 date-time"), UtcInstant{};
        }
        auto at = scalars::read_date_time(v->get_string());
        if (!at) {
            return wrong(*v, "an RFC 3339 date-time"), UtcInstant{};
        }
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(*at);
    }

    // Both bounds are included, and `high` must not be negative because it is compared as an
    // unsigned number below. A number out of range is reported like a wrong type: -1 for
    // `everyDays` gives "invalid type: number, expected an integer".
    std::int64_t integer(std::string_view key, std::int64_t low, std::int64_t high) {
        const json::value* v = need(key);
        if (v == nullptr) {
            return 0;
        }
        std::optional<std::int64_t> n;
        if (v->is_int64()) {
            // A JSON integer may be held as signed or unsigned. The unsigned one is measured
            // against `high` before the conversion, so it cannot overflow the signed type.
            n = v->get_int64();
        } else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(high)) {
            n = std::int64_t(v->get_uint64());
        }
        if (!n || *n < low || *n > high) {
            return wrong(*v, "an integer"), 0;
        }
        return *n;
    }

    // The pointer leads into the document itself. Null means a failure was recorded, while an
    // empty array comes back as a valid pointer.
    const json::array* array(std::string_view key) {
        const json::value* v = need(key);
        if (v == nullptr) {
            return nullptr;
        }
        if (!v->is_array()) {
            return wrong(*v, "a sequence"), nullptr;
        }
        return &v->get_array();
    }

    std::chrono::nanoseconds time_of_day(std::string_view key) {
        const json::value* v = need(key);
        if (v == nullptr) {
            return {};
        }
        // "HH:MM:SS" as the writer writes it.
        auto digits = [](std::string_view s, std::size_t at) -> int {
            // Reads two characters, so `at + 1` must lie inside the text; the length check below
            // ensures that for 0, 3 and 6. The -1 for a non-digit fails the range tests that
            // follow.
            if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
                return -1;
            }
            return (s[at] - '0') * 10 + (s[at + 1] - '0');
        };
        if (v->is_string()) {
            std::string_view s = v->get_string();
            if (s.size() == 8 && s[2] == ':' && s[5] == ':') {
                const int h = digits(s, 0), m = digits(s, 3), sec = digits(s, 6);
                // "23:59:59" passes, "24:00:00" and a leap second's "23:59:60" do not. "07:30:00"
                // becomes 7 hours plus 30 minutes since midnight.
                if (h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 60) {
                    return std::chrono::hours(h) + std::chrono::minutes(m) +
                           std::chrono::seconds(sec);
                }
            }
        }
        return wrong(*v, "a time of day"), std::chrono::nanoseconds{};
    }

    // Keeps an earlier reason if there is one, so callers may report without checking first.
    void wrong(const json::value& v, std::string_view expected) {
        if (!failed) {
            failed = "invalid type: " + std::string(json_type(v)) + ", expected " +
                     std::string(expected);
        }
    }

    // The first failure, or empty while all reads have succeeded. Values read so far mean
    // something only while it is empty.
    std::optional<std::string> failed;

  private:
    const json::object& o_;
};

}  // namespace

// Like the other table lookups below, this has no bounds check: the value must be one of the
// enumerators.
std::string_view stored(WindowKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

std::string_view json_word(Weekday day) {
    return kDays[static_cast<std::size_t>(day)];
}

std::string_view graphql_name(WindowKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<WindowKind> window_kind_from_graphql(std::string_view name) {
    return position_of<WindowKind>(kKindNames, name);
}

std::optional<Weekday> weekday_from_json_word(std::string_view word) {
    return position_of<Weekday>(kDays, word);
}

std::string_view graphql_name(Weekday day) {
    return kDayNames[static_cast<std::size_t>(day)];
}

std::optional<Weekday> weekday_from_graphql(std::string_view name) {
    return position_of<Weekday>(kDayNames, name);
}

std::string_view graphql_name(TargetType type) {
    return kTargetNames[static_cast<std::size_t>(type)];
}

std::optional<TargetType> target_type_from_graphql(std::string_view name) {
    return position_of<TargetType>(kTargetNames, name);
}

// Relies on the shared text being at least six characters long and ending in the offset: a text
// ending in "05+00:00" comes out ending in "05Z".
std::string rule_instant_text(UtcInstant at) {
    std::string text = scalars::date_time_text(at);
    // The shared writer ends in "+00:00"; the rule document spells UTC "Z".
    text.resize(text.size() - 6);
    text += 'Z';
    return text;
}

// Always two digits for hours, minutes and seconds of a time within one day, which is the
// eight-character form Members::time_of_day accepts. A fraction of a second is dropped.
std::string start_time_text(std::chrono::nanoseconds time_of_day) {
    const std::chrono::hh_mm_ss<std::chrono::nanoseconds> t{time_of_day};
    return fmt::format("{:02}:{:02}:{:02}", t.hours().count(), t.minutes().count(),
                       t.seconds().count());
}

// Writes `kind` first and then the members of that kind. An interval of 7 days and 90 minutes gets
// "everyDays" 7 and "durationMinutes" 90 after its "firstStartAt".
json::object rule_document(const WindowRule& rule) {
    json::object out;
    out["kind"] = stored(kind_of(rule));
    std::visit(
        [&out](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // A manual rule matches no branch, so its document is just the kind. A new rule type
            // would pass through in the same way without a compile error until it gets a branch.
            if constexpr (std::is_same_v<R, rule::Single>) {
                out["startsAt"] = rule_instant_text(r.starts_at);
                out["endsAt"] = rule_instant_text(r.ends_at);
            } else if constexpr (std::is_same_v<R, rule::RecurringInterval>) {
                out["firstStartAt"] = rule_instant_text(r.first_start_at);
                out["everyDays"] = r.every_days;
                out["durationMinutes"] = r.duration_minutes;
            } else if constexpr (std::is_same_v<R, rule::RecurringWeekday>) {
                json::array days;
                for (Weekday d : r.weekdays) {
                    days.emplace_back(json_word(d));
                }
                out["weekdays"] = std::move(days);
                out["startTime"] = start_time_text(r.start_time);
                out["durationMinutes"] = r.duration_minutes;
            } else if constexpr (std::is_same_v<R, rule::RecurringDayOfMonth>) {
                json::array days;
                for (std::int8_t d : r.days_of_month) {
                    days.emplace_back(static_cast<std::int64_t>(d));
                }
                out["daysOfMonth"] = std::move(days);
                out["startTime"] = start_time_text(r.start_time);
                out["durationMinutes"] = r.duration_minutes;
            }
        },
        rule);
    return out;
}

std::string rule_text(const WindowRule& rule) {
    return json::serialize(rule_document(rule));
}

// The variant's alternatives must stand in the order of the WindowKind enumerators; reordering one
// side alone would give windows the wrong kind.
WindowKind kind_of(const WindowRule& rule) {
    return static_cast<WindowKind>(rule.index());
}

// Gives the rule or the first reason it cannot be read. Members the kind does not use are ignored.
// Only types and the limits of the number types are checked, not whether the values make a
// sensible window: an empty weekday list or 0 days is read as it stands.
std::expected<WindowRule, std::string> read_rule(const json::value& document) {
    if (!document.is_object()) {
        return std::unexpected("invalid type: " + std::string(json_type(document)) +
                               ", expected a rule document");
    }
    Members m(document.get_object());
    const json::value* kind = m.need("kind");
    if (!kind) {
        return std::unexpected(*m.failed);
    }
    if (!kind->is_string()) {
        m.wrong(*kind, "a kind word");
        return std::unexpected(*m.failed);
    }
    const std::string_view word = kind->get_string();
    // The table's size stands for "not found", as no word can have that position.
    std::size_t index = kKinds.size();
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i] == word) {
            index = i;
        }
    }
    if (index == kKinds.size()) {
        return std::unexpected("unknown variant `" + std::string(word) + "`, expected " +
                               one_of(kKinds));
    }
    // The upper limit for day counts and durations, so the casts to 32 bits below cannot change a
    // value.
    constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    WindowRule out;
    switch (static_cast<WindowKind>(index)) {
        case WindowKind::Manual:
            out = rule::Manual{};
            break;
        case WindowKind::Single:
            // Braces evaluate their items from left to right, so when both instants are bad,
            // `startsAt` is the one reported.
            out = rule::Single{m.instant("startsAt"), m.instant("endsAt")};
            break;
        case WindowKind::RecurringInterval: {
            rule::RecurringInterval r;
            r.first_start_at = m.instant("firstStartAt");
            r.every_days = static_cast<std::uint32_t>(m.integer("everyDays", 0, kU32));
            r.duration_minutes = static_cast<std::uint32_t>(m.integer("durationMinutes", 0, kU32));
            out = r;
            break;
        }
        case WindowKind::RecurringWeekday: {
            rule::RecurringWeekday r;
            if (const json::array* days = m.array("weekdays")) {
                for (const json::value& d : *days) {
                    std::size_t at = kDays.size();
                    // The string test is part of the loop condition, so an item of another type is
                    // never read as text and simply stays "not found".
                    for (std::size_t i = 0; d.is_string() && i < kDays.size(); ++i) {
                        if (kDays[i] == d.get_string()) {
                            at = i;
                        }
                    }
                    // A wrong type and an unknown word get different reasons. The loop ends at the
                    // first bad item, since the rule is refused anyway.
                    if (at == kDays.size()) {
                        if (!d.is_string()) {
                            m.wrong(d, "a weekday word");
                        } else if (!m.failed) {
                            m.failed = "unknown variant `" + std::string(d.get_string()) +
                                       "`, expected " + one_of(kDays);
                        }
                        break;
                    }
                    r.weekdays.push_back(static_cast<Weekday>(at));
                }
            }
            r.start_time = m.time_of_day("startTime");
            r.duration_minutes = static_cast<std::uint32_t>(m.integer("durationMinutes", 0, kU32));
            out = r;
            break;
        }
        case WindowKind::RecurringDayOfMonth: {
            rule::RecurringDayOfMonth r;
            if (const json::array* days = m.array("daysOfMonth")) {
                for (const json::value& d : *days) {
                    // Checked against the range of the 8-bit member, so the cast keeps the value:
                    // 300 is refused here instead of becoming 44, while 40 is read.
                    if (!d.is_int64() || d.get_int64() < -128 || d.get_int64() > 127) {
                        m.wrong(d, "an i8");
                        break;
                    }
                    r.days_of_month.push_back(static_cast<std::int8_t>(d.get_int64()));
                }
            }
            r.start_time = m.time_of_day("startTime");
            r.duration_minutes = static_cast<std::uint32_t>(m.integer("durationMinutes", 0, kU32));
            out = r;
            break;
        }
    }
    // The one check for all member reads above; a rule holding placeholders must not get past it.
    if (m.failed) {
        return std::unexpected(*m.failed);
    }
    return out;
}

// The lower-case words written to the audit trail, apart from the API's upper-case names in
// kTargetNames.
std::string_view stored(TargetType type) {
    switch (type) {
        case TargetType::Device:
            return "device";
        case TargetType::Check:
            return "check";
        case TargetType::Tag:
            return "tag";
    }
    return {};
}

// As with kind_of, the order of the variant's alternatives must match the enumerators of
// TargetType.
TargetType Target::type() const {
    return static_cast<TargetType>(what.index());
}

std::string Target::value() const {
    if (const DeviceId* d = std::get_if<DeviceId>(&what)) {
        return d->to_string();
    }
    if (const CheckId* c = std::get_if<CheckId>(&what)) {
        return c->to_string();
    }
    // What remains is the tag name. std::get throws for any other alternative, so a new kind of
    // target needs its own branch above.
    return std::get<std::string>(what);
}

// Unlike the API's answer, this text names the missing window's id. For invalid input it lists the
// fields, and for a database failure it leaves the cause out.
std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            return "maintenance window " + e.window.to_string() + " not found";
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.problems);
        case Error::Kind::Database:
            return "database error";
    }
    return {};
}

}  // namespace hub::fleet::maintenance
