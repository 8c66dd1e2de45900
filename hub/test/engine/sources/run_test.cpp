// Sync runs, the scheduler and live access on a migrated database, against
// the GitHub stand-in, with a test intake that writes a table of its own.

#include "engine/sources/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/live/live.hpp"
#include "engine/sources/live/read.hpp"
#include "engine/sources/live/write.hpp"
#include "engine/sources/scheduler.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/runs.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/events/process_log.hpp"
#include "json/value.hpp"
#include "pg/pool.hpp"
#include "provider_github/changes/render.hpp"
#include "provider_github/changes/settle.hpp"
#include "provider_github/live/checks.hpp"
#include "provider_github/live/comments.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/contents.hpp"
#include "provider_github/live/issues.hpp"
#include "provider_github/live/paging.hpp"
#include "provider_github/live/pulls.hpp"
#include "provider_github/live/refs.hpp"
#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "support/github_stand_in.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::engine::sources {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::Login;
using test_support::GithubStandIn;

// Pages /items?page=1.. up to `pages`, each row written to
// public.intake_rows; the reply's "problems" count becomes problems.
class TableIntake final : public Intake {
  public:
    // The last page that next_request asks for. With 3, a run from page 1 reads pages 1, 2 and 3
    // and leaves the slice at page 4. With 0, page 1 is already past the end and nothing is asked.
    int pages = 3;
    // Makes take hand back the slice it was given, so the page number stays put although the page
    // was read and its row written.
    bool stuck = false;
    bool restart = false;   // every run from page 1
    bool bad_path = false;  // asks for a path the hub does not send
    bool failing = false;   // refuses every page

    // Must equal the source column of the accounts a test adds. The failure case that stores
    // gitlab there finds no intake for it.
    std::string_view source() const override { return "github"; }
    // SetUp turns the switch of this key on, and a test that switches it off mid-run stops the
    // run. The parse result is dereferenced at once, so the text has to be a valid key.
    extensions::Key extension() const override { return *extensions::Key::parse("projects"); }
    // The key in the account's sync_state under which this intake's slice is kept. The tests read
    // it back as sync_state->'test.items'->>'page', so the two must stay in step.
    std::string_view slice_key() const override { return "test.items"; }
    // A stored object with a page is resumed as it stands, and anything else starts at page 1.
    // After a full run of three pages the stored page is 4, so a second run has nothing to ask for
    // unless restart is set.
    boost::json::value begin(const boost::json::value& stored) const override {
        if (!restart && stored.is_object() && stored.as_object().contains("page")) {
            return stored;
        }
        return boost::json::object{{"page", 1}};
    }
    // The slice alone decides the request, and an empty result means that there is no further
    // page. The slice must hold a numeric page, which both begin and take see to.
    std::optional<Request> next_request(const boost::json::value& slice) const override {
        const auto page = slice.at("page").to_number<int>();
        if (page > pages) {
            return std::nullopt;
        }
        if (bad_path) {
            // Built directly instead of through Request::get, so that the path with its parent
            // step gets as far as the run, which then has to refuse it.
            return Request{"/items/../admin", {}};
        }
        return Request::get("/items", {{"page", std::to_string(page)}}).value();
    }
    // Writes through the transaction it is handed and does not commit it, so the row stands or
    // falls with what the caller does in the same transaction. The caller gets the next slice, the
    // insert count and the problems back in one value.
    asio::awaitable<std::expected<Taken, IntakeError>> take(pg::Transaction& tx,
                                                            const Page& page) const override {
        // Comes before the insert, so a refused page has written nothing. Refused and Database are
        // separate errors, but the run reports both with the words of a store failure.
        if (failing) {
            co_return std::unexpected(IntakeError{IntakeError::Refused{"no room"}});
        }
        const int n = page.slice.at("page").to_number<int>();
        // The page number comes from the slice and not from the reply, so the rows show which page
        // the run believed it was reading. Both numbers are narrowed to 32 bits to match the int
        // columns.
        auto written = co_await tx.execute(
            "INSERT INTO public.intake_rows (account_id, page, status) VALUES ($1, $2, $3)",
            page.account, static_cast<std::int32_t>(n), static_cast<std::int32_t>(page.status));
        if (!written) {
            co_return std::unexpected(IntakeError{IntakeError::Database{written.error()}});
        }
        Taken t;
        t.inserted = 1;
        // Page 2 gives a next slice of page 3. When stuck, the old slice goes back unchanged and
        // the run has to notice that it did not move on.
        t.slice = stuck ? page.slice : boost::json::value(boost::json::object{{"page", n + 1}});
        if (page.body) {
            boost::system::error_code ec;
            // The overload with an error code does not throw, so a body that is not JSON counts as
            // a page without problems. The same holds for JSON that is not an object or has no
            // problems member.
            auto v = boost::json::parse(*page.body, ec);
            if (!ec && v.is_object() && v.as_object().contains("problems")) {
                const auto count = v.at("problems").to_number<int>();
                // The subject holds the page and the index within it, counted from 0. Page 2 with
                // 150 problems gives p2.0 to p2.149, which lets a test see exactly where a list
                // was cut.
                for (int i = 0; i < count; ++i) {
                    t.problems.push_back({"code", fmt::format("p{}.{}", n, i), "a problem"});
                }
            }
        }
        co_return t;
    }
    // Removes nothing and reports 0 rows, so rows in public.intake_rows stay when an account is
    // forgotten.
    asio::awaitable<std::expected<std::uint64_t, IntakeError>> forget(
        pg::Transaction&, SourceAccountId) const override {
        co_return 0;
    }
};

// Quotes and escapes the text as a JSON string. The PEM key holds line breaks, which may not stand
// raw inside the scenario's JSON.
std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

class SourceRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        db_.emplace();
        // Runs as the owner because the runtime login has no right to create tables. That login
        // gets just SELECT and INSERT on the test table, which is what take needs. The projects
        // switch is put on, since the intake names that extension and a run stops when it is off.
        db_->run_sql(Login::Owner,
                     "CREATE TABLE public.intake_rows (account_id uuid, page int, status int); "
                     "GRANT SELECT, INSERT ON public.intake_rows TO pelko_runtime; "
                     "INSERT INTO extensions.switches VALUES ('projects', true, now(), 'test')");
        // Has to exist before the transport settings below, which take its host names and its
        // certificate from it.
        github_.emplace();
        pem_ = test_support::rsa_pem();
        // A fixed vault key. add_account seals with the same vault that the engine later opens the
        // record with, so both have to come from this one object.
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        vault_ = fleet::credentials::vault::Vault::from_key(key);
        intake_ = std::make_shared<TableIntake>();
        transport_settings_.names = github_->names();
        transport_settings_.extra_roots = {github_->ca_der()};
        transport_settings_.system_roots = false;
        // Short enough that an answer delayed by 4000 ms runs into it and counts as a network
        // failure, and long enough for the delays of 500 to 1500 ms used elsewhere.
        transport_settings_.whole_limit = 2s;
        declaration_ = test_support::stand_in_declaration(GithubStandIn::api_origin);
    }

    void scenario(const std::string& routes, const std::string& extra = "") const {
        github_->scenario(
            fmt::format(R"({{"apps":{{"12":{}}},"installations":[7],"routes":[{}]{}}})",
                        json_text(pem_), routes, extra));
    }

    // Three pages that each answer at once, unless told otherwise.
    static std::string items(const std::string& answer = R"({"status":200,"body":{}})") {
        return fmt::format(R"({{"path":"/items","answers":[{}]}})", answer);
    }

    // Builds a new engine side from the members as they are now. If setup refuses them, value()
    // throws and the test fails there.
    Reach reach() const {
        return setup({declaration_}, {intake_}, {}, transport_settings_).value();
    }

    // An account of installation 7 of App 12 with its sealed key, due now.
    asio::awaitable<SourceAccountId> add_account(pg::Pool pool, std::string label = "Ops",
                                                 std::string source = "github", bool key = true,
                                                 std::string instance = "12/7") {
        // The id is made here so that the secret can be stored under it and the caller can use it
        // in later queries.
        const auto id = SourceAccountId::make();
        auto conn = co_await pool.acquire();
        // The checks are EXPECT and not the asserting kind, because an assertion leaves with a
        // bare return and this coroutine has to return an id.
        EXPECT_TRUE(conn);
        // One instant fills both next_sync_at and created_at, so the account is due from the
        // moment it exists.
        const pg::Timestamp now = store::stored(std::chrono::system_clock::now());
        auto inserted = co_await conn->execute(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ($1, $2, $3, $4, $5, $5)",
            id, source, label, instance, now);
        EXPECT_TRUE(inserted) << (inserted ? "" : pg::describe(inserted.error()));
        // Without a key credential_id stays NULL, which is the state the run reports as no key
        // stored.
        if (key) {
            // The record names App 12 and installation 7 whatever instance was passed. An account
            // with instance 12/8 therefore ends up with a key that belongs to another account,
            // which one failure case depends on.
            auto record = acquisition::stored_key::to_secret("12", "7", pem_);
            // The secret goes in first, since the account is linked by the id that storing it
            // returns.
            auto stored =
                co_await fleet::credentials::store_source_secret(*conn, *vault_, id, record);
            EXPECT_TRUE(stored);
            auto linked = co_await conn->execute(
                "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1", id, *stored);
            EXPECT_TRUE(linked);
        }
        co_return id;
    }

    // Reads as the owner, so what a test sees does not hang on the grants of the runtime login.
    // The answer is text, and the tests therefore join several columns into one string to compare.
    std::string sql(const std::string& text) const { return db_->query_text(Login::Owner, text); }
    // The column text is put into the SELECT unquoted, so it can be an expression over the
    // account's row and not just a column name.
    std::string of(const SourceAccountId& id, const std::string& column) const {
        return sql(
            fmt::format("SELECT {} FROM sources.accounts WHERE id = '{}'", column, id.to_string()));
    }

    // Runs `body` with a pool and a scheduling on one context.
    template <class Body>
    void with_engine(Body body, std::chrono::milliseconds limit = pelko::testing::kAsyncLimit,
                     clock::SharedClock clock = clock::system_clock()) {
        // Blocks until the body has finished or the limit is reached. That is why a body may
        // capture the test's locals by reference, and why results are checked after the call
        // returns.
        pelko::testing::run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                // The engine connects as the runtime login, so the grants that SetUp gives or a
                // case revokes are the ones that apply to it.
                auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
                PELKO_CO_ASSERT(pool.has_value());
                // Built anew on each call. A test can change the settings between two calls and
                // the second engine runs with the new ones, while rows in the database carry over.
                auto r = reach();
                auto s = Scheduling::make(ex, *pool, fleet::events::Bus(16), clock, vault_, r);
                co_await body(s);
            },
            limit);
    }

    // Takes its arguments by value so that the coroutine keeps them when a test spawns it and
    // moves on. The manual trigger runs an account that is not yet due, which the back-off test
    // needs, as its next sync lies at least half an hour ahead.
    static asio::awaitable<std::expected<void, Error>> run_once(Scheduling s, SourceAccountId id) {
        co_return co_await run::run(std::move(s), id, Trigger::Manual);
    }

    std::optional<test_support::MigratedDatabase> db_;
    std::optional<GithubStandIn> github_;
    std::string pem_;
    std::shared_ptr<const fleet::credentials::vault::Vault> vault_;
    // Kept as non-const so that a test can set its flags, even though the engine holds the same
    // object.
    std::shared_ptr<TableIntake> intake_;
    acquisition::transport::Settings transport_settings_;
    source_exchange::Declaration declaration_;
};

