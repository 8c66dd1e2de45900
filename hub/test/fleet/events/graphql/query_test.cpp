/*
 * Sends GraphQL queries for the event log through a signed-in hub and checks the paging and the
 * validation of arguments. Entries are written with record straight through the hub's pool, at
 * instants counted from the test clock, and read back with post. The paging test feeds each
 * answer's endCursor into the next query.
 */
#include "fleet/events/graphql/query.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <set>

#include "fleet/events/events.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::events {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class EventQueries : public test_support::SignedInApi {
  protected:
    asio::awaitable<void> write_event(Source source, Instant at) {
        NewEvent e;
        e.at = at;
        e.source = source;
        e.message = "entry";
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        // The signals go to a throwaway bus and are never published: these tests read the stored
        // log, not the live feed.
        AfterCommit signals(Bus{});
        auto id = co_await record(*conn, signals, e);
        EXPECT_TRUE(id.has_value());
    }
};

TEST_F(EventQueries, PagesOfTwoWalkTheFilteredLogWithoutOverlap) {
    with_hub([&]() -> asio::awaitable<void> {
        Instant base = clock_.now();
        // Two of them share one instant, so a page boundary falls between them.
        const std::pair<Source, int> written[] = {
            {Source::Access, 0}, {Source::Hub, 1},    {Source::Access, 2}, {Source::Access, 2},
            {Source::Hub, 3},    {Source::Access, 4}, {Source::Access, 5}};
        for (const auto& [source, second] : written) {
            co_await write_event(source, base + std::chrono::seconds(second));
        }
        std::vector<std::string> seen;
        // Spliced into the query as it stands. The first page uses the GraphQL literal null, and
        // later pages use the JSON form of the cursor, which brings its own quotes.
        std::string after = "null";
        const std::regex cursor_form("^e1\\.[0-9]+\\.[0-9a-f]{32}$");
        // Five ACCESS entries at two a page take three pages (2, 2, 1), and the loop then ends at
        // hasNextPage. The limit of ten stops a walk whose cursor does not move forward.
        for (int pages = 0; pages < 10; ++pages) {
            auto answer = co_await post(
                "{ events(first: 2, after: " + after +
                ", filter: {source: [ACCESS]}) { edges { cursor node { id source } } pageInfo { "
                "hasNextPage endCursor } } }");
            const auto& connection = answer.at("data").at("events");
            for (const auto& edge : connection.at("edges").as_array()) {
                std::string cursor(edge.at("cursor").as_string());
                EXPECT_TRUE(std::regex_match(cursor, cursor_form)) << cursor;
                std::string id(edge.at("node").at("id").as_string());
                std::string bare = id;
                std::erase(bare, '-');
                // The last 32 characters of a cursor are the entry's id without its dashes. That
                // keeps cursors distinct for entries that share an instant.
                EXPECT_EQ(cursor.substr(cursor.size() - 32), bare);
                EXPECT_EQ(edge.at("node").at("source"), "ACCESS");
                seen.push_back(id);
            }
            if (!connection.at("pageInfo").at("hasNextPage").as_bool()) {
                break;
            }
            after = json::serialize(connection.at("pageInfo").at("endCursor"));
        }
        EXPECT_EQ(seen.size(), 5u);
        // The count above shows that no entry was lost, and the set shows that none came twice.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);
    });
}

TEST_F(EventQueries, ReportsBadArgumentsAsOneValidationError) {
    struct Case {
        std::string query;
        std::string fields;
    };
    // The first query has two mistakes and gets both in a single error. The cursor given to
    // `audit` has the very form that the events log hands out, yet `audit` refuses it. The third
    // query reports just the page size, although its cursor is the one refused in the fourth.
    const Case cases[] = {
        {R"({ events(first: 201, filter: {deviceId: "no-uuid"}) { edges { cursor } } })",
         R"([{"field":"first","message":"Ask for between 1 and 200 entries per page."},)"
         R"({"field":"filter.deviceId","message":"That device id is not valid."}])"},
        {R"({ audit(after: "e1.0.0190000000007000800000000000000a") { edges { cursor } } })",
         R"([{"field":"after","message":"That page cursor is not valid. Start again from the first page."}])"},
        {R"({ events(first: 0, after: "") { edges { cursor } } })",
         R"([{"field":"first","message":"Ask for between 1 and 200 entries per page."}])"},
        {R"({ events(after: "") { edges { cursor } } })",
         R"([{"field":"after","message":"That page cursor is not valid. Start again from the first page."}])"},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            auto answer = co_await post(c.query);
            const auto& errors = answer.at("errors").as_array();
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors.at(0).at("message"), "Some input is not valid.");
            EXPECT_EQ(errors.at(0).at("extensions").at("code"), "VALIDATION");
            // Compared as serialized text, so the order of the field problems counts too.
            EXPECT_EQ(json::serialize(errors.at(0).at("extensions").at("fields")), c.fields);
        }
    });
}

}  // namespace
}  // namespace hub::fleet::events
