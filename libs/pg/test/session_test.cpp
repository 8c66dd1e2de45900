// Statements, errors, transactions, savepoints, advisory locks and the simple
// protocol against the real server.

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "pg/answer.hpp"
#include "support.hpp"

namespace pgtest {
namespace {

using namespace std::chrono_literals;

// Drives the pg client end to end through its connections, pools, transactions and queued
// statements, mostly on a live database. The fixture loads this schema before each of its tests,
// and the coroutine bodies then run under run_async. They work over separate connections or over a
// pool limited to one, so that state left behind by a finished transaction shows up in whatever
// runs next. Results are judged by the rows left in things as well as by the returned errors. The
// last test uses no database and plays a silent server on a loopback socket instead.
constexpr std::string_view kSchema = R"(
CREATE TABLE parents (id int PRIMARY KEY);
CREATE TABLE things (
    id serial PRIMARY KEY,
    name text NOT NULL CONSTRAINT things_name_key UNIQUE,
    size int CONSTRAINT things_size_check CHECK (size >= 0),
    parent int CONSTRAINT things_parent_fkey REFERENCES parents (id),
    note text
);
INSERT INTO parents VALUES (1);
)";

// gtest builds a new fixture object for each test, so db_ is new as well. The schema's plain
// CREATE TABLE statements depend on that: they fail where the tables already exist.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { db_.run_sql(Login::Owner, kSchema); }

    template <class F>
    void with_connection(F body) {
        // The connection lives in this coroutine's frame and body gets a reference to it, so body
        // must not keep it past its own end. Captures are by reference too, which requires
        // run_async to return only after the coroutine has finished.
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
            CO_ASSERT_OK(c);
            co_await body(*c);
        });
    }

    TestDatabase db_;
};

// A failed query gives -1, which no real count can equal, so the caller's comparison fails instead
// of mistaking an error for an empty table.
asio::awaitable<std::int64_t> count_things(pg::Executor db) {
    auto n = co_await db.query_value<std::int64_t>("SELECT count(*) FROM things");
    co_return n.value_or(-1);
}

TEST_F(SessionTest, StatementErrorsCarrySqlstateAndConstraint) {
    struct Case {
        const char* sql;
        const char* sqlstate;
        const char* constraint;
    };
    // The constraint names must match those spelled out in kSchema. Size -1 breaks CHECK (size >=
    // 0), and parent 99 has no row to refer to because parents holds just id 1.
    const Case cases[] = {
        {"INSERT INTO things (name) VALUES ('a')", "23505", "things_name_key"},
        {"INSERT INTO things (name, size) VALUES ('b', -1)", "23514", "things_size_check"},
        {"INSERT INTO things (name, parent) VALUES ('c', 99)", "23503", "things_parent_fkey"},
        {"INSERT INTO things (name) VALUES (NULL)", "23502", ""},
        {"SELECT * FROM no_such_table", "42P01", ""},
        {"SELEC 1", "42601", ""},
        {"SELECT 1 / 0", "22012", ""},
    };
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        // This row has to exist before the loop: the first case inserts 'a' again and counts on
        // the clash.
        auto first = co_await c.execute("INSERT INTO things (name) VALUES ($1)", "a");
        CO_ASSERT_OK(first);
        EXPECT_EQ(*first, 1);
        for (const auto& k : cases) {
            auto r = co_await c.execute(k.sql);
            EXPECT_FALSE(r.has_value()) << k.sql;
            // A statement that unexpectedly succeeded has no error to read, so the remaining
            // checks are skipped for it.
            if (r) {
                continue;
            }
            EXPECT_EQ(r.error().kind, pg::ErrorKind::Statement) << k.sql;
            EXPECT_EQ(r.error().sqlstate, k.sqlstate) << k.sql;
            EXPECT_EQ(r.error().constraint, k.constraint) << k.sql;
            EXPECT_FALSE(pg::is_connection_error(r.error()));
            EXPECT_FALSE(r.error().message.empty());
        }
        // The connection stays usable after refused statements.
        EXPECT_EQ(co_await count_things(c), 1);
    });
}

