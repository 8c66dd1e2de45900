// The credential store's errors on request paths in the process log: a
// database wait that its request gave up (its client went away) is the
// request's end; a real fault is a failure with the words of its cause. A
// program of its own, so that the process log's runs of failures start here
// with nothing before.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/moved.hpp"

namespace hub::fleet::credentials {
namespace {

namespace json = boost::json;

TEST(CredentialsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    const pg::Error given_up{pg::ErrorKind::Cancelled, "", "", "the wait was cancelled", ""};
    const pg::Error refused{pg::ErrorKind::Connect, "", "", "connection refused", ""};
    const pg::Error statement{pg::ErrorKind::Statement, "40P01", "", "deadlock detected", ""};
    struct Case {
        const char* name;
        api_errors::ApiError error;
        const char* level;
        const char* logged;  // how the line's message starts
    };
    // Behind a device's credential (its mutations, its remote settings) and
    // behind a session's start.
    const Case cases[] = {
        {"given up", api_errors::internal(Error::database(given_up)), "INFO", "request cancelled"},
        {"given up behind a start",
         sessions::graphql::to_graphql(
             sessions::start::moved::credentials_error(Error::database(given_up))),
         "INFO", "request cancelled"},
        {"connection refused", api_errors::internal(Error::database(refused)), "ERROR",
         "request failed: the credential store is unavailable"},
        {"connection refused behind a start",
         sessions::graphql::to_graphql(
             sessions::start::moved::credentials_error(Error::database(refused))),
         "ERROR", "request failed: "},
        {"a statement's failure", api_errors::internal(Error::database(statement)), "ERROR",
         "request failed: the credential store is unavailable"},
        {"a statement's failure behind a start",
         sessions::graphql::to_graphql(
             sessions::start::moved::credentials_error(Error::database(statement))),
         "ERROR", "request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::graphql::Errors errors{c.error};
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

TEST(CredentialsErrors, OnlyAGivenUpWaitKeepsTheDatabaseErrorAndEveryOneKeepsItsWords) {
    const pg::Error given_up{pg::ErrorKind::Cancelled, "", "", "the wait was cancelled", ""};
    const pg::Error refused{pg::ErrorKind::Connect, "", "", "connection refused", ""};
    const pg::Error statement{pg::ErrorKind::Statement, "40P01", "", "deadlock detected", ""};
    for (const pg::Error* d : {&given_up, &refused, &statement}) {
        SCOPED_TRACE(d->message);
        const Error e = Error::database(*d);
        EXPECT_EQ(e.kind, Error::Kind::Database);
        EXPECT_EQ(e.cause, pg::describe(*d));
        EXPECT_EQ(display(e), "the credential store is unavailable");
        EXPECT_EQ(database_error(e) != nullptr, d == &given_up);
        const auto carried = sessions::start::moved::credentials_error(e);
        EXPECT_EQ(carried.kind, sessions::Error::Kind::Credentials);
        EXPECT_EQ(carried.given_up.has_value(), d == &given_up);
    }
}

}  // namespace
}  // namespace hub::fleet::credentials
