// Statements prepared on the connection's first use of their text: run
// prepared afterwards, kept across hand-backs, never kept when the prepare
// fails, prepared afresh when the server no longer holds them or a schema
// change altered their result, bounded in number, and within the
// statement's deadline.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../src/statement_cache.hpp"
#include "support.hpp"

namespace pgtest {
namespace {

using namespace std::chrono_literals;

class PreparedTest : public ::testing::Test {
  protected:
    TestDatabase db_;
};

// How the session's prepared statements stand: per statement text, its
// parameter types and how often it was run (the plan cache counts every
// run of a prepared statement, and none of an unnamed one).
struct Prepared {
    std::string types;
    std::int64_t runs = 0;
    friend bool operator==(const Prepared&, const Prepared&) = default;
};

asio::awaitable<std::vector<Prepared>> prepared_as(pg::Executor db, std::string_view text) {
    std::vector<Prepared> out;
    auto rows = co_await db.query(
        "SELECT array_to_string(parameter_types::text[], ','), generic_plans + custom_plans "
        "FROM pg_prepared_statements WHERE statement = $1 ORDER BY 1",
        std::string(text));
    if (!rows) {
        ADD_FAILURE() << pg::describe(rows.error());
        co_return out;
    }
    for (auto row : *rows) {
        out.push_back(
            Prepared{row.get<std::string>(0).value_or("?"), row.get<std::int64_t>(1).value_or(-1)});
    }
    co_return out;
}

asio::awaitable<std::int64_t> prepared_count(pg::Executor db) {
    auto n = co_await db.query_value<std::int64_t>("SELECT count(*) FROM pg_prepared_statements");
    co_return n.value_or(-1);
}

TEST_F(PreparedTest, StatementsArePreparedOncePerConnectionAndTypes) {
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        constexpr std::string_view kAdd = "SELECT $1 + 1";
        for (std::int32_t i = 0; i < 5; ++i) {
            // Given back and borrowed again each time.
            auto v = co_await pool->query_value<std::int32_t>(kAdd, i);
            CO_ASSERT_OK(v);
            EXPECT_EQ(*v, i + 1);
        }
        // The same text with another parameter type is another statement:
        // the server reads the parameter by its declared type.
        auto wide = co_await pool->query_value<std::int64_t>(kAdd, std::int64_t{1} << 40);
        CO_ASSERT_OK(wide);
        EXPECT_EQ(*wide, (std::int64_t{1} << 40) + 1);
        // Prepared inside a transaction that is then dropped: the statement
        // outlives the rollback (prepared statements are not transactional).
        constexpr std::string_view kInsert = "INSERT INTO t VALUES ($1)";
        {
            auto tx = co_await pool->begin();
            CO_ASSERT_OK(tx);
            CO_ASSERT_OK(co_await tx->execute(kInsert, std::int32_t{1}));
        }
        CO_ASSERT_OK(co_await pool->execute(kInsert, std::int32_t{2}));
        auto rows = co_await pool->query_value<std::int64_t>("SELECT count(*) FROM t");
        CO_ASSERT_OK(rows);
        EXPECT_EQ(*rows, 1);

        auto c = co_await pool->acquire();
        CO_ASSERT_OK(c);
        const auto seen1 = co_await prepared_as(*c, kAdd);
        EXPECT_EQ(seen1, (std::vector<Prepared>{{"bigint", 1}, {"integer", 5}}));
        const auto seen2 = co_await prepared_as(*c, kInsert);
        EXPECT_EQ(seen2, (std::vector<Prepared>{{"integer", 2}}));
        // Another connection has prepared nothing of these.
        auto other = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(other);
        const auto none = co_await prepared_as(*other, kAdd);
        EXPECT_TRUE(none.empty());
    });
}

