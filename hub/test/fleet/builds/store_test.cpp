// The `builds` schema as the serving login meets it: its migrations, the
// table rules that keep the queue whole, the job write and locking read,
// rows the model cannot read, the builder list, the publishing and log
// columns, and what goes with a deleted token or release.

#include "fleet/builds/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fleet/builds/queue.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/builds/store/logs.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/builds/store/releases.hpp"
#include "fleet/builds/support.hpp"
#include "migrations/embedded.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::builds::store {
namespace {

using namespace std::chrono_literals;
using test::id_of;

// Runs the store's functions and raw SQL against a migrated database and compares what each side
// sees. Tests arrange rows with db_.sql, call the store inside db_.run, and read the result with
// db_.text, so work done in a transaction must be committed before the outer check. state() takes
// another path: it runs one statement as the runtime login and reports how it ended. Inside the
// coroutines only EXPECT is used, because the ASSERT macros contain a plain return, which a
// coroutine does not allow.
class Store : public ::testing::Test {
  protected:
    // Must run before state() is called. The function has the rights of its caller, since that is
    // the default in PostgreSQL, so a missing grant shows up as well. Its exception block undoes a
    // failing statement and turns the error into text; a statement that ends in ok keeps its
    // effect.
    void SetUp() override {
        // The SQLSTATE a statement of the serving login ends with, or "ok".
        db_.sql(
            "create schema probe; grant usage on schema probe to pelko_runtime; create "
            "function probe.state(sql text) returns text language plpgsql as $$ begin "
            "execute sql; return 'ok'; exception when others then return sqlstate; end $$; "
            "grant execute on function probe.state(text) to pelko_runtime");
    }

    // Builds an SQL string literal by doubling each single quote, so that 'x' inside the statement
    // arrives as ''x''. Without it the first quote in the statement would end the literal.
    std::string state(const std::string& sql) {
        std::string quoted = "'";
        for (char c : sql) {
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        }
        quoted += "'";
        return db_.database().query_text(test_support::Login::Runtime,
                                         "select probe.state(" + quoted + ")");
    }