TEST_F(SessionTest, ErrorPredicatesName) {
    // The errors here are made by hand, with no statement behind them. violates needs the
    // constraint name to match as well: the same 23505 with "other_key" is not a match.
    pg::Error unique{
        .kind = pg::ErrorKind::Statement, .sqlstate = "23505", .constraint = "things_name_key"};
    EXPECT_TRUE(pg::is_unique_violation(unique));
    EXPECT_TRUE(pg::violates(unique, "things_name_key"));
    EXPECT_FALSE(pg::violates(unique, "other_key"));
    EXPECT_FALSE(pg::is_foreign_key_violation(unique));
    pg::Error lost{.kind = pg::ErrorKind::Io, .message = "server closed the connection"};
    EXPECT_TRUE(pg::is_connection_error(lost));
    // The description gives the sqlstate but not the constraint name.
    EXPECT_EQ(pg::describe(unique), "the database refused the statement (23505)");
}

TEST_F(SessionTest, NullsBindAndReadAsOptional) {
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        std::optional<std::int32_t> no_size;
        std::optional<std::string> note = "kept";
        // One statement binds eight parameters for two rows. The first row covers an empty typed
        // optional, a bare nullopt and a filled optional; the second covers filled integers and an
        // empty optional string. Parent 1 satisfies the foreign key because the schema inserted
        // it.
        auto ins = co_await c.execute(
            "INSERT INTO things (name, size, parent, note) VALUES ($1, $2, $3, $4), ($5, $6, $7, "
            "$8)",
            "x", no_size, std::nullopt, note, std::string("y"), std::optional<std::int32_t>(3),
            std::optional<std::int32_t>(1), std::optional<std::string>());
        CO_ASSERT_OK(ins);
        EXPECT_EQ(*ins, 2);
        auto rows = co_await c.query("SELECT name, size, parent, note FROM things ORDER BY name");
        CO_ASSERT_OK(rows);
        // CO_ASSERT_OK wants something with an error(), so the row count is dressed up as a
        // Result. Stopping here keeps the indexing below from reaching past a shorter answer.
        CO_ASSERT_OK(rows->size() == 2 ? pg::Result<void>() : std::unexpected(pg::Error{}));
        using Row = std::tuple<std::string, std::optional<std::int32_t>,
                               std::optional<std::int32_t>, std::optional<std::string>>;
        auto x = (*rows)[0]
                     .as<std::string, std::optional<std::int32_t>, std::optional<std::int32_t>,
                         std::optional<std::string>>();
        auto y = (*rows)[1]
                     .as<std::string, std::optional<std::int32_t>, std::optional<std::int32_t>,
                         std::optional<std::string>>();
        CO_ASSERT_OK(x);
        CO_ASSERT_OK(y);
        EXPECT_EQ(*x, (Row{"x", std::nullopt, std::nullopt, "kept"}));
        EXPECT_EQ(*y, (Row{"y", 3, 1, std::nullopt}));
        // query_one treats zero rows as a failure of its own kind, even though the server ran the
        // statement without complaint.
        auto one = co_await c.query_one("SELECT 1 WHERE false");
        EXPECT_FALSE(one.has_value());
        EXPECT_EQ(one.error().kind, pg::ErrorKind::RowCount);
    });
}

TEST_F(SessionTest, DroppedTransactionRollsBackBeforeTheNextStatement) {
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        {
            // The inner scope ends the transaction object's life. A destructor cannot co_await, so
            // the statements after the scope are what show that the rollback has taken effect in
            // time.
            auto tx = co_await pg::begin(c);
            CO_ASSERT_OK(tx);
            CO_ASSERT_OK(co_await tx->execute("INSERT INTO things (name) VALUES ('lost')"));
            // dropped here without commit
        }
        // This runs in the same session, which would see its own uncommitted row: without the
        // rollback the count would be 1.
        EXPECT_EQ(co_await count_things(c), 0);
        // No transaction block is left open either.
        auto probe = co_await c.execute("SAVEPOINT probe");
        // SAVEPOINT is allowed only inside a transaction block, so the server's 25P01 proves that
        // none is open. Had BEGIN still been in force, the probe would have succeeded.
        EXPECT_TRUE(!probe && probe.error().sqlstate == "25P01");
    });
}