TEST_F(PreparedTest, AFailedPrepareIsReportedAndNothingIsKept) {
    struct Case {
        std::string sql;
        std::string sqlstate;
    };
    const std::vector<Case> cases = {
        {"SELEC $1::int4", "42601"},
        {"SELECT count(*) FROM later WHERE v = $1", "42P01"},
        {"SELECT 1; SELECT $1::int4", "42601"},
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(c);
        const int pid = c->backend_pid();
        for (const auto& k : cases) {
            for (int i = 0; i < 2; ++i) {
                auto r = co_await c->query(k.sql, std::int32_t{1});
                EXPECT_TRUE(!r && r.error().kind == pg::ErrorKind::Statement &&
                            r.error().sqlstate == k.sqlstate)
                    << k.sql << ": " << (r ? std::string("ran") : pg::describe(r.error()));
            }
            const auto kept = co_await prepared_as(*c, k.sql);
            EXPECT_TRUE(kept.empty()) << k.sql;
        }
        // A failed prepare inside a transaction fails the transaction, as any
        // failed statement does; the connection goes on afterwards.
        {
            auto tx = co_await pg::begin(*c);
            CO_ASSERT_OK(tx);
            auto r = co_await tx->query(cases[0].sql, std::int32_t{1});
            EXPECT_FALSE(r.has_value());
            auto next = co_await tx->query_value<std::int32_t>("SELECT 2");
            EXPECT_TRUE(!next && next.error().sqlstate == "25P02");
            CO_ASSERT_OK(co_await tx->rollback());
        }
        // Once the table is there, the same text is prepared and runs.
        CO_ASSERT_OK(
            co_await c->simple("CREATE TABLE later (v int); INSERT INTO later VALUES (1)"));
        auto n = co_await c->query_value<std::int64_t>(cases[1].sql, std::int32_t{1});
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 1);
        EXPECT_EQ(c->backend_pid(), pid);
    });
}

TEST_F(PreparedTest, ASchemaChangeUnderAPreparedStatementIsPreparedAfresh) {
    db_.run_sql(Login::Owner, "CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(c);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        constexpr std::string_view kAll = "SELECT * FROM t WHERE a > $1";
        for (int i = 0; i < 2; ++i) {
            auto rows = co_await c->query(kAll, std::int32_t{0});
            CO_ASSERT_OK(rows);
            EXPECT_EQ(rows->columns(), 1);
        }
        // Outside a transaction the stale statement is prepared again at once
        // and the caller sees only the new columns.
        CO_ASSERT_OK(co_await admin->simple("ALTER TABLE t ADD COLUMN b text DEFAULT 'x'"));
        auto wider = co_await c->query(kAll, std::int32_t{0});
        CO_ASSERT_OK(wider);
        EXPECT_EQ(wider->columns(), 2);
        EXPECT_EQ(wider->front().get<std::string>(1).value_or(""), "x");
        // Inside one, the refusal is the transaction's end (nothing can be
        // run again there); after it the statement is prepared afresh.
        CO_ASSERT_OK(co_await admin->simple("ALTER TABLE t ADD COLUMN c int DEFAULT 3"));
        {
            auto tx = co_await pg::begin(*c);
            CO_ASSERT_OK(tx);
            auto r = co_await tx->query(kAll, std::int32_t{0});
            EXPECT_TRUE(!r && r.error().sqlstate == "0A000")
                << (r ? std::string("ran") : pg::describe(r.error()));
            CO_ASSERT_OK(co_await tx->rollback());
        }
        auto widest = co_await c->query(kAll, std::int32_t{0});
        CO_ASSERT_OK(widest);
        EXPECT_EQ(widest->columns(), 3);
        EXPECT_EQ(widest->front().get<std::int32_t>(2).value_or(0), 3);
    });
}

TEST_F(PreparedTest, StatementsWithoutParametersThatArePlannedAreNotKept) {
    // Kept prepared, a read first run on an empty table would keep a plan
    // made for it after the table filled up: one without parameters (which
    // only ever has its generic plan) is not kept at all. Only statements the
    // server plans are meant; one with parameters is kept, and prepared
    // afresh once it is past its age.
    struct Case {
        std::string sql;
        bool with_parameter;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"SELECT count(*) FROM t", false, false},
        {"  with n AS (SELECT count(*) FROM t) SELECT * FROM n", false, false},
        {"-- the newest\nSELECT max(v) FROM t", false, false},
        {"(SELECT 1) UNION (SELECT 2)", false, false},
        {"UPDATE t SET v = v", false, false},
        {"SHOW server_version", false, true},
        {"SELECT count(*) FROM t WHERE v > $1", true, true},
    };
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(c);
        for (const auto& k : cases) {
            // More runs than the server makes custom plans before it would
            // settle on a generic one.
            for (int i = 0; i < 8; ++i) {
                pg::Result<pg::Rows> r = pg::Rows{};
                if (k.with_parameter) {
                    r = co_await c->query(k.sql, std::int32_t{0});
                } else {
                    r = co_await c->query(k.sql);
                }
                CO_ASSERT_OK(r);
            }
            const auto seen = co_await prepared_as(*c, k.sql);
            EXPECT_EQ(seen.size(), k.kept ? 1u : 0u) << k.sql;
        }
    });
}

