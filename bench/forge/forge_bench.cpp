#include "forge_bench.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/credentials/credentials.hpp"
#include "provider_github/declaration.hpp"

namespace forge_bench {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace sources = hub::engine::sources;
using pelko::testing::Login;

namespace {

sources::acquisition::transport::Settings reaching(const GithubStandIn& github) {
    sources::acquisition::transport::Settings settings;
    settings.names = github.names();
    settings.extra_roots = {github.ca_der()};
    settings.system_roots = false;
    return settings;
}

// Each call sets up a separate engine with its own transport. The result must be tested before
// use, as both callers do.
auto engine_of(const GithubStandIn& github) {
    return sources::setup(
        {provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin)}, {},
        hub::fleet::targets::AddressPolicy(), reaching(github));
}

}  // namespace

void fail(std::string_view what) {
    // A string_view need not end in a null, so the length goes along as the precision, which
    // printf wants as an int.
    std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
                 what.data());
    std::exit(1);
}

double ms(Wall::duration d) {
    // A floating-point duration keeps the fraction: 1,500,000 ns gives 1.5, where a cast to whole
    // milliseconds would give 1.
    return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's rounds keep their order. For 4, 1, 3, 2 it takes index 2 of
// 1, 2, 3, 4, which is 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string app_scenario(const std::string& pem, std::int64_t now, std::int64_t token_lifetime_s,
                         std::string_view members) {
    // Doubled braces are fmt's escape for single ones. The key is serialized as a JSON string,
    // which adds its quotes and escapes its line breaks, while `members` goes in as it stands
    // after a comma and so must hold at least one member.
    return fmt::format(
        R"({{"apps":{{"12":{}}},"installations":[7],"now":{},"token_lifetime_s":{},{}}})",
        bj::serialize(bj::value(pem)), now, token_lifetime_s, members);
}

bool serve(GraphqlHub& hub, const GithubStandIn& github) {
    hub.add_operator();
    hub.config.github_web_origin = GithubStandIn::web_origin;
    hub.database().run_sql(Login::Owner,
                           "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) "
                           "VALUES ('projects', true, now(), 'bench')");
    auto made = engine_of(github);
    if (!made) {
        return false;
    }
    // Done last, so a failed setup leaves hub.sources as it was, though the operator and the
    // switch row are already there.
    hub.sources = std::move(*made);
    return true;
}

// The row goes in first without a credential, then the key is stored, then the row is pointed at
// it. On false the account row stays behind with no credential_id set here. `pem` is taken by
// value so that it lives in the coroutine's frame across the awaits.
asio::awaitable<bool> add_account(GraphqlHub& hub, hub::ids::SourceAccountId account,
                                  std::string pem) {
    hub.database().run_sql(
        Login::Owner,
        fmt::format("INSERT INTO sources.accounts (id, source, label, instance_key, "
                    "next_sync_at, created_at) VALUES ('{}', 'github', 'Bench', '12/7', now(), "
                    "now())",
                    account.to_string()));
    auto conn = co_await hub.pool().acquire();
    if (!conn) {
        co_return false;
    }
    auto record = sources::acquisition::stored_key::to_secret("12", "7", pem);
    auto sealed =
        co_await hub::fleet::credentials::store_source_secret(*conn, *hub.vault(), account, record);
    // Lets go of the pool's connection before the update, which goes through the owner's login
    // instead.
    conn = pg::Connection();
    if (!sealed) {
        co_return false;
    }
    hub.database().run_sql(
        Login::Owner,
        fmt::format("UPDATE sources.accounts SET credential_id = '{}' WHERE id = '{}'",
                    sealed->to_string(), account.to_string()));
    co_return true;
}

void add_repository(GraphqlHub& hub, std::string_view id, std::string_view project,
                    std::string_view slug, std::string_view full_name, std::string_view account,
                    std::int64_t external_id) {
    // The project goes in before the repository that names it. The numbered fields let one
    // argument serve several places, and '{{}}' comes out as '{}', an empty JSON object.
    hub.database().run_sql(
        Login::Owner,
        fmt::format("INSERT INTO projects.projects (id, slug, name, created_at) VALUES ('{0}', "
                    "'{1}', '{1}', now()); INSERT INTO projects.repositories (id, project_id, "
                    "account_id, forge, external_id, full_name, html_url, default_branch, "
                    "private, archived, fork, original, first_seen_at, updated_at) VALUES ('{2}', "
                    "'{0}', '{3}', 'github', '{4}', '{5}', 'https://github.test/{5}', 'main', "
                    "false, false, false, '{{}}', now(), now())",
                    project, slug, id, account, external_id, full_name));
}

