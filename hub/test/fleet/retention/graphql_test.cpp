/*
 * Exercises reading and setting the retention periods over GraphQL, through a signed-in user and
 * through tokens. Requests run inside with_hub, and the tests then compare the answer with what
 * the database holds: the stored periods, the audit log and the event log. An accepted change must
 * show in all three, while a refused one must leave the periods and the audit log as they were.
 * Access is checked before the range, and changes in one request run in order until one fails.
 */
#include "fleet/retention/graphql.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/signed_in_api.hpp"

namespace hub::fleet::retention {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test_support::Headers;
using test_support::Login;
using test_support::TokenRequest;

constexpr const char* list = "{ retention { subject days minDays maxDays defaultDays } }";

class RetentionApi : public test_support::SignedInApi {
  protected:
    // Entries are sorted by time and then id; with none, the result is an empty string, which the
    // refusal tests compare against.
    std::string audit() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || target_id || ' ' "
            "|| change::text, ';' order by at, id), '') from events.audit_log");
    }
    std::string events() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(source || ' ' || severity || ' ' || message, ';' order "
            "by at, id), '') from events.event_log");
    }
    // Sorted by name, so the order differs from the API's, which starts with heartbeats and ends
    // with deliveries.
    std::string stored() {
        return hub_.database().query_text(
            Login::Owner,
            "select string_agg(subject || '=' || days, ',' order by subject) from "
            "retention.periods");
    }
    // The subject is written without quotes, as a GraphQL enum value. The days go in unchecked, so
    // a test can send a number outside the range.
    static std::string set(std::string_view subject, int days) {
        return "mutation { setRetention(subject: " + std::string(subject) +
               ", days: " + std::to_string(days) +
               ") { subject days minDays maxDays defaultDays } }";
    }
};

TEST_F(RetentionApi, ListsTheFourSubjectsInOrderWithTheirRanges) {
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(list);
        // The answer is compared as serialized text, so the order of subjects and of fields counts
        // too.
        EXPECT_EQ(
            json::serialize(answer.at("data").at("retention")),
            R"([{"subject":"HEARTBEATS","days":30,"minDays":1,"maxDays":400,"defaultDays":30},)"
            R"({"subject":"METRICS","days":30,"minDays":1,"maxDays":400,"defaultDays":30},)"
            R"({"subject":"EVENTS","days":90,"minDays":30,"maxDays":365,"defaultDays":90},)"
            R"({"subject":"DELIVERIES","days":30,"minDays":7,"maxDays":365,"defaultDays":30}])");
    });
}

TEST_F(RetentionApi, SetsAPeriodWithOneAuditEntryEachTimeEvenWhenUnchanged) {
    with_hub([&]() -> asio::awaitable<void> {
        // 7 is the lowest period deliveries accept, so this also covers the lower edge of the
        // range.
        auto first = co_await post(set("DELIVERIES", 7));
        EXPECT_EQ(json::serialize(first),
                  R"({"data":{"setRetention":{"subject":"DELIVERIES","days":7,"minDays":7,)"
                  R"("maxDays":365,"defaultDays":30}}})");
        // Moves the clock on between the two changes, as both logs are read back sorted by time
        // first.
        clock_.advance(std::chrono::seconds(1));
        auto again = co_await post(set("DELIVERIES", 7));
        EXPECT_EQ(again.at("data").at("setRetention").at("days"), 7);
        auto listed = co_await post(list);
        // Deliveries are the fourth subject in the list, hence index 3.
        EXPECT_EQ(listed.at("data").at("retention").at(3).at("days"), 7);
    });
    EXPECT_EQ(stored(), "deliveries=7,events=90,heartbeats=30,metrics=30");
    // Setting 7 over 7 still writes an entry. previousDays tells the two apart: 30 for the first,
    // 7 for the second.
    EXPECT_EQ(audit(),
              R"(update setting retention.deliveries {"days": 7, "subject": "deliveries", )"
              R"("previousDays": 30};)"
              R"(update setting retention.deliveries {"days": 7, "subject": "deliveries", )"
              R"("previousDays": 7})");
    EXPECT_EQ(events(),
              "hub info Retention of deliveries set to 7 days (was 30).;"
              "hub info Retention of deliveries set to 7 days (was 7).");
}

TEST_F(RetentionApi, RefusesAPeriodOutsideItsRangeAndStoresNothing) {
    with_hub([&]() -> asio::awaitable<void> {
        // 29 is one below the minimum for events and 401 one above the maximum for heartbeats. -1
        // shows that a negative number gets the same range message, not a different kind of error.
        for (const auto& [subject, days, message] :
             {std::tuple{"EVENTS", 29, "Keep events for 30 to 365 days."},
              std::tuple{"HEARTBEATS", -1, "Keep heartbeats for 1 to 400 days."},
              std::tuple{"HEARTBEATS", 401, "Keep heartbeats for 1 to 400 days."}}) {
            auto refused = co_await post(set(subject, days));
            EXPECT_TRUE(refused.at("data").is_null()) << json::serialize(refused);
            const auto& error = refused.at("errors").at(0);
            EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION");
            // The error names the argument at fault, so a form can show the message beside its
            // field.
            EXPECT_EQ(json::serialize(error.at("extensions").at("fields")),
                      R"([{"field":"days","message":")" + std::string(message) + R"("}])");
        }
    });
    EXPECT_EQ(stored(), "deliveries=30,events=90,heartbeats=30,metrics=30");
    // A refused attempt leaves no audit entry; only changes that were made are recorded.
    EXPECT_EQ(audit(), "");
}