TEST(StatementCache, AStatementPastItsAgeIsPreparedAfresh) {
    pg::detail::StatementCache young(std::chrono::hours(1));
    const std::string key = std::string(young.key("SELECT $1", 0, nullptr));
    young.add(key, young.next_name());
    ASSERT_NE(young.find(key), nullptr);
    EXPECT_EQ(*young.find(key), "pelko_1");

    pg::detail::StatementCache old(std::chrono::nanoseconds(0));
    old.add(key, old.next_name());
    EXPECT_EQ(old.find(key), nullptr) << "past its age, it is to be prepared again";
    old.add(key, old.next_name());
    EXPECT_EQ(old.size(), 1u);
    EXPECT_EQ(old.take_closing(true), std::vector<std::string>{"pelko_1"})
        << "the old name is let go";
}

// The test's plan clock: the steady clock moved on by `plan_clock_ahead`.
std::atomic<std::int64_t> plan_clock_ahead{0};  // nanoseconds
std::chrono::steady_clock::time_point moved_clock() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(plan_clock_ahead.load());
}

asio::awaitable<std::vector<std::string>> prepared_names(pg::Executor db, std::string text) {
    std::vector<std::string> out;
    auto rows = co_await db.query(
        "SELECT name FROM pg_prepared_statements WHERE statement = $1 ORDER BY name", text);
    if (!rows) {
        ADD_FAILURE() << pg::describe(rows.error());
        co_return out;
    }
    for (auto row : *rows) {
        out.push_back(row.get<std::string>(0).value_or("?"));
    }
    co_return out;
}

// A connection runs a statement on its first prepare for half a minute and
// prepares it afresh after that, on the clock the cache ages by: a plan made
// for an empty table must not outlive the table's first growth for long.
TEST_F(PreparedTest, AConnectionPreparesAStatementAfreshPastThePlanAge) {
    pg::detail::set_plan_clock(&moved_clock);
    struct Reset {
        ~Reset() {
            pg::detail::set_plan_clock(nullptr);
            plan_clock_ahead = 0;
        }
    } reset;
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(c);
        const std::string sql = "SELECT count(*) FROM t WHERE v > $1";
        auto run = [&]() -> asio::awaitable<void> {
            auto r = co_await c->query(sql, std::int32_t{0});
            EXPECT_TRUE(r) << (r ? "" : pg::describe(r.error()));
        };
        co_await run();
        const auto first = co_await prepared_names(*c, sql);
        if (first.size() != 1) {
            ADD_FAILURE() << "prepared " << first.size() << " times";
            co_return;
        }

        plan_clock_ahead = std::chrono::nanoseconds(28s).count();
        co_await run();
        EXPECT_EQ(co_await prepared_names(*c, sql), first) << "still within its age";

        plan_clock_ahead = std::chrono::nanoseconds(32s).count();
        co_await run();
        const auto after = co_await prepared_names(*c, sql);
        EXPECT_EQ(after.size(), 2u) << "past its age, it is prepared again under a new name";
        auto runs = co_await prepared_as(*c, sql);
        std::sort(runs.begin(), runs.end(),
                  [](const Prepared& a, const Prepared& b) { return a.runs < b.runs; });
        EXPECT_EQ(runs, (std::vector<Prepared>{{"integer", 1}, {"integer", 2}}))
            << "the old statement ran twice, the fresh one once";
    });
}

TEST_F(PreparedTest, StatementsTheServerLetGoOfArePreparedAgain) {
    struct Case {
        std::string name;
        std::string sql;
        bool simple;
    };
    const std::vector<Case> cases = {
        {"DISCARD ALL", "DISCARD ALL", true},
        {"DEALLOCATE ALL as a statement", "DEALLOCATE ALL", false},
        // Unseen by the client: the next run finds its statement gone.
        {"DEALLOCATE ALL inside a function", "DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$", true},
    };
    for (const auto& k : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
            CO_ASSERT_OK(c);
            constexpr std::string_view kTwice = "SELECT $1::int4 * 2";
            auto before = co_await c->query_value<std::int32_t>(kTwice, std::int32_t{4});
            CO_ASSERT_OK(before);
            if (k.simple) {
                CO_ASSERT_OK(co_await c->simple(k.sql));
            } else {
                CO_ASSERT_OK(co_await c->execute(k.sql));
            }
            // The count itself has no parameters, so it runs unnamed.
            const auto left = co_await prepared_count(*c);
            EXPECT_EQ(left, 0) << k.name;
            for (std::int32_t i = 0; i < 2; ++i) {
                auto after = co_await c->query_value<std::int32_t>(kTwice, i);
                EXPECT_EQ(after.value_or(-1), i * 2)
                    << k.name << ": " << (after ? "" : pg::describe(after.error()));
            }
            const auto seen3 = co_await prepared_as(*c, kTwice);
            EXPECT_EQ(seen3, (std::vector<Prepared>{{"integer", 2}})) << k.name;
        });
    }
}

