// A page of 50 workflow runs with each run's jobs through the hub's API (its
// routes and schema in process, a login token looked up for every request):
// 51 GitHub reads by the forge layer against the GitHub stand-in on a
// network-namespace host. Cold (nothing held), beside the same 51 GETs by
// one curl process at two at a time reusing its connections, as the hub's
// transport does, the two places of the account's read lane; warm (every
// reply held), beside the 51 account row reads the forge reads make, by
// hand-written libpq on one connection. As root, on the cluster
// scripts/test-db runs (bench/run-hub-forge):
//   scripts/test-db run build/<you>/bench/projects/bench_forge_runs [ROUNDS]

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forge_bench.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using forge_bench::fail;
using forge_bench::GithubStandIn;
using forge_bench::median;
using forge_bench::ms;

constexpr int kRuns = 100;
constexpr const char* kRepository = "0190a000-0000-7000-8000-0000000000f1";
constexpr const char* kAccount = "0190a000-0000-7000-8000-0000000000f2";
// Run ids of the stand-in's generated runs, newest first.
constexpr std::int64_t kFirstRun = 9000000000;

const std::string kQuery = fmt::format(
    R"({{ workflowRuns(repository: "{}", first: 50) {{ edges {{ cursor node {{ id workflowId )"
    R"(name runNumber attempt event status conclusion branch headSha commitTitle actorLogin )"
    R"(fromFork createdAt updatedAt startedAt url rerunnable failedJobsRerunnable cancellable )"
    R"(jobs {{ total succeeded failed running queued other failing partial }} }} }} pageInfo )"
    R"({{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
    kRepository);

// The 51 GETs of one page by curl, two at a time on the connections it keeps
// open between them; its wall time in milliseconds.
double curl_page(const GithubStandIn& github, const std::string& token) {
    std::vector<std::string> gets = {"/repos/o/r/actions/runs?per_page=100&page=1"};
    for (int i = 0; i < 50; ++i) {
        gets.push_back(fmt::format("/repos/o/r/actions/runs/{}/jobs?per_page=100&page=1",
                                   kFirstRun + kRuns - i));
    }
    const auto run = forge_bench::run_curl("--parallel --parallel-max 2",
                                           forge_bench::curl_config(github, token, gets));
    if (run.status != 0) {
        fail("curl failed");
    }
    return ms(run.took);
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelko::testing::running_as_root()) {
        fail("needs root for its network namespace host");
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1) {
        fail("ROUNDS must be a positive number");
    }
    GithubStandIn github;
    const std::string pem = hub::test_support::rsa_pem();
    github.scenario(forge_bench::app_scenario(
        pem, 1700000000, 10000000,
        fmt::format(R"("actions":{{"o/r":{{"runs":{{"count":{}}}}}}})", kRuns)));

    hub::test_support::GraphqlHub hub;
    if (!forge_bench::serve(hub, github)) {
        fail("the sources engine could not be set up");
    }

    forge_bench::Rounds figures;
    std::string token;
    hub.run([&]() -> asio::awaitable<void> {
        const bool sealed = co_await forge_bench::add_account(
            hub, *hub::ids::SourceAccountId::parse(kAccount), pem);
        if (!sealed) {
            fail("the account's key could not be stored");
        }
        forge_bench::add_repository(hub, kRepository, "0190a000-0000-7000-8000-0000000000f3", "r",
                                    "o/r", kAccount, 1);
        auto login = co_await hub.issue();
        const hub::test_support::Headers headers(login.bearer());
        // curl's token, minted by a transport of its own.
        token = co_await forge_bench::curl_token(github, pem, hub.clock().now());
        if (token.empty()) {
            fail("no token for curl");
        }
        // The hub's own token and the stand-in's compiled code, outside the
        // measured rounds.
        auto first = co_await hub.post(kQuery, {}, headers);
        curl_page(github, token);
        const auto whole = [](const hub::test_support::Answer& a) {
            return a.json.is_object() && !a.json.as_object().contains("errors") &&
                   a.json.at("data").at("workflowRuns").at("edges").as_array().size() == 50;
        };
        if (!whole(first)) {
            ++figures.failures;
            std::fprintf(stderr, "bench_forge_runs: %s\n", first.body.substr(0, 300).c_str());
        }
        // An hour later nothing is held any more.
        co_await forge_bench::cold_and_warm(
            hub, github, kQuery, headers, rounds, 51, std::chrono::hours(1), whole,
            [&] { return curl_page(github, token); }, kAccount, figures);
    });

    const double c = median(figures.cold);
    const double k = median(figures.curl);
    const double w = median(figures.warm);
    const double r = median(figures.rows);
    std::printf("workflowRuns(first: 50) with jobs: 51 GitHub reads, median of %d rounds\n",
                rounds);
    std::printf(
        "  cold  hub %8.1f ms  curl --parallel-max 2, reusing %8.1f ms  ratio %.2f "
        "(aim at most 1.3)\n",
        c, k, c / k);
    std::printf("  warm  hub %8.1f ms  51 account rows by libpq %8.1f ms  ratio %.2f\n", w, r,
                w / r);
    return figures.failures == 0 ? 0 : 1;
}