// A refused change ends the request: the data is null, so a change after it
// would be made with no answer to show for it.
TEST_F(RetentionApi, AFailedChangeStopsTheChangesAfterItInOneRequest) {
    // The aliases a and b are needed because GraphQL does not allow the same field twice with
    // different arguments under one name. The 45 days for heartbeats are valid, so only the
    // earlier refusal can keep them from being stored.
    constexpr const char* refused_first =
        "mutation { a: setRetention(subject: EVENTS, days: 29) { days } "
        "b: setRetention(subject: HEARTBEATS, days: 45) { days } }";
    constexpr const char* refused_last =
        "mutation { b: setRetention(subject: HEARTBEATS, days: 45) { days } "
        "a: setRetention(subject: EVENTS, days: 29) { days } }";
    with_hub([&]() -> asio::awaitable<void> {
        auto stopped = co_await post(refused_first);
        EXPECT_TRUE(stopped.at("data").is_null()) << json::serialize(stopped);
        // One error, not two: the change that was never tried reports nothing of its own.
        EXPECT_EQ(stopped.at("errors").as_array().size(), 1u) << json::serialize(stopped);
        const auto& error = stopped.at("errors").at(0);
        // The path holds the alias, which tells the client which of the two changes was refused.
        EXPECT_EQ(json::serialize(error.at("path")), R"(["a"])");
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION");
        EXPECT_EQ(json::serialize(error.at("extensions").at("fields")),
                  R"([{"field":"days","message":"Keep events for 30 to 365 days."}])");
        // Answered: nothing of the request is still to be written.
        EXPECT_EQ(stored(), "deliveries=30,events=90,heartbeats=30,metrics=30");
        EXPECT_EQ(audit(), "");

        // Now the valid change runs first. It is not undone by the later refusal, although the
        // answer's data is null just as before.
        auto answer = co_await post(refused_last);
        EXPECT_TRUE(answer.at("data").is_null()) << json::serialize(answer);
        EXPECT_EQ(answer.at("errors").as_array().size(), 1u) << json::serialize(answer);
    });
    // Heartbeats went from 30 to 45 and events kept 90: each change stands by itself, not as one
    // transaction for the request.
    EXPECT_EQ(stored(), "deliveries=30,events=90,heartbeats=45,metrics=30");
    EXPECT_EQ(audit(),
              R"(update setting retention.heartbeats {"days": 45, "subject": "heartbeats", )"
              R"("previousDays": 30})");
}

TEST_F(RetentionApi, AnApiKeyReadsThePeriodsButMayNotSetThem) {
    with_hub([&]() -> asio::awaitable<void> {
        // Even the write scope is not enough for an API key to change a period.
        auto key = co_await hub_.issue(
            TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Write));
        auto read = co_await hub_.post(list, {}, Headers(key.bearer()));
        EXPECT_EQ(read.json.at("data").at("retention").as_array().size(), 4u) << read.body;
        auto refused = co_await hub_.post(set("EVENTS", 29), {}, Headers(key.bearer()));
        EXPECT_EQ(refused.json.at("errors").at(0).at("extensions").at("code"), "FORBIDDEN")
            << "refused before the range check: " << refused.body;
        EXPECT_EQ(refused.json.at("errors").at(0).at("message"),
                  "This token cannot do that. Sign in to the hub to do it.");

        // A builder token is refused the list as well, so reading needs more than being
        // authenticated.
        auto builder = co_await hub_.issue(
            TokenRequest(access::AccessKind::Builder, access::AccessScope::Builder));
        auto builder_read = co_await hub_.post(list, {}, Headers(builder.bearer()));
        EXPECT_EQ(builder_read.json.at("errors").at(0).at("extensions").at("code"), "FORBIDDEN")
            << builder_read.body;
    });
    // Neither the refused change nor issuing the two tokens leaves an audit entry.
    EXPECT_EQ(audit(), "");
}

TEST_F(RetentionApi, AStoredPeriodOutOfRangeIsAnInternalErrorNotAPartialList) {
    // The check constraint is dropped first so that 29, one below the minimum for events, can be
    // stored at all.
    hub_.database().run_sql(Login::Owner,
                            "alter table retention.periods drop constraint periods_days_check; "
                            "update retention.periods set days = 29 where subject = 'events'");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(list);
        // One bad row fails the whole list; the three valid periods are not returned. The client
        // gets a general message that does not name the row.
        EXPECT_TRUE(answer.at("data").is_null()) << json::serialize(answer);
        EXPECT_EQ(answer.at("errors").at(0).at("extensions").at("code"), "INTERNAL");
        EXPECT_EQ(answer.at("errors").at(0).at("message"), "Something went wrong on the hub.");
    });
}

}  // namespace
}  // namespace hub::fleet::retention
