// The GitHub repository intake over 10,000 repositories (three files each, a
// "vercel[bot]" deployment on every tenth) through the source engine's sync
// runs, against the GitHub stand-in on a network-namespace host, with an
// intake that only counts records; beside a hand-written loop making the same
// GETs through `outgoing` on one kept connection with a fixed token and the
// same statements per page on raw libpq (switch read, fence, slice update,
// run counters) on an account row of its own. Shows both totals, their ratio
// and the time per page over the first and the last 1,000 pages, as the
// stored state grows to 10,000 marks. As root, on the cluster scripts/test-db
// runs:
//   scripts/test-db run build/<you>/bench/sources/bench_intake_10k [REPOSITORIES]

#include <fmt/format.h>
#include <libpq-fe.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/run.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store.hpp"
#include "fleet/credentials/credentials.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "outgoing/client.hpp"
#include "pg/pool.hpp"
#include "provider_github/declaration.hpp"
#include "provider_github/intake.hpp"
#include "support/github_stand_in.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
namespace sources = hub::engine::sources;
using hub::test_support::GithubStandIn;
using Wall = std::chrono::steady_clock;

// Stops the engine loop if the intake never reaches "done". At 2,000 pages a run, the default
// 30,100 pages need 16 runs, well under this cap.
constexpr int kMostRuns = 40;
// The report prints "1,000" as fixed text, so a new value here needs the same change there.
constexpr std::size_t kWindow = 1000;

// Serialising adds the quotes and escapes the line breaks of a PEM key, so the result can be
// spliced into the scenario's JSON as it stands.
std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The provider's entry points behind the engine's intake; records are only
// counted, and each page's time is noted.
class CountingIntake final : public sources::Intake {
  public:
    // The interface's methods are const, hence the mutable members. The mutex guards both the
    // record count and the page times, which CountingWorking also updates through its pointer.
    mutable std::mutex mutex;
    mutable std::uint64_t records = 0;
    mutable std::vector<Wall::time_point> taken;

    std::string_view source() const override { return "github"; }
    // Has to name the same extension as the switch row main inserts as on, which the hand-written
    // loop reads too.
    hub::engine::extensions::Key extension() const override {
        return *hub::engine::extensions::Key::parse("projects");
    }
    std::string_view slice_key() const override { return provider_github::intake_slice_key; }
    boost::json::value begin(const boost::json::value& stored) const override {
        return to_boost(provider_github::begin(to_json(stored)));
    }
    std::optional<sources::Request> next_request(const boost::json::value& slice) const override {
        return provider_github::next_request(to_json(slice));
    }
    // Works from the whole slice: it is parsed, normalised and returned in full for the page,
    // whereas CountingWorking keeps the parsed state and returns edits. The transaction is left
    // unused because records are counted, not stored.
    asio::awaitable<std::expected<sources::Taken, sources::IntakeError>> take(
        pg::Transaction&, const sources::Page& page) const override {
        source_exchange::SourceReply reply{page.status, std::nullopt, std::nullopt};
        if (page.link) {
            reply.link = std::string(*page.link);
        }
        if (page.body) {
            reply.body = std::string(*page.body);
        }
        auto out = provider_github::normalise(page.request, reply, to_json(page.slice));
        sources::Taken t;
        t.inserted = static_cast<std::uint32_t>(out.records.size());
        t.slice = to_boost(out.state);
        t.problems = std::move(out.problems);
        // Taken after the normalising, so the lock covers just the two updates and no suspension
        // happens while it is held.
        std::lock_guard lock(mutex);
        records += out.records.size();
        taken.push_back(Wall::now());
        co_return t;
    }
    // No records were written, so there is nothing to remove and the count is zero.
    asio::awaitable<std::expected<std::uint64_t, sources::IntakeError>> forget(
        pg::Transaction&, hub::ids::SourceAccountId) const override {
        co_return 0;
    }
    // Runs keep the provider's state between pages and store each page's
    // edits, as the catalogue's intake does.
    std::unique_ptr<sources::Working> start(const boost::json::value& stored) const override;

