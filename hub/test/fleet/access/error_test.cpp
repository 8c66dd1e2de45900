/*
 * Checks what a client is told and what the hub logs for each access error in a table. One loop
 * turns the error into its GraphQL form, compares sentence and code, then logs it under a capture
 * and compares the line. A second check covers the field list of a validation error.
 */
#include "fleet/access/error.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api_errors.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::access::error {
namespace {

TEST(AccessError, EachKindHasItsSentenceCodeAndLogLine) {
    struct Case {
        Error error;
        const char* message;
        const char* code;
        const char* fault;  // empty: nothing is logged
    };
    // Several kinds share a sentence on purpose: the TotpSecret row reads to the client just like
    // WrongCredentials, and the difference shows in its logged fault alone.
    const Case cases[] = {
        {Error::of(Kind::Unauthenticated), "Sign in to continue.", "UNAUTHENTICATED", ""},
        {Error::of(Kind::WrongCredentials), "The username or password is wrong.", "UNAUTHENTICATED",
         ""},
        {Error::internal(Kind::TotpSecret, "cannot open"), "The username or password is wrong.",
         "UNAUTHENTICATED", "totp_secret"},
        {Error::out_of_scope(builder_token_only), "Only a builder token may do this.", "FORBIDDEN",
         ""},
        {Error::validation("username", "Use 1 to 64 letters, digits, dots, dashes or underscores."),
         "Use 1 to 64 letters, digits, dots, dashes or underscores.", "VALIDATION", ""},
        {Error::from_database(pg::Error{pg::ErrorKind::PoolTimeout, "", "", "waited", ""}),
         "The hub cannot reach its database. Try again shortly.", "UNAVAILABLE",
         "database_unreachable"},
        {Error::from_database(pg::Error{pg::ErrorKind::Type, "", "", "bad row", ""}),
         "Something went wrong on the hub.", "INTERNAL", "database"},
        {Error::of(Kind::Unavailable), "Something went wrong on the hub.", "INTERNAL",
         "missing_context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug(c.error));
        auto graphql = c.error.into_graphql();
        EXPECT_EQ(graphql.message, c.message);
        EXPECT_EQ(graphql.extensions.at("code"), c.code);
        // The GraphQL error carries a fault exactly when the row names one, so this and the log
        // check below must agree.
        EXPECT_EQ(api_errors::fault_of(graphql) != nullptr, *c.fault != '\0');
        // The capture has to be open before log() runs, or the line would be missed.
        events::process_log::Capture log("error");
        c.error.log();
        auto lines = log.lines();
        if (*c.fault == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            // ASSERT, not EXPECT, because lines[0] is read next and an empty vector has no such
            // element.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("\"access request failed\""), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(std::string("\"fault\":\"") + c.fault + "\""),
                      std::string::npos)
                << lines[0];
            // The underlying failure stays out of the line.
            EXPECT_EQ(lines[0].find("waited"), std::string::npos);
        }
    }
    auto fields =
        Error::validation("password", "Too short.").into_graphql().extensions.at("fields");
    EXPECT_EQ(boost::json::serialize(fields), R"([{"field":"password","message":"Too short."}])");
}

}  // namespace
}  // namespace hub::fleet::access::error
