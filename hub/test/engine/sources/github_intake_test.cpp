// The GitHub provider's repository intake driven by real sync runs against
// the GitHub stand-in, through a test intake that counts what it is given;
// and GitHub's declaration minting tokens and converting App manifests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/conversion.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/run.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/events/process_log.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "pg/pool.hpp"
#include "provider_github/declaration.hpp"
#include "provider_github/intake.hpp"
#include "provider_github/registration.hpp"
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

// Every line of the process log, for the secrets that must not be there.
std::mutex log_mutex;
// A function-local static, so the text exists from its first use on. Hold log_mutex while using
// the reference, as the logging callback and the last test both do.
std::string& log_text() {
    static std::string text;
    return text;
}

// The engine hands over boost::json values while the provider works on the hub's own json::Value.
// These two helpers cross over by writing and parsing text; value() throws if the text does not
// parse, which fails the test.
json::Value to_json(const boost::json::value& v) {
    return json::parse(boost::json::serialize(v)).value();
}

boost::json::value to_boost(const json::Value& v) {
    return boost::json::parse(json::write(v));
}

// The provider's entry points behind the engine's intake, counting records.
class CountingIntake final : public Intake {
  public:
    struct Counts {
        int repositories = 0;
        std::vector<std::size_t> listed;  // ids of each Listed record
        int signs = 0;
        std::map<std::string, std::optional<std::int32_t>> commit_counts;
    };
    // The intake's methods are const, so the members they change are mutable, and this mutex
    // guards them against the test's reads.
    mutable std::mutex mutex;
    mutable Counts counts;
    // Counts pages over all runs of a test; taken() does not reset it. It is raised before it is
    // compared with lose_after, so it is at least 1 by then and a lose_after of 0 matches no page.
    mutable int pages = 0;
    mutable int lose_after = 0;             // none
    mutable boost::json::value last_state;  // the working state after the last page

    std::string_view source() const override { return "github"; }
    // This has to be the extension that SetUp switches on. The state kept for it is what the tests
    // read at sync_state->'github.projects'.
    extensions::Key extension() const override { return *extensions::Key::parse("projects"); }
    std::string_view slice_key() const override { return provider_github::intake_slice_key; }
    boost::json::value begin(const boost::json::value& stored) const override {
        return to_boost(provider_github::begin(to_json(stored)));
    }
    std::optional<Request> next_request(const boost::json::value& slice) const override {
        return provider_github::next_request(to_json(slice));
    }
    // The form that keeps no state between pages: the slice comes in with the page and the new one
    // goes back in Taken. Status, link and body are copied into the provider's own reply type, and
    // a missing link or body stays missing and does not become an empty text.
    asio::awaitable<std::expected<Taken, IntakeError>> take(pg::Transaction&,
                                                            const Page& page) const override {
        source_exchange::SourceReply reply;
        reply.status = page.status;
        if (page.link) {
            reply.link = std::string(*page.link);
        }
        if (page.body) {
            reply.body = std::string(*page.body);
        }
        auto out = provider_github::normalise(page.request, reply, to_json(page.slice));
        Taken t;
        count(out.records, t);
        t.slice = to_boost(out.state);
        t.problems = std::move(out.problems);
        co_return t;
    }
    // This intake writes no rows of its own, so there is nothing to remove and the number removed
    // is 0.
    asio::awaitable<std::expected<std::uint64_t, IntakeError>> forget(
        pg::Transaction&, SourceAccountId) const override {
        co_return 0;
    }
    // Runs keep the provider's state between pages, as the catalogue's does.
    std::unique_ptr<Working> start(const boost::json::value& stored) const override;
    // Shared by both ways of taking a page. It takes the mutex itself, so a caller must not hold
    // it already. Raising t.inserted for each Repository record is what later gives a sync run its
    // inserted figure, such as the 250 in "ok 250".
    void count(const std::vector<provider_github::record::Record>& records, Taken& t) const {
        std::lock_guard lock(mutex);
        for (const auto& r : records) {
            if (std::holds_alternative<provider_github::record::Repository>(r)) {
                ++counts.repositories;
                ++t.inserted;
            } else if (const auto* l = std::get_if<provider_github::record::Listed>(&r)) {
                counts.listed.push_back(l->ids.size());
            } else if (std::holds_alternative<provider_github::record::Signs>(r)) {
                ++counts.signs;
            } else if (const auto* h = std::get_if<provider_github::record::History>(&r)) {
                counts.commit_counts[h->repository] = h->commit_count;
            }
        }
    }
    // Reads and clears in one locked step, so that a call after each run gives that run's records
    // alone, and a single call after two runs gives both together.
    Counts taken() const {
        std::lock_guard lock(mutex);
        auto out = counts;
        counts = {};
        return out;
    }
};

