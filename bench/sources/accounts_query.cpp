// `sources` with every account's twenty newest runs, over 500 GitHub accounts
// of 20 runs each, through the hub's API (its routes and schema in process, a
// login token looked up for every request), beside psql sending the same
// 501 statements (the account list, then each account's runs) over one
// connection. On the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/sources/bench_sources_query [CALLS]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/sources/model.hpp"
#include "support/graphql_hub.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets both the rows seeded and the number of accounts the warm-up call must return, so the two
// stay in step. The per-account run limit is written separately as a literal 20 in the GraphQL
// query and the psql script; a change to kRuns has to be carried there by hand.
constexpr int kAccounts = 500;
constexpr int kRuns = 20;

// Leaves through std::exit, so it can serve as a guard without a return after it, but the locals
// of main are not destroyed.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_sources_query: %s\n", what.c_str());
    std::exit(1);
}

// Keeps fractions of a millisecond by dividing as double: 50 ms over 20 calls gives 2.5. The
// division relies on main having refused a count below 1.
double per_call_ms(Clock::duration d, int calls) {
    return std::chrono::duration<double, std::milli>(d).count() / calls;
}

// Must build the same ids as the seeding SQL, which writes the offset 0x100000 in decimal as
// 1048576. Account 499 ends in 0000001001f3 in both; if they drifted apart, the psql script would
// look up accounts that do not exist and find no runs.
std::string account_id(int i) {
    return fmt::format("01900000-0000-7000-8000-{:012x}", 0x100000 + i);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so a mistyped argument ends at the check below.
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
    if (calls < 1) {
        fail("CALLS must be a positive number");
    }

    hub::test_support::GraphqlHub hub;
    hub.add_operator();
    // Higher numbers get an older created_at, one second apart, so sorting by created_at lists
    // account 499 first and account 0 last.
    hub.database().run_sql(
        pelko::testing::Login::Owner,
        fmt::format("INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
                    "created_at, last_started_at, last_sync_at) SELECT "
                    "('01900000-0000-7000-8000-' || lpad(to_hex(1048576 + i), 12, '0'))::uuid, "
                    "'github', 'account ' || i, '1/' || i, now(), now() - i * interval '1 "
                    "second', now(), now() FROM generate_series(0, {} - 1) i",
                    kAccounts));
    // The cross join gives 500 x 20 = 10,000 runs. Run r started 15r minutes ago, so r = 20 lies
    // five hours back and start times never tie within an account. The doubled braces are fmt
    // escapes and reach the database as single ones.
    hub.database().run_sql(
        pelko::testing::Login::Owner,
        fmt::format(
            "INSERT INTO sources.sync_runs (id, account_id, trigger, started_at, "
            "ended_at, outcome, inserted, problems) SELECT gen_random_uuid(), a.id, "
            "'schedule', now() - r * interval '15 minutes', now() - r * interval '15 "
            "minutes' + interval '5 seconds', 'ok', r, "
            "'[{{\"code\":\"repository_unusable\",\"subject\":\"o/r\",\"message\":\"m\"}}]' "
            "FROM sources.accounts a, generate_series(1, {}) r",
            kRuns));

    // The same statements by psql, the parameters written in.
    const fs::path folder = fs::temp_directory_path() / fmt::format("pelko-bench-{}", ::getpid());
    fs::create_directories(folder);
    const fs::path script = folder / "statements.sql";
    {
        // The enclosing block closes the stream, which flushes the script to disk before psql
        // opens it.
        std::ofstream out(script);
        // All rounds go into one script, so psql starts and connects once: 20 calls make 20 x 501
        // = 10,020 statements.
        for (int c = 0; c < calls; ++c) {
            out << "SELECT " << hub::engine::sources::account_columns
                << " FROM sources.accounts WHERE 'github'::text IS NULL OR source = 'github' "
                   "ORDER BY created_at, id;\n";
            // Counts down to follow the order in which the account list returns the rows, oldest
            // created_at first.
            for (int i = kAccounts - 1; i >= 0; --i) {
                out << "SELECT id, trigger, started_at, ended_at, outcome, inserted, changed, "
                       "unchanged, removed, problems, error FROM sources.sync_runs WHERE "
                       "account_id = '"
                    << account_id(i) << "' ORDER BY started_at DESC, id DESC LIMIT 20;\n";
            }
        }
    }

    const std::string query =
        "{ sources { key accounts { id label instanceKey health pausedBy lastSyncAt nextSyncAt "
        "syncing runs(first: 20) { id trigger startedAt endedAt outcome inserted changed "
        "unchanged removed problems { code subject message } error } } } }";
    double api_ms = 0;
    hub.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub.issue();
        const hub::test_support::Headers headers(login.bearer());
        // An untimed first call takes one-off costs out of the measurement and proves that all 500
        // accounts come back, so an empty or partial answer cannot pass as a fast one.
        auto warm = co_await hub.post(query, {}, headers);
        if (!warm.json.is_object() || !warm.json.as_object().contains("data") ||
            warm.json.at("data").at("sources").at(0).at("accounts").as_array().size() !=
                kAccounts) {
            fail("sources answered: " + warm.body.substr(0, 300));
        }
        const auto began = Clock::now();
        for (int i = 0; i < calls; ++i) {
            auto answer = co_await hub.post(query, {}, headers);
            // The status is tested first, so the body is not treated as a JSON object when the
            // call was refused.
            if (answer.status != 200 || answer.json.as_object().contains("errors")) {
                fail("sources failed: " + answer.body.substr(0, 300));
            }
        }
        api_ms = per_call_ms(Clock::now() - began, calls);
    });

    // -X skips the user's psqlrc, -q drops the chatter and -o discards the rows, which keeps
    // terminal output out of the timing.
    const std::string command = fmt::format("psql -X -q -o /dev/null -f '{}' '{}'", script.string(),
                                            hub.database().runtime_url());
    // The span includes starting psql and connecting, spread over the calls; a larger CALLS makes
    // that share smaller.
    const auto psql_began = Clock::now();
    if (std::system(command.c_str()) != 0) {
        fail("psql failed");
    }
    const double psql_ms = per_call_ms(Clock::now() - psql_began, calls);

    fmt::print("{} accounts with {} runs each, {} calls\n", kAccounts, kRuns, calls);
    fmt::print("sources with runs(first: 20) through the hub: {:8.2f} ms a call\n", api_ms);
    fmt::print("psql, the same {} statements:                {:8.2f} ms a call\n", kAccounts + 1,
               psql_ms);
    fmt::print("ratio (hub / psql):                           {:8.2f}x\n", api_ms / psql_ms);
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing after the results are printed.
    fs::remove_all(folder, ignored);
    return 0;
}
