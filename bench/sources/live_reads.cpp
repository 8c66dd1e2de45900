// Live reads through the source engine against curl: 1,000 `read::ask` of
// one GitHub path (nothing cached) over 10 accounts with cold tokens, 20 in
// flight, beside the same GETs by one curl process reusing its connections
// (--parallel --parallel-max 20) with a fixed token, both against the GitHub
// stand-in on a network-namespace host; then 1,000 cached reads of one key.
// As root, on the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/sources/bench_live_reads [READS]

#include <fmt/format.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/live/read.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store.hpp"
#include "fleet/credentials/credentials.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"
#include "support/github_stand_in.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
namespace sources = hub::engine::sources;
using hub::test_support::GithubStandIn;
using Wall = std::chrono::steady_clock;

constexpr int kAccounts = 10;
constexpr int kInFlight = 20;
constexpr const char* kPath = "/repos/o/r/pulls";

std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelko::testing::running_as_root()) {
        std::fprintf(stderr, "bench_live_reads needs root for its network namespace host\n");
        return 2;
    }
    const int reads = argc > 1 ? std::atoi(argv[1]) : 1000;
    hub::test_support::MigratedDatabase db;
    db.run_sql(pelko::testing::Login::Owner,
               "INSERT INTO extensions.switches VALUES ('projects', true, now(), 'bench')");
    GithubStandIn github;
    const std::string pem = hub::test_support::rsa_pem();
    std::string installations;
    for (int i = 1; i <= kAccounts; ++i) {
        installations += fmt::format("{}{}", i == 1 ? "" : ",", i);
    }
    // A page of pull requests of about 2 KB.
    const std::string body = "[" + std::string(2000, ' ') + "]";
    github.scenario(
        fmt::format(R"({{"apps":{{"12":{}}},"installations":[{}],"token_lifetime_s":86400,)"
                    R"("routes":[{{"path":"{}","answers":[{{"body":{}}}]}}]}})",
                    json_text(pem), installations, kPath, json_text(body)));

    std::array<std::uint8_t, 32> vault_key{};
    vault_key.fill(3);
    auto vault = hub::fleet::credentials::vault::Vault::from_key(vault_key);
    sources::acquisition::transport::Settings settings;
    settings.names = github.names();
    settings.extra_roots = {github.ca_der()};
    settings.system_roots = false;
    if (const char* idle = std::getenv("PELKO_BENCH_IDLE")) {
        settings.idle_per_address = static_cast<std::size_t>(std::atoi(idle));
    }
    auto reach =
        sources::setup({hub::test_support::stand_in_declaration(GithubStandIn::api_origin)}, {}, {},
                       settings)
            .value();

    double hub_seconds = 0;
    std::map<std::string, int> mints;
    double cached_micros = 0;
    int failures = 0;
    std::string fixed_token;
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
            if (!pool) {
                std::fprintf(stderr, "no database pool\n");
                co_return;
            }
            auto s = sources::Scheduling::make(ex, *pool, hub::fleet::events::Bus(16),
                                               hub::clock::system_clock(), vault, reach);
            std::vector<hub::ids::SourceAccountId> accounts;
            auto conn = co_await pool->acquire();
            const pg::Timestamp now = sources::store::stored(std::chrono::system_clock::now());
            for (int i = 1; i <= kAccounts; ++i) {
                const auto id = hub::ids::SourceAccountId::make();
                const std::string installation = std::to_string(i);
                co_await conn->execute(
                    "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
                    "created_at) VALUES ($1, 'github', $2, $3, $4, $4)",
                    id, "Bench " + installation, "12/" + installation, now);
                auto record = sources::acquisition::stored_key::to_secret("12", installation, pem);
                auto sealed = co_await hub::fleet::credentials::store_source_secret(*conn, *vault,
                                                                                    id, record);
                co_await conn->execute(
                    "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1", id, *sealed);
                accounts.push_back(id);
            }
            conn = pg::Connection();

            auto request = sources::Request::get(kPath, {}).value();
            int next = 0;
            auto worker = [&]() -> asio::awaitable<void> {
                while (next < reads) {
                    const int i = next++;
                    auto got = co_await sources::live::read::ask(
                        s, accounts[static_cast<std::size_t>(i % kAccounts)], request,
                        std::nullopt);
                    if (!got || got->status != 200) {
                        ++failures;
                    }
                }
            };
            const auto start = Wall::now();
            std::vector<runtime::Task<void>> workers;
            for (int w = 0; w < kInFlight; ++w) {
                workers.push_back(runtime::spawn(ex, worker));
            }
            for (auto& w : workers) {
                co_await w.join();
            }
            hub_seconds = seconds(Wall::now() - start);
            for (const auto& r : github.requests()) {
                const std::string path(r.at("path").as_string());
                if (path.ends_with("/access_tokens")) {
                    ++mints[path];
                }
            }

            // A fixed token for curl, minted the same way.
            auto key = sources::acquisition::AppKey::read("12", "1", pem).value();
            auto minted =
                co_await sources::acquisition::mint(s.transport, s.registry.declaration("github"),
                                                    key, std::chrono::system_clock::now());
            if (minted) {
                fixed_token = std::string(minted->token.text());
            }

            // Cached reads of one key.
            const sources::live::replies::KeepRule rule = sources::live::replies::On{
                std::chrono::seconds(60), std::chrono::seconds(60), nullptr, nullptr, false};
            co_await sources::live::read::ask(s, accounts[0], request, rule);
            const auto cached_start = Wall::now();
            for (int i = 0; i < 1000; ++i) {
                co_await sources::live::read::ask(s, accounts[0], request, rule);
            }
            cached_micros = seconds(Wall::now() - cached_start) * 1e6 / 1000;
        },
        std::chrono::minutes(10));

    int most_mints = 0;
    for (const auto& [path, n] : mints) {
        most_mints = std::max(most_mints, n);
    }

    // The same GETs by one curl process.
    const std::string config = github.dir() + "/curl.config";
    {
        std::ofstream out(config);
        out << "header = \"authorization: Bearer " << fixed_token << "\"\n"
            << "header = \"accept: application/vnd.github+json\"\n"
            << "header = \"x-github-api-version: 2022-11-28\"\n"
            << "cacert = \"" << github.ca_pem_path() << "\"\n"
            << "resolve = \"api.github.test:443:" << github.address() << "\"\n"
            << "http1.1\n";
        for (int i = 0; i < reads; ++i) {
            out << "url = \"https://api.github.test" << kPath << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const auto curl_start = Wall::now();
    const int curl_status = std::system(
        fmt::format("curl --silent --show-error --fail --parallel --parallel-max {} -K {}",
                    kInFlight, config)
            .c_str());
    const double curl_seconds = seconds(Wall::now() - curl_start);

    std::printf("live reads: %d reads over %d accounts, %d in flight, cold tokens\n", reads,
                kAccounts, kInFlight);
    std::printf("  hub   %8.0f reads/s  (%.3f s, %d failed)\n", reads / hub_seconds, hub_seconds,
                failures);
    std::printf("  curl  %8.0f reads/s  (%.3f s, status %d)\n", reads / curl_seconds, curl_seconds,
                curl_status);
    std::printf("  ratio %8.2f  (hub time / curl time, aim at most 1.2)\n",
                hub_seconds / curl_seconds);
    std::printf("  mints %8d accounts minted, at most %d per account (aim at most 2)\n",
                static_cast<int>(mints.size()), most_mints);
    std::printf("cached reads of one key: %.2f us each\n", cached_micros);
    return failures == 0 && curl_status == 0 ? 0 : 1;
}