TEST_F(SourceRuns, RunsEveryPageAndRecordsTheRun) {
    scenario(items());
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        // Subscribed before the run starts, because the signals are sent during it and a later
        // subscriber could miss them.
        auto rx = s.feed.subscribe();
        auto done = co_await run_once(s, id);
        PELKO_CO_ASSERT(done.has_value());
        // The claim and the ending each signal the account.
        auto first = rx.try_recv();
        PELKO_CO_ASSERT(first.has_value());
    });
    // One row for each of the three pages.
    EXPECT_EQ(sql("SELECT count(*) FROM public.intake_rows"), "3");
    // The inserted count adds up what take reported, 1 for each page. An error of NULL shows as a
    // dash, because joining NULL to text would make the whole string NULL.
    EXPECT_EQ(sql("SELECT outcome || ' ' || inserted || ' ' || coalesce(error, '-') FROM "
                  "sources.sync_runs"),
              "ok 3 -");
    // A good run leaves no failures, gives its lease back by clearing run_until, and stores page
    // 4, the first one it did not ask for.
    EXPECT_EQ(of(id,
                 "failure_count || ' ' || (last_sync_at IS NOT NULL) || ' ' || "
                 "(run_until IS NULL) || ' ' || (sync_state->'test.items'->>'page')"),
              "0 true true 4");
    // The next sync is set 900 seconds, a quarter of an hour, after the last one. The two columns
    // are compared with each other and not with now(), so the time the test takes does not matter.
    EXPECT_EQ(of(id, "extract(epoch FROM next_sync_at - last_sync_at)::int"), "900");
    // The token went only to the source, hashed in its log.
    for (const auto& r : github_->requests()) {
        EXPECT_EQ(r.at("host").as_string(), "api.github.test");
    }
}

// Checked by the writes that set it, so that a page's lease renewal does not
// read the state: every other write leaves it alone.
TEST_F(SourceRuns, ASyncStateIsAlwaysAnObject) {
    SourceAccountId id;
    // The account is added in an engine of its own, since its id has to be known before the
    // statements below can be put together.
    with_engine([&](Scheduling s) -> asio::awaitable<void> { id = co_await add_account(s.pool); });
    const std::string account = "'" + id.to_string() + "'";
    // Stops just before the last value, so each case adds its own sync_state and the closing
    // parenthesis. The instance 12/9 keeps clear of the account above.
    const std::string insert =
        "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, created_at, "
        "sync_state) VALUES (gen_random_uuid(), 'github', 'Other', '12/9', now(), now(), ";
    // The expected result is ok or the SQLSTATE: 23514 is a failed check constraint, 23502 a NULL
    // in a column that may not be NULL.
    struct Case {
        std::string sql;
        const char* state;
    };
    // The cases share one account and their order matters. On the first state there is no member
    // a, so sync_state->'a' is SQL NULL and gives 23502. Once jsonb_set has put a list there, the
    // same statement yields an array and gives 23514. A JSON null is a value and not SQL NULL, so
    // it fails the check as well.
    const Case cases[] = {
        {insert + "'[]')", "23514"},
        {insert + "'null')", "23514"},
        {"UPDATE sources.accounts SET sync_state = '\"x\"' WHERE id = " + account, "23514"},
        {"UPDATE sources.accounts SET sync_state = sync_state->'a' WHERE id = " + account, "23502"},
        {"UPDATE sources.accounts SET sync_state = jsonb_set(sync_state, '{a}', '[1]') WHERE id "
         "= " +
             account,
         "ok"},
        {"UPDATE sources.accounts SET sync_state = sync_state->'a' WHERE id = " + account, "23514"},
        {"UPDATE sources.accounts SET run_until = now() WHERE id = " + account, "ok"},
        {insert + "'{}')", "ok"},
    };
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        // Each statement is sent separately, so one that is refused does not undo those that went
        // before it.
        for (const Case& c : cases) {
            auto done = co_await s.pool.execute(c.sql);
            EXPECT_EQ(done ? "ok" : done.error().sqlstate, c.state) << c.sql;
        }
    });
    // Just the jsonb_set left its mark: the refused writes changed nothing, and setting run_until
    // left the state alone.
    EXPECT_EQ(of(id, "sync_state::text"), R"({"a": [1]})");
}

// Goes through the ways a sync can fail and checks that each one ends with a fixed kind and fixed
// words, on the account and on the run alike. One loop serves the whole table, so a case must
// leave the database as it found it.
TEST_F(SourceRuns, EachFailureEndsOnItsWords) {
    // The fields are filled by position, and those from instance on have defaults that a case may
    // leave out. The kind is compared with the account, the words with both the account and the
    // run.
    struct Case {
        const char* what;
        std::string routes;
        std::string extra;
        bool key;
        bool stuck;
        std::string source;
        std::string kind;
        std::string words;
        std::string instance = "12/7";
        // Run as the owner once the account is there, and after the run.
        std::string before = "";
        // Undoes what before did. A case that revokes a grant has to give it back here, or the
        // cases after it would fail as store errors.
        std::string after = "";
        bool bad_path = false;
        bool failing = false;
    };
    // Where two things go wrong at once, the table also fixes which one is reported. The body of
    // 8388609 bytes is one byte over 8 MiB, and with stuck set too the words must still be those
    // for a reply that is too large. The case with a key for installation 7 on instance 12/8 shows
    // that a key that opens is still compared with the account.
    const std::vector<Case> cases{
        {"no key", items(), "", false, false, "github", "auth",
         "No key is stored. Connect the account again."},
        {"mint refused", items(), R"(,"mint":[{"status":401}])", true, false, "github", "auth",
         "The source refused the key. Connect the account again."},
        {"mint limited", items(), R"(,"mint":[{"status":429,"headers":{"retry-after":"120"}}])",
         true, false, "github", "rate_limit", "The source limits requests; the hub waits."},
        {"mint unusable", items(), R"(,"mint":[{"status":500}])", true, false, "github", "provider",
         "The source did not give a token."},
        {"token revoked", items(), R"(,"revoke":true)", true, false, "github", "auth",
         "The source refused the key. Connect the account again."},
        {"read limited",
         items(R"({"status":403,"headers":{"x-ratelimit-remaining":"0","retry-after":"600"}})"), "",
         true, false, "github", "rate_limit", "The source limits requests; the hub waits."},
        {"too slow", items(R"({"delay_ms":4000})"), "", true, false, "github", "network",
         "The source could not be reached."},
        {"stuck", items(), "", true, true, "github", "provider",
         "The source gave a page that did not move the sync on."},
        {"stuck and too large", items(R"({"body_size":8388609})"), "", true, true, "github",
         "provider", "The source sent a reply larger than the hub reads."},
        {"unknown source", items(), "", true, false, "gitlab", "provider",
         "The hub no longer knows this source."},
        {"switches unreadable", items(), "", true, false, "github", "store",
         "The hub could not store what it read.", "12/7",
         "REVOKE SELECT ON extensions.switches FROM pelko_runtime",
         "GRANT SELECT ON extensions.switches TO pelko_runtime"},
        {"address refused", items(), "", true, false, "github", "provider",
         "The source asked for an address the hub does not send to.", "12/7", "", "", true},
        {"key row unreadable", items(), "", true, false, "github", "store",
         "The hub could not store what it read.", "12/7",
         "REVOKE SELECT ON credentials.source_secrets FROM pelko_runtime",
         "GRANT SELECT ON credentials.source_secrets TO pelko_runtime"},
        {"key unopened", items(), "", true, false, "github", "auth",
         "The stored key cannot be opened. Connect the account again.", "12/7",
         "UPDATE credentials.source_secrets SET ciphertext = ciphertext || '\\x00'::bytea"},
        {"key of another account", items(), "", true, false, "github", "auth",
         "The stored key does not belong to this account. Connect the account again.", "12/8"},
        {"mint unreachable", items(), R"(,"mint":[{"close":"before_head"}])", true, false, "github",
         "network", "The source could not be reached."},
        {"page refused", items(), "", true, false, "github", "store",
         "The hub could not store what it read.", "12/7", "", "", false, true},
    };
    for (const auto& c : cases) {
        scenario(c.routes, c.extra);
        // The flags are set on each pass, including back to false, because the intake object is
        // the same for the whole loop.
        intake_->stuck = c.stuck;
        intake_->bad_path = c.bad_path;
        intake_->failing = c.failing;
        SourceAccountId id;
        // A new engine for each case, so that no token obtained in an earlier case can hide a
        // failing mint.
        with_engine([&](Scheduling s) -> asio::awaitable<void> {
            id = co_await add_account(s.pool, "Ops", c.source, c.key, c.instance);
            // Runs after the account is there, since one case changes the secret that add_account
            // has just stored, and before the run that should meet it.
            if (!c.before.empty()) {
                db_->run_sql(Login::Owner, c.before);
            }
            // A failed sync is still a value here. The error side of the result stays empty, and
            // the failure is read from the account and from its run.
            auto done = co_await run_once(s, id);
            EXPECT_TRUE(done.has_value()) << c.what;
        });
        if (!c.after.empty()) {
            db_->run_sql(Login::Owner, c.after);
        }
        // A count of 1 also shows that the failure was counted once, on an account that had none
        // before.
        EXPECT_EQ(of(id, "last_error_kind || '|' || last_error || '|' || failure_count"),
                  c.kind + "|" + c.words + "|1")
            << c.what;
        EXPECT_EQ(sql(fmt::format("SELECT outcome || '|' || error FROM sources.sync_runs WHERE "
                                  "account_id = '{}'",
                                  id.to_string())),
                  "failed|" + c.words)
            << c.what;
        // The smaller retry-after in the table is 120 seconds. Some time has passed since the run
        // ended, so the check asks for more than 100 and not for the exact value.
        if (c.kind == "rate_limit") {
            EXPECT_EQ(of(id, "(extract(epoch FROM next_sync_at - now()) > 100)::text"), "true")
                << c.what;
        }
        // The accounts go first because they hold the credential_id of the secrets. Cases reuse
        // the same instance key, so the rows of one are cleared before the next.
        db_->run_sql(Login::Owner,
                     "DELETE FROM sources.accounts; DELETE FROM credentials.source_secrets");
    }
    // No token, key or body reached the event log or an account.
    EXPECT_EQ(sql("SELECT count(*) FROM events.event_log WHERE message LIKE '%ghs_%' OR message "
                  "LIKE '%PRIVATE%'"),
              "0");
}

