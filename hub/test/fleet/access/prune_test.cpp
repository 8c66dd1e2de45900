/*
 * Runs the pruning of login attempts and access tokens against a test hub's database and reads
 * back which rows survive. The hub's clock is set before rows are made, and the same instant goes
 * to prune, so each row's age is exact. A second test closes the connection pool first and checks
 * the error that comes back.
 */
#include "fleet/access/prune.hpp"

#include <gtest/gtest.h>

#include "scalars.hpp"
#include "support/graphql_hub.hpp"

namespace hub::fleet::access {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Login;
using test_support::TokenRequest;

TEST(AccessPrune, RemovesOldAttemptsAndExpiredTokensAtTheirExactCutOffs) {
    test_support::GraphqlHub hub;
    hub.add_operator();
    const clock::Instant now = *scalars::read_date_time("2026-03-01T00:10:00Z");
    hub.clock().set(now);
    // December, January and February 2026 add up to 31 + 31 + 28 = 90 days, so the first row is
    // exactly 90 days old and must go, while the second must stay.
    hub.database().run_sql(
        Login::Owner,
        "insert into access.login_attempts (id, at, username, client_addr, ok) values "
        "(gen_random_uuid(), '2025-12-01T00:10:00Z', 'ninety days', '127.0.0.1', false), "
        "(gen_random_uuid(), '2025-12-01T00:10:01Z', 'a second younger', '127.0.0.1', false)");
    hub.run([&]() -> asio::awaitable<void> {
        // valid_for counts from now, so a negative value has already expired. API keys outlive
        // their expiry: 29 days past is kept, 30 is removed. The browser token at 0s shows that
        // expiring exactly now is enough.
        struct Token {
            const char* name;
            AccessKind kind;
            AccessScope scope;
            std::chrono::seconds valid_for;
        } tokens[] = {
            {"browser expiring now", AccessKind::Browser, AccessScope::Write, 0s},
            {"login valid a second", AccessKind::Login, AccessScope::Write, 1s},
            {"builder expired", AccessKind::Builder, AccessScope::Builder, -1s},
            {"key expired 29 days", AccessKind::ApiKey, AccessScope::Read, -29 * 24h},
            {"key expired 30 days", AccessKind::ApiKey, AccessScope::Read, -30 * 24h},
        };
        for (const Token& t : tokens) {
            TokenRequest request(t.kind, t.scope, t.valid_for);
            request.name = t.name;
            co_await hub.issue(request);
        }
        auto pruned = co_await prune(hub.pool(), now);
        EXPECT_TRUE(pruned.has_value()) << (pruned ? "" : debug(pruned.error()));
    });
    EXPECT_EQ(hub.database().query_text(
                  Login::Owner, "select string_agg(username, ',') from access.login_attempts"),
              "a second younger");
    // The login row reads back with an empty name, hence its two spaces, although the loop set
    // one.
    EXPECT_EQ(hub.database().query_text(
                  Login::Owner,
                  "select string_agg(kind || ' ' || coalesce(name, '') || ' ' || "
                  "(expires_at - '2026-03-01T00:10:00Z'::timestamptz)::text, ',' order by "
                  "expires_at) from access.api_tokens"),
              "api_key key expired 29 days -29 days,login  00:00:01");
}

TEST(AccessPrune, ADatabaseOutOfReachIsItsOwnFault) {
    test_support::GraphqlHub hub;
    hub.run([&]() -> asio::awaitable<void> {
        hub.pool().close();
        auto pruned = co_await prune(hub.pool(), hub.clock().now());
        EXPECT_FALSE(pruned.has_value());
        // EXPECT_FALSE lets the test go on, so this guards error() against a result that holds a
        // value.
        if (!pruned) {
            EXPECT_EQ(error::fault_label(pruned.error().kind), "database_unreachable");
        }
    });
}

}  // namespace
}  // namespace hub::fleet::access