    // Several checks read builds.jobs without a where clause, so they depend on the tables holding
    // only the rows of their own test.
    test::BuildsDatabase db_;
};

TEST_F(Store, MigrationsMakeTheSchemaForTheServingLogin) {
    std::vector<std::string> described;
    for (const auto& m : migrations::embedded()) {
        // Only versions 960 to 979 are looked at. A migration added in that range must also be
        // added to the list below, in its place.
        if (m.version >= 960 && m.version <= 979) {
            described.push_back(std::to_string(m.version) + " " + std::string(m.description));
        }
    }
    EXPECT_EQ(described,
              (std::vector<std::string>{"960 builds schema", "961 builds log key block",
                                        "962 builds publishing", "963 builds upload expiry",
                                        "964 builds feed sent"}));
    // The names are joined in sorted order into one string. relkind 'r' keeps to ordinary tables,
    // so indexes and sequences do not appear.
    EXPECT_EQ(db_.text("select string_agg(c.relname, ',' order by c.relname) from pg_class c join "
                       "pg_namespace n on n.oid = c.relnamespace where n.nspname = 'builds' and "
                       "c.relkind = 'r' and has_table_privilege('pelko_runtime', c.oid, "
                       "'SELECT, INSERT, UPDATE, DELETE')"),
              "builders,feeds,job_files,jobs,log_lines,releases");

    const std::string release = db_.release("1.4.0", {"linux-x86_64"});
    const std::string job = db_.job(release, "linux-x86_64");
    // Opening half of a release insert. The cases put version and commit between it and the
    // closing half, so each one varies just those two values.
    const std::string other =
        "insert into builds.releases (id, version, commit_sha, created_by, "
        "created_by_name, created_at) values (gen_random_uuid(), ";
    const std::string by = ", '" + std::string(test::kOperator) + "', 'op', now())";
    // The job takes the version 1.4.0 although it hangs on release 1.5.0, so that it meets the
    // first job on target and version. It selects from that release: before the release exists the
    // statement would insert no row and still end in ok.
    const std::string second_job =
        "insert into builds.jobs (id, release_id, target, version, state, created_at, queued_at, "
        "state_changed_at) select gen_random_uuid(), r.id, 'linux-x86_64', '1.4.0', 'queued', "
        "now(), now(), now() from builds.releases r where r.version = '1.5.0'";
    struct Case {
        std::string sql;
        const char* state;
    };
    // The cases share one job row and run in order. 23514 is a broken check constraint and 23505 a
    // broken unique rule. A refused statement leaves the row as it was, while the ok ones stay:
    // the insert of 1.5.0 makes second_job possible, and failing the first job frees the version,
    // so the same insert that was refused is then taken.
    const Case cases[] = {
        {other + "'01.2.3', '" + std::string(40, 'a') + "'" + by, "23514"},
        {other + "'1.2.3', '" + std::string(40, 'A') + "'" + by, "23514"},
        {"update builds.jobs set state = 'QUEUED' where id = '" + job + "'", "23514"},
        {"update builds.jobs set failure_reason = 'x' where id = '" + job + "'", "23514"},
        {"update builds.jobs set state = 'claimed', claimed_at = now() where id = '" + job + "'",
         "23514"},
        {"update builds.jobs set publishing_since = now() where id = '" + job + "'", "23514"},
        {"update builds.jobs set attempts = 4 where id = '" + job + "'", "23514"},
        {"update builds.jobs set log_key_lines_left = 201 where id = '" + job + "'", "23514"},
        {"update builds.jobs set log_key_lines_left = 200 where id = '" + job + "'", "ok"},
        {"insert into builds.job_files values ('" + job + "', '.x', '" + std::string(64, 'a') +
             "', 1)",
         "23514"},
        {"insert into builds.feeds values ('" + job + "', repeat('x', 65537), now())", "23514"},
        {"insert into builds.feeds (job_id, feed, reported_at, written) values ('" + job +
             "', '{}', now(), '{darwin-universal}')",
         "23514"},
        // A second build of 1.4.0 for the target, while the first is queued.
        {other + "'1.5.0', '" + std::string(40, 'b') + "'" + by, "ok"},
        {second_job, "23505"},
        {"update builds.jobs set state = 'failed', failed_at = now(), failure_reason = 'x' "
         "where id = '" +
             job + "'",
         "ok"},
        {second_job, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state(c.sql), c.state) << c.sql;
    }
}

TEST_F(Store, SavesAndReadsJobsBack) {
    const std::string release = db_.release("0.10.3", {"darwin-universal"});
    const auto job = id_of<ids::BuildJobTag>(db_.job(release, "darwin-universal"));
    const std::string builder_text = db_.builder("mini", "macos", "aarch64");
    // Returns only after the coroutine has ended; the statements after it rely on that, and so do
    // the captures by reference.
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto builders = co_await builders::builders(pool);
        EXPECT_TRUE(builders && builders->size() == 1);
        // at() checks its bounds, so an empty list throws here instead of reading past the end.
        const Builder b = builders->at(0);
        EXPECT_EQ(b.id.to_string(), builder_text);
        EXPECT_EQ(b.os, Os::Macos);

        auto tx = co_await pool.begin();
        EXPECT_TRUE(tx);
        // The result has two layers: the outer one tells whether the read worked, the inner one
        // whether the job exists. Hence the double dereference below.
        auto read = co_await job_locked(*tx, job);
        EXPECT_TRUE(read && *read);
        const BuildJob queued = **read;
        EXPECT_EQ(queued.version, (Version{0, 10, 3}));
        EXPECT_EQ(queued.commit_sha, std::string(40, 'c'));
        EXPECT_EQ(queued.state, JobState::Queued);
        EXPECT_FALSE(queued.builder_id);

        // A moment with microseconds, as the hub keeps them.
        const Instant now = queued.created_at + 1234567us;
        BuildJob claimed = queue::claim(queued, b, now);
        // 2^32 does not fit into 32 bits, so the value survives only if every step of the way
        // carries 64.
        claimed.log_sequence = std::int64_t{1} << 32;
        auto saved_claim = co_await save(*tx, claimed);
        EXPECT_TRUE(saved_claim);
        // Read in the same transaction, which sees its own write before the commit.
        auto again = co_await job_locked(*tx, job);
        EXPECT_TRUE(again && *again);
        // Compares the whole job, so a field that save or the read forgets is found here without a
        // check of its own.
        EXPECT_EQ(**again, claimed);
        auto committed = co_await tx->commit();
        EXPECT_TRUE(committed);

        auto other = co_await pool.begin();
        const BuildJobId nothing = BuildJobId::make();
        // A job that does not exist is a successful read with an empty inner value, not an error.
        auto none = co_await job_locked(*other, nothing);
        EXPECT_TRUE(none && !*none);
        // An unknown id changes nothing and is no error.
        BuildJob ghost = claimed;
        ghost.id = nothing;
        auto saved = co_await save(*other, ghost);
        EXPECT_TRUE(saved);
    });

    // Out of uploading the publishing hold goes in the same statement.
    db_.sql(
        "update builds.jobs set state = 'uploading', uploading_at = now(), lease_ends_at = "
        "null, publishing_since = now(), publish_held_until = now() where id = '" +
        job.to_string() + "'");
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        auto read = co_await job_locked(*tx, job);
        EXPECT_TRUE(read && *read);
        // Saves the job unchanged while it is still uploading. This must leave publishing_since in
        // place, or every ordinary save would take the job away from its publisher.
        auto saved = co_await save(*tx, **read);
        EXPECT_TRUE(saved);
        auto committed = co_await tx->commit();
        EXPECT_TRUE(committed);
    });
    EXPECT_EQ(db_.text("select (publishing_since is not null)::text from builds.jobs"), "true");
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        auto read = co_await job_locked(*tx, job);
        EXPECT_TRUE(read && *read);
        // The row's own state_changed_at serves as the moment, since only the state matters here.
        // Leaving uploading is what makes save clear both hold columns.
        const BuildJob done = queue::published(**read, (*read)->state_changed_at);
        auto saved = co_await save(*tx, done);
        EXPECT_TRUE(saved);
        auto committed = co_await tx->commit();
        EXPECT_TRUE(committed);
    });
    EXPECT_EQ(db_.text("select state || ' ' || (publishing_since is null)::text || ' ' || "
                       "(publish_held_until is null)::text from builds.jobs"),
              "published true true");
}

