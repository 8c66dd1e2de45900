#pragma once

// What the benchmarks of the projects area's live GitHub reads share: the
// GitHub stand-in as GitHub for a hub in process, an account of the
// stand-in's App with its sealed key and catalogued repositories, curl's
// own token, one curl process making GETs at the stand-in, the account row
// reads by bare libpq, and the figures' medians.

#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "ids.hpp"
#include "support/github_stand_in.hpp"
#include "support/graphql_hub.hpp"

namespace forge_bench {

using hub::test_support::GithubStandIn;
using hub::test_support::GraphqlHub;
using Wall = std::chrono::steady_clock;

// Prints "PROGRAM: what" and ends the program with status 1.
[[noreturn]] void fail(std::string_view what);

double ms(Wall::duration d);
double seconds(Wall::duration d);
// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> v);

// The scenario of App 12 with installation 7 holding `pem`, at the
// stand-in's time `now`, its tokens lasting `token_lifetime_s`, and
// `members` (more of the scenario's members, without a leading comma).
std::string app_scenario(const std::string& pem, std::int64_t now, std::int64_t token_lifetime_s,
                         std::string_view members);

// The hub's operator, the stand-in's web origin as GitHub's, the projects
// extension on and a sources engine that reaches the stand-in as GitHub;
// false when that engine could not be set up.
bool serve(GraphqlHub& hub, const GithubStandIn& github);

// In the hub's run: an account of installation 7 of App 12 holding `pem`,
// with its key sealed; false when the key could not be stored.
boost::asio::awaitable<bool> add_account(GraphqlHub& hub, hub::ids::SourceAccountId account,
                                         std::string pem);

// A project of its own (its slug and name `slug`) holding the GitHub
// repository `full_name` of the account, its page on https://github.test.
void add_repository(GraphqlHub& hub, std::string_view id, std::string_view project,
                    std::string_view slug, std::string_view full_name, std::string_view account,
                    std::int64_t external_id);

// A token of the account's installation for curl, minted at `at` by a
// transport of its own, so that the hub's reads find no connection of it
// open; empty when none was minted.
boost::asio::awaitable<std::string> curl_token(const GithubStandIn& github, std::string pem,
                                               hub::clock::Instant at);

// A curl config in the stand-in's folder: the token and GitHub's API
// headers (then `headers`, more header lines), the stand-in's authority and
// address, HTTP/1.1, and each of `gets` (a path with its query) read into
// /dev/null; gives its path.
std::string curl_config(const GithubStandIn& github, const std::string& token,
                        const std::vector<std::string>& gets,
                        const std::vector<std::string>& headers = {});

struct CurlRun {
    int status = 0;
    Wall::duration took{};
};

// One `curl --silent --show-error --no-progress-meter --fail` process with
// `options` ("--parallel --parallel-max 2") and the config.
CurlRun run_curl(std::string_view options, const std::string& config);

// `reads` reads of the account's row on the bare connection, as each forge
// read makes one; their wall time in milliseconds (`fail` when one fails).
double account_rows(PGconn* conn, const std::string& account, int reads);

// The figures of a page read cold and warm, each round in milliseconds.
struct Rounds {
    std::vector<double> cold;  // the hub, nothing held
    std::vector<double> curl;  // curl, the same GETs
    std::vector<double> warm;  // the hub, every reply held
    std::vector<double> rows;  // the account rows of the page's reads by libpq
    int failures = 0;
};

// In the hub's run: `rounds` cold pages of the query, the hub's clock moved
// by `step` before each (past every hold, within the login token's day),
// each asking GitHub `reads` times and followed by `curl_page()`; then
// `rounds` warm pages, asking GitHub nothing, each followed by the `reads`
// account rows by bare libpq. A page that `whole` refuses, or that asks
// GitHub another number of times, is a failure (on stderr).
boost::asio::awaitable<void> cold_and_warm(
    GraphqlHub& hub, const GithubStandIn& github, std::string query,
    hub::test_support::Headers headers, int rounds, int reads, Wall::duration step,
    std::function<bool(const hub::test_support::Answer&)> whole, std::function<double()> curl_page,
    std::string account, Rounds& out);

}  // namespace forge_bench