// The provider's state of one run behind the counting intake. With the page
// named by `lose_after` the account's generation moves on, as if a newer run
// had claimed it: the run's next page finds it gone, and the run ends as a
// stopped hub's does, without its ending.
class CountingWorking final : public Working {
  public:
    // Keeps a plain pointer to the intake. The fixture's shared_ptr holds the intake for the whole
    // test, longer than a run's working state needs it.
    CountingWorking(const CountingIntake* intake, const boost::json::value& stored)
        : intake_(intake), state_(to_json(stored)) {}

    std::optional<Request> next_request() const override { return state_.next_request(); }

    asio::awaitable<std::expected<Moved, IntakeError>> take(pg::Transaction& tx,
                                                            const Reply& page) override {
        // Edits made before this page, such as those of beginning the state, are taken out first.
        // They must be stored with the page but must not count as its progress: `moved` looks at
        // the edits that normalise() adds, and the two lists are then joined oldest first.
        json::Array edits = state_.take_edits();
        source_exchange::SourceReply reply;
        reply.status = page.status;
        if (page.link) {
            reply.link = std::string(*page.link);
        }
        if (page.body) {
            reply.body = std::string(*page.body);
        }
        auto out = state_.normalise(page.request, reply);
        Taken t;
        intake_->count(out.records, t);
        json::Array moved_by = state_.take_edits();
        Moved m;
        m.moved = !moved_by.empty();
        for (auto& e : moved_by) {
            edits.push_back(std::move(e));
        }
        m.edits = to_boost(json::Value(std::move(edits))).as_array();
        m.inserted = t.inserted;
        m.problems = std::move(out.problems);
        bool lose = false;
        {
            // The block ends the lock before the co_await below, since a std::mutex must not be
            // held while a coroutine is suspended. count() has already taken and released the same
            // mutex by this point.
            std::lock_guard lock(intake_->mutex);
            intake_->last_state = to_boost(state_.stored());
            lose = ++intake_->pages == intake_->lose_after;
        }
        if (lose) {
            // Runs in the page's own transaction, so the new generation and the page's edits are
            // committed together. The page that loses the run is therefore still stored, which is
            // why the test for it finds 400 kept edits and not 399.
            auto lost = co_await tx.execute(
                "UPDATE sources.accounts SET run_generation = run_generation + 1 WHERE id = $1",
                page.account);
            EXPECT_TRUE(lost);
        }
        co_return m;
    }

  private:
    const CountingIntake* intake_;
    provider_github::Working state_;
};

std::unique_ptr<Working> CountingIntake::start(const boost::json::value& stored) const {
    return std::make_unique<CountingWorking>(this, stored);
}

// Gives the text with its quotes and escapes. A PEM has line breaks, which may not stand raw
// inside a JSON string.
std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