// Engine, key and mint can each fail, and all three give the same empty string. `github` is a
// reference and must outlive the awaited coroutine.
asio::awaitable<std::string> curl_token(const GithubStandIn& github, std::string pem,
                                        hub::clock::Instant at) {
    auto other = engine_of(github);
    if (!other) {
        co_return std::string();
    }
    auto key = sources::acquisition::AppKey::read("12", "7", pem);
    if (!key) {
        co_return std::string();
    }
    auto minted = co_await sources::acquisition::mint(
        other->transport, other->registry.declaration("github"), std::move(*key), at);
    if (!minted) {
        co_return std::string();
    }
    // Copies the text out, since `minted` ends with this coroutine.
    co_return std::string(minted->token.text());
}

std::string curl_config(const GithubStandIn& github, const std::string& token,
                        const std::vector<std::string>& gets,
                        const std::vector<std::string>& headers) {
    const std::string config = github.dir() + "/curl.config";
    std::ofstream out(config);
    out << "header = \"authorization: Bearer " << token << "\"\n"
        << "header = \"accept: application/vnd.github+json\"\n"
        << "header = \"x-github-api-version: 2022-11-28\"\n";
    for (const std::string& h : headers) {
        out << "header = \"" << h << "\"\n";
    }
    out << "cacert = \"" << github.ca_pem_path() << "\"\n"
        << "resolve = \"api.github.test:443:" << github.address() << "\"\n"
        << "http1.1\n";
    for (const std::string& get : gets) {
        // In curl an output belongs to one URL, so each gets its own; otherwise the later bodies
        // would go to stdout.
        out << "url = \"https://api.github.test" << get << "\"\noutput = \"/dev/null\"\n";
    }
    return config;
}

CurlRun run_curl(std::string_view options, const std::string& config) {
    CurlRun run;
    const auto start = Wall::now();
    // This is the status as wait gives it, not curl's exit code: on Linux an exit with 22 shows as
    // 5632 (22 * 256). Zero still means success. The time includes starting the shell and curl.
    run.status =
        std::system(fmt::format("curl --silent --show-error --no-progress-meter --fail {} -K {}",
                                options, config)
                        .c_str());
    run.took = Wall::now() - start;
    return run;
}

double account_rows(PGconn* conn, const std::string& account, int reads) {
    const std::string sql =
        "SELECT " + std::string(sources::account_columns) + " FROM sources.accounts WHERE id = $1";
    const char* values[] = {account.c_str()};
    const auto start = Wall::now();
    for (int i = 0; i < reads; ++i) {
        PGresult* r = PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
        // The id must match exactly one row; a missing account ends the program just as a failed
        // query does.
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
            fail(std::string("account row read failed: ") + PQresultErrorMessage(r));
        }
        PQclear(r);
    }
    return ms(Wall::now() - start);
}

asio::awaitable<void> cold_and_warm(GraphqlHub& hub, const GithubStandIn& github, std::string query,
                                    hub::test_support::Headers headers, int rounds, int reads,
                                    Wall::duration step,
                                    std::function<bool(const hub::test_support::Answer&)> whole,
                                    std::function<double()> curl_page, std::string account,
                                    Rounds& out) {
    const auto check = [&](const hub::test_support::Answer& a) {
        if (!whole(a)) {
            ++out.failures;
            std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
                         a.body.substr(0, 300).c_str());
        }
    };
    for (int i = 0; i < rounds; ++i) {
        // Moves the hub's clock only, so replies held from the round before run out without any
        // waiting, and the wall times are untouched.
        hub.clock().advance(std::chrono::duration_cast<hub::clock::Instant::duration>(step));
        const std::size_t asked = github.requests().size();
        const auto start = Wall::now();
        auto answer = co_await hub.post(query, {}, headers);
        out.cold.push_back(ms(Wall::now() - start));
        check(answer);
        // Compares growth, not the total: with 12 requests before and 15 after, a page of 3 reads
        // passes.
        if (github.requests().size() - asked != static_cast<std::size_t>(reads)) {
            ++out.failures;
            std::fprintf(stderr, "%s: %zu GETs, not %d\n", program_invocation_short_name,
                         github.requests().size() - asked, reads);
        }
        // Runs after the count is checked, so curl's own GETs fall outside it; the next round
        // takes a fresh starting count.
        out.curl.push_back(curl_page());
    }
    // Opened once, ahead of the warm rounds, so that connecting is in none of the row times.
    PGconn* bare = PQconnectdb(hub.database().runtime_url().c_str());
    if (PQstatus(bare) != CONNECTION_OK) {
        fail("no bare connection");
    }
    // The clock stands still from here on, so these pages are answered from what the last cold one
    // left. Moving it, or running this loop first, would send reads to GitHub.
    for (int i = 0; i < rounds; ++i) {
        const std::size_t asked = github.requests().size();
        const auto start = Wall::now();
        auto answer = co_await hub.post(query, {}, headers);
        out.warm.push_back(ms(Wall::now() - start));
        check(answer);
        if (github.requests().size() != asked) {
            ++out.failures;
        }
        out.rows.push_back(account_rows(bare, account, reads));
    }
    PQfinish(bare);
}

}  // namespace forge_bench