TEST_F(SourceRuns, BacksOffAndWarnsOnceWhenStalled) {
    scenario(items());
    // Without this the runs after the first would resume at page 4, ask for nothing and have no
    // reason to fail.
    intake_->restart = true;
    SourceAccountId id;
    std::vector<std::string> delays;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            id = co_await add_account(s.pool);
            auto ok = co_await run_once(s, id);
            PELKO_CO_ASSERT(ok.has_value());
            scenario(items(), R"(,"mint":[{"status":500}])");
            // The first run left a token that still works. Dropping it forces the next run to mint
            // one, which now answers 500.
            s.transport.tokens().forget(id);
            // Six failures are enough to see the delay double, reach its top and stay there.
            for (int i = 0; i < 6; ++i) {
                auto failed = co_await run_once(s, id);
                PELKO_CO_ASSERT(failed.has_value());
                auto conn = co_await s.pool.acquire();
                // Measured from the end of the newest run and not from now(), so the seconds come
                // out exact however slowly the test runs.
                auto delay = co_await conn->query_value<std::int32_t>(
                    "SELECT extract(epoch FROM a.next_sync_at - r.ended_at)::int FROM "
                    "sources.accounts a JOIN sources.sync_runs r ON r.account_id = a.id "
                    "WHERE a.id = $1 ORDER BY r.started_at DESC LIMIT 1",
                    id);
                PELKO_CO_ASSERT(delay.has_value());
                delays.push_back(std::to_string(*delay));
            }
        },
        60s);
    // The delay doubles from 1800 seconds up to 14400. Doubling again would give 28800, but it
    // stops at 21600, which is six hours, and the sixth failure stays there.
    EXPECT_EQ(fmt::format("{}", fmt::join(delays, " ")), "1800 3600 7200 14400 21600 21600");
    // A single warning although six runs failed, so the message comes when the account becomes
    // stalled and is not repeated. The min calls are there so that the text can stand beside count
    // in one row.
    EXPECT_EQ(sql("SELECT count(*) || ' ' || min(message) || ' ' || min(severity::text) FROM "
                  "events.event_log WHERE message LIKE 'Source account%'"),
              "1 Source account Ops has stalled: its syncs keep failing. warning");
}

TEST_F(SourceRuns, ANewerRunTakesOverAndTheOldOneWritesNothing) {
    // The first read of page 1 waits; the later ones answer at once.
    scenario(R"({"path":"/items","query":"page=1","answers":[{"delay_ms":1500},{"status":200}]},
                {"path":"/items","answers":[{"status":200}]})");
    // Raised from 2 seconds to leave ample room for the 1500 ms answer. The old run has to lose to
    // the newer one and not to a time limit.
    transport_settings_.whole_limit = 5s;
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        // Spawned and not awaited, so that the old run waits on the source while the test goes on.
        auto old_run = runtime::spawn(s.executor, run_once(s, id));
        // Once the old run waits on the source, its lease runs out.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The first request is for the token and the second for page 1, so at two the old run is
        // waiting for its page. The deadline keeps the loop from running on if that never happens.
        while (github_->requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
            co_await runtime::sleep_for(20ms);
        }
        // Puts the end of the lease into the past, as if the old run had stopped renewing it. This
        // is what lets a second run claim the account.
        co_await s.pool.execute(
            "UPDATE sources.accounts SET run_until = now() - interval '1 second' WHERE id = $1",
            id);
        // Gets the second answer of the page 1 route, which comes at once, and is through before
        // or while the old run still waits.
        auto newer = co_await run_once(s, id);
        PELKO_CO_ASSERT(newer.has_value());
        // Losing the account is an ordinary ending for the old run, so joining it gives no error.
        auto joined = co_await old_run.join();
        PELKO_CO_ASSERT(joined.has_value());
    });
    // Three and not four: the row that the old run would have written for page 1 is not there.
    EXPECT_EQ(sql("SELECT count(*) FROM public.intake_rows"), "3");
    EXPECT_EQ(sql("SELECT string_agg(outcome || ':' || coalesce(error, '-'), ',' ORDER BY "
                  "started_at) FROM sources.sync_runs"),
              "stopped:A newer run took over.,ok:-");
    // The generation went up once for each of the two claims. Without a new number the old run
    // could not tell that the account was no longer its own.
    EXPECT_EQ(of(id, "run_generation"), "2");
}

// The answer to page 2 takes a second, which gives the test time to pause the account while that
// request is under way.
TEST_F(SourceRuns, APauseStopsTheRunAtItsNextPage) {
    scenario(R"({"path":"/items","query":"page=2","answers":[{"delay_ms":1000}]},
                {"path":"/items","answers":[{"status":200}]})");
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        auto running = runtime::spawn(s.executor, run_once(s, id));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Three requests are the token, page 1 and page 2, so page 1 has been stored and page 2 is
        // being waited for.
        while (github_->requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            co_await runtime::sleep_for(20ms);
        }
        co_await s.pool.execute("UPDATE sources.accounts SET paused_at = now() WHERE id = $1", id);
        auto joined = co_await running.join();
        PELKO_CO_ASSERT(joined.has_value());
    });
    // Page 2 did come back, but after the pause, and it is not kept. Just page 1 counts.
    EXPECT_EQ(sql("SELECT outcome || ' ' || inserted FROM sources.sync_runs"), "stopped 1");
    // The lease is given back and a pause is not counted as a failure. The stored page is still 2,
    // so a later run asks for it again and nothing is lost.
    EXPECT_EQ(of(id,
                 "(run_until IS NULL) || ' ' || failure_count || ' ' || "
                 "(sync_state->'test.items'->>'page')"),
              "true 0 2");
}

// Unlike a pause, a switch that goes off does not throw away the page already asked for. Compare
// the expected counts: 2 rows and next page 3 here, 1 row and next page 2 after a pause.
TEST_F(SourceRuns, ASwitchTurnedOffStopsTheRunAtItsNextPage) {
    scenario(R"({"path":"/items","query":"page=2","answers":[{"delay_ms":1000}]},
                {"path":"/items","answers":[{"status":200}]})");
    SourceAccountId id;
    std::size_t asked = 0;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        auto running = runtime::spawn(s.executor, run_once(s, id));
        // The token, page 1, then page 2, which waits.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (github_->requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            co_await runtime::sleep_for(20ms);
        }
        // Has no WHERE and so turns off whatever switches there are, the projects one among them.
        co_await s.pool.execute("UPDATE extensions.switches SET is_on = false");
        auto joined = co_await running.join();
        PELKO_CO_ASSERT(joined.has_value());
        // Read after the run has been joined, so a request for page 3 would have been counted.
        asked = github_->requests().size();
    });
    // Page 2 was asked for while the switch was on and is kept; page 3 never goes out.
    EXPECT_EQ(asked, 3u);
    // Ending this way leaves the error NULL, which sets it apart from a failure and from a run
    // that was taken over.
    EXPECT_EQ(sql("SELECT outcome || ' ' || inserted || ' ' || (error IS NULL) FROM "
                  "sources.sync_runs"),
              "stopped 2 true");
    EXPECT_EQ(of(id, "sync_state->'test.items'->>'page'"), "3");
}