TEST_F(Store, RowsTheModelCannotReadFailTheRead) {
    // The table's own checks would refuse the bad values below, so they are dropped first; the
    // read then has to find them by itself.
    db_.sql(
        "alter table builds.jobs drop constraint jobs_state_check, drop constraint "
        "jobs_attempts_check, drop constraint jobs_target_check; alter table builds.builders "
        "drop constraint builders_os_check");
    const std::string release = db_.release("1.0.0", {"linux-x86_64"});
    const std::string job = db_.job(release, "linux-x86_64");
    const auto id = id_of<ids::BuildJobTag>(job);
    // 256 and -1 lie just outside 0 to 255. 'queued ' with its trailing space shows that the state
    // is matched exactly and not trimmed.
    for (const std::string change : {"state = 'QUEUED'", "state = 'queued '", "attempts = 256",
                                     "attempts = -1", "target = 'linux'", "version = '1.0'"}) {
        db_.sql("update builds.jobs set " + change + " where id = '" + job + "'");
        db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto tx = co_await pool.begin();
            auto read = co_await job_locked(*tx, id);
            EXPECT_FALSE(read) << change;
            // error() may only be asked for when the read failed, so the text is compared behind
            // this guard.
            if (!read) {
                EXPECT_EQ(display(read.error()), "a stored build row cannot be read") << change;
            }
        });
        // Restores every column, so that the next value is the only bad one. Without this each
        // later read would fail because of the first change.
        db_.sql(
            "update builds.jobs set state = 'queued', attempts = 0, target = 'linux-x86_64', "
            "version = '1.0.0' where id = '" +
            job + "'");
    }
    db_.builder("a");
    // One unreadable builder fails the whole list, although the row before it is good; it is not
    // skipped in silence.
    db_.builder("b", "windows");
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto listed = co_await builders::builders(pool);
        EXPECT_FALSE(listed);
        if (!listed) {
            EXPECT_EQ(listed.error().kind, Error::Kind::Unreadable);
        }
    });
}

