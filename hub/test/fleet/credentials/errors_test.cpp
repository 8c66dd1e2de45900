// The credential store's errors on request paths in the process log: a
// database wait that its request gave up (its client went away) is the
// request's end; a real fault is a failure with the words of its cause. A
// program of its own, so that the process log's runs of failures start here
// with nothing before.

#include <gtest/gtest.h>

#include <string>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/moved.hpp"
#include "support/masked_line.hpp"

namespace hub::fleet::credentials {
namespace {

const pg::Error& given_up = test_support::given_up_wait;
const pg::Error& refused = test_support::refused_connection;
const pg::Error& statement = test_support::failed_statement;

TEST(CredentialsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    using Case = test_support::MaskedCase<api_errors::ApiError>;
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
        test_support::expect_masked_line(c.error, c.name, c.level, c.logged);
    }
}

TEST(CredentialsErrors, OnlyAGivenUpWaitKeepsTheDatabaseErrorAndEveryOneKeepsItsWords) {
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
