// Live reads through the source engine against curl: 1,000 `read::ask` of
// one GitHub path (nothing cached) over 10 accounts with cold tokens, 20 in
// flight, beside the same GETs by one curl process reusing its connections
// (--parallel --parallel-max 20) with a fixed token, both against the GitHub
// stand-in on a network-namespace host; then 1,000 cached reads of one key.
// As root, on the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/sources/bench_live_reads [READS]

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// The result carries its own quotes and escapes, so it goes into the scenario text bare: the line
// breaks of a PEM become \n inside one JSON string.
std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

// The double keeps the fraction: 1,500 ms gives 1.5, where whole seconds would give 1.
double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU seconds (user and system) of this process, or of its waited-for
// children.
double cpu_seconds(int who) {
    // The counts run from the start of the process, so callers read them before and after a run
    // and subtract.
    rusage u{};
    getrusage(who, &u);
    auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(u.ru_utime) + of(u.ru_stime);
}

// The connections (client ports) the stand-in saw GETs of the path on.
std::size_t connections(const std::vector<boost::json::value>& requests, std::size_t from,
                        std::size_t to) {
    // A set counts a reused connection once: GETs on ports 40001, 40001 and 40002 make 2.
    std::set<std::int64_t> ports;
    // The range is half-open, `from` included and `to` not, and also stops at the end of the list.
    for (std::size_t i = from; i < to && i < requests.size(); ++i) {
        const auto& r = requests[i];
        // Token mints go to other paths, so a connection that carried nothing but mints is not
        // counted.
        if (r.at("path").as_string() == kPath) {
            ports.insert(r.at("connection").to_number<std::int64_t>());
        }
    }
    return ports.size();
}

// CPU seconds of the stand-in's process so far (0 when it is not found).
double stand_in_cpu(const GithubStandIn& github) {
    // Entries of /proc that are no process have no cmdline below them; they read as empty text and
    // fail the match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        // The kernel ends each argument with a NUL. As spaces they let one search cover the script
        // and its directory, and the space after the directory keeps /tmp/a from matching /tmp/ab.
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find("github_stand_in.mjs " + github.dir() + " ") == std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // After the command's closing parenthesis: the state (field 3), then
        // fields 4 on; utime and stime are fields 14 and 15.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // The search for the last parenthesis matters because a command name may itself hold
        // spaces or parentheses. The first word read is then field 3, which is why the count
        // starts there.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14) {
                ticks += std::stod(field);
            }
        }
        // The fields are in clock ticks: 120 user and 30 system at 100 ticks a second give 1.5 s.
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

struct CurlRun {
    double seconds = 0;
    double cpu = 0;  // of curl, user and system
    double stand_in_cpu = 0;
    // As std::system returns it, a wait status and not the exit code: on Linux an exit code of 22
    // shows as 5632. Zero still means success.
    int status = 0;
};

