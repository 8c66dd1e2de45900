// A page of 30 commits with each commit's checks through the hub's API (its
// routes and schema in process, a login token looked up for every request):
// 61 GitHub reads by the forge layer (the list, then each commit's check
// runs and combined status) against the GitHub stand-in on a
// network-namespace host. Cold (nothing held), beside the same 61 GETs by
// one curl process at two at a time reusing its connections, as the hub's
// transport does, the two places of the account's read lane; warm (every
// reply held), pages a second beside the 61 account row reads the forge
// reads make, by hand-written libpq on one connection. As root, on the
// cluster scripts/test-db runs (bench/run-hub-forge):
//   scripts/test-db run build/<you>/bench/projects/bench_forge_commits [ROUNDS]

#include <fmt/format.h>

#include <chrono>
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
using forge_bench::Wall;

constexpr int kCommits = 100;
constexpr int kPage = 30;
constexpr int kReads = 1 + 2 * kPage;
constexpr const char* kRepository = "0190a000-0000-7000-8000-0000000000e1";
constexpr const char* kAccount = "0190a000-0000-7000-8000-0000000000e2";

const std::string kQuery = fmt::format(
    R"({{ commits(repository: "{}", first: {}) {{ edges {{ cursor node {{ repository sha title )"
    R"(message authorName authorLogin committedAt parents url checks {{ sha state passed )"
    R"(failed pending other failing partial }} }} }} pageInfo {{ hasNextPage endCursor }} read )"
    R"({{ at stale problem }} }} }})",
    kRepository, kPage);

// The 61 GETs of one page by curl, two at a time on the connections it keeps
// open between them; its wall time in milliseconds.
double curl_page(const GithubStandIn& github, const std::string& token,
                 const std::vector<std::string>& shas) {
    std::vector<std::string> gets = {"/repos/o/r/commits?per_page=100&page=1"};
    for (const auto& sha : shas) {
        for (const char* tail : {"check-runs", "status"}) {
            gets.push_back("/repos/o/r/commits/" + sha + "/" + tail + "?per_page=100&page=1");
        }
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
        fmt::format(R"("history":{{"o/r":{{"commits":{}}}}})", kCommits)));

    hub::test_support::GraphqlHub hub;
    if (!forge_bench::serve(hub, github)) {
        fail("the sources engine could not be set up");
    }

    forge_bench::Rounds figures;
    std::string token;
    std::vector<std::string> shas;
    hub.run([&]() -> asio::awaitable<void> {
        const bool sealed = co_await forge_bench::add_account(
            hub, *hub::ids::SourceAccountId::parse(kAccount), pem);
        if (!sealed) {
            fail("the account's key could not be stored");
        }
        forge_bench::add_repository(hub, kRepository, "0190a000-0000-7000-8000-0000000000e3", "r",
                                    "o/r", kAccount, 1);
        auto login = co_await hub.issue();
        const hub::test_support::Headers headers(login.bearer());
        // curl's token, minted by a transport of its own.
        token = co_await forge_bench::curl_token(github, pem, hub.clock().now());
        if (token.empty()) {
            fail("no token for curl");
        }
        const auto whole = [](const hub::test_support::Answer& a) {
            return a.json.is_object() && !a.json.as_object().contains("errors") &&
                   a.json.at("data").at("commits").at("edges").as_array().size() == kPage;
        };
        // The hub's own token and the stand-in's compiled code, outside the
        // measured rounds.
        auto first = co_await hub.post(kQuery, {}, headers);
        if (!whole(first)) {
            std::fprintf(stderr, "bench_forge_commits: %s\n", first.body.substr(0, 300).c_str());
            fail("the first page did not read");
        }
        for (const auto& e : first.json.at("data").at("commits").at("edges").as_array()) {
            shas.emplace_back(e.at("node").at("sha").as_string());
        }
        curl_page(github, token, shas);
        // Eleven minutes on nothing is held any more (settled checks are held
        // ten), while the login token lasts for many rounds.
        co_await forge_bench::cold_and_warm(
            hub, github, kQuery, headers, rounds, kReads, std::chrono::minutes(11), whole,
            [&] { return curl_page(github, token, shas); }, kAccount, figures);
    });

    const double c = median(figures.cold);
    const double k = median(figures.curl);
    const double w = median(figures.warm);
    const double r = median(figures.rows);
    std::printf("commits(first: %d) with checks: %d GitHub reads, median of %d rounds\n", kPage,
                kReads, rounds);
    std::printf(
        "  cold  hub %8.1f ms  curl --parallel-max 2, reusing %8.1f ms  ratio %.2f "
        "(aim at most 1.3)\n",
        c, k, c / k);
    std::printf(
        "  warm  hub %8.1f ms (%.0f pages a second)  %d account rows by libpq %8.1f ms  ratio "
        "%.2f\n",
        w, 1000.0 / w, kReads, r, w / r);
    return figures.failures == 0 ? 0 : 1;
}