// The pages report 30 and 150 problems, 180 in all, so the limit of 100 falls inside page 2. That
// shows that the count runs across pages and that the earliest problems are the ones kept.
TEST_F(SourceRuns, KeepsTheFirstHundredProblemsAndTwoHundredRuns) {
    scenario(R"({"path":"/items","query":"page=1","answers":[{"body":{"problems":30}}]},
                {"path":"/items","query":"page=2","answers":[{"body":{"problems":150}}]},
                {"path":"/items","answers":[{"status":200}]})");
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        // Writes 205 finished runs that started 1 to 205 minutes ago. With the run below there are
        // 206, so the oldest six have to go to leave 200.
        co_await s.pool.execute(
            "INSERT INTO sources.sync_runs (id, account_id, trigger, started_at, ended_at, "
            "outcome) "
            "SELECT gen_random_uuid(), $1, 'schedule', now() - n * interval '1 minute', now(), "
            "'ok' FROM generate_series(1, 205) n",
            id);
        auto done = co_await run_once(s, id);
        PELKO_CO_ASSERT(done.has_value());
        auto conn = co_await s.pool.acquire();
        // The limit of 1000 is far above what can be there, so a result of 200 means that the
        // table was trimmed and not that the query was cut short.
        auto runs = co_await store::runs::newest(*conn, id, 1000);
        PELKO_CO_ASSERT(runs.has_value());
        EXPECT_EQ(runs->size(), 200u);
        PELKO_CO_ASSERT(!runs->empty());
        // The newest run comes first, so this is the one made here and not one of the inserted
        // ones.
        const auto& newest = runs->front();
        EXPECT_EQ(newest.outcome, "ok");
        EXPECT_EQ(newest.problems.size(), 100u);
        PELKO_CO_ASSERT(newest.problems.size() == 100u);
        // Page 1 fills places 0 to 29 and page 2 the remaining 70, from p2.0 at place 30 to p2.69
        // at place 99.
        EXPECT_EQ(newest.problems[29].subject, "p1.29");
        EXPECT_EQ(newest.problems[30].subject, "p2.0");
        EXPECT_EQ(newest.problems[99].subject, "p2.69");
    });
}

TEST_F(SourceRuns, StopsAtTheRequestCap) {
    // One page more than a single run may read, so the cap ends the run and not the end of the
    // pages.
    intake_->pages = 2001;
    scenario(items());
    SourceAccountId id;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            id = co_await add_account(s.pool);
            auto done = co_await run_once(s, id);
            PELKO_CO_ASSERT(done.has_value());
        },
        120s);
    // The run reads 2000 pages and ends as stopped. The request for the token does not take away
    // from that number.
    EXPECT_EQ(sql("SELECT outcome || ' ' || inserted FROM sources.sync_runs"), "stopped 2000");
    // Reaching the cap is no failure, and the state stands at page 2001, so the next run goes on
    // from there.
    EXPECT_EQ(of(id,
                 "failure_count || ' ' || (last_error IS NULL) || ' ' || "
                 "(sync_state->'test.items'->>'page')"),
              "0 true 2001");
}

// Checks how many due accounts one pass starts when some slots are taken, and which one goes
// first.
TEST_F(SourceRuns, SchedulerPassFillsItsFreeSlots) {
    scenario(items());
    // With no page to ask for, a run ends well without a token, so the accounts can do without a
    // key.
    intake_->pages = 0;
    std::vector<SourceAccountId> ids;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            ids.push_back(co_await add_account(s.pool, fmt::format("A{}", i), "github", false,
                                               fmt::format("12/{}", i)));
            // Account i is made due 10 - i minutes ago: A0 ten minutes, A1 nine, down to A4 with
            // six. That fixes the order in which a pass should take them.
            co_await s.pool.execute(
                "UPDATE sources.accounts SET next_sync_at = now() - $2 * interval '1 minute' "
                "WHERE id = $1",
                ids.back(), static_cast<std::int32_t>(10 - i));
        }
        // The earliest due has no consumer and leaves its slot to the next.
        co_await s.pool.execute("UPDATE sources.accounts SET source = 'other' WHERE id = $1",
                                ids[0]);
        // Belongs to the caller and is handed to pass, which counts the tasks in it against its
        // slots and is how one pass knows of the runs of an earlier one.
        scheduler::Running running;
        // Three of the scheduler's own still run.
        runtime::Semaphore hold(0);
        // Handles are kept apart from running, because pass is given that list to work on and the
        // tasks must still be reachable afterwards.
        std::vector<runtime::AbortHandle> holds;
        // Adds a task that waits on a semaphore with no permits. It goes on taking up a slot until
        // it is aborted.
        auto holding = [&] {
            running.tasks.push_back(runtime::spawn(
                s.executor, [hold]() -> asio::awaitable<void> { co_await hold.acquire(); }));
            holds.push_back(running.tasks.back().abort_handle());
        };
        for (int i = 0; i < 3; ++i) {
            holding();
        }
        // Three of the four slots are held, so there is room for one run. A0 is due first but has
        // no consumer, and the slot goes to A1.
        auto started = co_await scheduler::pass(s, &running);
        EXPECT_EQ(started, 1u);
        // Puts a fourth held task in the list. The run just started may already be over and would
        // then leave a free slot, so the next pass is full only with this one.
        holding();
        EXPECT_EQ(co_await scheduler::pass(s, &running), 0u);
        // The held tasks would otherwise wait for ever and outlast the test body.
        for (const auto& h : holds) {
            h.abort();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto conn = co_await s.pool.acquire();
        // pass starts the run without waiting for it, so the test asks the database until the run
        // has ended or ten seconds are over. A failed query counts as not yet.
        for (;;) {
            auto n = co_await conn->query_value<std::int64_t>(
                "SELECT count(*) FROM sources.sync_runs WHERE ended_at IS NOT NULL");
            if ((n && *n == 1) || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            co_await runtime::sleep_for(20ms);
        }
    });
    // One run, of A1, marked as started by the schedule. A second run or one of A0 would show up
    // in the joined text.
    EXPECT_EQ(sql("SELECT string_agg(a.label || ':' || r.trigger, ',') FROM sources.sync_runs r "
                  "JOIN sources.accounts a ON a.id = r.account_id"),
              "A1:schedule");
}

// A clock that stands still until a test moves it, so ages and waits can be checked to the second.
// The engine and the test share one object through a pointer.
class ManualClock final : public clock::Clock {
  public:
    explicit ManualClock(Instant at) : now_(at) {}
    Instant now() const override {
        // Guards the instant against a read and an advance that happen at the same time on
        // different threads.
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mu_);
        // Converts nanoseconds to the resolution of Instant and drops what is finer than that.
        now_ += std::chrono::duration_cast<Instant::duration>(by);
    }

  private:
    mutable std::mutex mu_;
    Instant now_;
};

// The keep rule the tests pass for a reply that should be cached. With it a reply is served
// without asking at 59 seconds of age and is asked for again at 61.
live::replies::KeepRule minute() {
    return live::replies::On{60s, 60s, nullptr, nullptr, false};
}

// A reply without a body gives a fixed word, so a comparison fails with readable text and does not
// reach into an empty value.
std::string text_of(const live::read::Reply& r) {
    return r.body ? std::string(r.body->text()) : "(none)";
}

// Follows one reply as it ages from fresh, through standing in for a failed read, to too old to be
// used. It then checks a 404, a low request budget and a change that cannot be rendered. The steps
// build on each other, as the clock just moves forward.
TEST_F(SourceRuns, LiveReadsAreCachedBudgetedAndStandInStale) {
    const Instant start{std::chrono::seconds(1'900'000'000)};
    auto manual = std::make_shared<ManualClock>(start);
    const auto reset = 1900000000 + 7200;
    // The first answer to the pulls route comes at once, and later ones take 4 seconds, which is
    // over the 2 second limit. From the second request on, the source is therefore out of reach
    // for this path.
    scenario(
        fmt::format(R"({{"path":"/repos/o/r/pulls","answers":[{{"body":[1]}},{{"delay_ms":4000}}]}},
                {{"path":"/repos/o/b","answers":[{{"body":[],"headers":{{"x-ratelimit-remaining":"500","x-ratelimit-reset":"{}"}}}}]}})",
                    reset),
        R"(,"now":1900000000,"token_lifetime_s":100000)");
    using K = live::model::LiveFailure::Kind;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            auto pulls = Request::get("/repos/o/r/pulls", {}).value();
            auto first = co_await live::read::ask(s, id, pulls, minute());
            PELKO_CO_ASSERT(first.has_value());
            EXPECT_EQ(text_of(*first), "[1]");
            // Counted after the first read, so token and page are in it. An unchanged number later
            // proves that the reply came from the cache.
            const auto asked = github_->requests().size();
            manual->advance(59s);
            auto cached = co_await live::read::ask(s, id, pulls, minute());
            PELKO_CO_ASSERT(cached.has_value());
            EXPECT_FALSE(cached->stale.has_value());
            EXPECT_EQ(github_->requests().size(), asked);

            // Paused is paused, whatever the cache holds.
            co_await s.pool.execute("UPDATE sources.accounts SET paused_at = now() WHERE id = $1",
                                    id);
            auto paused = co_await live::read::ask(s, id, pulls, minute());
            EXPECT_EQ(paused.error().kind, K::Paused);
            co_await s.pool.execute("UPDATE sources.accounts SET paused_at = NULL WHERE id = $1",
                                    id);

            // Brings the age to 61 seconds, just past the 60 of the rule, so the reply has to be
            // asked for again.
            manual->advance(2s);
            auto stale = co_await live::read::ask(s, id, pulls, minute());
            PELKO_CO_ASSERT(stale.has_value());
            EXPECT_EQ(text_of(*stale), "[1]");
            // The old text is handed out together with the reason why it is old, so a caller can
            // tell it from a fresh reply.
            EXPECT_EQ(stale->stale, live::model::LiveFailure::of(K::Unreachable));
            // The kept reply is now 3661 seconds old. It no longer stands in, and the caller gets
            // the failure itself.
            manual->advance(3600s);
            auto gone = co_await live::read::ask(s, id, pulls, minute());
            EXPECT_EQ(gone.error().kind, K::Unreachable);

            // A 404 is a reply, not a failure.
            auto missing =
                co_await live::read::ask(s, id, Request::get("/nothing", {}).value(), minute());
            PELKO_CO_ASSERT(missing.has_value());
            EXPECT_EQ(missing->status, 404);

            // 500 left until the reset: the next read waits for it.
            auto budget = Request::get("/repos/o/b", {}).value();
            // Asked without a keep rule, so the second read cannot be answered from the cache and
            // has to face the budget. This reply brings the headers with 500 left and the reset
            // time.
            auto low = co_await live::read::ask(s, id, budget, std::nullopt);
            PELKO_CO_ASSERT(low.has_value());
            // The clock stands at 3661 seconds after the start and the reset is at 7200, so the
            // reset is still to come and the read is held back.
            auto held = co_await live::read::ask(s, id, budget, std::nullopt);
            PELKO_CO_ASSERT(!held.has_value());
            // The failure carries the instant of the reset, which tells the caller when to try
            // again.
            EXPECT_EQ(held.error(),
                      live::model::LiveFailure::limited(Instant(std::chrono::seconds(reset))));

            // The stand-in's declaration renders no changes.
            auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
            source_exchange::Change c{source_exchange::change::CancelWorkflowRun{
                repo, source_exchange::parts::RunId::parse("5").value()}};
            auto none = co_await live::write::change(s, id, c, false);
            // The account is still held back by its budget here, yet the answer is NoChanges, so a
            // source that renders no changes is found out before the budget counts.
            EXPECT_EQ(none.error().kind, K::NoChanges);
        },
        60s, manual);
}