class GithubIntake : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        // A static, so the logger is set up once per process although SetUp runs for each test.
        // The callback uses globals alone because it outlives the fixture that installed it. The
        // text thus gathers over all the tests of the process, at the most detailed level.
        static const bool logging =
            fleet::events::process_log::init("trace", [](std::string_view l) {
                std::lock_guard lock(log_mutex);
                log_text() += l;
                log_text() += '\n';
            }).has_value();
        ASSERT_TRUE(logging);
        db_.emplace();
        db_->run_sql(Login::Owner,
                     "INSERT INTO extensions.switches VALUES ('projects', true, now(), 'test')");
        github_.emplace();
        pem_ = test_support::rsa_pem();
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        vault_ = fleet::credentials::vault::Vault::from_key(key);
        intake_ = std::make_shared<CountingIntake>();
        settings_.names = github_->names();
        settings_.extra_roots = {github_->ca_der()};
        settings_.system_roots = false;
        // 262144 bytes. The test with a tree of 300000 bytes depends on being over this limit,
        // while the ordinary listings and trees have to stay below it.
        settings_.body_limit = 256 * 1024;
        declaration_ =
            provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin);
    }

    // `repositories` is the stand-in's scenario.repositories object.
    void scenario(const std::string& repositories, const std::string& extra = "") const {
        // `extra` is pasted in behind the repositories, so it must begin with a comma. App 12 and
        // installation 7 match the '12/7' of add_account(). A later call replaces the whole
        // scenario, so what was put in `extra` before is gone.
        github_->scenario(
            fmt::format(R"({{"apps":{{"12":{}}},"installations":[7],"repositories":{}{}}})",
                        json_text(pem_), repositories, extra));
    }

    // Makes an account that a run can use at once. The order matters: the secret is stored under
    // the account's ID, so the row comes first, and the credential's ID is known only after
    // storing it, so the link is a separate update at the end.
    asio::awaitable<SourceAccountId> add_account(pg::Pool pool) {
        const auto id = SourceAccountId::make();
        auto conn = co_await pool.acquire();
        EXPECT_TRUE(conn);
        const pg::Timestamp now = store::stored(std::chrono::system_clock::now());
        auto inserted = co_await conn->execute(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ($1, 'github', 'Ops', '12/7', $2, $2)",
            id, now);
        EXPECT_TRUE(inserted);
        auto record = acquisition::stored_key::to_secret("12", "7", pem_);
        auto stored = co_await fleet::credentials::store_source_secret(*conn, *vault_, id, record);
        EXPECT_TRUE(stored);
        auto linked = co_await conn->execute(
            "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1", id, *stored);
        EXPECT_TRUE(linked);
        co_return id;
    }

    std::string sql(const std::string& text) const { return db_->query_text(Login::Owner, text); }
    // An account without a stored slice gives SQL NULL, which is not JSON. The coalesce turns it
    // into a JSON null, so that the parse works in both cases.
    boost::json::value stored_slice(const SourceAccountId& id) const {
        return boost::json::parse(of(id, "coalesce(sync_state->'github.projects', 'null')"));
    }
    boost::json::value last_state() const {
        std::lock_guard lock(intake_->mutex);
        return intake_->last_state;
    }
    // `column` goes into the query as it stands, so it may be a whole expression, for example a
    // path into sync_state.
    std::string of(const SourceAccountId& id, const std::string& column) const {
        return sql(
            fmt::format("SELECT {} FROM sources.accounts WHERE id = '{}'", column, id.to_string()));
    }

    // Runs `body` with a scheduling on one context.
    template <class Body>
    void with_engine(Body body, std::chrono::milliseconds limit = 120s) {
        pelko::testing::run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
                PELKO_CO_ASSERT(pool.has_value());
                auto r = setup({declaration_}, {intake_}, {}, settings_).value();
                auto s = Scheduling::make(ex, *pool, fleet::events::Bus(16), clock::system_clock(),
                                          vault_, r);
                co_await body(s);
            },
            limit);
    }

    // The result says whether the run was carried out, not how it went: a run with an empty token
    // has a value here and is "failed" in sources.sync_runs. Tests that care about the outcome
    // read that table.
    static asio::awaitable<std::expected<void, Error>> run_once(Scheduling s, SourceAccountId id) {
        co_return co_await run::run(std::move(s), id, Trigger::Manual);
    }

    // The repository reads asked since the last call, as "path?query".
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        const auto all = github_->requests();
        for (std::size_t i = seen_; i < all.size(); ++i) {
            const auto& r = all[i].as_object();
            const std::string path(r.at("path").as_string());
            if (r.at("method").as_string() == "GET" && !path.starts_with("/app/")) {
                out.push_back(path + "?" + std::string(r.at("query").as_string()));
            }
        }
        seen_ = all.size();
        return out;
    }

    // Pages are of 100 repositories, so 250 need 3 pages and 700 need 7.
    static std::vector<std::string> listing(int pages) {
        std::vector<std::string> out;
        for (int p = 1; p <= pages; ++p) {
            out.push_back(fmt::format("/installation/repositories?per_page=100&page={}", p));
        }
        return out;
    }
    // The full reading of one repository in the order it is asked: file tree, deployments,
    // history. Tree and history name the branch, so a changed default branch shows in two of the
    // three.
    static std::vector<std::string> inspection(int i, std::string_view branch = "main") {
        return {fmt::format("/repos/o/r{}/git/trees/{}?recursive=1", i, branch),
                fmt::format("/repos/o/r{}/deployments?per_page=30", i),
                fmt::format("/repos/o/r{}/commits?sha={}&per_page=1", i, branch)};
    }
    static void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
        to.insert(to.end(), more.begin(), more.end());
    }

    std::optional<test_support::MigratedDatabase> db_;
    std::optional<GithubStandIn> github_;
    std::string pem_;
    std::shared_ptr<const fleet::credentials::vault::Vault> vault_;
    std::shared_ptr<CountingIntake> intake_;
    acquisition::transport::Settings settings_;
    source_exchange::Declaration declaration_;
    std::size_t seen_ = 0;
};

