// The sessions API's internal errors in the process log: a database wait
// that its request gave up (its client went away), directly or behind the
// event log, is the request's end; a real fault is a failure with the words
// of its cause. A program of its own, so that the process log's runs of
// failures start here with nothing before.

#include <gtest/gtest.h>

#include <string>

#include "fleet/sessions/end.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/start.hpp"
#include "fleet/sessions/store.hpp"
#include "support/masked_line.hpp"

namespace hub::fleet::sessions {
namespace {

TEST(SessionsErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    const pg::Error& given_up = test_support::given_up_wait;
    const pg::Error& statement = test_support::failed_statement;
    const pg::Error& refused = test_support::refused_connection;
    using Case = test_support::MaskedCase<Error>;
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
        test_support::expect_masked_line(graphql::to_graphql(c.error), c.name, c.level, c.logged);
    }
}

}  // namespace
}  // namespace hub::fleet::sessions