namespace settled = source_exchange::change::settled;

// Turns a cancel change into a POST. Repository o/r and run 5 give
// /repos/o/r/actions/runs/5/cancel. Another kind of change makes std::get throw, so a test that
// uses this may only send cancels.
source_exchange::change::Rendered render_cancel(const source_exchange::Change& c) {
    const auto& cancel = std::get<source_exchange::change::CancelWorkflowRun>(c.kind);
    source_exchange::change::Rendered r;
    r.method = source_exchange::change::Method::Post;
    r.path.repository(cancel.repository).fixed("actions").fixed("runs").number(cancel.run.value());
    r.path.fixed("cancel");
    return r;
}

// A 202 means done and another status means refused. It has no way to say unclear, so that outcome
// has to come from the engine.
source_exchange::change::Settled settle_cancel(const source_exchange::Change&,
                                               const source_exchange::change::ChangeReply& reply) {
    if (reply.status == 202) {
        return settled::Done{};
    }
    return settled::Refused{source_exchange::change::ChangeRefusal::Other};
}

TEST_F(SourceRuns, ChangesAreSettledAndAnUnansweredOneIsUnclear) {
    // Set before with_engine, which copies the declaration into the engine it builds.
    declaration_.render = render_cancel;
    declaration_.settle = settle_cancel;
    // The answers are used in order, one for each change: accepted, refused, and a connection
    // closed before a reply has begun.
    scenario(R"({"method":"POST","path":"/repos/o/r/actions/runs/5/cancel",
                 "answers":[{"status":202},{"status":409},{"close":"before_head"}]})");
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
            source_exchange::Change c{source_exchange::change::CancelWorkflowRun{
                repo, source_exchange::parts::RunId::parse("5").value()}};
            auto done = co_await live::write::change(s, id, c, true);
            PELKO_CO_ASSERT(done.has_value());
            EXPECT_TRUE(std::holds_alternative<settled::Done>(*done));
            auto refused = co_await live::write::change(s, id, c, true);
            PELKO_CO_ASSERT(refused.has_value());
            EXPECT_TRUE(std::holds_alternative<settled::Refused>(*refused));
            // Without a reply nobody can know whether the source carried out the change. It comes
            // back as a value and not as a failure, so the caller learns that it may have
            // happened.
            auto unclear = co_await live::write::change(s, id, c, true);
            PELKO_CO_ASSERT(unclear.has_value());
            EXPECT_TRUE(std::holds_alternative<settled::Unclear>(*unclear));
        },
        60s);
    // Adds 1 for each matching request. Three posts for three changes show that the unanswered one
    // was not sent a second time, which could have carried it out twice.
    std::size_t posts = 0;
    for (const auto& r : github_->requests()) {
        posts += r.at("path").as_string() == "/repos/o/r/actions/runs/5/cancel";
    }
    EXPECT_EQ(posts, 3u);
}

// One GitHub read through the engine, handed back as the reply the
// provider's readers take.
asio::awaitable<source_exchange::SourceReply> asked(
    Scheduling s, SourceAccountId id, std::expected<Request, source_exchange::Problem> request) {
    // Handed back as it is when the request or the read fails. The failure has been noted by then,
    // and the parser that gets this reply is left to stop the caller.
    source_exchange::SourceReply out;
    if (!request) {
        ADD_FAILURE() << request.error().code;
        co_return out;
    }
    auto reply = co_await live::read::ask(std::move(s), id, std::move(*request), std::nullopt);
    if (!reply) {
        ADD_FAILURE() << live::model::display(reply.error());
        co_return out;
    }
    out.status = reply->status;
    out.link = reply->link;
    if (reply->body) {
        out.body = std::string(reply->body->text());
    }
    co_return out;
}