TEST_F(GithubIntake, ListsInspectsAndRequeuesOnlyWhatChanged) {
    // Left without its closing brace, so that the same text can be closed at once for the first
    // two runs and continued with "changed" for the third.
    const std::string repos =
        R"({"count":250,"paths":["Dockerfile","docs/compose.yml"],"vercel_every":10)";
    scenario(repos + "}");
    SourceAccountId id;
    std::vector<std::vector<std::string>> runs;
    std::vector<CountingIntake::Counts> counts;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        auto first = co_await run_once(s, id);
        PELKO_CO_ASSERT(first.has_value());
        runs.push_back(asked());
        counts.push_back(intake_->taken());
        // Nothing has changed since the first run, so this one reads the three listing pages and
        // looks into no repository.
        auto second = co_await run_once(s, id);
        PELKO_CO_ASSERT(second.has_value());
        runs.push_back(asked());
        counts.push_back(intake_->taken());
        scenario(
            repos +
            R"(,"changed":{"o/r7":{"pushed_at":"2026-03-10T08:00:00Z"},"o/r9":{"default_branch":"dev"}}})");
        auto third = co_await run_once(s, id);
        PELKO_CO_ASSERT(third.has_value());
        runs.push_back(asked());
        counts.push_back(intake_->taken());
    });
    // An assertion that fails inside the coroutine ends just the coroutine, so `runs` may be short
    // here. Checking its size first keeps the indexing below within range.
    ASSERT_EQ(runs.size(), 3u);
    auto want = listing(3);
    // With the 3 listing pages this makes 3 + 250 * 3 = 753 requests, compared in order and not
    // merely by number.
    for (int i = 1; i <= 250; ++i) {
        append(want, inspection(i));
    }
    EXPECT_EQ(runs[0], want);
    EXPECT_EQ(counts[0].repositories, 250);
    EXPECT_EQ(counts[0].listed, std::vector<std::size_t>{250});
    // Two Signs records for each of the 250 repositories.
    EXPECT_EQ(counts[0].signs, 500);
    EXPECT_EQ(counts[0].commit_counts.at("1001"), 3);
    EXPECT_EQ(runs[1], listing(3));
    want = listing(3);
    append(want, inspection(7));
    // The ninth repository is read on its new default branch, which shows that the branch comes
    // from the latest listing and not from the stored state.
    append(want, inspection(9, "dev"));
    EXPECT_EQ(runs[2], want);
    // The inserted figure counts Repository records, and a listing yields one for every
    // repository, changed or not. So the second run also has 250, though it inspected none.
    EXPECT_EQ(sql("SELECT string_agg(outcome || ' ' || inserted, ',' ORDER BY started_at) FROM "
                  "sources.sync_runs"),
              "ok 250,ok 250,ok 250");
    EXPECT_EQ(of(id, "sync_state->'github.projects'->>'phase'"), "done");
    EXPECT_EQ(of(id, "jsonb_typeof(sync_state->'github.projects'->'seen'->'1250')"), "string");
    // Each run's pages stored only their edits; its ending folded them.
    EXPECT_EQ(stored_slice(id), last_state());
    // The edits are an interim store for a run that is still going. After a proper ending none may
    // be left, or the next claim would apply them a second time.
    EXPECT_EQ(sql("SELECT count(*) FROM sources.slice_edits"), "0");
}