TEST_F(SessionTest, SavepointsUndoOnlyTheirOwnWork) {
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        auto outer = co_await pg::begin(c);
        CO_ASSERT_OK(outer);
        CO_ASSERT_OK(co_await outer->execute("INSERT INTO things (name) VALUES ('outer')"));
        {
            auto rolled = co_await pg::begin(*outer);
            CO_ASSERT_OK(rolled);
            // Beginning on a transaction opens a savepoint inside it, and the outer transaction
            // counts as the first level.
            EXPECT_EQ(rolled->depth(), 2);
            CO_ASSERT_OK(co_await rolled->execute("INSERT INTO things (name) VALUES ('rolled')"));
            CO_ASSERT_OK(co_await rolled->rollback());
        }
        {
            // The name clashes with the row outer has inserted but not yet committed. PostgreSQL
            // refuses further work after an error until the savepoint is rolled back, so the later
            // begin on outer also checks that dropping failed did this.
            auto failed = co_await pg::begin(*outer);
            CO_ASSERT_OK(failed);
            // A refused statement spoils only the savepoint it ran in.
            auto dup = co_await failed->execute("INSERT INTO things (name) VALUES ('outer')");
            EXPECT_TRUE(!dup && pg::is_unique_violation(dup.error()));
        }
        {
            auto kept = co_await pg::begin(*outer);
            CO_ASSERT_OK(kept);
            // Committing a savepoint hands its work to the level above: 'deeper' passes to kept,
            // then to outer, and becomes permanent with outer's commit.
            auto deeper = co_await pg::begin(*kept);
            CO_ASSERT_OK(deeper);
            CO_ASSERT_OK(co_await deeper->execute("INSERT INTO things (name) VALUES ('deeper')"));
            CO_ASSERT_OK(co_await deeper->commit());
            CO_ASSERT_OK(co_await kept->execute("INSERT INTO things (name) VALUES ('kept')"));
            CO_ASSERT_OK(co_await kept->commit());
        }
        {
            // Left without commit or rollback, and followed directly by outer's commit, which must
            // not take 'dropped' along.
            auto dropped = co_await pg::begin(*outer);
            CO_ASSERT_OK(dropped);
            CO_ASSERT_OK(co_await dropped->execute("INSERT INTO things (name) VALUES ('dropped')"));
        }
        CO_ASSERT_OK(co_await outer->commit());
        auto names = co_await c.query_value<std::vector<std::string>>(
            "SELECT array_agg(name ORDER BY name) FROM things");
        CO_ASSERT_OK(names);
        // Of the five names inserted with success, 'rolled' and 'dropped' were undone with their
        // savepoints, which leaves three.
        EXPECT_EQ(*names, (std::vector<std::string>{"deeper", "kept", "outer"}));
    });
}

TEST_F(SessionTest, CommitAfterAFailedStatementIsAnError) {
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        auto tx = co_await pg::begin(c);
        CO_ASSERT_OK(tx);
        CO_ASSERT_OK(co_await tx->execute("INSERT INTO things (name) VALUES ('a')"));
        // No savepoint surrounds this statement, so its error aborts the whole transaction, the
        // good insert of 'a' included.
        EXPECT_FALSE(co_await tx->execute("SELECT 1 / 0"));
        // PostgreSQL answers COMMIT in an aborted transaction by rolling back, without raising an
        // error. The client has to report that as a failure, or the caller would believe 'a' was
        // stored.
        auto commit = co_await tx->commit();
        EXPECT_FALSE(commit.has_value());
        EXPECT_EQ(co_await count_things(c), 0);
    });
}

// string_agg over no rows yields NULL, which coalesce turns into a string. A failed query gives
// "?", which matches none of the expected lists.
asio::awaitable<std::string> names_of(pg::Pool pool) {
    auto names = co_await pool.query_value<std::string>(
        "SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM things");
    co_return names.value_or("?");
}

