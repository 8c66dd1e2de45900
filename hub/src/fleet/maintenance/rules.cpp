/*
 * Checks a window form and either builds a NewWindow or gathers the full list of field problems.
 * validate first judges the name and zone, then whether the rule fields sent fit the kind, then
 * the values of those fields, and last the targets. Nothing stops at the first problem: a bad
 * value leaves a default in the half-built rule, which is harmless because the rule leaves the
 * function only when the problem list is empty. start_time and days_of_month can also be called on
 * their own.
 */
#include "fleet/maintenance/rules.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "fleet/maintenance/detail/entered_text.hpp"
#include "fleet/maintenance/targets.hpp"
#include "text.hpp"

namespace hub::fleet::maintenance::rules {

namespace {

using api_errors::FieldError;
using detail::characters;
using detail::trimmed;

// Shared by the wrong shape ("3:00") and the impossible time ("24:00"), so both read the same to
// the operator.
constexpr std::string_view kStartTimeMessage = "Use the 24-hour form HH:MM, such as 03:00.";
// Used for a day out of range and for a list that is too long to be valid.
constexpr std::string_view kDayRangeMessage =
    "Use days 1 to 31, or -1 for the last day of the month.";

// The rule fields of a form, in the order they are judged.
enum class RuleField {
    StartsAt,
    EndsAt,
    FirstStartAt,
    EveryDays,
    Weekdays,
    DaysOfMonth,
    StartTime,
    DurationMinutes,
};
// Form names indexed by RuleField, so the order here must match the enum exactly. A new rule field
// needs an entry in both, plus a case in uses and given; otherwise problems land on the wrong
// field or the loop in validate misses it.
constexpr std::array<std::string_view, 8> kRuleFields = {
    "startsAt", "endsAt",      "firstStartAt", "everyDays",
    "weekdays", "daysOfMonth", "startTime",    "durationMinutes"};

// The table of which fields belong to which kind. validate reads it both ways: a true field must
// be sent and a false one must not, so a Single form with durationMinutes is refused even when its
// two instants are fine.
bool uses(WindowKind kind, RuleField field) {
    using F = RuleField;
    switch (kind) {
        case WindowKind::Manual:
            return false;
        case WindowKind::Single:
            return field == F::StartsAt || field == F::EndsAt;
        case WindowKind::RecurringInterval:
            return field == F::FirstStartAt || field == F::EveryDays || field == F::DurationMinutes;
        case WindowKind::RecurringWeekday:
            return field == F::Weekdays || field == F::StartTime || field == F::DurationMinutes;
        case WindowKind::RecurringDayOfMonth:
            return field == F::DaysOfMonth || field == F::StartTime || field == F::DurationMinutes;
    }
    return false;
}

// Looks at presence only. An empty weekdays list counts as given and is refused later by
// weekday_problem, with its own message.
bool given(const WindowForm& form, RuleField field) {
    switch (field) {
        case RuleField::StartsAt:
            return form.startsAt.has_value();
        case RuleField::EndsAt:
            return form.endsAt.has_value();
        case RuleField::FirstStartAt:
            return form.firstStartAt.has_value();
        case RuleField::EveryDays:
            return form.everyDays.has_value();
        case RuleField::Weekdays:
            return form.weekdays.has_value();
        case RuleField::DaysOfMonth:
            return form.daysOfMonth.has_value();
        case RuleField::StartTime:
            return form.startTime.has_value();
        case RuleField::DurationMinutes:
            return form.durationMinutes.has_value();
    }
    return false;
}

// Null stands for a name that cannot be used; the caller turns it into a problem on the timezone
// field.
const date::time_zone* zone_named(std::string_view name) {
    // The host's zone file is no IANA name: a window would move with the
    // machine's own setting.
    if (name == "localtime") {
        return nullptr;
    }
    // locate_zone reports an unknown name by throwing, so the exception ends here and bad input
    // stays an ordinary result.
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<FieldError> weekday_problem(const std::vector<Weekday>& days) {
    if (days.empty()) {
        return FieldError::make("weekdays", "Choose at least one weekday.");
    }
    // More than seven entries must hold a repeat, but the length gets its own message and the loop
    // below stays short.
    if (days.size() > kWeekDays) {
        return FieldError::make("weekdays", fmt::format("A week has {} days.", kWeekDays));
    }
    std::array<bool, kWeekDays> seen{};
    for (Weekday d : days) {
        // The enum value is the slot, Mon 0 to Sun 6, which fits the seven flags. For {Mon, Wed,
        // Mon} the third entry finds slot 0 already set.
        bool& was = seen[static_cast<std::size_t>(d)];
        if (was) {
            return FieldError::make("weekdays", "Each weekday can appear once.");
        }
        was = true;
    }
    return std::nullopt;
}

// The count and repeats come before the range, so the repeat search never
// looks at more than the longest list allowed.
std::expected<std::vector<std::int8_t>, FieldError> day_list(
    const std::vector<std::int32_t>& days) {
    if (days.empty()) {
        return std::unexpected(FieldError::make("daysOfMonth", "Choose at least one day."));
    }
    // The limit of 32 is the 31 days plus -1. A longer list must contain a repeat or a day out of
    // range, so it can be refused without looking inside.
    if (days.size() > kMostDaysOfMonth) {
        return std::unexpected(FieldError::make("daysOfMonth", kDayRangeMessage));
    }
    // Searches only the entries before i. For {5, 40, 5} the search at i = 2 finds the 5 at index
    // 0, so the repeat is reported and the 40 is not. 31 and -1 are different entries here,
    // although both can mean the same day.
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (std::find(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(i), days[i]) !=
            days.begin() + static_cast<std::ptrdiff_t>(i)) {
            return std::unexpected(FieldError::make("daysOfMonth", "Each day can appear once."));
        }
    }
    return days_of_month(days);
}

std::optional<FieldError> duration_problem(std::int32_t minutes) {
    // Both ends are allowed: 1 and 10080 pass, 0 and 10081 do not. After this check the cast to an
    // unsigned value cannot wrap.
    if (minutes < 1 || minutes > kLongestDurationMinutes) {
        return FieldError::make(
            "durationMinutes",
            fmt::format("The duration must be 1 to {} minutes (7 days).", kLongestDurationMinutes));
    }
    return std::nullopt;
}

}  // namespace

// No trimming and no seconds: " 03:00" and "03:00:00" fail on length alone.
std::expected<std::chrono::nanoseconds, FieldError> start_time(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length test must come first, because the indexing after it relies on five characters
    // being there.
    if (text.size() == 5 && text[2] == ':' && digit(text[0]) && digit(text[1]) && digit(text[3]) &&
        digit(text[4])) {
        // "23:45" gives 2 * 10 + 3 = 23 hours and 4 * 10 + 5 = 45 minutes. Digits alone would let
        // "29:75" through, hence the range test that follows.
        const int hours = (text[0] - '0') * 10 + (text[1] - '0');
        const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
        if (hours < 24 && minutes < 60) {
            return std::chrono::hours(hours) + std::chrono::minutes(minutes);
        }
    }
    return std::unexpected(FieldError::make("startTime", kStartTimeMessage));
}

// Checks range only, keeps the order and accepts an empty list or repeats; day_list adds those
// checks for forms.
std::expected<std::vector<std::int8_t>, FieldError> days_of_month(
    const std::vector<std::int32_t>& days) {
    std::vector<std::int8_t> out;
    out.reserve(days.size());
    for (std::int32_t d : days) {
        if (d != -1 && (d < 1 || d > 31)) {
            return std::unexpected(FieldError::make("daysOfMonth", kDayRangeMessage));
        }
        // The range test leaves -1 to 31, so narrowing to eight bits loses nothing.
        out.push_back(static_cast<std::int8_t>(d));
    }
    return out;
}

std::expected<NewWindow, std::vector<FieldError>> validate(const WindowForm& form) {
    std::vector<FieldError> problems;
    auto add = [&problems](FieldError e) { problems.push_back(std::move(e)); };

    const std::string_view name = trimmed(form.name);
    // Length is judged only for a name that passes this test, so the name field gets at most one
    // problem. The length is taken after trimming, so a name of blanks counts as too short.
    if (!text::is_plain(name)) {
        add(FieldError::make(
            "name", "The name cannot contain control characters or text-direction marks."));
    } else if (const std::size_t n = characters(name); n < 1 || n > kLongestName) {
        add(FieldError::make("name",
                             fmt::format("The name must be 1 to {} characters.", kLongestName)));
    }

    const date::time_zone* zone = zone_named(trimmed(form.timezone));
    if (zone == nullptr) {
        add(FieldError::make("timezone",
                             "Use an IANA time zone name such as Pacific/Auckland or UTC."));
    }

    const std::string_view kind_word = stored(form.kind);
    // Reports missing and surplus fields in the order of kRuleFields, before any value is judged.
    // The switch below skips absent fields, so a missing one is reported once, and it does not
    // judge the value of a surplus one.
    for (std::size_t i = 0; i < kRuleFields.size(); ++i) {
        const auto field = static_cast<RuleField>(i);
        const bool needed = uses(form.kind, field);
        const bool sent = given(form, field);
        if (needed && !sent) {
            add(FieldError::make(kRuleFields[i],
                                 fmt::format("A {} window needs this field.", kind_word)));
        } else if (!needed && sent) {
            add(FieldError::make(kRuleFields[i],
                                 fmt::format("A {} window does not use this field.", kind_word)));
        }
    }

    // Starts as Manual, the variant's first alternative. A Single form lacking an instant leaves
    // it so, but the loop above has already recorded that problem.
    WindowRule rule;
    switch (form.kind) {
        case WindowKind::Manual:
            rule = rule::Manual{};
            break;
        case WindowKind::Single:
            if (form.startsAt && form.endsAt) {
                // Equal instants are refused too: the end is exclusive in schedule::is_active, so
                // such a window would never be in force.
                if (*form.endsAt <= *form.startsAt) {
                    add(FieldError::make("endsAt", "The window must end after it starts."));
                }
                rule = rule::Single{*form.startsAt, *form.endsAt};
            }
            break;
        case WindowKind::RecurringInterval: {
            rule::RecurringInterval r;
            if (form.everyDays) {
                // Zero must not get through, since the schedule divides the days elapsed by this
                // number.
                if (*form.everyDays < 1) {
                    add(FieldError::make("everyDays", "Repeat every 1 day or more."));
                } else {
                    r.every_days = static_cast<std::uint32_t>(*form.everyDays);
                }
            }
            if (form.durationMinutes) {
                if (auto p = duration_problem(*form.durationMinutes)) {
                    add(std::move(*p));
                } else {
                    r.duration_minutes = static_cast<std::uint32_t>(*form.durationMinutes);
                }
            }
            if (form.firstStartAt) {
                r.first_start_at = *form.firstStartAt;
            }
            rule = r;
            break;
        }
        case WindowKind::RecurringWeekday: {
            rule::RecurringWeekday r;
            if (form.weekdays) {
                if (auto p = weekday_problem(*form.weekdays)) {
                    add(std::move(*p));
                } else {
                    r.weekdays = *form.weekdays;
                }
            }
            if (form.startTime) {
                if (auto t = start_time(*form.startTime)) {
                    r.start_time = *t;
                } else {
                    add(std::move(t.error()));
                }
            }
            if (form.durationMinutes) {
                if (auto p = duration_problem(*form.durationMinutes)) {
                    add(std::move(*p));
                } else {
                    r.duration_minutes = static_cast<std::uint32_t>(*form.durationMinutes);
                }
            }
            rule = r;
            break;
        }
        case WindowKind::RecurringDayOfMonth: {
            rule::RecurringDayOfMonth r;
            if (form.daysOfMonth) {
                if (auto days = day_list(*form.daysOfMonth)) {
                    r.days_of_month = std::move(*days);
                } else {
                    add(std::move(days.error()));
                }
            }
            if (form.startTime) {
                if (auto t = start_time(*form.startTime)) {
                    r.start_time = *t;
                } else {
                    add(std::move(t.error()));
                }
            }
            if (form.durationMinutes) {
                if (auto p = duration_problem(*form.durationMinutes)) {
                    add(std::move(*p));
                } else {
                    r.duration_minutes = static_cast<std::uint32_t>(*form.durationMinutes);
                }
            }
            rule = r;
            break;
        }
    }

    // Runs even when problems exist already, so target problems arrive in the same answer, after
    // the others.
    auto checked_targets = targets::validate(form.targets);
    if (!checked_targets) {
        for (FieldError& e : checked_targets.error()) {
            add(std::move(e));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // Dereferencing checked_targets relies on a failed target check having brought at least one
    // error, which makes the test above return first.
    return NewWindow{std::string(name), zone, std::move(rule), std::move(*checked_targets)};
}

}  // namespace hub::fleet::maintenance::rules