TEST_F(PreparedTest, AConnectionKeepsABoundedNumberOfStatements) {
    using pg::detail::StatementCache;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(c);
        const int texts = static_cast<int>(StatementCache::kLimit) * 2 + 3;
        std::int64_t most = 0;
        // The second round runs each statement in a transaction of its own
        // and counts inside it, where nothing is deallocated.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < texts; ++i) {
                const std::string sql = fmt::format("SELECT $1::int4 + {}", i);
                std::optional<pg::Transaction> tx;
                if (round == 1) {
                    auto t = co_await pg::begin(*c);
                    CO_ASSERT_OK(t);
                    tx.emplace(std::move(*t));
                }
                const pg::Executor on = tx ? pg::Executor(*tx) : pg::Executor(*c);
                auto v = co_await on.query_value<std::int32_t>(sql, std::int32_t{1});
                if (!v || *v != i + 1) {
                    ADD_FAILURE() << sql << ": "
                                  << (v ? std::to_string(*v) : pg::describe(v.error()));
                    co_return;
                }
                if (i % 50 == 0) {
                    const auto now = co_await prepared_count(on);
                    most = std::max(most, now);
                }
                if (tx) {
                    CO_ASSERT_OK(co_await tx->commit());
                }
            }
        }
        EXPECT_GT(most, 50);
        EXPECT_LE(most,
                  static_cast<std::int64_t>(StatementCache::kLimit + StatementCache::kCloseBatch));
        // The most recent ones are still prepared, the first ones were let go.
        const std::string last = fmt::format("SELECT $1::int4 + {}", texts - 1);
        const auto seen4 = co_await prepared_as(*c, last);
        EXPECT_EQ(seen4, (std::vector<Prepared>{{"integer", 1}}));
        const auto first = co_await prepared_as(*c, "SELECT $1::int4 + 0");
        EXPECT_TRUE(first.empty());
    });
}

TEST_F(PreparedTest, APrepareThatWaitsObeysTheStatementDeadline) {
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(1);
        s.statement_limit = 300ms;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        // Parsing a statement takes a lock on the tables it names, so with
        // the table locked the first use of the text waits in its prepare.
        auto lock = co_await pg::begin(*admin);
        CO_ASSERT_OK(lock);
        CO_ASSERT_OK(co_await lock->execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
        constexpr std::string_view kCount = "SELECT count(*) FROM t";
        const auto start = std::chrono::steady_clock::now();
        auto blocked = co_await pool->query_value<std::int64_t>(kCount);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(!blocked && blocked.error().kind == pg::ErrorKind::Timeout)
            << (blocked ? std::string("ran") : pg::describe(blocked.error()));
        CO_ASSERT_OK(co_await lock->commit());
        // The pool gave that connection up; its replacement prepares anew.
        auto n = co_await pool->query_value<std::int64_t>(kCount);
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 0);
    });
}

TEST_F(PreparedTest, AStatementCancelledInItsPrepareGivesUpItsConnection) {
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        auto first = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(first);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        auto lock = co_await pg::begin(*admin);
        CO_ASSERT_OK(lock);
        CO_ASSERT_OK(co_await lock->execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
        constexpr std::string_view kCount = "SELECT count(*) FROM t";
        // The caller gives the statement up while its prepare waits.
        asio::steady_timer timer(ex, 200ms);
        auto statement = pool->query_value<std::int64_t>(kCount);
        auto given_up = timer.async_wait(asio::use_awaitable);
        auto won = co_await (std::move(statement) || std::move(given_up));
        EXPECT_EQ(won.index(), 1u);
        CO_ASSERT_OK(co_await lock->commit());
        // That connection is never handed out again, half-way through its
        // pipeline: the next statement runs on a new one.
        auto next = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(next);
        EXPECT_NE(*next, *first);
        auto n = co_await pool->query_value<std::int64_t>(kCount);
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 0);
    });
}

}  // namespace
}  // namespace pgtest