// Statements queued on a transaction (its BEGIN too, when begun so) go out
// with its next statement or its commit; what they store is what they would
// have stored one by one, and a failing one fails the transaction.
TEST_F(SessionTest, QueuedStatementsGoWithTheNextOneAndFailTheirTransaction) {
    constexpr std::string_view insert = "INSERT INTO things (name) VALUES ($1)";
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // With a single connection in the pool, the blocks below follow one another on the same
        // session. Each transaction goes out of scope before names_of asks the pool for that
        // connection.
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            tx->queue("INSERT INTO things (name) VALUES ('a')");
            tx->queue(insert, std::string("b"));
            tx->queue(insert, std::string("c"));  // prepared once, with the one before
            // The next statement answers with its own rows, after the queued.
            auto seen = co_await tx->query_value<std::int64_t>("SELECT count(*) FROM things");
            CO_ASSERT_OK(seen);
            // The count sees a, b and c, so the three queued inserts ran before it and in the same
            // transaction.
            EXPECT_EQ(*seen, 3);
            // No statement follows this one, so the commit itself has to carry 'd'.
            tx->queue(insert, std::string("d"));
            CO_ASSERT_OK(co_await tx->commit());
        }
        EXPECT_EQ(co_await names_of(*pool), "a,b,c,d");
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            // 'a' is already stored, so the middle insert fails. The commit must return that
            // unique violation, and neither 'e' before it nor 'f' after it may remain.
            tx->queue(insert, std::string("e"));
            tx->queue(insert, std::string("a"));
            tx->queue(insert, std::string("f"));
            auto committed = co_await tx->commit();
            EXPECT_TRUE(!committed && pg::is_unique_violation(committed.error()));
        }
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            tx->queue(insert, std::string("b"));
            // SELECT 1 is harmless by itself; the error it returns belongs to the insert of 'b'
            // queued ahead of it. The commit afterwards must fail as well.
            auto next = co_await tx->query("SELECT 1");
            EXPECT_TRUE(!next && pg::is_unique_violation(next.error()));
            EXPECT_FALSE(co_await tx->commit());
        }
        {
            // A failure of the first statement is the transaction's too.
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            // Nothing was queued by hand here, so just the held-back BEGIN travels with this
            // failing statement.
            auto first = co_await tx->query("SELECT 1 / 0");
            EXPECT_TRUE(!first && first.error().sqlstate == "22012");
            EXPECT_FALSE(co_await tx->commit());
        }
        {
            // Rolled back or dropped, what was queued is never sent.
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            tx->queue(insert, std::string("g"));
            CO_ASSERT_OK(co_await tx->rollback());
        }
        {
            // This block calls neither commit nor rollback; the destructor alone has to discard
            // 'h'.
            auto dropped = co_await pool->begin_queued();
            CO_ASSERT_OK(dropped);
            dropped->queue(insert, std::string("h"));
        }
        {
            // A savepoint sends what its transaction queued before it.
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            tx->queue(insert, std::string("i"));
            {
                // 'i' must reach the server before the savepoint is set. If it were sent after,
                // the rollback of this inner level would take 'i' away along with 'j'.
                auto inner = co_await pg::begin(*tx);
                CO_ASSERT_OK(inner);
                inner->queue(insert, std::string("j"));
                CO_ASSERT_OK(co_await inner->rollback());
            }
            {
                auto inner = co_await pg::begin(*tx);
                CO_ASSERT_OK(inner);
                inner->queue(insert, std::string("k"));
                CO_ASSERT_OK(co_await inner->commit());
            }
            CO_ASSERT_OK(co_await tx->commit());
        }
        {
            // A transaction with no statements at all must still commit without error.
            auto empty = co_await pool->begin_queued();
            CO_ASSERT_OK(empty);
            CO_ASSERT_OK(co_await empty->commit());
        }
        // a to d come from the first block, i and k from the savepoint block. The missing e, f, g,
        // h and j belong to failed, rolled back or dropped work.
        EXPECT_EQ(co_await names_of(*pool), "a,b,c,d,i,k");
        // The one connection carries on outside any transaction.
        auto probe = co_await pool->execute("SAVEPOINT probe");
        EXPECT_TRUE(!probe && probe.error().sqlstate == "25P01");
    });
}

