/*
 * Checks the validation of maintenance window forms and their targets, and the JSON text in which
 * a window's rule is stored. The form tests start from a builder whose form passes, alter a copy,
 * and compare the field and message pairs that come back, in order. The target tests do the same
 * with lists of entries and also check which entries survive. The document tests write a rule,
 * parse the text and write it again, so text equality stands in for comparing rules. The
 * table-driven tests use non-fatal checks on most rows, with the row's label or text printed on
 * failure.
 */
#include "fleet/maintenance/rules.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/maintenance/targets.hpp"
#include "scalars.hpp"

namespace hub::fleet::maintenance {
namespace {

using api_errors::FieldError;
using std::chrono::hours;
using std::chrono::minutes;

// Lower case with hyphens is the form in which the target tests expect an id to come back,
// whatever spelling went in.
constexpr std::string_view kUuid = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";

// The expectation does not stop the test, so the dereference below still runs on a failed read.
// Pass a well-formed literal with an offset.
UtcInstant at(std::string_view text) {
    auto t = scalars::read_date_time(text);
    EXPECT_TRUE(t) << text;
    return *t;
}

// The base for the other builders. It sets just the fields shared by the window kinds, because a
// manual window is refused when a schedule field is present, even one holding 0.
WindowForm manual_form() {
    WindowForm f;
    f.name = "Patch night";
    f.kind = WindowKind::Manual;
    f.timezone = "UTC";
    f.targets = {{TargetType::Tag, "lab"}};
    return f;
}

// Adds exactly the three fields this kind needs. A row that alters one of them therefore gets
// problems from that change alone.
WindowForm weekday_form() {
    WindowForm f = manual_form();
    f.kind = WindowKind::RecurringWeekday;
    f.weekdays = std::vector<Weekday>{Weekday::Mon};
    f.startTime = "03:00";
    f.durationMinutes = 60;
    return f;
}

// Has the same start and duration as the weekday form, but the day list takes the place of the
// weekdays; sending both lists would be refused.
WindowForm day_form() {
    WindowForm f = manual_form();
    f.kind = WindowKind::RecurringDayOfMonth;
    f.daysOfMonth = std::vector<std::int32_t>{1};
    f.startTime = "03:00";
    f.durationMinutes = 60;
    return f;
}

// This kind takes a full instant for its first start, not a clock time, so startTime stays unset.
WindowForm interval_form() {
    WindowForm f = manual_form();
    f.kind = WindowKind::RecurringInterval;
    f.firstStartAt = at("2026-01-01T03:00:00Z");
    f.everyDays = 3;
    f.durationMinutes = 60;
    return f;
}

// The end is an explicit instant one hour after the start, so there is no duration. The dates are
// fixed and the form must still pass once they are past.
WindowForm single_form() {
    WindowForm f = manual_form();
    f.kind = WindowKind::Single;
    f.startsAt = at("2026-01-01T03:00:00Z");
    f.endsAt = at("2026-01-01T04:00:00Z");
    return f;
}

// Flattens the validator's errors into pairs that gtest can compare and print. An empty result
// means the form passed. The order is kept, so a row also fixes the order in which problems are
// reported.
std::vector<std::pair<std::string, std::string>> problems_of(const WindowForm& form) {
    std::vector<std::pair<std::string, std::string>> out;
    auto checked = rules::validate(form);
    if (!checked) {
        for (const FieldError& e : checked.error()) {
            out.emplace_back(e.field, e.message);
        }
    }
    return out;
}

// The unit may be longer than one byte. With "é", 100 repeats make 100 characters but 200 bytes in
// UTF-8, which tells a character limit from a byte limit. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

using Problems = std::vector<std::pair<std::string, std::string>>;

// One row of the table below. The problems must match in full: a missing, extra or reordered one
// fails the row.
struct FormCase {
    std::string what;
    WindowForm form;
    Problems problems;  // empty: the form passes
};

// Takes the form by value, so the change works on a private copy and the altered form can be built
// inside the table's initializer.
template <class Change>
WindowForm changed(WindowForm form, Change change) {
    change(form);
    return form;
}

// Rows sit on both sides of a limit where there is one: 100 and 101 characters, 10080 and 10081
// minutes, 23:59 and 24:00. Some rows break two rules at once to fix which message wins, such as
// the tab in a name that is also too long, which gives the marks message alone.
TEST(WindowRules, ReportsEveryProblemOfAFormOnItsField) {
    // These four messages are shared by several rows. The text is compared whole, so a change of
    // wording in the validator has to be made here too.
    const std::string range = "Use days 1 to 31, or -1 for the last day of the month.";
    const std::string clock_form = "Use the 24-hour form HH:MM, such as 03:00.";
    const std::string marks = "The name cannot contain control characters or text-direction marks.";
    const std::string length = "The name must be 1 to 100 characters.";
    const std::vector<FormCase> cases = {
        {"a manual window", manual_form(), {}},
        {"a weekday window", weekday_form(), {}},
        {"a day-of-month window with the last day",
         changed(day_form(),
                 [](WindowForm& f) {
                     // 31 and -1 may stand together although they name the same date in a 31-day
                     // month; the repeat check compares the numbers, not the dates.
                     f.daysOfMonth = std::vector<std::int32_t>{31, -1};
                 }),
         {}},
        {"an interval window", interval_form(), {}},
        {"a single window wholly in the past", single_form(), {}},
        {"three problems in order",
         changed(interval_form(),
                 [](WindowForm& f) {
                     // Two blanks get the length message, as an empty name does, so the length is
                     // judged after trimming. The two faults that follow must still be reported:
                     // validation does not stop at the first problem.
                     f.name = "  ";
                     f.timezone = "Mars/Olympus";
                     f.firstStartAt.reset();
                 }),
         {{"name", length},
          {"timezone", "Use an IANA time zone name such as Pacific/Auckland or UTC."},
          {"firstStartAt", "A recurring_interval window needs this field."}}},
        {"100 accented characters pass",
         changed(manual_form(), [](WindowForm& f) { f.name = repeat("é", 100); }),
         {}},
        {"101 characters fail",
         changed(manual_form(), [](WindowForm& f) { f.name = repeat("é", 101); }),
         {{"name", length}}},
        {"a tab gives only the marks message",
         changed(manual_form(), [](WindowForm& f) { f.name = "a\tb" + repeat("x", 120); }),
         {{"name", marks}}},
        {"a zero-width space",
         changed(manual_form(), [](WindowForm& f) { f.name = "a\u200Bb"; }),
         {{"name", marks}}},
        {"a right-to-left mark",
         changed(manual_form(), [](WindowForm& f) { f.name = "a\u200Fb"; }),
         {{"name", marks}}},
        {"a zone with spaces around it",
         changed(manual_form(), [](WindowForm& f) { f.timezone = " Pacific/Auckland "; }),
         {}},
        {"a zone in other letter case",
         changed(manual_form(), [](WindowForm& f) { f.timezone = "utc"; }),
         {{"timezone", "Use an IANA time zone name such as Pacific/Auckland or UTC."}}},
        {"a manual window with a duration of 0",
         changed(manual_form(), [](WindowForm& f) { f.durationMinutes = 0; }),
         {{"durationMinutes", "A manual window does not use this field."}}},
        {"an empty weekday list is sent",
         changed(weekday_form(), [](WindowForm& f) { f.weekdays = std::vector<Weekday>{}; }),
         {{"weekdays", "Choose at least one weekday."}}},
        {"no weekday list",
         changed(weekday_form(), [](WindowForm& f) { f.weekdays.reset(); }),
         {{"weekdays", "A recurring_weekday window needs this field."}}},
        {"eight weekdays",
         changed(weekday_form(),
                 [](WindowForm& f) { f.weekdays = std::vector<Weekday>(8, Weekday::Mon); }),
         {{"weekdays", "A week has 7 days."}}},
        {"a weekday twice",
         changed(weekday_form(),
                 [](WindowForm& f) {
                     // Two entries are well under the limit of seven, so this reaches the repeat
                     // check. The row above with eight Mondays breaks both rules and gets the "7
                     // days" message instead.
                     f.weekdays = std::vector<Weekday>{Weekday::Mon, Weekday::Mon};
                 }),
         {{"weekdays", "Each weekday can appear once."}}},
        {"days 0, 0 report the repeat",
         changed(day_form(),
                 [](WindowForm& f) {
                     // 0 is out of range as well as repeated, yet one problem is expected: the
                     // repeat takes precedence over the range.
                     f.daysOfMonth = std::vector<std::int32_t>{0, 0};
                 }),
         {{"daysOfMonth", "Each day can appear once."}}},
        {"an empty day list",
         changed(day_form(), [](WindowForm& f) { f.daysOfMonth = std::vector<std::int32_t>{}; }),
         {{"daysOfMonth", "Choose at least one day."}}},
        {"day 32",
         changed(day_form(), [](WindowForm& f) { f.daysOfMonth = std::vector<std::int32_t>{32}; }),
         {{"daysOfMonth", range}}},
        {"day 128",
         changed(day_form(),
                 [](WindowForm& f) {
                     // 128 is one more than a signed 8-bit integer can hold and would become -128
                     // if narrowed. The value has to be refused with the range message, and the
                     // valid 1 beside it does not help.
                     f.daysOfMonth = std::vector<std::int32_t>{1, 128};
                 }),
         {{"daysOfMonth", range}}},
        {"33 days, however valid their values",
         changed(day_form(),
                 [](WindowForm& f) {
                     // There are 32 allowed values, 1 to 31 and -1, so a list of 33 cannot be free
                     // of both repeats and bad values. This one runs from 1 to 33 without a repeat
                     // and gets a single range message for the whole list.
                     std::vector<std::int32_t> days(33);
                     for (int i = 0; i < 33; ++i) {
                         days[i] = i + 1;
                     }
                     f.daysOfMonth = days;
                 }),
         {{"daysOfMonth", range}}},
        {"start 23:59", changed(weekday_form(), [](WindowForm& f) { f.startTime = "23:59"; }), {}},
        {"start 3:00",
         changed(weekday_form(), [](WindowForm& f) { f.startTime = "3:00"; }),
         {{"startTime", clock_form}}},
        {"start 24:00",
         changed(weekday_form(), [](WindowForm& f) { f.startTime = "24:00"; }),
         {{"startTime", clock_form}}},
        {"start 03:60",
         changed(day_form(), [](WindowForm& f) { f.startTime = "03:60"; }),
         {{"startTime", clock_form}}},
        {"start 03:00:00",
         changed(weekday_form(), [](WindowForm& f) { f.startTime = "03:00:00"; }),
         {{"startTime", clock_form}}},
        {"start with a leading space",
         changed(weekday_form(), [](WindowForm& f) { f.startTime = " 03:00"; }),
         {{"startTime", clock_form}}},
        {"a duration of a week",
         changed(weekday_form(), [](WindowForm& f) { f.durationMinutes = 10080; }),
         {}},
        {"a minute longer",
         changed(weekday_form(), [](WindowForm& f) { f.durationMinutes = 10081; }),
         {{"durationMinutes", "The duration must be 1 to 10080 minutes (7 days)."}}},
        {"every day", changed(interval_form(), [](WindowForm& f) { f.everyDays = 1; }), {}},
        {"every 0 days",
         changed(interval_form(), [](WindowForm& f) { f.everyDays = 0; }),
         {{"everyDays", "Repeat every 1 day or more."}}},
        {"ending where it starts",
         changed(single_form(), [](WindowForm& f) { f.endsAt = f.startsAt; }),
         {{"endsAt", "The window must end after it starts."}}},
        {"a single window with a weekday rule's fields",
         changed(single_form(),
                 [](WindowForm& f) {
                     // The fields are set here in another order than the expected problems. The
                     // missing endsAt comes first, then the unused weekdays and startTime, so the
                     // validator's order counts and not the caller's.
                     f.startTime = "03:00";
                     // An empty list still counts as sent. It is refused as unused and does not
                     // get the "at least one weekday" message, which belongs to the weekday kind.
                     f.weekdays = std::vector<Weekday>{};
                     f.endsAt.reset();
                 }),
         {{"endsAt", "A single window needs this field."},
          {"weekdays", "A single window does not use this field."},
          {"startTime", "A single window does not use this field."}}},
        {"targets follow the window's problems",
         changed(manual_form(),
                 [](WindowForm& f) {
                     // Both parts of the form are bad. The problem of the targets is added after
                     // that of the name, so a bad window does not hide a bad target list.
                     f.name = "";
                     f.targets = {};
                 }),
         {{"name", length}, {"targets", "Choose at least one device, check or tag."}}},
    };
    // EXPECT_EQ lets the loop go on, so one run shows all the failing rows, told apart by their
    // label.
    for (const FormCase& c : cases) {
        EXPECT_EQ(problems_of(c.form), c.problems) << c.what;
    }
}

// The table above looks at refusals; this test looks at the values a passing form turns into,
// including trimmed text and the parsed clock time.
TEST(WindowRules, BuildsTheRuleFromTheValidatedValues) {
    WindowForm f = weekday_form();
    f.name = "  Nightly  ";
    f.timezone = " Europe/Berlin";
    // Friday before Monday is out of calendar order on purpose of the check below: the rule must
    // keep the order sent, without sorting.
    f.weekdays = std::vector<Weekday>{Weekday::Fri, Weekday::Mon};
    // Becomes a duration since local midnight, here 7 h + 5 min = 425 minutes. The leading zeros
    // are required, since "3:00" is refused above.
    f.startTime = "07:05";
    auto window = rules::validate(f);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->name, "Nightly");
    EXPECT_EQ(window->timezone->name(), "Europe/Berlin");
    // std::get throws when the variant holds another kind, so this line also checks that the
    // form's kind chose the right rule type.
    const auto& r = std::get<rule::RecurringWeekday>(window->rule);
    EXPECT_EQ(r.weekdays, (std::vector<Weekday>{Weekday::Fri, Weekday::Mon}));
    EXPECT_EQ(r.start_time, hours(7) + minutes(5));
    EXPECT_EQ(r.duration_minutes, 60u);