    // The provider and the engine use different JSON types; going through text is the bridge, and
    // its cost grows with the size of the value. That cost is part of the engine's measured time.
    static json::Value to_json(const boost::json::value& v) {
        return json::parse(boost::json::serialize(v)).value();
    }
    static boost::json::value to_boost(const json::Value& v) {
        return boost::json::parse(json::write(v));
    }
};

// Parses the stored state once, when a run starts, and then carries it from page to page. It holds
// a plain pointer to the intake, which must outlive it; main keeps a shared_ptr to the intake
// until the program ends.
class CountingWorking final : public sources::Working {
  public:
    CountingWorking(const CountingIntake* intake, const boost::json::value& stored)
        : intake_(intake), state_(CountingIntake::to_json(stored)) {}

    std::optional<sources::Request> next_request() const override { return state_.next_request(); }

    asio::awaitable<std::expected<sources::Moved, sources::IntakeError>> take(
        pg::Transaction&, const sources::Reply& page) override {
        // Drains edits already pending before the reply is handled, so that the second drain holds
        // only what this reply changed. Both sets are returned, older first, but `moved` looks at
        // the second alone: two pending edits and a reply that changes nothing give two edits and
        // moved = false.
        json::Array edits = state_.take_edits();
        source_exchange::SourceReply reply{page.status, std::nullopt, std::nullopt};
        if (page.link) {
            reply.link = std::string(*page.link);
        }
        if (page.body) {
            reply.body = std::string(*page.body);
        }
        auto out = state_.normalise(page.request, reply);
        json::Array moved_by = state_.take_edits();
        sources::Moved m;
        m.moved = !moved_by.empty();
        for (auto& e : moved_by) {
            edits.push_back(std::move(e));
        }
        m.edits = CountingIntake::to_boost(json::Value(std::move(edits))).as_array();
        m.inserted = static_cast<std::uint32_t>(out.records.size());
        m.problems = std::move(out.problems);
        std::lock_guard lock(intake_->mutex);
        intake_->records += out.records.size();
        intake_->taken.push_back(Wall::now());
        co_return m;
    }

  private:
    const CountingIntake* intake_;
    provider_github::Working state_;
};

// Defined down here because make_unique needs the complete CountingWorking type.
std::unique_ptr<sources::Working> CountingIntake::start(const boost::json::value& stored) const {
    return std::make_unique<CountingWorking>(this, stored);
}

// Mean microseconds of the first and of the last `kWindow` gaps.
std::pair<double, double> windows(const std::vector<double>& gaps) {
    // With fewer than 1,000 gaps both windows cover the whole list, and between 1,000 and 2,000
    // they overlap: 1,500 gaps give indices 0 to 999 and 500 to 1,499. An empty list gives n = 0,
    // which the return turns into zeros instead of dividing.
    const std::size_t n = std::min(kWindow, gaps.size());
    double first = 0, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        first += gaps[i];
        last += gaps[gaps.size() - n + i];
    }
    return {n ? first / n : 0, n ? last / n : 0};
}