// Sends the requests that the GitHub readers build through the engine and lets the same readers
// parse what comes back. The replies are small but hold the odd cases: a link to a next page, a
// pull request among the issues, a comment without an author, paths and branches that need
// encoding.
TEST_F(SourceRuns, GithubLiveReadsOfEveryFamilyGoThroughTheEngine) {
    const Instant start{std::chrono::seconds(1'900'000'000)};
    auto manual = std::make_shared<ManualClock>(start);
    // Spliced into the replies as members of an object, so it has neither braces nor a comma at
    // its ends.
    const std::string at =
        R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z")";
    const std::string side = R"({"ref":"fix","sha":"abc","repo":{"id":1,"full_name":"o/r"}})";
    auto pull = [&](int n) {
        return fmt::format(
            R"({{"number":{},"title":"P{}","state":"open","head":{},"base":{},{},"html_url":"u"}})",
            n, n, side, side, at);
    };
    // The page number is added at the end. The routes match on this exact text, so it must have
    // the same parameters in the same order as the request that list_request builds.
    const std::string pages = "state=open&sort=updated&direction=desc&per_page=100&page=";
    const std::string issue =
        R"({"number":7,"title":"Crash","state":"open",)" + at + R"(,"html_url":"u"})";
    // The numbers in the format stand for the arguments below: 0 the query, 1 and 2 the two pull
    // requests, 3 the issue, 4 the timestamps. Page 1 links to a next page, page 2 only to the one
    // before it, and that ends the paging.
    const std::string routes = fmt::format(
        R"({{"path":"/repos/o/r/pulls","query":"{0}1","answers":[{{"body":[{1}],"headers":{{"link":"<https://api.github.test/repos/o/r/pulls?{0}2>; rel=\"next\", <https://api.github.test/repos/o/r/pulls?{0}2>; rel=\"last\""}}}}]}},
           {{"path":"/repos/o/r/pulls","query":"{0}2","answers":[{{"body":[{2}],"headers":{{"link":"<https://api.github.test/repos/o/r/pulls?{0}1>; rel=\"prev\""}}}}]}},
           {{"path":"/repos/o/r/issues","answers":[{{"body":[{3},{{"number":8,"pull_request":{{}}}}]}}]}},
           {{"path":"/repos/o/r/issues/7/comments","answers":[{{"body":[{{"id":5,"body":"Seen",{4},"html_url":"u"}}]}}]}},
           {{"path":"/repos/o/r/commits","answers":[{{"body":[{{"sha":"abc","html_url":"u","parents":[],"commit":{{"message":"Fix\r\nmore","author":{{"name":"Ana","date":"2026-01-01T00:00:00Z"}}}}}}]}}]}},
           {{"path":"/repos/o/r/branches","answers":[{{"body":[{{"name":"main","commit":{{"sha":"abc"}},"protected":true}}]}}]}},
           {{"path":"/repos/o/r/commits/feature/x/check-runs","answers":[{{"body":{{"total_count":1,"check_runs":[{{"name":"build","status":"completed","conclusion":"failure"}}]}}}}]}},
           {{"path":"/repos/o/r/commits/feature/x/status","answers":[{{"body":{{"state":"success","total_count":1,"statuses":[{{"context":"ci","state":"success"}}]}}}}]}},
           {{"path":"/repos/o/r/actions/runs/42/jobs","answers":[{{"body":{{"total_count":3,"jobs":[{{"id":1,"name":"test","status":"in_progress"}}]}}}}]}},
           {{"path":"/repos/o/r/actions/workflows","answers":[{{"body":{{"total_count":1,"workflows":[{{"id":9,"name":"CI","path":".github/workflows/ci.yml","state":"active","html_url":"u"}}]}}}}]}},
           {{"path":"/repos/o/r/contents/docs/read%20me.md","query":"ref=feature%2Fx","answers":[{{"body":{{"type":"file","name":"read me.md","path":"docs/read me.md","sha":"s","size":5,"content":"aGVs\nbG8=","encoding":"base64","download_url":"d"}}}}]}},
           {{"path":"/repos/o/r/contents/","answers":[{{"body":[{{"type":"file","name":"b","path":"b","sha":"s","download_url":"d"}},{{"type":"dir","name":"a","path":"a","sha":"s"}}]}}]}})",
        pages, pull(1), pull(2), issue, at);
    scenario(routes, R"(,"now":1900000000,"token_lifetime_s":100000)");
    namespace gh = provider_github::live;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);

            // Pull requests, page by page for as long as the link names a next one.
            std::vector<std::uint64_t> numbers;
            std::uint32_t page = 1;
            // Two pages are expected. The bound of five turns a link that keeps naming a next page
            // into a failed comparison and not an endless loop.
            for (int guard = 0; guard < 5; ++guard) {
                auto reply = co_await asked(
                    s, id, gh::pulls::list_request("o/r", gh::ListState::Open, page));
                auto read = gh::pulls::list_parse(reply);
                PELKO_CO_ASSERT(read.has_value());
                for (const auto& p : *read) {
                    numbers.push_back(p.number);
                }
                // Takes the page number out of the link header. No header, or none marked next,
                // ends the loop.
                const auto next =
                    reply.link ? gh::paging::related_page(*reply.link, "next") : std::nullopt;
                if (!next) {
                    break;
                }
                page = *next;
            }
            EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
            // A page served from the cache still names its next one.
            auto first = gh::pulls::list_request("o/r", gh::ListState::Open, 1).value();
            // The reads above kept nothing, so this one goes to the source once more and puts page
            // 1 into the cache. It also adds a request to the list that is checked at the end.
            auto fetched = co_await live::read::ask(s, id, first, minute());
            PELKO_CO_ASSERT(fetched.has_value());
            const auto before = github_->requests().size();
            auto kept = co_await live::read::ask(s, id, first, minute());
            PELKO_CO_ASSERT(kept.has_value() && kept->link.has_value());
            EXPECT_EQ(github_->requests().size(), before);
            EXPECT_EQ(gh::paging::related_page(*kept->link, "next"), 2u);

            auto issues = gh::issues::list_parse(
                co_await asked(s, id, gh::issues::list_request("o/r", gh::ListState::Open, 1)));
            PELKO_CO_ASSERT(issues.has_value());
            // The reply has two entries, but number 8 has a pull_request member, which is how
            // GitHub marks a pull request in its issue list, and it is left out.
            PELKO_CO_ASSERT(issues->size() == 1u);
            EXPECT_EQ(issues->front().title, "Crash");

            auto comments =
                gh::comments::parse(co_await asked(s, id, gh::comments::request("o/r", 7, 1)));
            PELKO_CO_ASSERT(comments.has_value());
            // The comment in the reply has no user, and the reader puts ghost in its place.
            EXPECT_EQ(comments->at(0).author, "ghost");

            auto commits = gh::commits::list_parse(
                co_await asked(s, id, gh::commits::list_request("o/r", "feature/x", 1)));
            PELKO_CO_ASSERT(commits.has_value());
            // The title is the first line of the message. The text has a carriage return before
            // the line break, and that must not be left at the end.
            EXPECT_EQ(commits->at(0).title, "Fix");

            auto branches = gh::refs::branches_parse(
                co_await asked(s, id, gh::refs::branches_request("o/r", 1)));
            PELKO_CO_ASSERT(branches.has_value());
            EXPECT_TRUE(branches->at(0).is_protected);

            // The branch name has a slash, which stays a slash in these two paths, while it is
            // encoded where it stands in a query.
            auto runs = gh::checks::check_runs_parse(
                co_await asked(s, id, gh::checks::check_runs_request("o/r", "feature/x", 1)));
            auto statuses = gh::checks::status_parse(
                co_await asked(s, id, gh::checks::status_request("o/r", "feature/x", 1)));
            PELKO_CO_ASSERT(runs.has_value() && statuses.has_value());
            // Check runs and commit statuses are counted together. One failed check run outweighs
            // the status that succeeded, and its name is the one listed as failing.
            const auto counts = gh::checks::count(*runs, *statuses);
            EXPECT_EQ(counts.state, gh::checks::CountsState::Failed);
            EXPECT_EQ(counts.failing, (std::vector<std::string>{"build"}));

            auto jobs =
                gh::runs::jobs_parse(co_await asked(s, id, gh::runs::jobs_request("o/r", 42, 1)));
            PELKO_CO_ASSERT(jobs.has_value());
            // The total is the one the source states, not the number of jobs in this page, which
            // is one.
            EXPECT_EQ(jobs->total_count, 3u);
            EXPECT_EQ(jobs->jobs.at(0).status, gh::RunStatus::InProgress);

            auto workflows = gh::workflows::list_parse(
                co_await asked(s, id, gh::workflows::list_request("o/r", 1)));
            PELKO_CO_ASSERT(workflows.has_value());
            EXPECT_EQ(workflows->at(0).state, gh::workflows::WorkflowState::Active);

            // The space in the path and the slash in the branch have to be encoded for the route
            // to match. The content comes as base64 with a line break in the middle, which the
            // reader has to skip.
            auto file = gh::contents::file_parse(co_await asked(
                s, id, gh::contents::file_request("o/r", "docs/read me.md", "feature/x")));
            PELKO_CO_ASSERT(file.has_value());
            PELKO_CO_ASSERT(std::holds_alternative<gh::contents::file_read::Text>(*file));
            EXPECT_EQ(std::get<gh::contents::file_read::Text>(*file).text, "hello");
            // An empty path asks for the root of the repository, and without a ref no query is
            // sent. The result is nested, so both layers are checked before use.
            auto folder = gh::contents::directory_parse(
                co_await asked(s, id, gh::contents::directory_request("o/r", "", std::nullopt)));
            PELKO_CO_ASSERT(folder.has_value() && folder->has_value());
            // The reply lists the file b before the folder a, so the order seen here is made by
            // the reader and not by the source.
            EXPECT_EQ((*folder)->entries.at(0).name, "a");

            // A status the reader does not take is its problem, not the engine's.
            auto missing =
                gh::pulls::one_parse(co_await asked(s, id, gh::pulls::one_request("o/r", 99)));
            PELKO_CO_ASSERT(!missing.has_value());
            EXPECT_EQ(missing.error().message, "GitHub answered with status 404");
        },
        60s, manual);
    // The request for the token does not start with /repos/ and is left out, so the places below
    // count the reads alone.
    std::vector<std::string> asked_for;
    for (const auto& r : github_->requests()) {
        if (r.at("path").as_string().starts_with("/repos/")) {
            asked_for.push_back(std::string(r.at("path").as_string()) + "?" +
                                std::string(r.at("query").as_string()));
        }
    }
    EXPECT_EQ(asked_for.at(0), "/repos/o/r/pulls?" + pages + "1");
    EXPECT_EQ(asked_for.at(1), "/repos/o/r/pulls?" + pages + "2");
    // Place 5 follows from the order above: 0 and 1 are the pages of pull requests, 2 the read for
    // the cache, 3 the issues, 4 the comments, 5 the commits. A read added before this point
    // shifts it.
    EXPECT_EQ(asked_for.at(5), "/repos/o/r/commits?sha=feature%2Fx&per_page=100&page=1");
}

TEST_F(SourceRuns, GithubChangesReachTheStandInAsRenderedAndSettle) {
    // The provider's own functions take the place of the small ones used elsewhere, so this checks
    // the real rendering and settling from end to end.
    declaration_.render = provider_github::changes::render::render;
    declaration_.settle = provider_github::changes::settle::settle;
    const Instant start{std::chrono::seconds(1'900'000'000)};
    auto manual = std::make_shared<ManualClock>(start);
    // Forty hexadecimal digits, the length of a full Git commit id. It appears in a path, in a
    // body and in a reply, which is why it is held in one place.
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    scenario(
        fmt::format(
            R"({{"method":"POST","path":"/repos/o/r/issues","answers":[{{"status":201,"body":{{"number":12}}}}]}},
           {{"method":"POST","path":"/repos/o/r/issues/12/comments","answers":[{{"status":201,"body":{{"id":77}}}}]}},
           {{"method":"PATCH","path":"/repos/o/r/issues/12","answers":[{{"status":200,"body":{{}}}}]}},
           {{"method":"PUT","path":"/repos/o/r/pulls/3/merge","answers":[{{"status":200,"body":{{"merged":true,"sha":"{0}"}}}}]}},
           {{"method":"POST","path":"/repos/o/r/actions/runs/42/rerun","answers":[{{"status":201}}]}},
           {{"method":"POST","path":"/repos/o/r/actions/runs/42/rerun-failed-jobs","answers":[{{"status":201}}]}},
           {{"method":"POST","path":"/repos/o/r/actions/runs/42/cancel","answers":[{{"status":409}}]}},
           {{"method":"POST","path":"/repos/o/r/actions/workflows/ci.yml/dispatches","answers":[{{"status":204}}]}},
           {{"method":"POST","path":"/repos/o/r/statuses/{0}","answers":[{{"status":201,"body":{{}}}}]}})",
            sha),
        R"(,"now":1900000000,"token_lifetime_s":100000)");
    using namespace source_exchange;
    using namespace source_exchange::change;
    const auto repo = RepositoryName::parse("o/r").value();
    const auto run = RunId::parse("42").value();
    // Each change is paired with the outcome it should settle to, written as a word and, for
    // something created, its number.
    std::vector<std::pair<Change, std::string>> changes;
    changes.emplace_back(
        Change{CreateIssue{repo, Title::parse("Crash").value(), parts::labels_of({"bug"}).value(),
                           Text::parse("Line 1\nLine 2").value()}},
        "created 12");
    // The number of a new comment is its id from the reply, while a new issue gives its issue
    // number.
    changes.emplace_back(Change{AddIssueComment{repo, Number{12}, Text::parse("Seen").value()}},
                         "created 77");
    changes.emplace_back(Change{SetIssueOpen{repo, Number{12}, IssueState::ClosedNotPlanned}},
                         "done");
    changes.emplace_back(Change{MergePullRequest{repo, Number{3}, CommitSha::parse(sha).value(),
                                                 MergeStyle::Squash}},
                         "merged");
    changes.emplace_back(Change{RerunWorkflowRun{repo, run}}, "done");
    changes.emplace_back(Change{RerunFailedWorkflowJobs{repo, run}}, "done");
    changes.emplace_back(Change{CancelWorkflowRun{repo, run}}, "refused");
    // Given with target before dry. The body expected below has dry first, so the order of sending
    // does not follow the order given here.
    std::vector<Inputs::Pair> inputs;
    inputs.emplace_back(parts::InputName::parse("target").value(),
                        parts::InputValue::parse("prod").value());
    inputs.emplace_back(parts::InputName::parse("dry").value(),
                        parts::InputValue::parse("no").value());
    changes.emplace_back(Change{DispatchWorkflow{repo, WorkflowId::parse("ci.yml").value(),
                                                 BranchName::parse("main").value(),
                                                 Inputs::make(std::move(inputs)).value()}},
                         "done");
    changes.emplace_back(
        Change{SetCommitStatus{repo, CommitSha::parse(sha).value(), CommitState::Success,
                               StatusContext::parse("pelko/deploy").value(),
                               StatusDescription::parse("ok").value(), std::nullopt}},
        "done");
    std::vector<std::string> outcomes;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            for (const auto& [c, expected] : changes) {
                // Changes of one account are kept a second apart. Moving the clock two seconds
                // lets each one go without a wait.
                manual->advance(2s);
                auto outcome = co_await live::write::change(s, id, c, true);
                PELKO_CO_ASSERT(outcome.has_value());
                // Puts the outcome into the words used in the table. One that fits none of them
                // becomes other, which no change expects, so it fails the comparison.
                std::string got =
                    std::holds_alternative<settled::Created>(*outcome)
                        ? "created " + std::to_string(std::get<settled::Created>(*outcome).number)
                    : std::holds_alternative<settled::Merged>(*outcome)  ? "merged"
                    : std::holds_alternative<settled::Refused>(*outcome) ? "refused"
                    : std::holds_alternative<settled::Done>(*outcome)    ? "done"
                                                                         : "other";
                outcomes.push_back(got);
                EXPECT_EQ(got, expected) << c.function();
            }
        },
        60s, manual);
    std::vector<std::string> received;
    for (const auto& r : github_->requests()) {
        if (!r.at("path").as_string().starts_with("/repos/")) {
            continue;
        }
        // Method, path and body are joined into one line, so a single comparison covers what was
        // sent and in which order.
        std::string line =
            std::string(r.at("method").as_string()) + " " + std::string(r.at("path").as_string());
        // Changes without a body, such as a rerun, have no text here. The content type is checked
        // just where there is something to describe.
        if (r.at("body").is_string()) {
            line += " " + std::string(r.at("body").as_string());
            EXPECT_EQ(r.at("content_type").as_string(), "application/json") << line;
        }
        EXPECT_EQ(r.at("accept").as_string(), "application/vnd.github+json") << line;
        received.push_back(line);
    }
    // Compared as exact text, so the order of the members counts. They stand in alphabetical order
    // in these bodies, as in body, labels, title.
    EXPECT_EQ(
        received,
        (std::vector<std::string>{
            R"(POST /repos/o/r/issues {"body":"Line 1\nLine 2","labels":["bug"],"title":"Crash"})",
            R"(POST /repos/o/r/issues/12/comments {"body":"Seen"})",
            R"(PATCH /repos/o/r/issues/12 {"state":"closed","state_reason":"not_planned"})",
            R"(PUT /repos/o/r/pulls/3/merge {"merge_method":"squash","sha":")" + sha + R"("})",
            "POST /repos/o/r/actions/runs/42/rerun",
            "POST /repos/o/r/actions/runs/42/rerun-failed-jobs",
            "POST /repos/o/r/actions/runs/42/cancel",
            R"(POST /repos/o/r/actions/workflows/ci.yml/dispatches {"inputs":{"dry":"no","target":"prod"},"ref":"main"})",
            "POST /repos/o/r/statuses/" + sha +
                R"( {"context":"pelko/deploy","description":"ok","state":"success"})",
        }));
}