TEST_F(GithubIntake, StopsAtTheRequestCapAndResumesAtThatStep) {
    // 700 repositories need 7 + 700 * 3 = 2107 requests, just over the 2000 that one run may send,
    // so a second run has to finish the work.
    scenario(R"({"count":700,"commits":0})");
    std::vector<std::vector<std::string>> runs;
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        for (int i = 0; i < 2; ++i) {
            auto done = co_await run_once(s, id);
            PELKO_CO_ASSERT(done.has_value());
            runs.push_back(asked());
        }
    });
    auto want = listing(7);
    for (int i = 1; i <= 700; ++i) {
        append(want, inspection(i));
    }
    ASSERT_EQ(want.size(), 2107u);
    ASSERT_EQ(runs.size(), 2u);
    // The cut falls inside a repository: 7 listing pages and 664 full readings make 1999 requests,
    // and the 2000th is the tree of "o/r665". The second run has to begin with that repository's
    // deployments and not with its tree again.
    EXPECT_EQ(runs[0], std::vector<std::string>(want.begin(), want.begin() + 2000));
    EXPECT_EQ(runs[1], std::vector<std::string>(want.begin() + 2000, want.end()));
    EXPECT_EQ(of(id, "sync_state->'github.projects'->>'phase'"), "done");
    // Covers both runs, as taken() was not called between them. One Listed record with all 700 IDs
    // means that the second run did not list again.
    EXPECT_EQ(intake_->taken().listed, std::vector<std::size_t>{700});
}

TEST_F(GithubIntake, ARunThatNeverEndedIsResumedAfterItsLastStoredPage) {
    scenario(R"({"count":250})");
    // Page 400 is the tree of "o/r133": 3 listing pages, 132 repositories of 3 requests, and one
    // more. The break thus falls in the middle of a repository as well.
    intake_->lose_after = 400;
    std::vector<std::vector<std::string>> runs;
    SourceAccountId id;
    std::string kept;
    std::string slice_between;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        for (int i = 0; i < 2; ++i) {
            auto done = co_await run_once(s, id);
            PELKO_CO_ASSERT(done.has_value());
            runs.push_back(asked());
            if (i == 0) {
                // Both values have to be read before the second run starts, because its claim
                // folds the kept edits into the account's state.
                kept = sql("SELECT count(*) FROM sources.slice_edits");
                slice_between = of(id, "sync_state ? 'github.projects'");
                // The stopped hub's lease runs out.
                db_->run_sql(Login::Owner, "UPDATE sources.accounts SET run_until = NULL");
            }
        }
    });
    auto want = listing(3);
    for (int i = 1; i <= 250; ++i) {
        append(want, inspection(i));
    }
    ASSERT_EQ(runs.size(), 2u);
    // The 401st request was sent, but its page found the run taken over.
    EXPECT_EQ(runs[0], std::vector<std::string>(want.begin(), want.begin() + 401));
    // The 401st request stands in both lists. Its first answer was never stored, so the second run
    // asks for it again and nothing is left out.
    EXPECT_EQ(runs[1], std::vector<std::string>(want.begin() + 400, want.end()));
    // Until the next claim the place is in the pages' edits alone.
    EXPECT_EQ(kept, "400");
    EXPECT_EQ(slice_between, "f");
    EXPECT_EQ(of(id, "sync_state->'github.projects'->>'phase'"), "done");
    EXPECT_EQ(stored_slice(id), last_state());
    EXPECT_EQ(sql("SELECT count(*) FROM sources.slice_edits"), "0");
    EXPECT_EQ(intake_->taken().listed, std::vector<std::size_t>{250});
    // The first run got through the whole listing before it was lost, so all 250 are counted to
    // it. The second goes on after the listing and has none to insert. The coalesce would show a
    // run without an outcome as "-", where a NULL would drop out of the joined text.
    EXPECT_EQ(sql("SELECT string_agg(coalesce(outcome, '-') || ' ' || inserted, ',' ORDER BY "
                  "started_at) FROM sources.sync_runs"),
              "stopped 250,ok 0");
}