// Takes the parameters by value, so the c_str pointers stay valid until libpq returns. They are
// sent as text and the server infers their types. A null result reads as a fatal error and PQclear
// accepts null, so running out of memory also comes back as false.
bool exec(PGconn* pg, const char* sql, std::vector<std::string> params) {
    std::vector<const char*> values;
    for (const auto& p : params) {
        values.push_back(p.c_str());
    }
    PGresult* r = PQexecParams(pg, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (!pelko::testing::running_as_root()) {
        std::fprintf(stderr, "bench_intake_10k needs root for its network namespace host\n");
        return 2;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    hub::test_support::MigratedDatabase db;
    // The grant is needed because the owner creates bench_runs while the page statements run over
    // the runtime URL. The single row with id 1 is the counter the loop raises once per page.
    db.run_sql(pelko::testing::Login::Owner,
               "INSERT INTO extensions.switches VALUES ('projects', true, now(), 'bench'); "
               "CREATE TABLE public.bench_runs (id int PRIMARY KEY, pages int NOT NULL); "
               "INSERT INTO public.bench_runs VALUES (1, 0); "
               // The loop's own account: its slice updates write a page's
               // worth, not the engine's state left in the engine's row.
               "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
               "created_at) VALUES ('00000000-0000-7000-8000-000000000001', 'github', 'Peer', "
               "'12/8', now(), now()); "
               "GRANT SELECT, UPDATE ON public.bench_runs TO pelko_runtime");
    GithubStandIn github;
    const std::string pem = hub::test_support::rsa_pem();
    // App 12 and installation 7 must agree with the account's instance_key '12/7' and with the key
    // read further down, all using the same PEM. The token lifetime of 86,400 seconds is a full
    // day, so the one token the loop uses outlasts its run. With the default count, every tenth
    // repository makes 1,000 deployments.
    github.scenario(fmt::format(
        R"({{"apps":{{"12":{}}},"installations":[7],"token_lifetime_s":86400,)"
        R"("repositories":{{"count":{},"paths":["Dockerfile","web/vercel.json","README.md"],)"
        R"("vercel_every":10,"commits":5}}}})",
        json_text(pem), count));

    std::array<std::uint8_t, 32> vault_key{};
    vault_key.fill(3);
    auto vault = hub::fleet::credentials::vault::Vault::from_key(vault_key);
    sources::acquisition::transport::Settings settings;
    settings.names = github.names();
    settings.extra_roots = {github.ca_der()};
    settings.system_roots = false;
    // Shared with the engine, while main keeps its own reference to read the counts and page times
    // afterwards.
    auto intake = std::make_shared<CountingIntake>();
    auto reach =
        sources::setup(
            {provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin)},
            {intake}, {}, settings)
            .value();

    // These live outside the coroutine, which fills them by reference, because the report and the
    // exit code need them after it has finished.
    double engine_seconds = 0;
    int runs = 0;
    std::string phase;
    std::string fixed_token;
    hub::ids::SourceAccountId account = hub::ids::SourceAccountId::make();
    pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
            // Leaving here keeps `phase` empty, so the program ends with a failing exit code.
            if (!pool) {
                std::fprintf(stderr, "no database pool\n");
                co_return;
            }
            auto s = sources::Scheduling::make(ex, *pool, hub::fleet::events::Bus(16),
                                               hub::clock::system_clock(), vault, reach);
            auto conn = co_await pool->acquire();
            const pg::Timestamp now = sources::store::stored(std::chrono::system_clock::now());
            co_await conn->execute(
                "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
                "created_at) VALUES ($1, 'github', 'Bench', '12/7', $2, $2)",
                account, now);
            auto record = sources::acquisition::stored_key::to_secret("12", "7", pem);
            // The secret is sealed for this account and then linked by credential_id. Both steps
            // come before the timer, so setting up the account does not count as engine time.
            auto sealed = co_await hub::fleet::credentials::store_source_secret(*conn, *vault,
                                                                                account, record);
            co_await conn->execute("UPDATE sources.accounts SET credential_id = $2 WHERE id = $1",
                                   account, *sealed);

            const auto start = Wall::now();
            // Each run stops at its request cap and the next one carries on from the stored state,
            // so a large intake takes several. After a run, the phase is read back from the
            // account row; "done" ends the loop. A failed run breaks out with the earlier phase in
            // place, which the exit code then reports.
            while (runs < kMostRuns) {
                ++runs;
                auto done = co_await sources::run::run(s, account, sources::Trigger::Manual);
                if (!done) {
                    std::fprintf(stderr, "run %d: %s\n", runs,
                                 sources::display(done.error()).c_str());
                    break;
                }
                auto p = co_await conn->query_value<std::string>(
                    "SELECT sync_state->'github.projects'->>'phase' FROM sources.accounts WHERE "
                    "id = $1",
                    account);
                phase = p ? *p : "?";
                if (phase == "done") {
                    break;
                }
            }
            engine_seconds = seconds(Wall::now() - start);

            // Minted after engine_seconds is fixed, so the loop's token costs neither side any
            // time.
            auto key = sources::acquisition::AppKey::read("12", "7", pem).value();
            auto minted =
                co_await sources::acquisition::mint(s.transport, s.registry.declaration("github"),
                                                    key, std::chrono::system_clock::now());
            if (minted) {
                fixed_token = std::string(minted->token.text());
            }
        },
        std::chrono::minutes(30));

    // The engine's page times, without the gaps between runs.
    std::vector<double> engine_gaps;
    std::size_t asked = 0;
    {
        std::lock_guard lock(intake->mutex);
        // Starts at 1 because a gap needs two page times: n pages give n - 1 gaps, and the first
        // page has none of its own.
        for (std::size_t i = 1; i < intake->taken.size(); ++i) {
            engine_gaps.push_back(
                std::chrono::duration<double, std::micro>(intake->taken[i] - intake->taken[i - 1])
                    .count());
        }
        asked = intake->taken.size();
    }
    // Runs end every 2,000 pages; their starts (mint, claim) are not page time.
    for (std::size_t i = sources::run::request_cap - 1; i < engine_gaps.size();
         i += sources::run::request_cap) {
        // Marked rather than erased at once, since erasing would shift the later indices. A steady
        // clock gives no negative gap, so -1 cannot match a real one.
        engine_gaps[i] = -1;
    }
    std::erase(engine_gaps, -1.0);

    // The same GETs by hand.
    std::vector<std::string> targets;
    // Rounds up to whole listing pages of 100: 10,000 repositories need 100 and 10,050 need 101.
    // The loop below still asks for one page when the count is zero.
    const int pages = (count + 99) / 100;
    for (int p = 1; p <= std::max(pages, 1); ++p) {
        targets.push_back(fmt::format("/installation/repositories?per_page=100&page={}", p));
    }
    // Three GETs for each repository, so the default makes 100 + 30,000 = 30,100 targets, the
    // number the engine's page count is checked against at the end.
    for (int i = 1; i <= count; ++i) {
        targets.push_back(fmt::format("/repos/o/r{}/git/trees/main?recursive=1", i));
        targets.push_back(fmt::format("/repos/o/r{}/deployments?per_page=30", i));
        targets.push_back(fmt::format("/repos/o/r{}/commits?sha=main&per_page=1", i));
    }
    PGconn* pg = PQconnectdb(db.runtime_url().c_str());
    // Must match the id of the 'Peer' account inserted at the start, or the loop's updates would
    // touch no row.
    const std::string id = "00000000-0000-7000-8000-000000000001";
    std::vector<double> loop_gaps;
    int failures = 0;
    double loop_seconds = 0;
    pelko::testing::run_async(
        [&](asio::any_io_executor) -> asio::awaitable<void> {
            outgoing::Destination to;
            // The connection is dialled by address, so the host name has to be given separately,
            // here for TLS and below for the Host header.
            to.addresses = {outgoing::SocketAddr(asio::ip::make_address(github.address()), 443)};
            to.tls = outgoing::Tls{true, std::string("api.github.test"), false, {github.ca_der()}};
            std::optional<outgoing::Connection> kept;
            const auto start = Wall::now();
            for (const auto& target : targets) {
                const auto page_start = Wall::now();
                outgoing::Request request;
                request.target = target;
                request.host = "api.github.test";
                request.keep_alive = true;
                request.headers = {{"authorization", "Bearer " + fixed_token},
                                   {"accept", "application/vnd.github+json"},
                                   {"x-github-api-version", "2022-11-28"}};
                // A placeholder error, overwritten by whichever branch runs next.
                std::expected<outgoing::Response, outgoing::Error> sent =
                    std::unexpected(outgoing::Error{outgoing::Stage::Connect, {}});
                // The connection is moved out and `kept` cleared before sending, so after a failed
                // send the next target opens a new connection rather than reusing a spent one.
                if (kept) {
                    outgoing::Connection on = std::move(*kept);
                    kept.reset();
                    sent = co_await outgoing::send(std::move(on), std::move(request));
                } else {
                    sent = co_await outgoing::send(to, std::move(request));
                }
                // A failed request is not retried; it skips the statements and adds no gap, and
                // the count of failures makes the exit code nonzero.
                if (!sent) {
                    ++failures;
                    continue;
                }
                // The body is read, up to 8 MiB, before the connection is released for reuse, as
                // bytes left unread would stand in front of the next reply.
                auto body = co_await outgoing::read_capped(*sent, 8 * 1024 * 1024);
                if (!body || sent->status() >= 500) {
                    ++failures;
                }
                kept = std::move(*sent).release();
                // The chain runs in order and stops at the first statement that fails. FOR UPDATE
                // holds the account row until COMMIT, so the pause check and the slice update
                // belong to one transaction. The page number written is the count of gaps so far,
                // which is 0 for the first page.
                const bool ok =
                    exec(pg, "BEGIN", {}) &&
                    exec(pg, "SELECT is_on FROM extensions.switches WHERE key = $1",
                         {"projects"}) &&
                    exec(pg,
                         "SELECT paused_at IS NOT NULL FROM sources.accounts WHERE id = $1 FOR "
                         "UPDATE",
                         {id}) &&
                    exec(pg,
                         "UPDATE sources.accounts SET sync_state = jsonb_set(sync_state, "
                         "ARRAY['bench'], $2::jsonb, true) WHERE id = $1",
                         {id, fmt::format(R"({{"page":{}}})", loop_gaps.size())}) &&
                    exec(pg, "UPDATE public.bench_runs SET pages = pages + 1 WHERE id = 1", {}) &&
                    exec(pg, "COMMIT", {});
                if (!ok) {
                    ++failures;
                }
                // Covers the request, the body and the commit of one page. The engine's gaps run
                // from one page's handling to the next, so they hold the same kinds of work,
                // though cut at a different point.
                loop_gaps.push_back(
                    std::chrono::duration<double, std::micro>(Wall::now() - page_start).count());
            }
            loop_seconds = seconds(Wall::now() - start);
        },
        std::chrono::minutes(30));
    PQfinish(pg);

    // Run boundaries were taken out of the engine's gaps, so the windows compare page work, while
    // the totals and the ratio still include starting each run.
    const auto [engine_first, engine_last] = windows(engine_gaps);
    const auto [loop_first, loop_last] = windows(loop_gaps);
    std::printf(
        "repository intake: %d repositories, %zu pages in %d runs (phase %s), %llu records\n",
        count, asked, runs, phase.c_str(), static_cast<unsigned long long>(intake->records));
    std::printf("  engine %8.3f s   first 1,000 pages %7.0f us/page, last 1,000 %7.0f us/page\n",
                engine_seconds, engine_first, engine_last);
    std::printf(
        "  loop   %8.3f s   first 1,000 pages %7.0f us/page, last 1,000 %7.0f us/page (%d "
        "failed)\n",
        loop_seconds, loop_first, loop_last, failures);
    std::printf("  ratio  %8.2f  (engine time / loop time, aim at most 1.2)\n",
                engine_seconds / loop_seconds);
    // Zero requires a finished intake, a loop without failures and equal page counts on both
    // sides; with unequal counts the ratio would compare different amounts of work.
    return phase == "done" && failures == 0 && asked == targets.size() ? 0 : 1;
}
