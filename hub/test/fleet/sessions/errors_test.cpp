// The sessions API's internal errors in the process log: a database wait
// that its request gave up (its client went away), directly or behind the
// event log, is the request's end; a real fault is a failure with the words
// of its cause. A program of its own, so that the process log's runs of
// failures start here with nothing before.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/store.hpp"

namespace hub::fleet::sessions {
namespace {

namespace json = boost::json;

TEST(SessionsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    const pg::Error given_up{pg::ErrorKind::Cancelled, "", "", "the wait was cancelled", ""};
    const pg::Error statement{pg::ErrorKind::Statement, "40P01", "", "deadlock detected", ""};
    const pg::Error refused{pg::ErrorKind::Connect, "", "", "connection refused", ""};
    struct Case {
        const char* name;
        Error error;
        const char* level;
        const char* logged;  // how the line's message starts
    };
    const Case cases[] = {
        {"given up", store::database(given_up), "INFO", "request cancelled"},
        {"given up behind the event log", end::events_error(events::Error{given_up}), "INFO",
         "request cancelled"},
        {"a statement's failure", store::database(statement), "ERROR",
         "request failed: database error: the database refused the statement (40P01)"},
        {"a statement's failure behind the event log", end::events_error(events::Error{statement}),
         "ERROR", "request failed: "},
        {"given up behind the device store",
         start::devices_error(devices::Error::of_database(given_up)), "INFO", "request cancelled"},
        {"refused behind the device store",
         start::devices_error(devices::Error::of_database(refused)), "ERROR",
         "request failed: device store error: database error"},
        {"given up behind the trust store", start::trust_error(trust::Error::database(given_up)),
         "INFO", "request cancelled"},
        {"given up behind the trust store's device look-up",
         start::trust_error(trust::Error{devices::Error::of_database(given_up)}), "INFO",
         "request cancelled"},
        {"given up behind the trust store's event log",
         start::trust_error(trust::Error{events::Error{given_up}}), "INFO", "request cancelled"},
        {"refused behind the trust store", start::trust_error(trust::Error::database(refused)),
         "ERROR", "request failed: "},
        {"a statement's failure behind the trust store's event log",
         start::trust_error(trust::Error{events::Error{statement}}), "ERROR", "request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::graphql::Errors errors{graphql::to_graphql(c.error)};
        // A path of its own: lines of one kind in a row are a run, written once.
        errors.front().path = {std::string(c.name)};
        events::process_log::Capture capture("info");
        events::process_log::internal_errors::mask(errors, nullptr, nullptr);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        auto line = json::parse(lines.front()).as_object();
        EXPECT_EQ(line["level"], c.level) << lines.front();
        const std::string message(line["fields"].as_object()["message"].as_string());
        EXPECT_TRUE(message.starts_with(c.logged)) << message;
        EXPECT_EQ(errors.front().extensions.at("code"), "INTERNAL");
        EXPECT_EQ(errors.front().message.find("cancelled"), std::string::npos);
    }
}

}  // namespace
}  // namespace hub::fleet::sessions