// A queued statement's answer is kept: its rows once the next statement (or
// the commit) has carried it; a failing one gives its error, the ones the
// server skipped after it that same error, and one never sent a Closed error.
TEST_F(SessionTest, AnsweredQueuedStatementsKeepTheirRowsOrTheFailure) {
    constexpr std::string_view insert =
        "INSERT INTO things (name, size) VALUES ($1, $2) RETURNING id";
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            // The returned handle has no rows yet. take is called after a later statement or the
            // commit has carried the insert to the server.
            auto a = pg::queue_answered(*tx, insert, std::string("a"), 1);
            auto b = pg::queue_answered(*tx, insert, std::string("b"), 2);
            auto sizes = pg::queue_answered(*tx, "SELECT sum(size) FROM things");
            auto seen = co_await tx->query_value<std::int64_t>("SELECT count(*) FROM things");
            CO_ASSERT_OK(seen);
            EXPECT_EQ(*seen, 2);
            auto ra = a.take();
            auto rb = b.take();
            auto rs = sizes.take();
            CO_ASSERT_OK(ra);
            CO_ASSERT_OK(rb);
            CO_ASSERT_OK(rs);
            // The ids come from one sequence with no other user, so b's is a's plus one. If
            // neither id could be read, the comparison would be 1 against 0 and still fail.
            EXPECT_EQ(ra->front().get<std::int32_t>(0).value_or(0) + 1,
                      rb->front().get<std::int32_t>(0).value_or(0));
            // Sizes 1 and 2 add up to 3. PostgreSQL sums an int column as bigint, hence the 64-bit
            // read.
            EXPECT_EQ(rs->front().get<std::int64_t>(0).value_or(0), 3);
            // Carried by the commit.
            auto c = pg::queue_answered(*tx, insert, std::string("c"), 3);
            CO_ASSERT_OK(co_await tx->commit());
            auto rc = c.take();
            CO_ASSERT_OK(rc);
            EXPECT_EQ(rc->size(), 1);
        }
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            auto fine = pg::queue_answered(*tx, insert, std::string("d"), 4);
            // Size -1 breaks the check constraint. The insert queued before it keeps its answer,
            // while the SELECT queued behind it and the query that carried them all get the same
            // check violation.
            auto refused = pg::queue_answered(*tx, insert, std::string("e"), -1);
            auto skipped = pg::queue_answered(*tx, "SELECT 1");
            auto next = co_await tx->query("SELECT 2");
            EXPECT_TRUE(!next && pg::is_check_violation(next.error()));
            // Having an answer does not mean the row is stored: 'd' goes when this uncommitted
            // transaction is dropped.
            EXPECT_TRUE(fine.take().has_value());
            auto r = refused.take();
            EXPECT_TRUE(!r && pg::is_check_violation(r.error()));
            auto s = skipped.take();
            EXPECT_TRUE(!s && pg::is_check_violation(s.error()));
        }
        {
            auto tx = co_await pool->begin_queued();
            CO_ASSERT_OK(tx);
            auto never = pg::queue_answered(*tx, insert, std::string("f"), 5);
            // The rollback comes before anything has carried the insert, so its handle can report
            // nothing but that it was closed.
            CO_ASSERT_OK(co_await tx->rollback());
            auto n = never.take();
            EXPECT_TRUE(!n && n.error().kind == pg::ErrorKind::Closed);
            // Queueing on a transaction that has already ended is accepted; the handle then gives
            // the Closed error without any further statement.
            auto after = pg::queue_answered(*tx, insert, std::string("g"), 6);
            auto a = after.take();
            EXPECT_TRUE(!a && a.error().kind == pg::ErrorKind::Closed);
        }
        // 'd' and 'e' fell with the failed transaction, and 'f' and 'g' were not sent.
        EXPECT_EQ(co_await names_of(*pool), "a,b,c");
    });
}

