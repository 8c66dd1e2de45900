// The builds API's internal errors in the process log: a database wait that
// its request gave up (its client went away), directly, behind the access
// layer or behind the event log, is the request's end; a real fault is a
// failure with the words of its cause. A program of its own, so that the
// process log's runs of failures start here with nothing before.

#include "fleet/builds/graphql/error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "fleet/access/error.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/internal_errors.hpp"

namespace hub::fleet::builds::graphql::error {
namespace {

namespace json = boost::json;

TEST(BuildsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    const pg::Error given_up{pg::ErrorKind::Cancelled, "", "", "the wait was cancelled", ""};
    const pg::Error refused{pg::ErrorKind::Connect, "", "", "Connection refused", ""};
    const pg::Error statement{pg::ErrorKind::Statement, "40P01", "", "deadlock detected", ""};
    struct Case {
        const char* name;
        Error error;
        const char* level;
        const char* logged;  // how the line's message starts
    };
    const Case cases[] = {
        {"given up", Error::database(given_up), "INFO", "request cancelled"},
        {"given up behind the access layer",
         Error::access(access::error::Error::from_database(given_up)), "INFO", "request cancelled"},
        {"given up behind the event log", Error::events(events::Error{given_up}), "INFO",
         "request cancelled"},
        {"a statement's failure", Error::database(statement), "ERROR",
         "request failed: database error: the database refused the statement (40P01)"},
        {"unreachable behind the access layer",
         Error::access(access::error::Error::from_database(refused)), "ERROR",
         "request failed: the builder token cannot be issued or revoked: Unreachable("},
        {"a statement's failure behind the event log", Error::events(events::Error{statement}),
         "ERROR", "request failed: the event log cannot be written: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::graphql::Errors errors{to_graphql(c.error)};
        errors.front().path = {std::string("issueBuilderToken")};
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
}  // namespace hub::fleet::builds::graphql::error