TEST_F(GithubIntake, OneRepositoryGitHubWillNotAnswerLeavesTheRunOk) {
    scenario(
        R"({"count":3,"per":{"o/r1":{"commits":1234},"o/r2":{"tree":500},"o/r3":{"tree_body_size":300000}}})");
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        auto done = co_await run_once(s, id);
        PELKO_CO_ASSERT(done.has_value());
    });
    auto want = listing(1);
    append(want, inspection(1));
    // The tree of "o/r2" answers 500, and nothing more is asked for that repository in this run.
    // The other two are read all the same.
    want.push_back("/repos/o/r2/git/trees/main?recursive=1");
    // A tree too large passes over the deployments to the history.
    want.push_back("/repos/o/r3/git/trees/main?recursive=1");
    want.push_back("/repos/o/r3/commits?sha=main&per_page=1");
    EXPECT_EQ(asked(), want);
    // Both failures are noted as problems with their repository as the subject, while the outcome
    // stays "ok". One unreadable repository must not make the whole run fail.
    EXPECT_EQ(
        sql("SELECT outcome || ' ' || problems::text FROM sources.sync_runs"),
        R"(ok [{"code": "unexpected_status", "message": "GitHub answered with status 500", "subject": "o/r2"}, {"code": "tree_too_large", "message": "the repository's file list is larger than the hub reads", "subject": "o/r3"}])");
    const auto counted = intake_->taken().commit_counts;
    EXPECT_EQ(counted.at("1001"), 1234);
    EXPECT_EQ(counted.at("1003"), 3);
    // No history was read for "o/r2", so it has no entry at all, which differs from an entry with
    // an unknown count.
    EXPECT_FALSE(counted.contains("1002"));
    // The repository left unmarked is looked at again by the next pass.
    EXPECT_EQ(of(id, "(sync_state->'github.projects'->'seen' ? '1002')::text"), "false");
}

