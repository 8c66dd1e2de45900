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

    GraphqlHub hub_;
    test::ManualClock& clock_ = hub_.clock();
    std::string bearer_;
};

}  // namespace hub::test_support