TEST_F(SessionTest, SimpleProtocolRunsScriptsWithDollarQuotedBodies) {
    with_connection([&](pg::Connection& c) -> asio::awaitable<void> {
        // The function body has semicolons of its own between the $$ marks, so splitting the
        // script at semicolons would break it. The simple protocol takes the whole string and
        // leaves the parsing to the server.
        CO_ASSERT_OK(co_await c.simple(R"(
            CREATE FUNCTION add_thing(n text) RETURNS int LANGUAGE plpgsql AS $$
            DECLARE made int;
            BEGIN
                INSERT INTO things (name) VALUES (n) RETURNING id INTO made;
                RETURN made;
            END;
            $$;
            SELECT add_thing('one');
            SELECT add_thing('two');
        )"));
        EXPECT_EQ(co_await count_things(c), 2);
        // 'three' is new and would succeed alone; 'one' already exists and fails the second
        // SELECT.
        auto failed = co_await c.simple("SELECT add_thing('three'); SELECT add_thing('one');");
        EXPECT_TRUE(!failed && pg::is_unique_violation(failed.error()));
        // One string is one implicit transaction: 'three' went with the failure.
        EXPECT_EQ(co_await count_things(c), 2);
    });
}

TEST_F(SessionTest, TransactionLockBlocksASecondSessionUntilCommit) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // a holds the lock, b waits for it and watch observes. The third session is needed because
        // b cannot answer a query while its own statement is blocked.
        auto a = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        auto b = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        auto watch = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(b);
        CO_ASSERT_OK(watch);
        // A transaction-level lock taken outside a transaction block would be released as soon as
        // its statement ended, so the call is refused.
        EXPECT_FALSE(co_await pg::lock_xact(*a, "outside a transaction"));

        auto ta = co_await pg::begin(*a);
        CO_ASSERT_OK(ta);
        CO_ASSERT_OK(co_await pg::lock_xact(*ta, "credentials.secrets:device-1"));

        auto tb = co_await pg::begin(*b);
        CO_ASSERT_OK(tb);
        // The try form answers at once instead of waiting. The fallback is the wrong answer in
        // both checks, false here and true for the held key, so a failed query cannot pass for the
        // expected result.
        auto other = co_await pg::try_lock_xact(*tb, "credentials.secrets:device-2");
        EXPECT_TRUE(other.value_or(false)) << "a different key is free";
        auto same = co_await pg::try_lock_xact(*tb, "credentials.secrets:device-1");
        EXPECT_FALSE(same.value_or(true)) << "the held key is taken";
        // The same lock as SQL written by hand with the same key.
        auto by_hand = co_await tb->query_value<bool>(
            "SELECT pg_try_advisory_xact_lock(hashtextextended('credentials.secrets:' || $1, 0))",
            "device-1");
        // The SQL joins its prefix to 'device-1' and hashes the same text, so hand-written locks
        // and lock_xact exclude each other. A different key or seed would find the lock free.
        EXPECT_FALSE(by_hand.value_or(true));

        bool got = false;
        const int pid_b = b->backend_pid();
        // Spawned on its own so that this coroutine can go on to observe and commit while b waits.
        // got and tb are captured by reference and must outlive the spawned coroutine.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto r = co_await pg::lock_xact(*tb, "credentials.secrets:device-1");
                got = r.has_value();
            },
            asio::detached);
        // Polls the server's own view of b until it reports a lock wait, which is firmer proof
        // than a fixed sleep. IS NOT DISTINCT FROM gives false rather than NULL while b has no
        // wait event.
        const bool blocked = co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto w = co_await watch->query_value<bool>(
                    "SELECT wait_event_type IS NOT DISTINCT FROM 'Lock' FROM pg_stat_activity "
                    "WHERE pid = $1",
                    pid_b);
                co_return w.value_or(false);
            },
            5s);
        EXPECT_TRUE(blocked);
        // Has to be checked before ta commits, since the commit is what lets the waiter through.
        EXPECT_FALSE(got);
        CO_ASSERT_OK(co_await ta->commit());
        EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return got; }, 5s));
        // tb can be used again here because the wait above has seen its lock call finish.
        CO_ASSERT_OK(co_await tb->commit());
    });
}