TEST_F(Store, KeepsThePublishingAndLogColumns) {
    const std::string release = db_.release("2.0.0", {"linux-x86_64", "darwin-universal"});
    const auto linux_job = id_of<ids::BuildJobTag>(db_.job(release, "linux-x86_64"));
    const auto mac_job = id_of<ids::BuildJobTag>(db_.job(release, "darwin-universal"));
    // Puts only the Linux job in the publisher's hands, on its first try. The macOS job stays
    // queued and serves as the counterexample below.
    db_.sql(
        "update builds.jobs set state = 'uploading', uploading_at = now(), publishing_since "
        "= now(), publish_attempts = 1 where id = '" +
        linux_job.to_string() + "'");
    const Instant at{std::chrono::seconds{1'800'000'000}};
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        // One connection without a transaction: each statement stands by itself, so the write that
        // is refused at the end does not undo the ones before it.
        auto c = co_await pool.acquire();
        EXPECT_TRUE(c);
        const pg::Executor db = *c;
        const BuildJobId nothing = BuildJobId::make();
        // An unknown job and one that is not with the publisher give the same empty answer, so a
        // caller cannot tell them apart by it.
        auto unknown = co_await publishing::publish_attempt(db, nothing);
        EXPECT_TRUE(unknown && !*unknown);
        auto queued = co_await publishing::publish_attempt(db, mac_job);
        EXPECT_TRUE(queued && !*queued);
        auto owned = co_await publishing::publish_attempt(db, linux_job);
        EXPECT_TRUE(owned && *owned == 1);
        auto publishing_linux = co_await publishing::is_publishing(db, linux_job);
        EXPECT_TRUE(publishing_linux && *publishing_linux);
        auto publishing_mac = co_await publishing::is_publishing(db, mac_job);
        EXPECT_TRUE(publishing_mac && !*publishing_mac);
        auto sent_unknown = co_await publishing::feed_sent(db, nothing);
        EXPECT_TRUE(sent_unknown && !*sent_unknown);

        // An empty attempt number moves the hold and leaves the count alone: it is still 1
        // afterwards. The later call with 2 sets it.
        const std::optional<std::int32_t> keep;
        auto held = co_await publishing::hold(db, linux_job, at, keep);
        EXPECT_TRUE(held);
        auto kept = co_await publishing::publish_attempt(db, linux_job);
        EXPECT_TRUE(kept && *kept == 1);
        held = co_await publishing::hold(db, linux_job, at, 2);
        auto second = co_await publishing::publish_attempt(db, linux_job);
        EXPECT_TRUE(second && *second == 2);
        // Not handed to the publisher: left as it is.
        held = co_await publishing::hold(db, mac_job, at, 3);
        EXPECT_TRUE(held);
        const Instant before = at - 1s;
        // A hold needs both the right try and a moment before its end. One second before it try 2
        // still holds; at the end itself it has lapsed, just as a lease does. Try 1 no longer
        // holds even before the end, because the row has moved on to 2.
        auto on_try = co_await publishing::still_held(db, linux_job, 2, before);
        EXPECT_TRUE(on_try && *on_try);
        auto lapsed = co_await publishing::still_held(db, linux_job, 2, at);
        EXPECT_TRUE(lapsed && !*lapsed);
        auto other_try = co_await publishing::still_held(db, linux_job, 1, before);
        EXPECT_TRUE(other_try && !*other_try);

        auto marked = co_await publishing::mark_feed_sent(db, linux_job, at);
        EXPECT_TRUE(marked);
        const Instant later = at + 1h;
        // The first mark stays. Had the second one won, the closing check would read 1800003600
        // instead of 1800000000.
        marked = co_await publishing::mark_feed_sent(db, linux_job, later);
        auto sent = co_await publishing::feed_sent(db, linux_job);
        EXPECT_TRUE(sent && *sent);

        auto opened = co_await logs::set_open_key_block(db, mac_job, 200);
        EXPECT_TRUE(opened);
        // An empty value closes the block; the column becomes null and is printed as '-' below.
        opened = co_await logs::set_open_key_block(db, linux_job, std::nullopt);
        EXPECT_TRUE(opened);
        // 200 is the most the table takes. The refusal comes back as a Database error, and the 200
        // written before stays.
        auto over = co_await logs::set_open_key_block(db, mac_job, 201);
        EXPECT_FALSE(over);
        if (!over) {
            EXPECT_EQ(over.error().kind, Error::Kind::Database);
        }
    });
    // Each job reads as target, attempts, lines left and the second the feed was sent, with '-'
    // for null.
    EXPECT_EQ(db_.text("select string_agg(target || ' ' || publish_attempts || ' ' || "
                       "coalesce(log_key_lines_left::text, '-') || ' ' || coalesce(extract(epoch "
                       "from feed_sent_at)::bigint::text, '-'), ',' order by target) from "
                       "builds.jobs"),
              "darwin-universal 0 200 -,linux-x86_64 2 - 1800000000");
}