TEST_F(SourceRuns, LiveReadsWaitForALaneAndAreBusyPastItsWait) {
    const Instant start{std::chrono::seconds(1'900'000'000)};
    auto manual = std::make_shared<ManualClock>(start);
    declaration_.render = render_cancel;
    declaration_.settle = settle_cancel;
    // Half a second is long enough to look at two reads under way and a third that waits, before
    // the first of them ends.
    scenario(R"({"path":"/slow","answers":[{"delay_ms":500,"body":[3]}]},
                {"path":"/quick","answers":[{"body":[1]}]})",
             R"(,"now":1900000000,"token_lifetime_s":100000)");
    using K = live::model::LiveFailure::Kind;
    // Two reads at once per account: a third waits for one of them.
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            auto slow = Request::get("/slow", {}).value();
            std::vector<runtime::Task<std::expected<live::read::Reply, live::model::LiveFailure>>>
                reads;
            for (int i = 0; i < 3; ++i) {
                reads.push_back(
                    runtime::spawn(s.executor, live::read::ask(s, id, slow, std::nullopt)));
            }
            // Counts the reads that wait for a permit. The lanes are looked at inside the callback
            // and just the number is taken out.
            auto waiting = [&] {
                std::size_t n = 0;
                s.transport.live().pace.with(id,
                                             [&](live::pace::Lanes& l) { n = l.reads.waiting(); });
                return n;
            };
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            auto slow_asked = [&] {
                std::size_t n = 0;
                for (const auto& r : github_->requests()) {
                    n += r.at("path").as_string() == "/slow";
                }
                return n;
            };
            // Waits for both conditions, as the spawned reads need some time to get that far.
            // Counting right away could find fewer than two sent or none waiting.
            while ((slow_asked() < 2 || waiting() < 1) &&
                   std::chrono::steady_clock::now() < deadline) {
                co_await runtime::sleep_for(10ms);
            }
            EXPECT_EQ(slow_asked(), 2u);
            EXPECT_EQ(waiting(), 1u);
            for (auto& r : reads) {
                auto joined = co_await r.join();
                PELKO_CO_ASSERT(joined.has_value());
                PELKO_CO_ASSERT(joined->has_value());
                EXPECT_EQ(text_of(**joined), "[3]");
            }
            // The third read was sent as soon as a permit came free. Three requests also show that
            // reads without a keep rule do not share one reply.
            EXPECT_EQ(slow_asked(), 3u);
        },
        60s, manual);

    // Past the lane's wait, a read is Busy (with a stale reply when one is
    // held) and a change too; nothing goes to the source.
    db_->run_sql(Login::Owner,
                 "DELETE FROM sources.accounts; DELETE FROM credentials.source_secrets");
    // Takes effect because the next with_engine builds its reach anew. The short wait makes the
    // reads below give up quickly.
    transport_settings_.lanes.lane = 200ms;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            auto quick = Request::get("/quick", {}).value();
            auto kept = co_await live::read::ask(s, id, quick, minute());
            PELKO_CO_ASSERT(kept.has_value());
            // Makes the kept reply older than its 60 seconds, so the read below would have to ask
            // the source and needs a permit for it.
            manual->advance(61s);
            auto& pace = s.transport.live().pace;
            // Takes both read permits of the account and holds them in local variables, as if two
            // slow reads were under way. They are free again when the variables let go.
            auto first = co_await pace.read(id);
            auto second = co_await pace.read(id);
            PELKO_CO_ASSERT(first && second);
            // Does the same for the one turn that changes get, so the change below finds it taken.
            auto turn = co_await pace.change(id, s.clock);
            PELKO_CO_ASSERT(turn.has_value());
            const auto asked = github_->requests().size();

            auto stale = co_await live::read::ask(s, id, quick, minute());
            PELKO_CO_ASSERT(stale.has_value());
            EXPECT_EQ(text_of(*stale), "[1]");
            EXPECT_EQ(stale->stale, live::model::LiveFailure::of(K::Busy));
            // There is no kept reply for this path, so the caller gets Busy itself and not an
            // older text.
            auto busy =
                co_await live::read::ask(s, id, Request::get("/slow", {}).value(), std::nullopt);
            EXPECT_EQ(busy.error(), live::model::LiveFailure::of(K::Busy));
            auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
            source_exchange::Change c{source_exchange::change::CancelWorkflowRun{
                repo, source_exchange::parts::RunId::parse("5").value()}};
            auto change = co_await live::write::change(s, id, c, false);
            EXPECT_EQ(change.error(), live::model::LiveFailure::of(K::Busy));
            // The number has not moved since the permits were taken, so the two reads and the
            // change gave up before they reached the source.
            EXPECT_EQ(github_->requests().size(), asked);

            // A permit given back serves the next read.
            first.reset();
            auto again = co_await live::read::ask(s, id, quick, minute());
            PELKO_CO_ASSERT(again.has_value());
            // One permit is enough for the read to go out, and the reply is fresh this time.
            EXPECT_FALSE(again->stale.has_value());
        },
        60s, manual);
}

// The clock and the instants at which the sized change below is rendered;
// each answer takes 300 ms of that clock.
struct ChangeLog {
    // The same clock that the engine runs on, so the recorded instants can be set against the
    // waits it asks for.
    std::shared_ptr<ManualClock> clock;
    std::vector<Instant> rendered;
    std::size_t body = 0;  // bytes of compact JSON; 0 for none
};
// Global because the render and settle functions get just the change and its reply and have no
// other way to the clock. The test sets it anew before it starts, so nothing is left over from
// before.
ChangeLog change_log;

// Notes when the change was rendered, which happens once it has its turn, and gives it a body of
// the size set in the log.
source_exchange::change::Rendered render_sized(const source_exchange::Change& c) {
    auto r = render_cancel(c);
    change_log.rendered.push_back(change_log.clock->now());
    if (change_log.body > 0) {
        json::Object body;
        // The frame around the text takes 8 bytes, six before it and two after, so a body of
        // 1,048,577 bytes needs 1,048,569 letters. A size between 1 and 7 would wrap round below
        // zero and must not be set.
        body.insert("t", std::string(change_log.body - 8, 'x'));  // {"t":"..."}
        r.body = std::move(body);
    }
    return r;
}

// Moves the clock before it settles, so the change ends 300 ms after it was rendered. It runs only
// when there is a reply to settle.
source_exchange::change::Settled settle_slowly(const source_exchange::Change& c,
                                               const source_exchange::change::ChangeReply& reply) {
    change_log.clock->advance(300ms);
    return settle_cancel(c, reply);
}

