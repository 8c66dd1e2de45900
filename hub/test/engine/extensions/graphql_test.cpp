/*
 * Drives the extensions query and the setExtension mutation through posted GraphQL text, then
 * checks what they left in the database. The requests of a test run in one coroutine given to
 * with_hub; the switch, audit and event rows are read after it returns, with the owner login. An
 * answer and the stored state are thus judged apart, which matters for a switch that changes
 * nothing and for a refusal. The clock is moved by hand between mutations, so the expected
 * changedAt texts can be worked out beforehand.
 */
#include "engine/extensions/graphql.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "scalars.hpp"
#include "support/signed_in_api.hpp"

namespace hub::engine::extensions {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test_support::Login;

class ExtensionsApi : public test_support::SignedInApi {
  protected:
    // Folds the audit log into one text, oldest row first and the id deciding between equal times.
    // Over no rows string_agg gives null, which coalesce turns into an empty text, so a test can
    // compare with "" to show that nothing was recorded.
    std::string audit() {
        return hub_.database().query_text(
            Login::Owner,
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || "
            "target_id || ' ' || (change->'on')::text, ',' order by at, id), '') from "
            "events.audit_log");
    }

    // Bound to the inherited hub_, which is constructed before this member because base classes
    // come first.
    test_support::MigratedDatabase& db_ = hub_.database();
};

constexpr const char* set_projects_on =
    "mutation { setExtension(key: \"projects\", on: true) { key on changedAt neededBy } }";

TEST_F(ExtensionsApi, ListsTheRegistryAndSwitchesProjectsWithOneAuditEntryEach) {
    std::string when;
    with_hub([&]() -> asio::awaitable<void> {
        auto listed = co_await post(
            "{ extensions { key on fixed built changedAt navigation { group route } } }");
        const auto& all = listed.at("data").at("extensions").as_array();
        // The positions used below follow registry order: 1 is projects, and 4 is integrations,
        // which has no navigation entry.
        EXPECT_EQ(all.size(), 15u);
        std::string on;
        for (const auto& e : all) {
            // No switch has been stored yet, so even integrations, which is on without a row, has
            // no time of change.
            EXPECT_TRUE(e.at("changedAt").is_null());
            if (e.at("on").as_bool()) {
                on += e.at("key").as_string();
            }
        }
        EXPECT_EQ(on, "integrations");
        EXPECT_EQ(json::serialize(all.at(1)),
                  R"({"key":"projects","on":false,"fixed":false,"built":true,"changedAt":null,)"
                  R"("navigation":{"group":"INFRASTRUCTURE","route":"/projects"}})");
        EXPECT_EQ(json::serialize(all.at(4).at("navigation")), "null");

        // Taken before the mutation, with no advance between, so it equals the instant the
        // mutation stores.
        when = scalars::date_time_text(clock_.now());
        auto set = co_await post(set_projects_on);
        // The mutation answers with the entries it changed, not with the whole registry, so a
        // switch without effect gives an empty list.
        EXPECT_EQ(json::serialize(set),
                  R"({"data":{"setExtension":[{"key":"projects","on":true,"changedAt":")" + when +
                      R"(","neededBy":[]}]}})");
        // Already on: nothing changes and nothing is recorded.
        clock_.advance(std::chrono::seconds(5));
        EXPECT_EQ(json::serialize(co_await post(set_projects_on)),
                  R"({"data":{"setExtension":[]}})");

        // Ten seconds after the first change. changedAt must move to this instant when the
        // extension goes off, not stay at the time it went on.
        clock_.advance(std::chrono::seconds(5));
        std::string later = scalars::date_time_text(clock_.now());
        auto off =
            co_await post("mutation { setExtension(key: \"projects\", on: false) { key on } }");
        EXPECT_EQ(json::serialize(off),
                  R"({"data":{"setExtension":[{"key":"projects","on":false}]}})");
        auto after = co_await post("{ extensions { key on changedAt } }");
        EXPECT_EQ(json::serialize(after.at("data").at("extensions").at(1)),
                  R"({"key":"projects","on":false,"changedAt":")" + later + R"("})");
    });
    // Three mutations leave a single row that holds the last state and the operator who set it.
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select key || ' ' || is_on || ' ' || changed_by from "
                             "extensions.switches"),
              "projects false " + std::string(test_support::test_operator_id));
    // Two entries for three mutations: the repeated switch on is missing from the list.
    EXPECT_EQ(audit(),
              "activate setting extensions.projects true,deactivate setting extensions.projects "
              "false");
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select string_agg(message, ',' order by at) from events.event_log"),
              "Extension Projects set on.,Extension Projects set off.");
}

TEST_F(ExtensionsApi, RefusesFixedUnbuiltAndUnknownKeysWritingNothing) {
    struct Case {
        const char* args;
        const char* message;
        const char* code;
    };
    // Fixed extensions refuse both directions, even the one that would change nothing. The last
    // two keys are near misses: one differs from a real key in its capital, the other has the
    // hyphen of the route where the key has an underscore.
    const Case cases[] = {
        {R"(key: "integrations", on: false)", "Integrations is part of the engine and always on.",
         "CONFLICT"},
        {R"(key: "integrations", on: true)", "Integrations is part of the engine and always on.",
         "CONFLICT"},
        {R"(key: "map", on: true)", "Map is not built yet.", "CONFLICT"},
        {R"(key: "Projects", on: true)", "Some input is not valid.", "VALIDATION"},
        {R"(key: "model-gateway", on: true)", "Some input is not valid.", "VALIDATION"},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args);
            auto answer =
                co_await post(std::string("mutation { setExtension(") + c.args + ") { key } }");
            const auto& error = answer.at("errors").at(0);
            EXPECT_EQ(error.at("message"), c.message);
            EXPECT_EQ(error.at("extensions").at("code"), c.code);
            // A bad key is an input error and names its field. The CONFLICT cases have a valid key
            // and are told apart by message.
            if (std::string_view(c.code) == "VALIDATION") {
                EXPECT_EQ(json::serialize(error.at("extensions").at("fields")),
                          R"([{"field":"key","message":"No extension has this key."}])");
            }
        }
    });
    // Read after all five attempts, so a row left by any one of them would show.
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from extensions.switches"), "0");
    EXPECT_EQ(audit(), "");
}

}  // namespace
}  // namespace hub::engine::extensions
