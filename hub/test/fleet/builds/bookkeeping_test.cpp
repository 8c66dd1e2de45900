// The routines around the transitions, against the real database: the event
// of a failed build, the lease renewal of an upload-address request, the
// audit of builders whose tokens went, and the announcement of changed jobs.

#include <gtest/gtest.h>

#include "fleet/builds/builders.hpp"
#include "fleet/builds/jobs.hpp"
#include "fleet/builds/queue.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/builds/support.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::builds::jobs {
namespace {

using namespace std::chrono_literals;
using test::id_of;

// Each test puts rows in place with SQL through db_, calls the routine inside a coroutine handed
// to db_.run, and then checks the returned values or reads the tables back as text.
class Bookkeeping : public ::testing::Test {
  protected:
    // The job of a fresh linux release in the given state, claimed by the
    // builder, with a lease (unless failed or handed over).
    BuildJobId job_in(const std::string& version, const std::string& state,
                      const std::string& builder, bool publishing = false) {
        const std::string release = db_.release(version, {"linux-x86_64"});
        const std::string job = db_.job(release, "linux-x86_64");
        // A leased job gets an hour from now, so the tests' times of one minute after the claim
        // fall well inside the lease.
        const bool leased = state != "failed" && !publishing;
        // builder_name is "ci" whichever builder id is passed, so callers should pass the id of
        // the builder of that name.
        db_.sql("update builds.jobs set state = '" + state +
                "', claimed_at = now(), builder_id = '" + builder +
                "', builder_name = 'ci', lease_ends_at = " +
                (leased ? "now() + interval '1 hour'" : "null") +
                ", publishing_since = " + (publishing ? "now()" : "null") +
                ", failure_reason = " + (state == "failed" ? "'builder stopped 3 times'" : "null") +
                " where id = '" + job + "'");
        return id_of<ids::BuildJobTag>(job);
    }

    std::string audits() {
        // string_agg over no rows is null, and coalesce turns that into "", which a test can
        // compare with directly. host() leaves the netmask out of the address.
        return db_.text(
            "select coalesce(string_agg(operator_name || ' ' || action || ' ' || target_type || "
            "' ' || host(client_addr) || ' ' || change::text, ';' order by at), '') from "
            "events.audit_log");
    }

    test::BuildsDatabase db_;
};

TEST_F(Bookkeeping, RecordsAFailedBuildAtItsStateChange) {
    const std::string builder = db_.builder("ci");
    const BuildJobId id = job_in("1.4.0", "claimed", builder);
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        events::Bus bus;
        auto rx = bus.subscribe();
        auto tx = co_await pool.begin();
        auto read = co_await store::job_locked(*tx, id);
        // Checks inside these coroutines are EXPECT and not ASSERT, because a failing ASSERT runs
        // a plain return, which a coroutine may not contain.
        EXPECT_TRUE(read && *read);
        // The odd 123 microseconds, the finest step PostgreSQL stores, show that the event carries
        // exactly this time and not the time of writing.
        const Instant at = (*read)->claimed_at.value() + 10min + 123us;
        // The first expiry ends the claim read from the row, and two more rounds of claim and
        // expiry reach the third, which fails the job. This happens on values in memory: the row
        // was set up without a failure reason, so the one in the message comes from the job passed
        // to record_failure.
        BuildJob failed = queue::expire(**read, at);
        failed = queue::expire(queue::claim(failed, {}, at), at);
        failed = queue::expire(queue::claim(failed, {}, at), at);
        EXPECT_EQ(failed.state, JobState::Failed);
        // Holds the signals back until events::commit is given them together with the transaction,
        // so subscribers do not hear of an event that may still be rolled back.
        events::AfterCommit signals(bus);
        auto recorded = co_await record_failure(*tx, signals, failed);
        EXPECT_TRUE(recorded);
        EXPECT_FALSE(rx.try_recv());  // not before the commit
        auto committed = co_await events::commit(*tx, signals);
        EXPECT_TRUE(committed);
        EXPECT_TRUE(rx.try_recv());
    });
    // The inner select on builds.jobs must give a single row, so this test can have only one job.
    // A null in any joined part would make the whole text null, hence the coalesce on actor_kind.
    EXPECT_EQ(db_.text("select severity || ' ' || source || ' ' || coalesce(actor_kind, '-') || "
                       "' ' || message || ' ' || (at = (select claimed_at + interval '10 "
                       "minutes 123 microseconds' from builds.jobs))::text from events.event_log"),
              "error hub hub The build of 1.4.0 for linux-x86_64 failed: builder stopped 3 times. "
              "true");
}

