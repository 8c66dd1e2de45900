/*
 * Lets a test query a signed-in hub and look straight into its tables. A test sends a query with
 * send(), then passes the answer to data() when it should succeed or to refusal() when it should
 * fail, and compares the refusal with invalid() or with lines of its own. The hub and the bearer
 * token come from the base class; the token is read on each send(), so a test may replace it
 * midway.
 */
#pragma once

// The fixture of the notification API's tests: the fixture hub signed in,
// queries with variables, the first error as "CODE: message" lines, and the
// owner's view of the database.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/signed_in_api.hpp"

namespace hub::fleet::notifications::graphql::test {

namespace asio = boost::asio;
namespace json = boost::json;

class NotificationsApi : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) {
        return db().query_text(pelko::testing::Login::Owner, query);
    }

    asio::awaitable<json::value> send(std::string query, json::object variables = {}) {
        // The expectation below prints the raw body when the answer held no JSON.
        auto answer = co_await hub_.post(std::move(query), std::move(variables),
                                         test_support::Headers(bearer_));
        EXPECT_FALSE(answer.json.is_null()) << answer.body;
        co_return answer.json;
    }

    // Returns a reference into the answer, so the caller must keep the answer in a variable while
    // using it. Errors are recorded as a failure, but the lookup still runs and throws if the
    // field is missing.
    static const json::value& data(const json::value& answer, std::string_view field) {
        EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
        return answer.at("data").at(field);
    }

    // "CODE: message" and each "field: message" of the first error.
    static std::vector<std::string> refusal(const json::value& answer) {
        std::vector<std::string> out;
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        const auto& error = answer.at("errors").at(0);
        out.push_back(std::string(error.at("extensions").at("code").as_string()) + ": " +
                      std::string(error.at("message").as_string()));
        // Not every error lists fields; a FORBIDDEN one, for example, gives the first line alone.
        if (const auto* fields = error.at("extensions").as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out.push_back(std::string(f.at("field").as_string()) + ": " +
                              std::string(f.at("message").as_string()));
            }
        }
        return out;
    }

    static std::vector<std::string> invalid(std::vector<std::string> fields) {
        fields.insert(fields.begin(), "VALIDATION: Some input is not valid.");
        return fields;
    }

    // "action target_type target_id change" of every audit entry, oldest first.
    std::string audits() {
        // string_agg over no rows is null, which coalesce turns into an empty text.
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || target_id || ' ' || "
            "change::text, ' | ' order by at, id), '') from events.audit_log");
    }
    std::string messages() {
        return sql(
            "select coalesce(string_agg(message, ' | ' order by at, id), '') from "
            "events.event_log where source = 'notification'");
    }
};

}  // namespace hub::fleet::notifications::graphql::test