TEST_F(GithubIntake, AnEmptyTokenEndsTheRunAndNoSecretIsWrittenAnywhere) {
    // The mint succeeds with 201 but gives an empty token, so the check has to look at the token
    // and not just at the status.
    scenario(R"({"count":1})",
             R"(,"mint":[{"status":201,"body":{"token":"","expires_at":"2099-01-01T00:00:00Z"}}])");
    SourceAccountId id;
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        id = co_await add_account(s.pool);
        auto done = co_await run_once(s, id);
        PELKO_CO_ASSERT(done.has_value());
    });
    EXPECT_EQ(sql("SELECT outcome || '|' || error FROM sources.sync_runs"),
              "failed|The source did not give a token.");
    // The run ended before its first repository read, so the empty token was not sent along with
    // one.
    EXPECT_TRUE(asked().empty());

    // A conversion through the declaration's reader: 201 converts, 200 is unusable.
    const std::string app = fmt::format(
        R"({{"id":12,"slug":"pelko-x","owner":{{"id":5,"login":"acme","type":"Organization"}},"pem":{}}})",
        json_text(pem_));
    // The same App body stands under both codes, so the status 200 is the one difference between
    // the conversion that works and the one that does not. This scenario has no "mint" entry, so
    // tokens are minted normally from here on.
    scenario(R"({"count":1})",
             fmt::format(R"(,"codes":{{"good":{0},"odd":{0}}},"code_status":{{"odd":200}})", app));
    with_engine([&](Scheduling s) -> asio::awaitable<void> {
        const auto now = std::chrono::system_clock::now();
        auto good = co_await acquisition::conversion::once(
            s.transport,
            std::string(GithubStandIn::api_origin) + declaration_.conversion_path("good"),
            declaration_.parse_converted, now);
        PELKO_CO_ASSERT(good.has_value());
        EXPECT_EQ(good->slug, "pelko-x");
        EXPECT_EQ(good->owner.login, "acme");
        // The key must come through unchanged, line breaks included, after being escaped into JSON
        // and read back.
        EXPECT_EQ(good->pem.text(), pem_);
        auto odd = co_await acquisition::conversion::once(
            s.transport,
            std::string(GithubStandIn::api_origin) + declaration_.conversion_path("odd"),
            declaration_.parse_converted, now);
        PELKO_CO_ASSERT(!odd.has_value());
        EXPECT_EQ(odd.error().kind, acquisition::conversion::ConvertKind::Unusable);
        // The App's installations, read with the App token.
        scenario(
            R"({"count":2})",
            R"(,"app_installations":[{"id":7,"app_id":12,"account":{"id":3},"suspended_at":"2026-01-01T00:00:00Z"},{"id":8,"app_id":12,"account":{"id":4}}])");
        auto key = acquisition::AppKey::read("12", "7", pem_).value();
        auto app_token = key.signer().token(now);
        PELKO_CO_ASSERT(app_token.has_value());
        // Shared because both reads below use the same App token.
        auto shared =
            std::make_shared<const fleet::credentials::secret::Secret>(std::move(*app_token));
        auto one = co_await s.transport.get(
            std::string(GithubStandIn::api_origin) + declaration_.installation_path("7"), shared);
        PELKO_CO_ASSERT(one.has_value() && one->body.has_value());
        // The last member is true because the answer has a suspended_at. The second installation
        // in the list below has none and gives false.
        EXPECT_EQ(declaration_.parse_installation(one->body->text()),
                  (source_exchange::Installation{7, 12, 3, true}));
        auto all = co_await s.transport.get(
            std::string(GithubStandIn::api_origin) + std::string(declaration_.installations_path),
            shared);
        PELKO_CO_ASSERT(all.has_value() && all->body.has_value());
        EXPECT_EQ(
            declaration_.parse_installations(all->body->text()),
            (std::vector<source_exchange::Installation>{{7, 12, 3, true}, {8, 12, 4, false}}));

        // With a token minted, the next run reads.
        auto done = co_await run_once(s, id);
        PELKO_CO_ASSERT(done.has_value());
    });
    // One listing page and 2 * 3 reads for the two repositories. The App's own reads above do not
    // count, as asked() leaves out the paths under "/app/".
    EXPECT_EQ(asked().size(), 7u);
    // Starts after the PEM's first line, so this is 40 characters of the key itself. The header
    // line would be the same for other keys and would prove nothing.
    const std::string key_line = pem_.substr(pem_.find('\n') + 1, 40);
    // "ghs_" is how GitHub's installation tokens begin. In LIKE the underscore matches any one
    // character, so the pattern catches slightly more than the prefix, which does no harm when the
    // expected count is 0.
    EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM sources.sync_runs WHERE problems::text LIKE "
                              "'%ghs_%' OR coalesce(error, '') LIKE '%ghs_%' OR problems::text "
                              "LIKE '%{0}%' OR coalesce(error, '') LIKE '%{0}%'",
                              key_line)),
              "0");
    EXPECT_EQ(sql("SELECT count(*) FROM events.event_log WHERE message LIKE '%ghs_%' OR message "
                  "LIKE '%PRIVATE%'"),
              "0");
    // The logging callback stays installed and may still write, so the lock is held for all the
    // reads below.
    std::lock_guard lock(log_mutex);
    // Shows that lines were captured at all. Without this the two searches below would also pass
    // on an empty log.
    EXPECT_FALSE(log_text().empty());
    EXPECT_EQ(log_text().find("ghs_"), std::string::npos);
    EXPECT_EQ(log_text().find(key_line), std::string::npos);
}

}  // namespace
}  // namespace hub::engine::sources