// `reads` GETs of the path by one curl process over at most `in_flight`
// connections, with the token given.
CurlRun run_curl(const GithubStandIn& github, const std::string& token, int reads) {
    const std::string config = github.dir() + "/curl.config";
    {
        // The block closes the stream, which flushes the config to disk before curl opens it.
        std::ofstream out(config);
        out << "header = \"authorization: Bearer " << token << "\"\n"
            << "header = \"accept: application/vnd.github+json\"\n"
            << "header = \"x-github-api-version: 2022-11-28\"\n"
            << "cacert = \"" << github.ca_pem_path() << "\"\n"
            << "resolve = \"api.github.test:443:" << github.address() << "\"\n"
            << "http1.1\n";
        // curl pairs each url with an output of its own. With a single output line, the bodies
        // after the first would go to standard output.
        for (int i = 0; i < reads; ++i) {
            out << "url = \"https://api.github.test" << kPath << "\"\noutput = \"/dev/null\"\n";
        }
    }
    CurlRun run;
    // The scan of /proc comes before the clock starts, and its second reading after the clock
    // stops, so its cost is not in curl's time.
    const double stand_in_start = stand_in_cpu(github);
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Wall::now();
    // std::system waits for the command, which is what brings its CPU time into RUSAGE_CHILDREN.
    // The shell it starts is counted too.
    run.status =
        std::system(fmt::format("curl --silent --show-error --no-progress-meter --fail --parallel "
                                "--parallel-max {} -K {}",
                                kInFlight, config)
                        .c_str());
    run.seconds = seconds(Wall::now() - start);
    run.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
    run.stand_in_cpu = stand_in_cpu(github) - stand_in_start;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // Status 2 tells that the benchmark could not start; 1 is for a run in which reads failed.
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
    // Gives "1,2,...,10" without a leading comma. The same numbers return below as the second half
    // of each account's instance key, "12/1" to "12/10".
    for (int i = 1; i <= kAccounts; ++i) {
        installations += fmt::format("{}{}", i == 1 ? "" : ",", i);
    }
    // A page of pull requests of about 2 KB.
    const std::string body = "[" + std::string(2000, ' ') + "]";
    // Doubled braces are literal ones to fmt. The body is a string holding JSON: an empty array
    // padded with spaces to 2,002 bytes. A token lifetime of 86,400 s is a day, far beyond the
    // ten-minute limit of the run, so no token has to be renewed for age.
    github.scenario(
        fmt::format(R"({{"apps":{{"12":{}}},"installations":[{}],"token_lifetime_s":86400,)"
                    R"("routes":[{{"path":"{}","answers":[{{"body":{}}}]}}]}})",
                    json_text(pem), installations, kPath, json_text(body)));

    std::array<std::uint8_t, 32> vault_key{};
    vault_key.fill(3);
    // One vault both seals the account keys below and goes to the scheduling that reads with them;
    // two different keys would leave the records unreadable.
    auto vault = hub::fleet::credentials::vault::Vault::from_key(vault_key);
    sources::acquisition::transport::Settings settings;
    settings.names = github.names();
    settings.extra_roots = {github.ca_der()};
    settings.system_roots = false;
    // Unset, the variable leaves the transport's own default. Set, it holds for both setups, as
    // they take the same settings.
    if (const char* idle = std::getenv("PELKO_BENCH_IDLE")) {
        settings.idle_per_address = static_cast<std::size_t>(std::atoi(idle));
    }
    auto reach =
        sources::setup({hub::test_support::stand_in_declaration(GithubStandIn::api_origin)}, {}, {},
                       settings)
            .value();

    double hub_seconds = 0;
    double hub_cpu = 0;
    double hub_stand_in_cpu = 0;
    std::size_t hub_from = 0;
    std::size_t hub_requests = 0;
    std::map<std::string, int> mints;
    double cached_micros = 0;
    int failures = 0;
    std::string fixed_token;
    CurlRun warm_up;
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
                // The account goes in without a credential, because its id is needed to store the
                // secret. The update below then links the two.
                co_await conn->execute(
                    "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
                    "created_at) VALUES ($1, 'github', $2, $3, $4, $4)",
                    id, "Bench " + installation, "12/" + installation, now);
                // The accounts share one key but differ in installation, so each needs a token of
                // its own.
                auto record = sources::acquisition::stored_key::to_secret("12", installation, pem);
                auto sealed = co_await hub::fleet::credentials::store_source_secret(*conn, *vault,
                                                                                    id, record);
                co_await conn->execute(
                    "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1", id, *sealed);
                accounts.push_back(id);
            }
            // Gives up the connection used for setup, so that it is not held while the reads run.
            conn = pg::Connection();

            // curl's fixed token, minted by a transport of its own so that the
            // hub's reads find no connection open; then the stand-in warms up
            // (its JavaScript is compiled as it first runs) on curl's GETs.
            {
                auto other = sources::setup(
                    {hub::test_support::stand_in_declaration(GithubStandIn::api_origin)}, {}, {},
                    settings);
                auto key = sources::acquisition::AppKey::read("12", "1", pem).value();
                auto minted = co_await sources::acquisition::mint(
                    other->transport, other->registry.declaration("github"), key,
                    std::chrono::system_clock::now());
                if (minted) {
                    fixed_token = std::string(minted->token.text());
                }
            }
            // This blocks the coroutine until curl ends, so the two kinds of read do not overlap.
            // Of its results only the status is used, for the exit code.
            warm_up = run_curl(github, fixed_token, reads);

            auto request = sources::Request::get(kPath, {}).value();
            // Shared by the workers. No co_await stands between the test and the increment, so
            // workers on one thread take each index once; running them on several would need an
            // atomic.
            int next = 0;
            auto worker = [&]() -> asio::awaitable<void> {
                while (next < reads) {
                    const int i = next++;
                    // Accounts take turns: reads 0, 10 and 20 go to the first. With 20 in flight,
                    // two reads of each account start while its token is still cold, which is what
                    // the mint count below puts to the test.
                    auto got = co_await sources::live::read::ask(
                        s, accounts[static_cast<std::size_t>(i % kAccounts)], request,
                        std::nullopt);
                    if (!got || got->status != 200) {
                        ++failures;
                    }
                }
            };
            // Taken after the warm-up, so that neither its GETs nor the mint of curl's token count
            // as the hub's.
            hub_from = github.requests().size();
            const auto start = Wall::now();
            const double cpu_start = cpu_seconds(RUSAGE_SELF);
            const double stand_in_start = stand_in_cpu(github);
            std::vector<runtime::Task<void>> workers;
            for (int w = 0; w < kInFlight; ++w) {
                workers.push_back(runtime::spawn(ex, worker));
            }
            // The workers use locals of this scope by reference, so all must end before it does,
            // and before the totals are read.
            for (auto& w : workers) {
                co_await w.join();
            }
            hub_seconds = seconds(Wall::now() - start);
            hub_cpu = cpu_seconds(RUSAGE_SELF) - cpu_start;
            hub_stand_in_cpu = stand_in_cpu(github) - stand_in_start;
            const auto seen = github.requests();
            // An end index, not a count: with 1,001 requests before and 1,010 from the hub it is
            // 2011.
            hub_requests = seen.size();
            for (std::size_t i = hub_from; i < seen.size(); ++i) {
                const std::string path(seen[i].at("path").as_string());
                if (path.ends_with("/access_tokens")) {
                    ++mints[path];
                }
            }

            // Cached reads of one key.
            const sources::live::replies::KeepRule rule = sources::live::replies::On{
                std::chrono::seconds(60), std::chrono::seconds(60), nullptr, nullptr, false};
            // Left out of the timing: it fetches the answer that the timed reads are to find kept.
            co_await sources::live::read::ask(s, accounts[0], request, rule);
            const auto cached_start = Wall::now();
            for (int i = 0; i < 1000; ++i) {
                co_await sources::live::read::ask(s, accounts[0], request, rule);
            }
            // Seconds to microseconds, over 1,000 reads: 0.005 s in all is 5 us each.
            cached_micros = seconds(Wall::now() - cached_start) * 1e6 / 1000;
        },
        std::chrono::minutes(10));

    int most_mints = 0;
    // Mints are counted by path: counts of 1 and 2 give two accounts and a most of 2.
    for (const auto& [path, n] : mints) {
        most_mints = std::max(most_mints, n);
    }

    // The same GETs by one curl process.
    const std::size_t before_curl = github.requests().size();
    const CurlRun curl = run_curl(github, fixed_token, reads);
    const int curl_status = curl.status;
    const double curl_seconds = curl.seconds;
    const double curl_cpu = curl.cpu;
    const auto seen = github.requests();

    std::printf("live reads: %d reads over %d accounts, %d in flight, cold tokens\n", reads,
                kAccounts, kInFlight);
    // The hub's indexes hold in this later copy of the list because requests are only added at its
    // end. CPU is shared out over the reads: 0.5 s over 1,000 is 500 us.
    std::printf(
        "  hub   %8.0f reads/s  (%.3f s, %d failed; CPU a read: %.0f us, the stand-in's "
        "%.0f us; %zu connections)\n",
        reads / hub_seconds, hub_seconds, failures, hub_cpu * 1e6 / reads,
        hub_stand_in_cpu * 1e6 / reads, connections(seen, hub_from, hub_requests));
    std::printf(
        "  curl  %8.0f reads/s  (%.3f s, status %d; CPU a read: %.0f us, the stand-in's "
        "%.0f us; %zu connections)\n",
        reads / curl_seconds, curl_seconds, curl_status, curl_cpu * 1e6 / reads,
        curl.stand_in_cpu * 1e6 / reads, connections(seen, before_curl, seen.size()));
    // Above 1 the hub is slower: 1.8 s against 1.5 s gives 1.20.
    std::printf("  ratio %8.2f  (hub time / curl time, aim at most 1.2)\n",
                hub_seconds / curl_seconds);
    std::printf("  mints %8d accounts minted, at most %d per account (aim at most 2)\n",
                static_cast<int>(mints.size()), most_mints);
    std::printf("cached reads of one key: %.2f us each\n", cached_micros);
    // The exit code rests on failed reads and both curl runs; missing a printed aim does not
    // change it.
    return failures == 0 && curl_status == 0 && warm_up.status == 0 ? 0 : 1;
}
