// The builds API's internal errors in the process log: a database wait that
// its request gave up (its client went away), directly, behind the access
// layer or behind the event log, is the request's end; a real fault is a
// failure with the words of its cause. A program of its own, so that the
// process log's runs of failures start here with nothing before.

#include "fleet/builds/graphql/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fleet/access/error.hpp"
#include "support/masked_line.hpp"

namespace hub::fleet::builds::graphql::error {
namespace {

TEST(BuildsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    const pg::Error& given_up = test_support::given_up_wait;
    const pg::Error& refused = test_support::refused_connection;
    const pg::Error& statement = test_support::failed_statement;
    using Case = test_support::MaskedCase<Error>;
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
        test_support::expect_masked_line(to_graphql(c.error), "issueBuilderToken", c.level,
                                         c.logged);
    }
}

}  // namespace
}  // namespace hub::fleet::builds::graphql::error
