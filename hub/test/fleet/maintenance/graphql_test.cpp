/*
 * Drives the maintenance window API through GraphQL requests to a running hub and compares the
 * answers, and often the database rows, with exact expected text. The fixture builds the queries,
 * turns error answers into short strings and reads the audit and event logs back by SQL. Tests
 * cover the shape of each window kind, refusal of bad input, the log entries for each change,
 * access by token kind, and a stored row that cannot be read. Most requests carry the signed-in
 * caller's token, which depends on the hub's settable clock, so a test that moves the time far
 * must issue a new token.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::maintenance::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using pelko::testing::Login;

// No test here adds a device or check row under these ids, yet a window may target them: creating
// a window does not depend on the target being in the inventory.
constexpr std::string_view kDevice = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kCheck = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5c";
// The order matters: a GraphQL answer lists fields in the order they were selected, and the
// expected strings below are compared as serialized text. Moving a field here means moving it in
// each of those strings.
constexpr std::string_view kWindowFields =
    "id name kind timezone activeManual startsAt endsAt firstStartAt everyDays weekdays "
    "daysOfMonth startTime durationMinutes targets { type target } activeNow";

// Gives the smallest input the API accepts for a manual window. Name and tag are pasted into the
// query as they are, so neither may hold a quote or a backslash.
std::string manual_input(std::string_view name, std::string_view tag = "lab") {
    return "{name: \"" + std::string(name) +
           "\", kind: MANUAL, timezone: \"UTC\", targets: "
           "[{type: TAG, target: \"" +
           std::string(tag) + "\"}]}";
}

// An input whose second target has a type no enum holds.
json::object host_variables() {
    // The first target is valid, so the refusal can come from nothing but the second. Its value is
    // an unusual word that the test later searches for in the answer.
    json::array targets{json::object{{"type", "TAG"}, {"target", "a"}},
                        json::object{{"type", "HOST"}, {"target", "secret-ish"}}};
    json::object input{{"name", "h"}, {"kind", "MANUAL"}, {"timezone", "UTC"}};
    input["targets"] = std::move(targets);
    return json::object{{"input", std::move(input)}};
}

// A kind in lower case, with one target object standing for a list.
json::object lower_kind_variables() {
    json::object input{{"name", "h"}, {"kind", "manual"}, {"timezone", "UTC"}};
    // GraphQL reads a single value given for a list as a list of one, so this part is acceptable
    // and the lower-case kind is what gets the input refused.
    input["targets"] = json::object{{"type", "TAG"}, {"target", "a"}};
    return json::object{{"input", std::move(input)}};
}

// Shared by all tests below: reads go straight to the database as the owner, while changes are
// sent through the API, so a test can compare what was answered with what was stored.
class MaintenanceApi : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // Each audit entry as "action target_type target_id" and its change, oldest first.
    std::vector<std::pair<std::string, json::value>> audits() {
        std::vector<std::pair<std::string, json::value>> out;
        // json_agg gives null when there are no rows, hence the fallback to an empty array, which
        // still parses. The id decides the order of entries that share a time.
        const std::string text =
            sql("select coalesce(json_agg(json_build_array(action || ' ' || target_type || ' ' || "
                "target_id, change) order by at, id)::text, '[]') from events.audit_log");
        const json::value rows = json::parse(text);
        for (const auto& row : rows.as_array()) {
            // Each row is a pair of the joined text and the change; the change stays JSON so that
            // callers can compare it by structure.
            out.emplace_back(std::string(row.at(0).as_string()), row.at(1));
        }
        return out;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // Each event becomes one line such as "info hub Maintenance window Night added.", in the
        // same order as the audit entries, so both lists can be checked by the same index.
        const std::string text =
            sql("select coalesce(json_agg(severity || ' ' || source || ' ' || message order by at, "
                "id)::text, '[]') from events.event_log");
        const json::value rows = json::parse(text);
        for (const auto& m : rows.as_array()) {
            out.emplace_back(m.as_string());
        }
        return out;
    }
    // Returns four row counts in one string: windows, targets, audit entries and events. After one
    // manual window with one tag it reads "1 1 1 1". Equal strings before and after a call show
    // that no rows were added, but an update in place would not change them.
    std::string written() {
        return sql(
            "select (select count(*) from maintenance.windows) || ' ' || (select count(*) from "
            "maintenance.window_targets) || ' ' || (select count(*) from events.audit_log) || ' ' "
            "|| (select count(*) from events.event_log)");
    }

    // Turns a validation error into lines of the form "field: message", in the order the API
    // reports them. An answer without errors marks the test as failed and gives an empty list, so
    // the caller's comparison still runs. Looks at the first error and no further.
    static std::vector<std::string> problems(const json::value& answer) {
        std::vector<std::string> out;
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        const auto& error = answer.at("errors").at(0);
        // A wrong code is noted without stopping; the fields are then still read, and at() throws
        // if the error has none.
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << json::serialize(answer);
        for (const auto& f : error.at("extensions").at("fields").as_array()) {
            out.push_back(std::string(f.at("field").as_string()) + ": " +
                          std::string(f.at("message").as_string()));
        }
        return out;
    }

    // Counterpart of problems() for errors without a list of fields: gives "CODE: message" for the
    // first error, whatever its code.
    static std::string failure(const json::value& answer) {
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return "";
        }
        const auto& error = answer.at("errors").at(0);
        return std::string(error.at("extensions").at("code").as_string()) + ": " +
               std::string(error.at("message").as_string());
    }

    // The input is taken by value because this is a coroutine: a reference to a temporary argument
    // could dangle once the body is suspended. The helpers below do the same.
    asio::awaitable<json::value> create(std::string input) {
        co_return co_await post("mutation { createMaintenanceWindow(input: " + input + ") { " +
                                std::string(kWindowFields) + " } }");
    }
    // Sends a complete input, not a patch, so a field left out counts as absent from the new
    // window.
    asio::awaitable<json::value> update(std::string id, std::string input) {
        co_return co_await post("mutation { updateMaintenanceWindow(id: \"" + id + "\", input: " +
                                input + ") { " + std::string(kWindowFields) + " } }");
    }
    asio::awaitable<json::value> remove(std::string id) {
        co_return co_await post("mutation { deleteMaintenanceWindow(id: \"" + id + "\") }");
    }
    // Selects both the stored switch and the computed state, so a test can see that switching
    // changes the two together.
    asio::awaitable<json::value> set_active(std::string id, bool on) {
        co_return co_await post("mutation { setManualWindowActive(id: \"" + id + "\", active: " +
                                (on ? "true" : "false") + ") { activeManual activeNow } }");
    }
    asio::awaitable<json::value> list() {
        co_return co_await post("{ maintenanceWindows { " + std::string(kWindowFields) + " } }");
    }

    // Works on successful answers only: with errors the data has no such object and at() throws,
    // which ends the test at this point. The field is the name of the mutation that was sent.
    static std::string id_of(const json::value& answer, std::string_view field) {
        return std::string(answer.at("data").at(field).at("id").as_string());
    }
};

// Creates one window of each of the five kinds and checks that the list gives every field, with
// null where the kind has no use for it. Then moves the clock across the single window's start and
// end.
TEST_F(MaintenanceApi, ShowsEachKindsOwnFieldsAndNullsForTheRest) {
    with_hub([&]() -> asio::
                       awaitable<void> {
                           // No windows must give an empty array and not null.
                           auto empty = co_await list();
                           EXPECT_EQ(json::serialize(empty),
                                     R"({"data":{"maintenanceWindows":[]}})");

                           // The start is written with an offset of +11:00, so 22:00 is 11:00Z,
                           // whatever the window's own time zone is. The window lasts one hour and
                           // half a second. Its targets are sent in mixed order, to be compared
                           // with the sorted order in the list.
                           auto single = co_await create(
                               "{name: \"alpha\", kind: SINGLE, timezone: \"Pacific/Auckland\", "
                               "startsAt: "
                               "\"2026-03-01T22:00:00+11:00\", endsAt: \"2026-03-01T12:00:00.5Z\", "
                               "targets: "
                               "[{type: TAG, target: \"lab\"}, {type: DEVICE, target: \"" +
                               std::string(kDevice) + "\"}, {type: CHECK, target: \"" +
                               std::string(kCheck) +
                               "\"}, {type: DEVICE, target: "
                               "\"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a50\"}]}");
                           // The usual ASSERT macros leave by a plain return, which a coroutine
                           // does not allow, so this variant is used where the test cannot go on.
                           PELKO_CO_ASSERT(single.at("data").is_object());
                           // Targets are a single object here in place of a list. The weekdays are
                           // sent with Friday first, and the list must keep that order.
                           auto weekly = co_await create(
                               "{name: \"Zeta\", kind: RECURRING_WEEKDAY, timezone: "
                               "\"Europe/Berlin\", weekdays: "
                               "[FRI, MON], startTime: \"07:05\", durationMinutes: 90, targets: "
                               "{type: TAG, target: "
                               "\"lab\"}}");
                           // A bare -1 is sent for the list of days and must come back as a list
                           // of one, [-1].
                           auto monthly = co_await create(
                               "{name: \"month end\", kind: RECURRING_DAY_OF_MONTH, timezone: "
                               "\"UTC\", daysOfMonth: "
                               "-1, startTime: \"23:00\", durationMinutes: 60, targets: [{type: "
                               "TAG, target: "
                               "\"lab\"}]}");
                           auto interval = co_await create(
                               "{name: \"every third\", kind: RECURRING_INTERVAL, timezone: "
                               "\"UTC\", firstStartAt: "
                               "\"2026-01-01T03:00:00Z\", everyDays: 3, durationMinutes: 30, "
                               "targets: [{type: TAG, "
                               "target: \"lab\"}]}");
                           auto manual = co_await create(manual_input("hands on"));
                           PELKO_CO_ASSERT(manual.at("data").is_object());

                           auto listed = co_await list();
                           const auto& windows =
                               listed.at("data").at("maintenanceWindows").as_array();
                           // Stops here on a wrong count, since the lines below index up to
                           // windows[4].
                           PELKO_CO_ASSERT(windows.size() == 5);
                           std::vector<std::string> names;
                           for (const auto& w : windows) {
                               names.emplace_back(w.at("name").as_string());
                           }
                           // The list is sorted by name and not by creation, which began with
                           // alpha. Capitals come first, so Zeta stands before alpha.
                           EXPECT_EQ(names,
                                     (std::vector<std::string>{"Zeta", "alpha", "every third",
                                                               "hands on", "month end"}));
                           // Leaves out the id, which differs on each run, and keeps the other
                           // fields in answer order so the text can be compared whole.
                           auto shown = [&](std::size_t i) {
                               json::object w;
                               for (const auto& [key, value] : windows[i].as_object()) {
                                   if (key != "id") {
                                       w[key] = value;
                                   }
                               }
                               return json::serialize(w);
                           };
                           // The start time comes back as hours and minutes, 07:05, although it is
                           // stored with seconds.
                           EXPECT_EQ(
                               shown(0),
                               R"({"name":"Zeta","kind":"RECURRING_WEEKDAY","timezone":"Europe/Berlin","activeManual":null,"startsAt":null,"endsAt":null,"firstStartAt":null,"everyDays":null,"weekdays":["FRI","MON"],"daysOfMonth":null,"startTime":"07:05","durationMinutes":90,"targets":[{"type":"TAG","target":"lab"}],"activeNow":false})");
                           // Times are given in UTC, and the half second is written as .500.
                           // Targets are ordered by type and then by value: CHECK, then the DEVICE
                           // ending in 50 before the one ending in 5b, then TAG.
                           EXPECT_EQ(
                               shown(1),
                               R"({"name":"alpha","kind":"SINGLE","timezone":"Pacific/Auckland","activeManual":null,"startsAt":"2026-03-01T11:00:00+00:00","endsAt":"2026-03-01T12:00:00.500+00:00","firstStartAt":null,"everyDays":null,"weekdays":null,"daysOfMonth":null,"startTime":null,"durationMinutes":null,"targets":[{"type":"CHECK","target":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5c"},{"type":"DEVICE","target":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a50"},{"type":"DEVICE","target":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b"},{"type":"TAG","target":"lab"}],"activeNow":false})");
                           // This kind has no startTime of its own; its time of day comes with
                           // firstStartAt.
                           EXPECT_EQ(
                               shown(2),
                               R"({"name":"every third","kind":"RECURRING_INTERVAL","timezone":"UTC","activeManual":null,"startsAt":null,"endsAt":null,"firstStartAt":"2026-01-01T03:00:00+00:00","everyDays":3,"weekdays":null,"daysOfMonth":null,"startTime":null,"durationMinutes":30,"targets":[{"type":"TAG","target":"lab"}],"activeNow":false})");
                           // A new manual window shows false for its switch. The other kinds show
                           // null, which tells a client that there is nothing to switch.
                           EXPECT_EQ(
                               shown(3),
                               R"({"name":"hands on","kind":"MANUAL","timezone":"UTC","activeManual":false,"startsAt":null,"endsAt":null,"firstStartAt":null,"everyDays":null,"weekdays":null,"daysOfMonth":null,"startTime":null,"durationMinutes":null,"targets":[{"type":"TAG","target":"lab"}],"activeNow":false})");
                           EXPECT_EQ(
                               shown(4),
                               R"({"name":"month end","kind":"RECURRING_DAY_OF_MONTH","timezone":"UTC","activeManual":null,"startsAt":null,"endsAt":null,"firstStartAt":null,"everyDays":null,"weekdays":null,"daysOfMonth":[-1],"startTime":"23:00","durationMinutes":60,"targets":[{"type":"TAG","target":"lab"}],"activeNow":false})");
                           // Looks at the stored form, which differs from the API's: kind and
                           // weekdays are in lower case and the time has seconds. The name is not
                           // part of the rule. As text is compared, key order and spacing count
                           // too.
                           EXPECT_EQ(
                               sql("select rule::text from maintenance.windows where name = "
                                   "'Zeta'"),
                               R"({"kind": "recurring_weekday", "weekdays": ["fri", "mon"], "startTime": "07:05:00", "durationMinutes": 90})");

                           // A single window is in force from its start to just before its end. A
                           // token issued at the new time keeps the caller signed in.
                           hub_.clock().set(*scalars::read_date_time("2026-03-01T11:00:00Z"));
                           bearer_ = (co_await hub_.issue()).bearer();
                           auto at_start = co_await list();
                           // Index 1 is alpha in the sorted list. The clock stands exactly on its
                           // start, and the start belongs to the window.
                           EXPECT_TRUE(at_start.at("data")
                                           .at("maintenanceWindows")
                                           .at(1)
                                           .at("activeNow")
                                           .as_bool());
                           // Exactly the end, half a second past twelve, where the window must
                           // already be over. The token issued at 11:00 is used again, so it has
                           // to last at least this hour.
                           hub_.clock().set(*scalars::read_date_time("2026-03-01T12:00:00.5Z"));
                           auto at_end = co_await list();
                           EXPECT_FALSE(at_end.at("data")
                                            .at("maintenanceWindows")
                                            .at(1)
                                            .at("activeNow")
                                            .as_bool());
                           (void)weekly;
                           (void)monthly;
                           (void)interval;
                       });
}

// Sends wrong ids, bad fields, malformed arguments and a switch on the wrong kind, and checks the
// exact refusal for each. Also fixes which check wins when several would apply.
TEST_F(MaintenanceApi, RefusesBadInputWithoutWritingAnything) {
    with_hub([&]() -> asio::awaitable<void> {
        // Gives the duplicate name check below something to collide with.
        auto made = co_await create(manual_input("taken"));
        const std::string id = id_of(made, "createMaintenanceWindow");
        const std::string before = written();
        const std::string missing = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a99";
        // Holds four mistakes at once: a blank name, a lower-case time zone, no firstStartAt and
        // no targets. everyDays and durationMinutes are acceptable and must not be reported.
        const std::string bad_input =
            "{name: \" \", kind: RECURRING_INTERVAL, timezone: \"utc\", everyDays: 2, "
            "durationMinutes: 5, targets: []}";

        auto answer1 = co_await create(bad_input);
        // All mistakes are reported together, so a form can mark each field after one request.
        EXPECT_EQ(problems(answer1),
                  (std::vector<std::string>{
                      "name: The name must be 1 to 100 characters.",
                      "timezone: Use an IANA time zone name such as Pacific/Auckland or UTC.",
                      "firstStartAt: A recurring_interval window needs this field.",
                      "targets: Choose at least one device, check or tag."}));
        // The spaces are trimmed before the name is compared, so this counts as "taken" again.
        auto answer2 = co_await create(manual_input("  taken "));
        EXPECT_EQ(problems(answer2),
                  (std::vector<std::string>{"name: That name is already taken. Choose another."}));
        auto answer3 = co_await update("nope", bad_input);
        // The malformed id is reported first and does not hide the four problems of the input.
        EXPECT_EQ(problems(answer3),
                  (std::vector<std::string>{
                      "id: That maintenance window id is not valid.",
                      "name: The name must be 1 to 100 characters.",
                      "timezone: Use an IANA time zone name such as Pacific/Auckland or UTC.",
                      "firstStartAt: A recurring_interval window needs this field.",
                      "targets: Choose at least one device, check or tag."}));
        // The id is well formed but unknown. Input is judged before the window is looked up, so
        // the answer lists the four problems and not NOT_FOUND.
        auto answer4 = co_await update(missing, bad_input);
        EXPECT_EQ(problems(answer4).size(), 4u);
        // With good input the lookup is reached and the unknown id shows.
        auto answer5 = co_await update(missing, manual_input("x"));
        EXPECT_EQ(failure(answer5), "NOT_FOUND: No such maintenance window.");
        // The same split holds for deleting and switching: an id that does not parse is a
        // VALIDATION problem on the field id, while one that parses but matches no window is
        // NOT_FOUND.
        auto answer6 = co_await remove("nope");
        EXPECT_EQ(problems(answer6),
                  (std::vector<std::string>{"id: That maintenance window id is not valid."}));
        auto answer7 = co_await remove(missing);
        EXPECT_EQ(failure(answer7), "NOT_FOUND: No such maintenance window.");
        auto answer8 = co_await set_active("nope", true);
        EXPECT_EQ(problems(answer8),
                  (std::vector<std::string>{"id: That maintenance window id is not valid."}));
        auto answer9 = co_await set_active(missing, true);
        EXPECT_EQ(failure(answer9), "NOT_FOUND: No such maintenance window.");

        // A malformed argument is refused without echoing what was sent.
        const std::string host =
            "{name: \"h\", kind: MANUAL, timezone: \"UTC\", targets: [{type: TAG, target: "
            "\"a\"}, {type: HOST, target: \"secret-ish\"}]}";
        auto literal = co_await create(host);
        // The same wrong target goes in as a variable, since variables and literals must be
        // refused with the same message.
        json::object vars = host_variables();
        auto variable = co_await hub_.post(
            "mutation($input: MaintenanceWindowInput!) { createMaintenanceWindow(input: $input) "
            "{ id } }",
            vars, test_support::Headers(bearer_));
        json::object lower = lower_kind_variables();
        auto lower_kind = co_await hub_.post(
            "mutation($input: MaintenanceWindowInput!) { createMaintenanceWindow(input: $input) "
            "{ id } }",
            lower, test_support::Headers(bearer_));
        // The start has no offset, so it names no definite instant; the end is well formed.
        auto no_offset = co_await create(
            "{name: \"s\", kind: SINGLE, timezone: \"UTC\", startsAt: \"2026-03-01T22:00:00\", "
            "endsAt: \"2026-03-01T23:00:00Z\", targets: [{type: TAG, target: \"a\"}]}");
        // Two values break the GraphQL Int type: 2.5 is not whole, and 3000000000 is above the
        // 32-bit limit of 2147483647. Either is enough for the refusal, so this case does not tell
        // which was met first.
        auto fraction = co_await create(
            "{name: \"s\", kind: RECURRING_INTERVAL, timezone: \"UTC\", everyDays: 2.5, "
            "firstStartAt: \"2026-03-01T22:00:00Z\", durationMinutes: 3000000000, targets: "
            "[{type: TAG, target: \"a\"}]}");
        // Pointers let both kinds of answer, plain JSON and the json member of a full response, go
        // through one loop. The answers outlive it as locals.
        const std::vector<const json::value*> refusals = {&literal, &variable.json,
                                                          &lower_kind.json, &no_offset, &fraction};
        for (const json::value* refused : refusals) {
            const std::string text = json::serialize(*refused);
            // Searches the whole answer, so neither the value nor the unknown type name may appear
            // in the message, the field list or anywhere else.
            EXPECT_EQ(text.find("secret-ish"), std::string::npos) << text;
            EXPECT_EQ(text.find("HOST"), std::string::npos) << text;
            const auto& error = refused->at("errors").at(0);
            EXPECT_EQ(error.at("message"), "An argument has the wrong type or shape.") << text;
            EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << text;
            // A literal is refused by the engine's validation, which names the member.
            EXPECT_TRUE(error.at("extensions")
                            .at("fields")
                            .at(0)
                            .at("field")
                            .as_string()
                            .starts_with("input"))
                << text;
        }

        // A switch of another kind is refused inside the transaction.
        auto single = co_await create(
            "{name: \"s\", kind: SINGLE, timezone: \"UTC\", startsAt: \"2026-03-01T22:00:00Z\", "
            "endsAt: \"2026-03-01T23:00:00Z\", targets: [{type: TAG, target: \"a\"}]}");
        const std::string single_id = id_of(single, "createMaintenanceWindow");
        const std::string with_single = written();
        // The row counts cannot show a change made in place, so the time of the last update is
        // kept as well.
        const std::string stamp =
            sql("select updated_at::text from maintenance.windows where id = '" + single_id + "'");
        // Moves the time on, so that a write stamped from the hub's clock would give a different
        // updated_at. Without this, an unwanted write could leave the same value.
        hub_.clock().advance(std::chrono::minutes(5));
        // The id is valid and the window exists; it is the kind that rules out the switch, and the
        // problem is reported on the field id.
        auto answer10 = co_await set_active(single_id, true);
        EXPECT_EQ(
            problems(answer10),
            (std::vector<std::string>{"id: Only a manual window can be switched on or off."}));
        EXPECT_EQ(written(), with_single);
        EXPECT_EQ(
            sql("select updated_at::text from maintenance.windows where id = '" + single_id + "'"),
            stamp);
        // The single window and its target were added after the first count, so the two strings
        // must differ; this shows that written() does react to a new window.
        EXPECT_NE(before, with_single);
        (void)id;
    });
}

// Takes one window through ten accepted changes and one refused delete, then compares both logs
// entry by entry. The order of calls here fixes the indexes used at the end.
TEST_F(MaintenanceApi, RecordsOneAuditAndEventEntryPerChange) {
    with_hub([&]() -> asio::awaitable<void> {
        // Subscribed before the first change, so that its signal cannot be missed.
        auto signals = hub_.bus().subscribe();
        auto made = co_await create(manual_input("Night", "lab"));
        const std::string id = id_of(made, "createMaintenanceWindow");
        // try_recv does not wait: the signal must have been sent by the time the answer arrives.
        EXPECT_TRUE(signals.try_recv().has_value());

        auto renamed = co_await update(id, manual_input("Night shift", "lab"));
        EXPECT_EQ(renamed.at("data").at("updateMaintenanceWindow").at("name"), "Night shift");
        // The same input again changes nothing, but still counts as an update and gets its own
        // entry with an empty change.
        auto same = co_await update(id, manual_input("Night shift", "lab"));
        PELKO_CO_ASSERT(same.at("data").is_object());
        auto on = co_await set_active(id, true);
        EXPECT_EQ(json::serialize(on),
                  R"({"data":{"setManualWindowActive":{"activeManual":true,"activeNow":true}}})");
        // Switching on what is already on is accepted too, and is logged a second time.
        auto again = co_await set_active(id, true);
        PELKO_CO_ASSERT(again.at("data").is_object());
        // Staying manual keeps the switch on.
        auto kept = co_await update(id, manual_input("Night shift", "lab"));
        EXPECT_TRUE(kept.at("data").at("updateMaintenanceWindow").at("activeManual").as_bool());
        // Leaving the manual kind drops the switch, which was on until now; the field turns null.
        auto weekly = co_await update(
            id,
            "{name: \"Night shift\", kind: RECURRING_WEEKDAY, timezone: \"UTC\", weekdays: [MON], "
            "startTime: \"03:00\", durationMinutes: 60, targets: [{type: TAG, target: "
            "\"lab\"}]}");
        EXPECT_TRUE(weekly.at("data").at("updateMaintenanceWindow").at("activeManual").is_null());
        auto single = co_await update(
            id,
            "{name: \"Night shift\", kind: SINGLE, timezone: \"UTC\", startsAt: "
            "\"2026-03-01T22:00:00Z\", endsAt: \"2026-03-01T23:00:00Z\", targets: [{type: TAG, "
            "target: \"lab\"}]}");
        // Back to manual, the window starts switched off. The earlier "on" must not return, or an
        // edit of the kind would silently put the window in force.
        auto manual_again = co_await update(id, manual_input("Night shift", "lab"));
        EXPECT_FALSE(
            manual_again.at("data").at("updateMaintenanceWindow").at("activeManual").as_bool());
        // Ids are accepted in upper case, and the answer gives the usual lower-case form. The cast
        // to unsigned char is there because toupper is undefined for negative values.
        std::string upper = id;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        auto removed = co_await remove(upper);
        EXPECT_EQ(removed.at("data").at("deleteMaintenanceWindow"), id.c_str());
        // Now the id is unknown. This refused call must leave no entry, or the counts of ten below
        // would fail.
        auto answer11 = co_await remove(id);
        EXPECT_EQ(failure(answer11), "NOT_FOUND: No such maintenance window.");
        (void)single;

        // Forms the rest of each audit text, as in "create maintenance_window" followed by the id.
        // It uses the lower-case id, also for the delete that was sent in upper case.
        const std::string target = " maintenance_window " + id;
        const auto entries = audits();
        // One create, six updates, two switches and one delete make ten. The loop below indexes by
        // position, so a wrong count has to stop the test first.
        PELKO_CO_ASSERT(entries.size() == 10);
        // A change lists just what differs from before. Fields that the new kind no longer has
        // appear as null: going from weekly to single clears weekdays, startTime and
        // durationMinutes, and going on to manual clears startsAt and endsAt. Going from manual to
        // weekly clears nothing, as a manual rule has no such fields. A delete keeps the name and
        // kind for the record.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"create",
             R"({"name":"Night","timezone":"UTC","kind":"manual","targets":[{"type":"tag","target":"lab"}]})"},
            {"update", R"({"name":"Night shift"})"},
            {"update", R"({})"},
            {"activate", R"({"activeManual":true})"},
            {"activate", R"({"activeManual":true})"},
            {"update", R"({})"},
            {"update",
             R"({"kind":"recurring_weekday","weekdays":["mon"],"startTime":"03:00:00","durationMinutes":60})"},
            {"update",
             R"({"kind":"single","startsAt":"2026-03-01T22:00:00Z","endsAt":"2026-03-01T23:00:00Z","weekdays":null,"startTime":null,"durationMinutes":null})"},
            {"update", R"({"kind":"manual","startsAt":null,"endsAt":null})"},
            {"delete", R"({"name":"Night shift","kind":"manual"})"},
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].first, expected[i].first + target) << i;
            // Compared as parsed JSON, so the order of keys within a change does not matter. The
            // index in the message tells which of the ten changes differs.
            EXPECT_EQ(entries[i].second, json::parse(expected[i].second))
                << i << ": " << json::serialize(entries[i].second);
        }
        const auto events = messages();
        // Repeated and empty changes count here as well, so the event log has as many entries as
        // the audit log.
        PELKO_CO_ASSERT(events.size() == 10);
        EXPECT_EQ(events[0], "info hub Maintenance window Night added.");
        // The message uses the new name, not the one the window had before the update.
        EXPECT_EQ(events[1], "info hub Maintenance window Night shift updated.");
        EXPECT_EQ(events[3], "info hub Maintenance window Night shift switched on.");
        EXPECT_EQ(events[4], "info hub Maintenance window Night shift switched on.");
        EXPECT_EQ(events[9], "info hub Maintenance window Night shift deleted.");
        // Deleting the window must take its targets with it, leaving no rows behind.
        EXPECT_EQ(sql("select count(*) from maintenance.window_targets"), "0");
    });
}

// Tries the API with a builder token, a read-only key and no token at all. The access rule must
// answer before any data is read or changed.
TEST_F(MaintenanceApi, AsksTheGuardBeforeAnything) {
    with_hub([&]() -> asio::awaitable<void> {
        // Made by the signed-in caller, so that the reader has something to see and the final
        // count has a known start.
        auto made = co_await create(manual_input("w"));
        PELKO_CO_ASSERT(made.at("data").is_object());
        test_support::TokenRequest builder_key(AccessKind::Builder, AccessScope::Builder);
        auto builder = co_await hub_.issue(builder_key);
        test_support::TokenRequest read_key(AccessKind::ApiKey, AccessScope::Read);
        auto reader = co_await hub_.issue(read_key);
        const std::string query = "{ maintenanceWindows { name } }";
        // The builder is refused even for a plain read, with a message of its own.
        auto as_builder = co_await hub_.post(query, {}, test_support::Headers(builder.bearer()));
        EXPECT_EQ(failure(as_builder.json),
                  "FORBIDDEN: A builder token may only claim and report build jobs.");
        // The input is valid, so the refusal can come from the token alone.
        auto created_by_builder = co_await hub_.post(
            "mutation { createMaintenanceWindow(input: " + manual_input("b") + ") { id } }", {},
            test_support::Headers(builder.bearer()));
        EXPECT_EQ(failure(created_by_builder.json),
                  "FORBIDDEN: A builder token may only claim and report build jobs.");
        // Read scope is enough for the list, which holds the one window made above.
        auto as_reader = co_await hub_.post(query, {}, test_support::Headers(reader.bearer()));
        EXPECT_EQ(json::serialize(as_reader.json),
                  R"({"data":{"maintenanceWindows":[{"name":"w"}]}})");
        // Without a token the answer is UNAUTHENTICATED, not FORBIDDEN: the caller is unknown, not
        // known and refused.
        auto nobody = co_await hub_.post(query, {}, test_support::Headers());
        EXPECT_EQ(failure(nobody.json), "UNAUTHENTICATED: Sign in to continue.");
        // Still one window: the builder's attempt stored nothing.
        EXPECT_EQ(sql("select count(*) from maintenance.windows"), "1");
    });
}

TEST_F(MaintenanceApi, AnUnreadableStoredWindowFailsTheWholeList) {
    // Both rows are written directly to the database, because the API would refuse the unknown
    // time zone of the second. The first is valid and shows that one readable window does not save
    // the list.
    inv::add_window(db(), "fine", "UTC", R"({"kind":"manual"})", false, {{"tag", "lab"}});
    inv::add_window(db(), "lost", "Mars/Olympus", R"({"kind":"manual"})", false, {{"tag", "lab"}});
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post("{ maintenanceWindows { name } }");
        // The list must not quietly leave out the lost window, since a caller would take the
        // shorter list for complete. The whole data is null instead.
        EXPECT_TRUE(answer.at("data").is_null()) << json::serialize(answer);
        // The caller gets a general message that names neither the window nor its time zone.
        EXPECT_EQ(failure(answer), "INTERNAL: Something went wrong on the hub.");
    });
}

}  // namespace
}  // namespace hub::fleet::maintenance::graphql
