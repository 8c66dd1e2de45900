#pragma once

// A hub with the projects area on and the GitHub stand-in as GitHub, for
// tests of the projects area's live reads and changes through the API: an
// account of the stand-in's App with its sealed key, repositories in the
// catalogue, callers of each token kind, and what reached the stand-in.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fleet/access/tokens.hpp"
#include "source_exchange/declaration.hpp"
#include "support/github_stand_in.hpp"
#include "support/graphql_hub.hpp"
#include "support/until.hpp"

namespace hub::test_support {

class ForgeLiveTest : public ::testing::Test {
  protected:
    // The hub's manual clock starts here; the stand-in's "now" is the same.
    static constexpr std::int64_t start_seconds = 1'700'000'000;

    // Skips unless root; `start_hub`, then `reach_stand_in` with GitHub's
    // own declaration.
    void SetUp() override;

    // A hub with the operator, the stand-in's web origin as GitHub's and the
    // projects extension on; nothing reaches GitHub yet.
    void start_hub();

    // Starts the stand-in and gives the hub a sources engine that reaches it
    // through `declaration` (none: the provider's own with the stand-in's
    // origins); a read waits `lane` for its account's lane, and a change's
    // spacing moves the hub's clock.
    void reach_stand_in(std::optional<source_exchange::Declaration> declaration = std::nullopt,
                        std::chrono::steady_clock::duration lane = std::chrono::seconds(1));

    // The scenario: the App and installation the accounts hold, the
    // stand-in's time, `routes` (the inside of the routes list) and `extra`
    // (more members, each with its leading comma).
    void scenario(const std::string& routes, const std::string& extra = "") const;

    // An account of installation 7 of App 12 with its sealed key.
    boost::asio::awaitable<std::string> add_account();

    // A project of its own holding one repository of `account` (none: no
    // account); `set` is more of the row ("left_out_at = now()").
    std::string repository(const std::string& full_name, const std::optional<std::string>& account,
                           const std::string& set = "",
                           const std::string& url = "https://github.test/");

    // A caller signed in with a token of the kind: a bearer token, or for a
    // browser its cookie from the hub's own origin.
    boost::asio::awaitable<Headers> bearer(
        fleet::access::AccessKind kind = fleet::access::AccessKind::Login,
        fleet::access::AccessScope scope = fleet::access::AccessScope::Write);

    boost::asio::awaitable<Answer> ask(std::string query, Headers headers,
                                       boost::json::object variables = {});

    // The requests the stand-in saw for the method and path ("*": any query).
    std::size_t seen(const std::string& method, const std::string& path,
                     const std::string& query = "*") const;

    // Waits until the statement, run on the hub's own pool, gives `wanted`.
    boost::asio::awaitable<bool> counted(std::string statement, std::int64_t wanted);

    std::string sql(const std::string& text);
    void exec(const std::string& text);

    // The date-time text of this many seconds after the start.
    static std::string at_text(std::int64_t seconds_after_start);

    // The App's key in PEM, which the accounts hold.
    const std::string& app_key() const { return pem_; }

    std::optional<GithubStandIn> github;
    std::optional<GraphqlHub> hub;
    // The stand-in's own time, from which its rate limits' resets count:
    // the hub's start unless a test moves it before its next scenario.
    std::int64_t stand_in_now = start_seconds;

  private:
    std::string pem_;
    int external_ = 1000;
    std::set<std::string> slugs_;
};

// "message (CODE)" of the answer's first error with its `fields` when it
// has them, or the field's data as JSON text.
std::string outcome(const Answer& answer, std::string_view field);

// A text as a JSON string literal.
std::string json_text(std::string_view text);

}  // namespace hub::test_support