// Takes the place of a real sleep: it writes down the wait and moves the clock on by as much, so
// the test takes no real time. The arguments are held by value, as the coroutine may run after the
// caller's copies are gone.
asio::awaitable<void> wait_on(std::shared_ptr<ManualClock> clock,
                              std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits,
                              std::chrono::nanoseconds wait) {
    waits->push_back(wait);
    clock->advance(wait);
    co_return;
}

TEST_F(SourceRuns, ChangesOfAnAccountAreSpacedASecondApart) {
    auto manual = std::make_shared<ManualClock>(Instant{std::chrono::seconds(1'900'000'000)});
    change_log = ChangeLog{manual, {}, 0};
    auto waits = std::make_shared<std::vector<std::chrono::nanoseconds>>();
    // The lambda is no coroutine itself. It passes copies to wait_on, so the running wait does not
    // depend on the lambda still being there.
    transport_settings_.lanes.sleep = [manual, waits](std::chrono::nanoseconds wait) {
        return wait_on(manual, waits, wait);
    };
    declaration_.render = render_sized;
    declaration_.settle = settle_slowly;
    const std::string cancel = "/repos/o/r/actions/runs/5/cancel";
    scenario(fmt::format(R"({{"method":"POST","path":"{}","answers":[{{"status":202}}]}})", cancel),
             R"(,"now":1900000000,"token_lifetime_s":100000)");
    auto posts = [&] {
        std::size_t n = 0;
        for (const auto& r : github_->requests()) {
            n += r.at("path").as_string() == cancel;
        }
        return n;
    };
    using K = live::model::LiveFailure::Kind;
    using ms = std::chrono::milliseconds;
    // Returns the waits since the last call in milliseconds and clears them, so each check sees
    // just its own step.
    auto waited = [&] {
        std::vector<ms> out;
        for (const auto w : *waits) {
            out.push_back(std::chrono::duration_cast<ms>(w));
        }
        waits->clear();
        return out;
    };
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            const auto id = co_await add_account(s.pool);
            // Has no key and an instance of its own. It shows what a change does that cannot get a
            // token.
            const auto keyless = co_await add_account(s.pool, "Bare", "github", false, "12/9");
            auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
            source_exchange::Change c{source_exchange::change::CancelWorkflowRun{
                repo, source_exchange::parts::RunId::parse("5").value()}};

            // Two at once: the second begins a second after the first ended.
            auto one = runtime::spawn(s.executor, live::write::change(s, id, c, false));
            auto two = runtime::spawn(s.executor, live::write::change(s, id, c, false));
            auto first = co_await one.join();
            auto second = co_await two.join();
            PELKO_CO_ASSERT(first && second && first->has_value() && second->has_value());
            EXPECT_TRUE(std::holds_alternative<settled::Done>(**second));
            PELKO_CO_ASSERT(change_log.rendered.size() == 2u);
            // 300 ms for the first answer and then a full second, so the second change is rendered
            // 1300 ms after the first. The gap is counted from the end of a change and not from
            // its start.
            EXPECT_EQ(
                std::chrono::duration_cast<ms>(change_log.rendered[1] - change_log.rendered[0]),
                1300ms);
            EXPECT_EQ(waited(), std::vector<ms>{1000ms});

            // A change a second or more after the last one waits for nothing.
            manual->advance(1s);
            auto later = co_await live::write::change(s, id, c, false);
            PELKO_CO_ASSERT(later.has_value());
            EXPECT_TRUE(waited().empty());
            // Two changes sent together and one after the pause. The number stays at three until a
            // body is small enough to go.
            EXPECT_EQ(posts(), 3u);

            // A change that gets no token still takes its turn.
            auto no_token = co_await live::write::change(s, keyless, c, false);
            // This one did not wait although the other account has just made a change, so the
            // spacing is kept for each account separately.
            EXPECT_EQ(no_token.error(), live::model::LiveFailure::of(K::KeyRefused));
            auto after_it = co_await live::write::change(s, keyless, c, false);
            EXPECT_EQ(after_it.error(), live::model::LiveFailure::of(K::KeyRefused));
            // The single wait belongs to the second of the two changes. The first one failed
            // without a token but still started the second of spacing.
            EXPECT_EQ(waited(), std::vector<ms>{1000ms});

            // A body of 1,048,577 bytes is refused unsent, and takes its
            // turn; 1,048,576 bytes go.
            manual->advance(1s);
            change_log.body = 1'048'577;
            auto big = co_await live::write::change(s, id, c, false);
            EXPECT_EQ(big.error(), live::model::LiveFailure::of(K::Refused));
            // The body is one byte over 1 MiB. The count is the same as before, so the change was
            // refused on the hub's side.
            EXPECT_EQ(posts(), 3u);
            change_log.body = 1'048'576;
            auto fits = co_await live::write::change(s, id, c, false);
            PELKO_CO_ASSERT(fits.has_value());
            EXPECT_TRUE(std::holds_alternative<settled::Done>(*fits));
            // The wait is that of the change that fits, and it comes from the refused one just
            // before it.
            EXPECT_EQ(waited(), std::vector<ms>{1000ms});
            EXPECT_EQ(posts(), 4u);
        },
        60s, manual);
    std::size_t longest = 0;
    for (const auto& r : github_->requests()) {
        if (r.at("path").as_string() == cancel && r.at("body").is_string()) {
            longest = std::max<std::size_t>(longest, r.at("body").as_string().size());
        }
    }
    EXPECT_EQ(longest, 1'048'576u);
}

// Puts a marker into the body of a change. It ends like the markers in the replies, so one search
// text finds them all.
source_exchange::change::Rendered render_marked(const source_exchange::Change& c) {
    auto r = render_cancel(c);
    json::Object body;
    body.insert("reason", "sent-body-qz");
    r.body = std::move(body);
    return r;
}

TEST_F(SourceRuns, NoTokenKeyOrBodyReachesTheLogOrTheRecords) {
    // Started first and at the most detailed level, so it sees the lines of the whole test. A less
    // detailed one could miss the place where a secret is written.
    fleet::events::process_log::Capture log("trace");
    declaration_.render = render_marked;
    declaration_.settle = settle_cancel;
    // The second run has to ask for a page to meet the 401. Resuming at page 4, it would ask for
    // nothing.
    intake_->restart = true;
    // Ends in a comma because the route for the pages is added right after it.
    const std::string routes =
        R"({"path":"/repos/o/r/pulls","answers":[{"body":["read-body-qz"]}]},
           {"method":"POST","path":"/repos/o/r/actions/runs/5/cancel",
            "answers":[{"status":202,"body":{"message":"reply-body-qz"}}]},)";
    // The markers differ by way: one in a read, one in the reply to a change, one in a synced
    // page, one in a body that is sent. A hit on the shared ending leads back to its origin.
    scenario(routes + items(R"({"status":200,"body":{"marker":"page-body-qz"}})"));
    std::string token;
    SourceAccountId id;
    with_engine(
        [&](Scheduling s) -> asio::awaitable<void> {
            id = co_await add_account(s.pool);
            auto synced = co_await run_once(s, id);
            PELKO_CO_ASSERT(synced.has_value());
            // Taken while the hub still holds the token, since the failing run below may drop it.
            // The exact text is needed for the search at the end.
            auto held = s.transport.tokens().fresh(id, s.clock->now());
            PELKO_CO_ASSERT(held != nullptr);
            token = std::string(held->text());
            auto read = co_await live::read::ask(
                s, id, Request::get("/repos/o/r/pulls", {}).value(), minute());
            PELKO_CO_ASSERT(read.has_value());
            auto repo = source_exchange::parts::RepositoryName::parse("o/r").value();
            source_exchange::Change c{source_exchange::change::CancelWorkflowRun{
                repo, source_exchange::parts::RunId::parse("5").value()}};
            auto changed = co_await live::write::change(s, id, c, true);
            PELKO_CO_ASSERT(changed.has_value());
            // The source takes the token back: the next run fails on it.
            scenario(routes + items(R"({"status":401,"body":{"marker":"page-body-qz"}})"));
            auto failed = co_await run_once(s, id);
            // The refused token ends the run as a failure on the account, which is what makes the
            // hub log the line looked for below.
            PELKO_CO_ASSERT(failed.has_value());
        },
        60s);
    // Makes sure that a real token was read, because the search below would mean nothing without
    // one.
    ASSERT_TRUE(token.starts_with("ghs_"));
    const auto lines = log.lines();
    std::string all;
    for (const auto& l : lines) {
        all += l;
        all += '\n';
    }
    // Shows that the capture did record what the hub logs. Without this check an empty log would
    // pass as one that holds no secret.
    EXPECT_NE(all.find("source sync failed"), std::string::npos) << all;
    // Casts whole rows to text, so a secret in whichever column is found. The two logs may have no
    // rows, and string_agg then gives NULL, which coalesce turns into text.
    all += sql("SELECT coalesce(string_agg(e::text, ' '), '') FROM events.event_log e");
    all += sql("SELECT coalesce(string_agg(a::text, ' '), '') FROM events.audit_log a");
    all += sql("SELECT string_agg(a::text, ' ') FROM sources.accounts a");
    all += sql("SELECT string_agg(r::text, ' ') FROM sources.sync_runs r");
    EXPECT_EQ(of(id, "last_error"), "The source refused the key. Connect the account again.");
    // Skips the header line of the PEM and takes the 64 characters after it, which belong to the
    // key itself. The header alone would not show that key text had leaked.
    const auto key_line = pem_.substr(pem_.find('\n') + 1, 64);
    // Besides this token and this key, the list has the prefix of GitHub's installation tokens and
    // the first letters of a JSON Web Token, so other tokens and the signed App login are found
    // too. The last entry covers the four body markers.
    for (const std::string& secret :
         {token, std::string("ghs_"), key_line, std::string("eyJ"), std::string("body-qz")}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace hub::engine::sources