TEST_F(SessionTest, StatementPastItsDeadlineFailsAndClosesTheConnection) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        pg::PoolSettings s = small_pool(1);
        s.statement_limit = 200ms;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        const auto start = std::chrono::steady_clock::now();
        auto slow = co_await pool->execute("SELECT pg_sleep(5)");
        // The bound lies between the 200ms limit and the 5s sleep, so passing it means the caller
        // did not sit out the sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(!slow && slow.error().kind == pg::ErrorKind::Timeout);
        // Quick statements over a span longer than the limit never time out;
        // a slow one after them still does, measured from its own start.
        auto c = co_await pool->acquire();
        CO_ASSERT_OK(c);
        // 500ms is two and a half times the limit, while each statement sleeps for about 10ms. A
        // deadline that was not renewed per statement would strike within this loop.
        const auto quick_until = std::chrono::steady_clock::now() + 500ms;
        int quick = 0;
        while (std::chrono::steady_clock::now() < quick_until) {
            CO_ASSERT_OK(co_await c->execute("SELECT pg_sleep(0.01)"));
            ++quick;
        }
        // Up to about fifty statements fit into the span; asking for more than five leaves room
        // for a slow machine.
        EXPECT_GT(quick, 5);
        const auto slow_start = std::chrono::steady_clock::now();
        auto late = co_await c->execute("SELECT pg_sleep(5)");
        const auto took = std::chrono::steady_clock::now() - slow_start;
        EXPECT_TRUE(!late && late.error().kind == pg::ErrorKind::Timeout);
        // A deadline left over from the quick statements would end this one sooner than 200ms.
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 3s);
        // The pool may have just one connection, so the timed-out one is given up here, by
        // overwriting it with an empty one, before the pool is asked again.
        c = pg::Result<pg::Connection>(pg::Connection());
        // The pool replaces the connection it had to give up.
        auto next = co_await pool->query_value<std::int32_t>("SELECT 42");
        CO_ASSERT_OK(next);
        EXPECT_EQ(*next, 42);
    });
}

// Opens a connection; what came of it, into `made`.
asio::awaitable<void> connect_into(asio::any_io_executor ex, std::string conninfo,
                                   std::optional<pg::Result<pg::Connection>>* made) {
    *made = co_await pg::connect(ex, conninfo, 20s);
}

TEST(Connecting, AConnectionItsTaskGivesUpBeforeTheServerAnsweredFailsAsCancelled) {
    // A server that takes the connection and never answers: the task is
    // cancelled while it waits for the server's first word. That is no
    // failure to connect.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Port 0 lets the system choose a free port, which the connection string then reads back.
        asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
        // With TLS and GSS encryption both off, the client has no encryption request to send first
        // and opens with its start-up message.
        const std::string conninfo = fmt::format(
            "host=127.0.0.1 port={} dbname=pelko user=pelko sslmode=disable gssencmode=disable",
            silent.local_endpoint().port());
        auto give_up = std::make_shared<asio::cancellation_signal>();
        std::optional<pg::Result<pg::Connection>> made;
        // The completion handler holds a copy of the shared pointer, because the signal must stay
        // alive as long as its slot is bound to the running coroutine.
        asio::co_spawn(
            ex, connect_into(ex, conninfo, &made),
            asio::bind_cancellation_slot(give_up->slot(), [give_up](std::exception_ptr) {}));
        auto peer = co_await silent.async_accept(asio::use_awaitable);
        // The client's first packet is in: it waits for the answer now.
        char start[8];
        // Whatever bytes arrive are enough. Waiting for them ensures that the cancellation hits
        // the wait for a reply and not the TCP connect.
        co_await peer.async_read_some(asio::buffer(start), asio::use_awaitable);
        // Coroutines started by co_spawn react to terminal cancellation by default, but not to the
        // milder kinds.
        give_up->emit(asio::cancellation_type::terminal);
        // made is dereferenced below, so it must hold a result first. connect was given 20s, so an
        // answer within 5s comes from the cancellation and not from that limit.
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return made.has_value(); }, 5s));
        EXPECT_TRUE(!*made && pg::is_cancelled(made->error()))
            << (*made ? "connected" : pg::describe(made->error()));
    });
}

}  // namespace
}  // namespace pgtest
