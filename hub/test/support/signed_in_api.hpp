#pragma once

// A fixture for tests of an area's GraphQL fields: the fixture hub with its
// operator row, each test's body run with a fresh login token, and queries
// posted with that token.
//
//     class ExtensionsApi : public test_support::SignedInApi {};
//
//     TEST_F(ExtensionsApi, ...) {
//         with_hub([&]() -> asio::awaitable<void> {
//             auto answer = co_await post("{ extensions { key } }");
//         });
//     }

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "runtime/blocking.hpp"
#include "support/graphql_hub.hpp"
#include "support/manual_clock.hpp"

namespace hub::test_support {

class SignedInApi : public ::testing::Test {
  protected:
    void SetUp() override { hub_.add_operator(); }

    // Runs `body` inside the hub once `bearer_` holds a login token.
    template <class Body>
    void with_hub(Body body) {
        hub_.run([&]() -> asio::awaitable<void> {
            auto login = co_await hub_.issue();
            bearer_ = login.bearer();
            co_await body();
        });
    }

    // Posts the query with the login token; the answer's JSON.
    asio::awaitable<boost::json::value> post(std::string query) {
        auto answer = co_await hub_.post(std::move(query), {}, Headers(bearer_));
        EXPECT_FALSE(answer.json.is_null()) << answer.body;
        co_return answer.json;
    }

    // The first value of `query` run as the owner on a worker thread, not on
    // the hub's: a test that polls the database for what a request the hub
    // still finishes will write must not hold up the thread that would commit
    // it (the day's first event row makes the day's table, and that
    // transaction locks the whole log until it ends).
    asio::awaitable<std::string> query_aside(std::string query) {
        const auto& db = hub_.database().database();
        auto run = [&db, query]() { return db.query_text(pelko::testing::Login::Owner, query); };
        auto answer = runtime::blocking(std::move(run));
        co_return co_await std::move(answer);
    }

    GraphqlHub hub_;
    test::ManualClock& clock_ = hub_.clock();
    std::string bearer_;
};

}  // namespace hub::test_support