TEST_F(Store, BuiltCountsWhatBindsAVersion) {
    // The helper also makes a queued job for each target, so these two releases bring three jobs.
    const std::string a = db_.release("1.0.0", {"linux-x86_64", "darwin-universal"});
    const std::string b = db_.release("1.1.0", {"linux-x86_64"});
    // State, time and reason are set in one statement, because the table checks them against each
    // other.
    db_.sql(
        "update builds.jobs set state = 'failed', failed_at = now(), failure_reason = 'x' "
        "where release_id = '" +
        a + "'");
    // Only the macOS job of 1.0.0 gets a sent feed, which makes its version count although it
    // failed. The failed Linux job has none and must be missing from the result, so two of the
    // three jobs remain.
    db_.sql("update builds.jobs set feed_sent_at = now() where release_id = '" + a +
            "' and target = 'darwin-universal'");
    (void)b;
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto built = co_await releases::built(pool);
        EXPECT_TRUE(built);
        // Ends the coroutine early, since the list cannot be read when the call failed.
        if (!built) {
            co_return;
        }
        // Sorted here so that the test asks for no order from the query. The two expected versions
        // differ, so comparing versions alone settles it.
        std::sort(built->begin(), built->end(),
                  [](const auto& x, const auto& y) { return x.version < y.version; });
        EXPECT_EQ(*built, (std::vector<release::Built>{
                              {Target::DarwinUniversal, Version{1, 0, 0}, JobState::Failed, true},
                              {Target::LinuxX86_64, Version{1, 1, 0}, JobState::Queued, false}}));
    });
}

TEST_F(Store, DeletionsTakeTheirDependents) {
    const std::string release = db_.release("3.0.0", {"linux-x86_64"});
    const std::string job = db_.job(release, "linux-x86_64");
    const std::string builder = db_.builder("ci");
    // A claim is only accepted complete, so claim time, lease and builder are written together.
    db_.sql(
        "update builds.jobs set state = 'claimed', claimed_at = now(), lease_ends_at = now() "
        "+ interval '90 seconds', builder_id = '" +
        builder + "', builder_name = 'ci'");
    // Deletes only the token; the builder row has to go along with it. The job stays and loses the
    // builder's id but keeps its name, so its history still tells who had it.
    db_.sql("delete from access.api_tokens where kind = 'builder'");
    EXPECT_EQ(db_.text("select count(*) from builds.builders"), "0");
    EXPECT_EQ(db_.text("select coalesce(builder_id::text, '-') || ' ' || builder_name from "
                       "builds.jobs"),
              "- ci");

    // Puts one row into each table that hangs on the job, so that the zero below proves something
    // for each of them.
    db_.sql("insert into builds.job_files values ('" + job + "', 'SHA256SUMS', '" +
            std::string(64, 'a') + "', 1); insert into builds.feeds values ('" + job +
            "', '{}', now()); insert into builds.log_lines values ('" + job + "', 1, 'x')");
    db_.sql("delete from builds.releases");
    // Counts cannot be negative, so a sum of 0 means that all four tables are empty after deleting
    // the release alone.
    EXPECT_EQ(db_.text("select (select count(*) from builds.jobs) + (select count(*) from "
                       "builds.job_files) + (select count(*) from builds.feeds) + (select "
                       "count(*) from builds.log_lines)"),
              "0");
}

}  // namespace
}  // namespace hub::fleet::builds::store
