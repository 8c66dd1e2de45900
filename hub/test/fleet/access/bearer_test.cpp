/*
 * Checks the gate for bearer tokens in two parts: which scope is enough for which need, and what a
 * guarded route answers when its database is gone. The second part sets the gate before a small
 * router, closes the pool and sends requests through the whole service. Log capture starts before
 * the requests, since the failures are counted from it at the end.
 */
#include "fleet/access/bearer.hpp"

#include <gtest/gtest.h>

#include "fleet/events/process_log.hpp"
#include "http/call.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::bearer {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

TEST(BearerGate, ScopesAndTheDatabaseOutage) {
    const std::pair<AccessScope, AccessScope> passes[] = {{AccessScope::Read, AccessScope::Read},
                                                          {AccessScope::Write, AccessScope::Read},
                                                          {AccessScope::Write, AccessScope::Write}};
    for (auto [has, needs] : passes) {
        EXPECT_TRUE(enough(has, needs));
    }
    EXPECT_FALSE(enough(AccessScope::Read, AccessScope::Write));
    // Builder passes neither for Read nor for Builder itself, so the scopes are no plain ranking
    // in which an equal one is enough.
    EXPECT_FALSE(enough(AccessScope::Builder, AccessScope::Read));
    EXPECT_FALSE(enough(AccessScope::Builder, AccessScope::Builder));

    test_support::MigratedDatabase db;
    events::process_log::Capture log("error");
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        http::Router router;
        router.get("/metrics", [](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::text(bh::status::ok, "page");
        });
        router.route_layer(admit({*pool, clock::system_clock(), AccessScope::Read}));
        auto service = router.service();
        // Closed only after connecting succeeded and the layer was built, so the gate meets the
        // outage while serving a request and not at start.
        pool->close();
        const std::string token_shaped = "Bearer " + std::string(43, 'A');
        // (authorization, status): only a text that reads as a token asks the
        // database.
        const std::pair<std::string, unsigned> asks[] = {
            {token_shaped, 503}, {"Bearer short", 401}, {"", 401}, {token_shaped, 503}};
        for (const auto& [authorization, status] : asks) {
            SCOPED_TRACE(authorization);
            http::testing::Call call{bh::verb::get, "/metrics", {}, ""};
            // An empty text in the table means that no authorization header is sent at all.
            if (!authorization.empty()) {
                call.headers.emplace_back("authorization", authorization);
            }
            auto exchange = http::testing::exchange_for(call);
            // The requests follow each other without a wait, so both 503 failures fall close
            // together, which the count of one log line relies on.
            auto response = co_await service(exchange);
            EXPECT_EQ(response.result_int(), status);
            EXPECT_EQ(response.body(), "");
        }
    });
    std::size_t failures = 0;
    for (const auto& line : log.lines()) {
        if (line.find("access request failed") != std::string::npos &&
            line.find("database_unreachable") != std::string::npos) {
            ++failures;
        }
    }
    // The second failure within a second is counted in its run, not written.
    EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace hub::fleet::access::bearer
