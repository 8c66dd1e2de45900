// A page of 50 pull requests with their mergeability and checks through the
// hub's API (one list read, 50 reads of a pull request, 100 of checks: 151
// GitHub reads through the forge layer) beside one curl process making the
// same GETs with --parallel --parallel-max 2, the two reads the hub's lane
// gives an account at once; both against the GitHub stand-in on a
// network-namespace host. Each hub run reads a repository of its own, so no
// kept reply answers; curl then repeats exactly the GETs the stand-in saw.
// As root, on the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/forge-pulls/bench_forge_pulls [RUNS]

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "forge_bench.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using forge_bench::GithubStandIn;
using forge_bench::GraphqlHub;
using forge_bench::median;
using forge_bench::seconds;
using forge_bench::Wall;

constexpr int kPulls = 50;
constexpr int kInFlight = 2;
constexpr std::int64_t kStart = 1'700'000'000;  // the hub's manual clock

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(u.ru_utime) + of(u.ru_stime);
}

std::string head_of(int n) {
    return fmt::format("{:0>40x}", n);
}

// The check runs and status of every head of the repository.
std::string check_routes(const std::string& repository) {
    std::string out;
    for (int n = 1; n <= kPulls; ++n) {
        out += fmt::format(
            R"({}{{"path":"/repos/{}/commits/{}/check-runs","answers":[{{"body":{{"total_count":2,"check_runs":[{{"name":"build","status":"completed","conclusion":"success"}},{{"name":"lint","status":"completed","conclusion":"failure"}}]}}}}]}},)"
            R"({{"path":"/repos/{}/commits/{}/status","answers":[{{"body":{{"total_count":1,"statuses":[{{"context":"ci","state":"success"}}]}}}}]}})",
            out.empty() ? "" : ",", repository, head_of(n), repository, head_of(n));
    }
    return out;
}

struct Curl {
    double seconds = 0;
    double cpu = 0;
    int status = 0;
};

// The GETs (path and query) by one curl process, kInFlight at a time.
Curl run_curl(const GithubStandIn& github, const std::string& token,
              const std::vector<std::string>& targets) {
    const std::string config =
        forge_bench::curl_config(github, token, targets, {"user-agent: pelko-hub"});
    Curl run;
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const auto curl =
        forge_bench::run_curl(fmt::format("--parallel --parallel-max {}", kInFlight), config);
    run.status = curl.status;
    run.seconds = seconds(curl.took);
    run.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    return run;
}

// The GETs of the repository the stand-in saw from request `from` on.
std::vector<std::string> gets_of(const GithubStandIn& github, const std::string& repository,
                                 std::size_t from) {
    std::vector<std::string> out;
    const auto seen = github.requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
        const std::string path(seen[i].at("path").as_string());
        if (seen[i].at("method").as_string() != "GET" ||
            !path.starts_with("/repos/" + repository + "/")) {
            continue;
        }
        const std::string query(seen[i].at("query").as_string());
        out.push_back(query.empty() ? path : path + "?" + query);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelko::testing::running_as_root()) {
        std::fprintf(stderr, "bench_forge_pulls needs root for its network namespace host\n");
        return 2;
    }
    if (std::getenv("PELKO_TEST_PG_OWNER_URL") == nullptr) {
        std::fprintf(stderr, "run it through scripts/test-db run\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    GithubStandIn github;
    const std::string pem = hub::test_support::rsa_pem();
    // Repository 0 warms both sides up (the stand-in's JavaScript is
    // compiled as it first runs); 1 .. runs are measured.
    std::string pulls;
    std::string routes;
    for (int r = 0; r <= runs; ++r) {
        const std::string name = fmt::format("o/r{}", r);
        pulls += fmt::format(R"({}"{}":{{"count":{}}})", r == 0 ? "" : ",", name, kPulls);
        routes += (r == 0 ? "" : ",") + check_routes(name);
    }
    github.scenario(forge_bench::app_scenario(
        pem, kStart, 100000, fmt::format(R"("routes":[{}],"pulls":{{{}}})", routes, pulls)));

    GraphqlHub hub;
    if (!forge_bench::serve(hub, github)) {
        std::fprintf(stderr, "bench_forge_pulls: the sources engine could not be set up\n");
        return 1;
    }

    std::vector<double> hub_times;
    std::vector<double> curl_times;
    std::vector<double> hub_cpu;
    std::size_t reads = 0;
    int failures = 0;
    int curl_status = 0;
    hub.run([&]() -> asio::awaitable<void> {
        const auto account = hub::ids::SourceAccountId::make();
        co_await forge_bench::add_account(hub, account, pem);
        std::vector<std::string> ids;
        for (int r = 0; r <= runs; ++r) {
            const std::string id = hub::ids::RepositoryId::make().to_string();
            const std::string project = hub::ids::ProjectId::make().to_string();
            forge_bench::add_repository(hub, id, project, fmt::format("r{}", r),
                                        fmt::format("o/r{}", r), account.to_string(), 5000 + r);
            ids.push_back(id);
        }
        // curl's token, minted apart from the hub's.
        const std::string token = co_await forge_bench::curl_token(
            github, pem, hub::clock::Instant(std::chrono::seconds(kStart)));
        hub::test_support::TokenRequest request;
        auto login = co_await hub.issue(request);
        const hub::test_support::Headers headers(login.bearer());
        for (int r = 0; r <= runs; ++r) {
            const std::string query = fmt::format(
                R"({{ pullRequests(repository: "{}", first: 50) {{ edges {{ node {{ number mergeability {{ state canMerge }} checks {{ state passed failed pending failing }} }} }} }} }})",
                ids[static_cast<std::size_t>(r)]);
            const std::size_t from = github.requests().size();
            const double cpu_start = cpu_seconds(RUSAGE_SELF);
            const auto start = Wall::now();
            auto answer = co_await hub.post(query, {}, headers);
            const double took = seconds(Wall::now() - start);
            const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
            const bool ok = answer.json.is_object() && !answer.json.as_object().contains("errors");
            if (!ok) {
                ++failures;
                std::fprintf(stderr, "hub run %d failed: %s\n", r, answer.body.c_str());
            }
            const auto gets = gets_of(github, fmt::format("o/r{}", r), from);
            const Curl curl = run_curl(github, token, gets);
            if (curl.status != 0) {
                curl_status = curl.status;
            }
            if (r == 0) {
                continue;
            }
            reads = gets.size();
            hub_times.push_back(took);
            hub_cpu.push_back(cpu);
            curl_times.push_back(curl.seconds);
        }
    });

    const double hub_median = median(hub_times);
    const double curl_median = median(curl_times);
    std::printf("pullRequests(first: 50) with mergeability and checks: %zu GitHub reads, %d runs\n",
                reads, runs);
    std::printf("  hub   %8.1f ms  (median; CPU of the hub's process: %.1f ms, %.0f us a read)\n",
                hub_median * 1e3, median(hub_cpu) * 1e3,
                reads ? median(hub_cpu) * 1e6 / static_cast<double>(reads) : 0.0);
    std::printf("  curl  %8.1f ms  (median, the same GETs, %d at a time)\n", curl_median * 1e3,
                kInFlight);
    std::printf("  ratio %8.2f  (hub time / curl time, aim at most 1.5)\n",
                curl_median > 0 ? hub_median / curl_median : 0.0);
    return failures == 0 && curl_status == 0 && reads == 151 ? 0 : 1;
}