TEST_F(Bookkeeping, RenewsOnlyAnUploadingJobItsBuilderHolds) {
    const std::string ci = db_.builder("ci");
    const std::string other = db_.builder("other");
    const BuildJobId building = job_in("1.0.0", "building", ci);
    const BuildJobId uploading = job_in("1.0.1", "uploading", ci);
    const BuildJobId published = job_in("1.0.2", "uploading", ci, true);
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto listed = co_await store::builders::builders(pool);
        EXPECT_TRUE(listed && listed->size() == 2);
        // Picked by name, so the test does not rely on the order in which builders are listed.
        const Builder holder = listed->at(0).name == "ci" ? listed->at(0) : listed->at(1);
        const Builder stranger = listed->at(0).name == "ci" ? listed->at(1) : listed->at(0);
        struct Case {
            BuildJobId job;
            Builder caller;
            // The beginning of the expected error text, or empty where the renewal should succeed.
            const char* refusal;
        };
        // Each refused row breaks one condition: wrong state, already handed over for publishing,
        // another builder's lease, or an id with no job. The last row meets them all.
        const Case cases[] = {
            {building, holder, "Upload the files while the job is uploading."},
            {published, holder, "The hub is publishing this job."},
            {uploading, stranger, "This builder does not hold the job's lease."},
            {BuildJobId::make(), holder, "build job"},
            {uploading, holder, ""},
        };
        for (const Case& c : cases) {
            auto tx = co_await pool.begin();
            auto locked = co_await store::job_locked(*tx, uploading);
            // The time comes from the uploading job in every case, since the made-up id has no row
            // to read it from.
            const Instant now = (*locked)->claimed_at.value() + 1min;
            auto renewed = co_await extend_uploading(*tx, c.job, c.caller, now);
            if (std::string_view(c.refusal).empty()) {
                EXPECT_TRUE(renewed);
                if (renewed) {
                    // The lease now ends 90 seconds after the call, about two and a half minutes
                    // after the claim. That is earlier than the hour job_in gave, so a renewal
                    // sets the end and does not merely push it later.
                    EXPECT_EQ(renewed->lease_ends_at, now + 90s);
                    // Renewing is not a change of state, so the time of the last change must stay.
                    EXPECT_EQ(renewed->state_changed_at, (*locked)->state_changed_at);
                }
            } else {
                EXPECT_FALSE(renewed) << c.refusal;
                if (!renewed) {
                    EXPECT_TRUE(display(renewed.error()).starts_with(c.refusal))
                        << display(renewed.error());
                }
            }
        }
    });
    (void)other;
}

TEST_F(Bookkeeping, AuditsBuildersWhoseTokensWent) {
    // The address is written out in full here and expected as fd7a:115c:a1e0::7 in the audit, so
    // the shortened form is what gets recorded.
    db_.builder("mini", "macos", "aarch64", "fd7a:115c:a1e0:0:0:0:0:7");
    db_.builder("box");
    // Declared outside the coroutines because the second run needs the list as it was before the
    // token was deleted.
    std::vector<Builder> before;
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto listed = co_await store::builders::builders(pool);
        EXPECT_TRUE(listed && listed->size() == 2);
        before = *listed;
        const Instant at = before.at(0).enrolled_at + 1h;
        // Nothing has been removed yet, so comparing the list with the present state must write no
        // audit entry.
        auto unchanged = co_await builders::audit_removed(pool, before, at, true);
        EXPECT_TRUE(unchanged);
    });
    EXPECT_EQ(audits(), "");

    // Only mini loses its token. box keeps its own, so a second entry in the audit would be a
    // mistake.
    db_.sql(
        "delete from access.api_tokens where id = (select token_id from builds.builders "
        "where name = 'mini')");
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        const Instant at = before.at(0).enrolled_at + 1h;
        auto audited = co_await builders::audit_removed(pool, before, at, false);
        EXPECT_TRUE(audited);
    });
    EXPECT_EQ(audits(),
              "Pelko delete builder 127.0.0.1 {\"os\": \"macos\", \"arch\": "
              "\"aarch64\", \"name\": \"mini\", \"reason\": \"credentials changed\", "
              "\"clientAddr\": \"fd7a:115c:a1e0::7\"}");
}

TEST_F(Bookkeeping, AnnouncesEachJobInOrder) {
    db_.run([&](pg::Pool pool) -> asio::awaitable<void> {
        // No rows are needed here: the pool only completes the queue, and the updates travel in
        // memory.
        const BuildQueue queue{pool, events::Bus{}, updates::Updates::make()};
        auto rx = queue.updates.subscribe();
        BuildJob a, b, c;
        a.id = BuildJobId::make();
        b.id = BuildJobId::make();
        c.id = BuildJobId::make();
        queue.announce({a, b, c});
        // An empty list must send nothing. The last try_recv, after the three jobs have been
        // taken, would find anything it had sent.
        queue.announce({});
        for (const BuildJob& j : {a, b, c}) {
            auto got = rx.try_recv();
            // The result is checked at both levels, that something arrived and that it holds an
            // update, before it is read.
            EXPECT_TRUE(got && *got);
            if (got && *got) {
                EXPECT_EQ((*got)->job.id, j.id);
                EXPECT_TRUE((*got)->log_lines.empty());
            }
        }
        EXPECT_FALSE(rx.try_recv());
        // Nothing is awaited here, so this co_return is what makes the lambda a coroutine.
        co_return;
    });
}

}  // namespace
}  // namespace hub::fleet::builds::jobs