    // A link name stays as it was spelt.
    f.timezone = "US/Pacific";
    // US/Pacific is a link to America/Los_Angeles in the time zone database. The name given must
    // survive and not be swapped for the one it links to.
    EXPECT_EQ(rules::validate(f)->timezone->name(), "US/Pacific");
    // The first two and the last can exist as entries in a system's zoneinfo directory without
    // being names a user may choose. The third differs from a real zone by one small letter. The
    // other fields of the form are still valid, so the zone alone causes the refusal.
    for (const char* refused : {"posixrules", "right/UTC", "Pacific/auckland", "localtime"}) {
        f.timezone = refused;
        EXPECT_FALSE(rules::validate(f).has_value()) << refused;
    }
}

// The target counterpart of problems_of. The field is checked here, which lets the rows below list
// messages alone.
std::vector<std::string> target_problems(const std::vector<TargetEntry>& entries) {
    std::vector<std::string> out;
    auto checked = targets::validate(entries);
    if (!checked) {
        for (const FieldError& e : checked.error()) {
            EXPECT_EQ(e.field, "targets");
            out.push_back(e.message);
        }
    }
    return out;
}

// Positions in the messages count from 1 and include the valid entries. In the last row the bad
// entries are the second and fifth, and the valid ones between them do not shift the numbers.
TEST(WindowTargets, RefusesEachBadTargetByItsPosition) {
    // The same id as kUuid in capitals. It stands fourth in the last row and must cause no
    // problem.
    const std::string upper = "0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B";
    struct Case {
        std::string what;
        std::vector<TargetEntry> entries;
        std::vector<std::string> problems;
    };
    // All 101 entries are equal and would shrink to one if repeats went first. Expecting the limit
    // message fixes the order: count, then drop repeats.
    std::vector<TargetEntry> hundred_and_one(101, {TargetType::Tag, "lab"});
    std::vector<TargetEntry> hundred;
    // Tags t0 to t99 are all different, so the list is exactly at the limit of 100 with nothing to
    // drop.
    for (int i = 0; i < 100; ++i) {
        hundred.push_back({TargetType::Tag, "t" + std::to_string(i)});
    }
    const std::vector<Case> cases = {
        {"none", {}, {"Choose at least one device, check or tag."}},
        {"101, counted before repeats go",
         hundred_and_one,
         {"A window can have at most 100 targets."}},
        {"100 distinct", hundred, {}},
        {"a device with blanks around it",
         {{TargetType::Device, std::string(" ") + std::string(kUuid) + "\t"}},
         {}},
        {"a check that is no id",
         {{TargetType::Tag, "a"}, {TargetType::Tag, "b"}, {TargetType::Check, "abc"}},
         {"Target 3: a check target must be a check ID."}},
        {"a device that is no id",
         {{TargetType::Device, "lab"}},
         {"Target 1: a device target must be a device ID."}},
        {"32 characters after trimming", {{TargetType::Tag, " " + repeat("ä", 32) + " "}}, {}},
        {"33 characters",
         {{TargetType::Tag, repeat("a", 33)}},
         {"Target 1: a tag is at most 32 characters."}},
        {"blanks only", {{TargetType::Tag, "   "}}, {"Target 1: the tag is empty."}},
        {"a right-to-left mark",
         {{TargetType::Tag, "la\u200Fb"}},
         {"Target 1: a tag cannot contain control characters or text-direction marks."}},
        {"errors at 2 and 5",
         {{TargetType::Tag, "a"},
          {TargetType::Tag, ""},
          {TargetType::Tag, "b"},
          {TargetType::Device, upper},
          {TargetType::Check, "x"}},
         {"Target 2: the tag is empty.", "Target 5: a check target must be a check ID."}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target_problems(c.entries), c.problems) << c.what;
    }
}

// Eight entries shrink to four without an error. Repeats are found on the trimmed or parsed value
// together with the type, and the first of equal entries keeps its place.
TEST(WindowTargets, DropsRepeatsQuietlyAndKeepsTheFirstPlace) {
    const std::string upper = "0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B";
    // Braced, URN and bare hexadecimal are further spellings of the same id. They have to be read
    // into one value before they are compared, or they would count as different targets.
    const std::string braced = "{" + std::string(kUuid) + "}";
    const std::string urn = "urn:uuid:" + std::string(kUuid);
    const std::string bare = "0190a0b1c2d37e4f8a9b0c1d2e3f4a5b";
    // "Lab" and "lab" differ in case and both stay, while " Lab" equals the first once trimmed.
    // The capital and URN devices repeat the second entry. The braced check has the device's id
    // but another type, so it stays, and the bare one repeats it.
    auto checked = targets::validate({{TargetType::Tag, "Lab"},
                                      {TargetType::Device, std::string(kUuid)},
                                      {TargetType::Tag, "lab"},
                                      {TargetType::Device, upper},
                                      {TargetType::Check, braced},
                                      {TargetType::Device, urn},
                                      {TargetType::Check, bare},
                                      {TargetType::Tag, " Lab"}});
    ASSERT_TRUE(checked.has_value());
    std::vector<std::string> values;
    for (const Target& t : *checked) {
        values.push_back(std::string(stored(t.type())) + " " + t.value());
    }
    EXPECT_EQ(values, (std::vector<std::string>{"tag Lab", "device " + std::string(kUuid),
                                                "tag lab", "check " + std::string(kUuid)}));
}

// Checks the exact text, including member order, then that reading and writing it again changes
// nothing.
TEST(WindowRuleDocument, WritesWhatItsReaderReadsBack) {
    // Instants are written in UTC with Z: 22:00 at +11:00 becomes 11:00Z. A fraction takes three
    // or six digits in these rows and is left out when zero. Start times carry seconds here,
    // unlike in the form, and the day lists keep their order.
    const std::vector<std::pair<WindowRule, std::string>> cases = {
        {rule::Manual{}, R"({"kind":"manual"})"},
        {rule::Single{at("2026-03-01T22:00:00+11:00"), at("2026-03-01T12:00:00.250Z")},
         R"({"kind":"single","startsAt":"2026-03-01T11:00:00Z","endsAt":"2026-03-01T12:00:00.250Z"})"},
        {rule::RecurringInterval{at("2026-03-01T11:00:00.000001Z"), 3, 90},
         R"({"kind":"recurring_interval","firstStartAt":"2026-03-01T11:00:00.000001Z","everyDays":3,"durationMinutes":90})"},
        {rule::RecurringWeekday{{Weekday::Sun, Weekday::Mon}, hours(3), 60},
         R"({"kind":"recurring_weekday","weekdays":["sun","mon"],"startTime":"03:00:00","durationMinutes":60})"},
        {rule::RecurringDayOfMonth{{-1, 15}, hours(23) + minutes(30), 10080},
         R"({"kind":"recurring_day_of_month","daysOfMonth":[-1,15],"startTime":"23:30:00","durationMinutes":10080})"},
    };
    for (const auto& [rule, text] : cases) {
        EXPECT_EQ(rule_text(rule), text);
        auto read = read_rule(boost::json::parse(text));
        // Fatal, since the next line dereferences the result; the reader's reason is printed with
        // the text it refused.
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(rule_text(*read), text);
    }
}

TEST(WindowRuleDocument, ReadsOtherOffsetsAndDropsForeignMembersButNothingLooser) {
    // 12:00 at -01:30 is 13:30Z. The weekdays member does not belong to a single window, so it is
    // dropped on rewriting and its unknown value "xyz" must not fail the read.
    auto read = read_rule(boost::json::parse(
        R"({"kind":"single","startsAt":"2026-03-01T22:00:00+11:00","endsAt":"2026-03-01T12:00:00-01:30","weekdays":["xyz"]})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(
        rule_text(*read),
        R"({"kind":"single","startsAt":"2026-03-01T11:00:00Z","endsAt":"2026-03-01T13:30:00Z"})");
    // The reader is stricter than the form. A start time of "03:00" is refused because the seconds
    // are absent, a blank may not replace the T in an instant, and the kind is matched by exact
    // case.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"startsAt":"2026-03-01T11:00:00Z"})", "missing field `kind`"},
        {R"({"kind":"MANUAL"})", "unknown variant `MANUAL`"},
        {R"({"kind":"recurring_weekday","weekdays":["mon"],"startTime":"03:00","durationMinutes":60})",
         "invalid type"},
        {R"({"kind":"single","startsAt":"2026-03-01 11:00:00Z","endsAt":"2026-03-01T12:00:00Z"})",
         "invalid type"},
        {R"({"kind":"recurring_interval","firstStartAt":"2026-03-01T11:00:00Z","everyDays":1})",
         "missing field `durationMinutes`"},
    };
    for (const auto& [text, reason] : refused) {
        auto r = read_rule(boost::json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        // Compares the beginning of the reason alone, leaving the reader free to add detail after
        // it.
        EXPECT_TRUE(r.error().starts_with(reason)) << text << ": " << r.error();
    }
}

}  // namespace
}  // namespace hub::fleet::maintenance
