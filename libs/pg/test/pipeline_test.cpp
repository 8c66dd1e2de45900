// Single statements of one execution context carried together on one shared
// connection: each caller gets its own answer or error, exclusive borrowers
// and other contexts still get a connection, deadlines and callers that give
// up, schema changes under statements prepared in a pipeline, and many
// threads of one context at once.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.hpp"

namespace pgtest {
namespace {

using namespace std::chrono_literals;

class Lane;

class PipelineTest : public ::testing::Test {
  protected:
    // Opens on `lane` a pool sharing up to `connections` connections, and a
    // connection of the test's own that holds the advisory lock `key`, so
    // that the statements a test sends wait behind it until it goes.
    void open_behind_lock(Lane& lane, std::size_t connections, std::int64_t key,
                          std::optional<pg::Pool>& pool, std::optional<pg::Connection>& admin);

    TestDatabase db_;
};

// A pool whose statements join the shared connection however long the
// oldest in flight has run, so that what a test sees does not hang on how
// fast this machine sends.
pg::PoolSettings sharing_pool(std::size_t n) {
    auto s = small_pool(n);
    s.pipeline_age = 10s;
    return s;
}

// Starts `count` tasks at once on this coroutine's context, task i running
// `run(i)`, in that order, and waits for all of them.
template <class Run>
asio::awaitable<bool> all_at_once(int count, Run run) {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<int>(count);
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            ex,
            [run, i, left]() -> asio::awaitable<void> {
                co_await run(i);
                --*left;
            },
            asio::detached);
    }
    co_return co_await eventually([&]() -> asio::awaitable<bool> { co_return *left == 0; }, 15s);
}

// How many sessions of this database wait for the advisory lock `key`
// (other tests may wait for theirs meanwhile).
asio::awaitable<pg::Result<std::int64_t>> lock_waiters(const pg::Connection& admin,
                                                       std::int64_t key) {
    co_return co_await admin.query_value<std::int64_t>(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND ((classid::int8 << 32) | objid::int8) = $1 AND objsubid = 1",
        key);
}

asio::awaitable<std::int64_t> prepared_count(const pg::Pool& pool, std::string text) {
    auto n = co_await pool.query_value<std::int64_t>(
        "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", text);
    co_return n.value_or(-1);
}

// Waits until every connection of the pool is back in it, as a shared one
// goes once its context has left it unused for a moment: what comes next
// then starts from an idle pool, however slowly this machine runs. (Met on
// its way back, a shared connection is neither shared nor idle, and a
// statement then opens another.)
asio::awaitable<void> until_all_idle(const pg::Pool& pool) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.stats().idle < pool.stats().open && std::chrono::steady_clock::now() < until) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// A single-threaded context with a thread of its own, as the hub's lanes.
class Lane {
  public:
    Lane() : work_(asio::make_work_guard(context)), thread_([this] { context.run(); }) {}
    ~Lane() {
        work_.reset();
        thread_.join();
    }
    // Runs `make()` there and waits for its end.
    template <class Make>
    auto run(Make make) {
        return asio::co_spawn(context, make(), asio::use_future).get();
    }
    asio::io_context context{1};

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

void PipelineTest::open_behind_lock(Lane& lane, std::size_t connections, std::int64_t key,
                                    std::optional<pg::Pool>& pool,
                                    std::optional<pg::Connection>& admin) {
    lane.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(connections));
        CO_ASSERT_OK(p);
        pool = std::move(*p);
        auto a = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(a);
        admin = std::move(*a);
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_lock($1)", key));
    });
}

TEST_F(PipelineTest, StatementsOfOneContextGoTogetherOverOneConnection) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(2));
        CO_ASSERT_OK(pool);
        constexpr int kCallers = 24;
        constexpr int kTexts = 3;
        auto text = [](int k) {
            return fmt::format("SELECT $1::int4 * {}, pg_backend_pid()", k + 2);
        };
        for (int round = 0; round < 2; ++round) {
            co_await until_all_idle(*pool);
            std::vector<std::optional<std::int32_t>> value(kCallers);
            std::set<std::int32_t> pids;
            const bool all = co_await all_at_once(kCallers, [&](int i) -> asio::awaitable<void> {
                const std::string sql = text(i % kTexts);
                auto rows = co_await pool->query(sql, std::int32_t{i});
                if (!rows || rows->size() != 1) {
                    ADD_FAILURE() << i << ": " << (rows ? "rows" : pg::describe(rows.error()));
                    co_return;
                }
                auto got = rows->front().as<std::int32_t, std::int32_t>();
                if (got) {
                    value[i] = std::get<0>(*got);
                    pids.insert(std::get<1>(*got));
                }
            });
            PELKO_CO_ASSERT(all);
            for (int i = 0; i < kCallers; ++i) {
                EXPECT_EQ(value[i], i * (i % kTexts + 2)) << "caller " << i;
            }
            // The second connection the pool may open was never needed.
            EXPECT_EQ(pids.size(), 1u) << "round " << round;
            EXPECT_EQ(pool->stats().open, 1u) << "round " << round;
        }
        // Each text was prepared once, by the first caller that used it; the
        // others bound it, in the same round trip or later.
        co_await until_all_idle(*pool);
        for (int k = 0; k < kTexts; ++k) {
            EXPECT_EQ(co_await prepared_count(*pool, text(k)), 1) << text(k);
        }
    });
}

TEST_F(PipelineTest, AnErrorEndsOnlyItsOwnStatement) {
    db_.run_sql(Login::Owner, "CREATE TABLE u (k int PRIMARY KEY); INSERT INTO u VALUES (1)");
    struct Case {
        std::string name;
        std::string sql;
        std::int32_t arg;
        std::optional<std::int32_t> value;  // else the SQLSTATE
        std::string sqlstate;
    };
    const std::string divide = "SELECT 10 / $1::int4";
    const std::string insert = "INSERT INTO u VALUES ($1) RETURNING k";
    const std::string missing = "SELECT k FROM no_such_table WHERE k = $1";
    const std::string add = "SELECT $1::int4 + 100";
    // Sent in this order, all in flight at once.
    const std::vector<Case> cases = {
        {"a good one first", divide, 5, 2, ""},
        {"division by zero", divide, 0, std::nullopt, "22012"},
        {"the same text after it", divide, 2, 5, ""},
        {"a unique violation", insert, 1, std::nullopt, "23505"},
        {"a new key", insert, 2, 2, ""},
        {"a text that fails its prepare", missing, 1, std::nullopt, "42P01"},
        {"that text again, bound before its prepare failed", missing, 2, std::nullopt, "42P01"},
        {"a new text", add, 1, 101, ""},
        {"the text an earlier caller prepared", add, 2, 102, ""},
        {"a good one last", "SELECT $1::int4", 9, 9, ""},
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(2));
        CO_ASSERT_OK(pool);
        const int n = static_cast<int>(cases.size());
        std::vector<std::optional<pg::Result<std::int32_t>>> got(n);
        const bool all = co_await all_at_once(n, [&](int i) -> asio::awaitable<void> {
            auto v = co_await pool->query_value<std::int32_t>(cases[i].sql, cases[i].arg);
            got[i] = std::move(v);
        });
        PELKO_CO_ASSERT(all);
        for (int i = 0; i < n; ++i) {
            const auto& k = cases[i];
            PELKO_CO_ASSERT(got[i].has_value());
            const auto& r = *got[i];
            if (k.value) {
                EXPECT_TRUE(r && *r == *k.value)
                    << k.name << ": " << (r ? std::to_string(*r) : pg::describe(r.error()));
            } else {
                EXPECT_TRUE(!r && r.error().sqlstate == k.sqlstate)
                    << k.name << ": " << (r ? std::to_string(*r) : pg::describe(r.error()));
            }
        }
        EXPECT_EQ(pool->stats().open, 1u);
        // The good insert stays although statements around it failed, and
        // the text that failed its prepare is not kept.
        auto keys = co_await pool->query_value<std::int64_t>("SELECT count(*) FROM u");
        CO_ASSERT_OK(keys);
        EXPECT_EQ(*keys, 2);
        EXPECT_EQ(co_await prepared_count(*pool, missing), 0);
        EXPECT_EQ(co_await prepared_count(*pool, add), 1);
    });
}

TEST_F(PipelineTest, ExclusiveBorrowersAndOtherContextsAreServedWhileOneContextKeepsItBusy) {
    // Sixteen tasks on `busy` keep statements in flight on the pool's one
    // connection without pause (and may join however old the oldest is):
    // each takes a moment in the server, so their answers come one by one
    // and each caller sends its next before the last of the others is in.
    // A transaction and a borrowed connection on another context, and a
    // transaction on `busy` itself, still get it within their acquire limit.
    asio::io_context home;
    std::optional<pg::Pool> pool;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto s = sharing_pool(1);
            s.acquire_limit = 2s;
            auto p = co_await pg::Pool::connect(home.get_executor(), db_.url(Login::Owner), s);
            CO_ASSERT_OK(p);
            CO_ASSERT_OK(co_await p->simple("CREATE TABLE seen (who text)"));
            pool = std::move(*p);
            home.stop();  // the pool's timers would keep it running
        },
        asio::detached);
    home.run_for(10s);
    ASSERT_TRUE(pool);

    constexpr int kBusyTasks = 16;
    constexpr int kMostQueries = 100000;  // each, a cap should the test fail
    std::atomic<bool> stop{false};
    std::atomic<int> statements{0};
    std::atomic<int> busy_done{0};
    asio::io_context busy(1);
    asio::io_context other(1);
    for (int t = 0; t < kBusyTasks; ++t) {
        asio::co_spawn(
            busy,
            [&, t]() -> asio::awaitable<void> {
                for (int q = 0; q < kMostQueries && !stop.load(); ++q) {
                    auto v = co_await pool->query_value<std::int32_t>(
                        "SELECT $1::int4 FROM pg_sleep(0.001)", t);
                    if (!v || *v != t) {
                        ADD_FAILURE() << (v ? std::to_string(*v) : pg::describe(v.error()));
                        break;
                    }
                    statements.fetch_add(1);
                }
                busy_done.fetch_add(1);
            },
            asio::detached);
    }
    std::thread busy_thread([&] { busy.run_for(60s); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (statements.load() < 100 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    // Each transaction records who ran it; `done` counts the borrowers.
    std::atomic<int> done{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
    };
    auto transaction = [&](std::string who) -> asio::awaitable<void> {
        auto tx = co_await pool->begin();
        if (!tx) {
            fail(who + ": " + pg::describe(tx.error()));
        } else if (auto i = co_await tx->execute("INSERT INTO seen VALUES ($1)", who); !i) {
            fail(who + ": " + pg::describe(i.error()));
        } else if (auto c = co_await tx->commit(); !c) {
            fail(who + ": " + pg::describe(c.error()));
        }
        done.fetch_add(1);
    };
    asio::co_spawn(busy, transaction("busy"), asio::detached);
    asio::co_spawn(other, transaction("other"), asio::detached);
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
            auto c = co_await pool->acquire();
            if (!c) {
                fail("acquire: " + pg::describe(c.error()));
            } else if (auto v = co_await c->query_value<std::int32_t>("SELECT 5"); !v || *v != 5) {
                fail("acquire: the statement on it failed");
            }
            done.fetch_add(1);
        },
        asio::detached);
    std::thread other_thread([&] { other.run_for(30s); });
    const auto borrowers_until = std::chrono::steady_clock::now() + 30s;
    while (done.load() < 3 && std::chrono::steady_clock::now() < borrowers_until) {
        std::this_thread::yield();
    }
    stop.store(true);
    other_thread.join();
    busy_thread.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(busy_done.load(), kBusyTasks);

    std::optional<std::int64_t> seen;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto n = co_await pool->query_value<std::int64_t>("SELECT count(*) FROM seen");
            CO_ASSERT_OK(n);
            seen = *n;
            pool->close();
            pool.reset();
        },
        asio::detached);
    home.restart();
    home.run_for(10s);
    EXPECT_EQ(seen, 2);
}

TEST_F(PipelineTest, ManyThreadsOfOneContextGetTheirOwnAnswers) {
    std::atomic<int> done{0};
    constexpr int kTasks = 64;
    constexpr int kQueries = 40;
    constexpr int kTexts = 4;
    run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(2));
            CO_ASSERT_OK(pool);
            for (int t = 0; t < kTasks; ++t) {
                asio::co_spawn(
                    ex,
                    [&, t]() -> asio::awaitable<void> {
                        for (int q = 0; q < kQueries; ++q) {
                            const int k = (t + q) % kTexts;
                            const std::string sql = fmt::format("SELECT $1::int4 + {}", k);
                            const std::int32_t arg = t * 1000 + q;
                            auto v = co_await pool->query_value<std::int32_t>(sql, arg);
                            if (!v || *v != arg + k) {
                                ADD_FAILURE() << "task " << t << " query " << q << ": "
                                              << (v ? std::to_string(*v) : pg::describe(v.error()));
                                co_return;
                            }
                        }
                        done.fetch_add(1);
                    },
                    asio::detached);
            }
            const bool all = co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return done.load() == kTasks; }, 20s);
            EXPECT_TRUE(all);
            EXPECT_LE(pool->stats().open, 2u);
        },
        std::chrono::seconds(30), 4);
    EXPECT_EQ(done.load(), kTasks);
}

// A statement waiting on a lock another session holds, and two sent behind
// it on the same connection.
struct Blocked {
    std::optional<pg::Result<pg::Rows>> first;
    std::optional<pg::Result<std::int32_t>> second, third;
};

TEST_F(PipelineTest, AnswersAreReadWhileTheCallersThreadIsBusy) {
    // A statement of `spinning` waits on a lock in the server; that context's
    // one thread then spins in a handler. Statements of `other` want the
    // pool's one connection meanwhile. Once the lock goes, the answer is read
    // without `spinning`, the connection goes on, and all of `other`'s
    // statements complete while `spinning` is still busy.
    constexpr std::int64_t kKey = 4715;
    constexpr int kOthers = 5;
    Lane home;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    open_behind_lock(home, 1, kKey, pool, admin);
    ASSERT_TRUE(pool && admin);
    std::atomic<bool> spinning_started{false};
    std::atomic<bool> release{false};
    std::atomic<int> others_done{0};
    std::optional<pg::Result<std::int32_t>> first;
    std::atomic<bool> first_in{false};
    {
        Lane spinning;
        Lane other;
        asio::co_spawn(
            spinning.context,
            [&]() -> asio::awaitable<void> {
                first = co_await pool->query_value<std::int32_t>(
                    "SELECT 7 FROM pg_advisory_xact_lock($1)", kKey);
                first_in = true;
            },
            asio::detached);
        const bool waits = home.run([&]() -> asio::awaitable<bool> {
            co_return co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    auto n = co_await lock_waiters(*admin, kKey);
                    co_return n.value_or(0) == 1;
                },
                5s);
        });
        ASSERT_TRUE(waits);
        asio::post(spinning.context, [&] {
            spinning_started = true;
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!release.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        });
        while (!spinning_started.load()) {
            std::this_thread::yield();
        }
        home.run([&]() -> asio::awaitable<void> {
            CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
        });
        asio::co_spawn(
            other.context,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kOthers; ++i) {
                    auto v = co_await pool->query_value<std::int32_t>("SELECT $1::int4", i);
                    if (!v || *v != i) {
                        ADD_FAILURE() << (v ? std::to_string(*v) : pg::describe(v.error()));
                        co_return;
                    }
                    others_done.fetch_add(1);
                }
            },
            asio::detached);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (others_done.load() < kOthers && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(others_done.load(), kOthers) << "held up by the busy thread";
        EXPECT_FALSE(first_in.load()) << "the busy thread ran meanwhile";
        release = true;
        const auto first_until = std::chrono::steady_clock::now() + 10s;
        while (!first_in.load() && std::chrono::steady_clock::now() < first_until) {
            std::this_thread::yield();
        }
        // Joined here, so that nothing of theirs is left when the pool goes.
        asio::post(spinning.context, [&] { spinning.context.stop(); });
        asio::post(other.context, [&] { other.context.stop(); });
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first && **first == 7) << (*first ? std::to_string(**first) : "error");
    home.run([&]() -> asio::awaitable<void> {
        admin.reset();
        pool->close();
        pool.reset();
        co_return;
    });
}

TEST_F(PipelineTest, AContextDestroyedWhileItsTasksWaitLeavesThePoolWhole) {
    // A task of `doomed` has a statement in flight (waiting on a lock) on the
    // pool's one connection and another waits in the pool's queue when that
    // context is destroyed. Nothing is signalled into it afterwards: once the
    // lock goes the answer is dropped, the connection goes back, and the
    // pool serves the next statement.
    constexpr std::int64_t kKey = 4718;
    Lane home;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    open_behind_lock(home, 1, kKey, pool, admin);
    ASSERT_TRUE(pool && admin);
    auto doomed = std::make_unique<asio::io_context>(1);
    bool ended = false;
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            (void)co_await pool->query("SELECT 1 FROM pg_advisory_xact_lock($1)", kKey);
            ended = true;
        },
        asio::detached);
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            (void)co_await pool->acquire();
            ended = true;
        },
        asio::detached);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool->stats().waiting < 1 && std::chrono::steady_clock::now() < until) {
        doomed->poll();
    }
    ASSERT_EQ(pool->stats().waiting, 1u);
    const bool waits = home.run([&]() -> asio::awaitable<bool> {
        co_return co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto n = co_await lock_waiters(*admin, kKey);
                co_return n.value_or(0) == 1;
            },
            5s);
    });
    ASSERT_TRUE(waits);
    doomed.reset();
    EXPECT_FALSE(ended);
    EXPECT_EQ(pool->stats().waiting, 0u) << "the gone context's waiter is still queued";
    home.run([&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
        auto v = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 9);
        CO_ASSERT_OK(v);
        EXPECT_EQ(*v, 9);
        EXPECT_EQ(pool->stats().open, 1u);
        admin.reset();
        pool->close();
        pool.reset();
    });
}

// How many threads of this process are a pool's reader.
int reader_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "pg-reader" ? 1 : 0;
    }
    return n;
}

TEST_F(PipelineTest, StatementsOfEveryLaneJoinOneConnection) {
    // One statement waits on a lock on the pool's first connection; one
    // statement of each of three other lanes is sent while it waits. None
    // waits in the pool or opens the second connection the pool may open:
    // all four ran on one backend, in one pipeline, each with its own answer.
    constexpr std::int64_t kKey = 4716;
    Lane home;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    open_behind_lock(home, 2, kKey, pool, admin);
    ASSERT_TRUE(pool && admin);
    constexpr int kLanes = 4;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::optional<pg::Result<pg::Rows>>> got(kLanes);
    std::atomic<int> answered{0};
    for (int i = 0; i < kLanes; ++i) {
        lanes.push_back(std::make_unique<Lane>());
        Lane& lane = *lanes.back();
        asio::co_spawn(
            lane.context,
            [&, i]() -> asio::awaitable<void> {
                got[i] = co_await pool->query(
                    i == 0 ? "SELECT 0::int4, pg_backend_pid() FROM pg_advisory_xact_lock($1)"
                           : "SELECT $1::int4, pg_backend_pid()",
                    i == 0 ? kKey : std::int64_t{i});
                answered.fetch_add(1);
            },
            asio::detached);
        // Once this has run, the task above has sent its statement.
        lane.run([]() -> asio::awaitable<void> { co_return; });
        if (i == 0) {
            const bool waits = home.run([&]() -> asio::awaitable<bool> {
                co_return co_await eventually(
                    [&]() -> asio::awaitable<bool> {
                        auto n = co_await lock_waiters(*admin, kKey);
                        co_return n.value_or(0) == 1;
                    },
                    5s);
            });
            ASSERT_TRUE(waits);
        }
    }
    EXPECT_EQ(pool->stats().open, 1u);
    EXPECT_EQ(pool->stats().waiting, 0u);
    EXPECT_EQ(answered.load(), 0);
    home.run([&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (answered.load() < kLanes && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    lanes.clear();
    std::set<std::int32_t> pids;
    for (int i = 0; i < kLanes; ++i) {
        ASSERT_TRUE(got[i].has_value()) << "lane " << i;
        ASSERT_TRUE(*got[i] && (*got[i])->size() == 1)
            << "lane " << i << ": " << (*got[i] ? "rows" : pg::describe(got[i]->error()));
        auto row = (*got[i])->front().as<std::int32_t, std::int32_t>();
        ASSERT_TRUE(row);
        EXPECT_EQ(std::get<0>(*row), i);
        pids.insert(std::get<1>(*row));
    }
    EXPECT_EQ(pids.size(), 1u) << "the lanes' statements went over more than one connection";
    home.run([&]() -> asio::awaitable<void> {
        admin.reset();
        pool->close();
        pool.reset();
        co_return;
    });
}

TEST_F(PipelineTest, AStatementJoiningAConnectionHomedOnAnotherLaneGetsItsAnswer) {
    // A shared connection's answers are read on the context of the task
    // that made it shared. Statements of another lane join it while that
    // task's statement waits on a lock, and get their answers whatever the
    // home does meanwhile; the home's own caller goes on only once its
    // context runs. The server runs them all on one backend, in the order
    // they were sent.
    enum class Home { Idle, Busy, StandingStill };
    struct Case {
        std::string name;
        Home home;
    };
    const std::vector<Case> cases = {
        {"the home runs and has nothing else to do", Home::Idle},
        {"the home is busy in one long handler", Home::Busy},
        {"the home's thread is gone and the context stands still", Home::StandingStill},
    };
    constexpr std::int64_t kKey = 4719;
    constexpr int kJoiners = 6;
    db_.run_sql(Login::Owner, "CREATE SEQUENCE sent");
    const std::string text = "SELECT $1::int4, nextval('sent'), pg_backend_pid()";
    using Row = std::tuple<std::int32_t, std::int64_t, std::int32_t>;
    auto row_of = [](const std::optional<pg::Result<pg::Rows>>& r) -> std::optional<Row> {
        if (!r || !*r || (*r)->size() != 1) {
            return std::nullopt;
        }
        auto v = (*r)->front().as<std::int32_t, std::int64_t, std::int32_t>();
        return v ? std::optional<Row>(*v) : std::nullopt;
    };
    for (const auto& k : cases) {
        Lane owner;
        std::optional<pg::Pool> pool;
        std::optional<pg::Connection> admin;
        open_behind_lock(owner, 1, kKey, pool, admin);
        ASSERT_TRUE(pool && admin) << k.name;
        asio::io_context home(1);
        auto work = asio::make_work_guard(home);
        std::thread home_thread([&] { home.run(); });
        std::optional<pg::Result<pg::Rows>> first;
        std::atomic<bool> first_in{false};
        asio::co_spawn(
            home,
            [&]() -> asio::awaitable<void> {
                first = co_await pool->query(
                    "SELECT 0::int4, nextval('sent'), pg_backend_pid() "
                    "FROM pg_advisory_xact_lock($1)",
                    kKey);
                first_in = true;
            },
            asio::detached);
        const bool waits = owner.run([&]() -> asio::awaitable<bool> {
            co_return co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    auto n = co_await lock_waiters(*admin, kKey);
                    co_return n.value_or(0) == 1;
                },
                5s);
        });
        ASSERT_TRUE(waits) << k.name;
        std::vector<std::optional<pg::Result<pg::Rows>>> got(kJoiners);
        std::atomic<int> answered{0};
        std::atomic<bool> release{false};
        {
            Lane other;
            for (int i = 0; i < kJoiners; ++i) {
                asio::co_spawn(
                    other.context,
                    [&, i]() -> asio::awaitable<void> {
                        got[i] = co_await pool->query(text, std::int32_t{i + 1});
                        answered.fetch_add(1);
                    },
                    asio::detached);
            }
            // Once this has run, each task above has sent its statement.
            other.run([]() -> asio::awaitable<void> { co_return; });
            EXPECT_EQ(pool->stats().waiting, 0u) << k.name;
            if (k.home == Home::Busy) {
                std::atomic<bool> spinning{false};
                asio::post(home, [&] {
                    spinning = true;
                    const auto until = std::chrono::steady_clock::now() + 20s;
                    while (!release.load() && std::chrono::steady_clock::now() < until) {
                        std::this_thread::yield();
                    }
                });
                while (!spinning.load()) {
                    std::this_thread::yield();
                }
            } else if (k.home == Home::StandingStill) {
                home.stop();
                home_thread.join();
            }
            owner.run([&]() -> asio::awaitable<void> {
                CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
            });
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (answered.load() < kJoiners && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            EXPECT_EQ(answered.load(), kJoiners) << k.name << ": held up by the home";
            if (k.home != Home::Idle) {
                EXPECT_FALSE(first_in.load()) << k.name << ": the home ran meanwhile";
            }
            release = true;
            if (k.home == Home::StandingStill) {
                home.restart();
                home_thread = std::thread([&] { home.run(); });
            }
            const auto first_until = std::chrono::steady_clock::now() + 10s;
            while (!first_in.load() && std::chrono::steady_clock::now() < first_until) {
                std::this_thread::yield();
            }
            work.reset();
            home_thread.join();
        }
        const auto home_row = row_of(first);
        ASSERT_TRUE(home_row) << k.name << ": the home's own statement";
        EXPECT_EQ(std::get<0>(*home_row), 0);
        std::int64_t last = std::get<1>(*home_row);
        for (int i = 0; i < kJoiners; ++i) {
            const auto r = row_of(got[i]);
            ASSERT_TRUE(r) << k.name << ", joiner " << i << ": "
                           << (got[i] && !*got[i] ? pg::describe(got[i]->error()) : "no row");
            EXPECT_EQ(std::get<0>(*r), i + 1) << k.name << ": another caller's answer";
            EXPECT_GT(std::get<1>(*r), last) << k.name << ": run out of the order sent";
            EXPECT_EQ(std::get<2>(*r), std::get<2>(*home_row)) << k.name << ": another backend";
            last = std::get<1>(*r);
        }
        owner.run([&]() -> asio::awaitable<void> {
            auto v = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 3);
            CO_ASSERT_OK(v);
            EXPECT_EQ(*v, 3);
            EXPECT_EQ(pool->stats().open, 1u);
            admin.reset();
            pool->close();
            pool.reset();
        });
    }
}

TEST_F(PipelineTest, AHomeDestroyedWithOtherLanesStatementsInFlightHandsThemOver) {
    // The context that made the pool's one connection shared is destroyed
    // while its own statement and those of another lane wait behind a lock
    // there. The other lane's statements are answered once the lock goes;
    // the gone context's is dropped, and the pool goes on whole.
    constexpr std::int64_t kKey = 4720;
    constexpr int kJoiners = 4;
    Lane owner;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    open_behind_lock(owner, 1, kKey, pool, admin);
    ASSERT_TRUE(pool && admin);
    auto lock_waited = [&] {
        return owner.run([&]() -> asio::awaitable<bool> {
            auto n = co_await lock_waiters(*admin, kKey);
            co_return n.value_or(0) == 1;
        });
    };
    auto doomed = std::make_unique<asio::io_context>(1);
    bool ended = false;
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            (void)co_await pool->query("SELECT 1 FROM pg_advisory_xact_lock($1)", kKey);
            ended = true;
        },
        asio::detached);
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool waits = false;
    while (!waits && std::chrono::steady_clock::now() < until) {
        doomed->poll();
        waits = lock_waited();
    }
    ASSERT_TRUE(waits);
    std::vector<std::optional<pg::Result<pg::Rows>>> got(kJoiners);
    std::atomic<int> answered{0};
    {
        Lane other;
        for (int i = 0; i < kJoiners; ++i) {
            asio::co_spawn(
                other.context,
                [&, i]() -> asio::awaitable<void> {
                    got[i] = co_await pool->query("SELECT $1::int4, pg_backend_pid()", i);
                    answered.fetch_add(1);
                },
                asio::detached);
        }
        other.run([]() -> asio::awaitable<void> { co_return; });
        EXPECT_EQ(pool->stats().waiting, 0u) << "they did not join the connection";
        doomed.reset();
        EXPECT_FALSE(ended);
        owner.run([&]() -> asio::awaitable<void> {
            CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
        });
        const auto answers_until = std::chrono::steady_clock::now() + 10s;
        while (answered.load() < kJoiners && std::chrono::steady_clock::now() < answers_until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(answered.load(), kJoiners) << "statements were lost with their home";
        std::set<std::int32_t> backends;
        for (int i = 0; i < kJoiners; ++i) {
            ASSERT_TRUE(*got[i] && (*got[i])->size() == 1)
                << i << ": " << (*got[i] ? "rows" : pg::describe(got[i]->error()));
            auto r = (*got[i])->front().as<std::int32_t, std::int32_t>();
            ASSERT_TRUE(r);
            EXPECT_EQ(std::get<0>(*r), i);
            backends.insert(std::get<1>(*r));
        }
        EXPECT_EQ(backends.size(), 1u);
        // The connection came back whole and serves the next statement.
        other.run([&]() -> asio::awaitable<void> {
            auto v = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
            CO_ASSERT_OK(v);
            EXPECT_EQ(backends.count(*v), 1u) << "the connection was not kept";
        });
    }
    EXPECT_FALSE(ended);
    owner.run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(pool->stats().open, 1u);
        admin.reset();
        pool->close();
        pool.reset();
        co_return;
    });
}

TEST_F(PipelineTest, LanesKeepingBothConnectionsBusyStillLetTransactionsThrough) {
    // Four lanes of eight tasks each keep statements in flight without
    // pause over a pool of two; every answer is right. A transaction and a
    // borrowed connection on a fifth lane, and a transaction on one of the
    // busy lanes, still get a connection within their acquire limit.
    Lane home;
    std::optional<pg::Pool> pool;
    home.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto s = sharing_pool(2);
        s.acquire_limit = 2s;
        auto p = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(p);
        CO_ASSERT_OK(co_await p->simple("CREATE TABLE seen (who text)"));
        pool = std::move(*p);
    });
    ASSERT_TRUE(pool);
    constexpr int kLanes = 4;
    constexpr int kTasks = 8;
    constexpr int kMostQueries = 100000;  // each, a cap should the test fail
    std::atomic<bool> stop{false};
    std::atomic<int> statements{0};
    std::atomic<int> tasks_done{0};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    auto fail = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
    };
    std::atomic<int> borrowers{0};
    auto transaction = [&](std::string who) -> asio::awaitable<void> {
        auto tx = co_await pool->begin();
        if (!tx) {
            fail(who + ": " + pg::describe(tx.error()));
        } else if (auto i = co_await tx->execute("INSERT INTO seen VALUES ($1)", who); !i) {
            fail(who + ": " + pg::describe(i.error()));
        } else if (auto c = co_await tx->commit(); !c) {
            fail(who + ": " + pg::describe(c.error()));
        }
        borrowers.fetch_add(1);
    };
    {
        std::vector<std::unique_ptr<Lane>> lanes;
        for (int l = 0; l < kLanes; ++l) {
            lanes.push_back(std::make_unique<Lane>());
            for (int t = 0; t < kTasks; ++t) {
                const std::int32_t me = l * 100 + t;
                asio::co_spawn(
                    lanes.back()->context,
                    [&, me]() -> asio::awaitable<void> {
                        for (int q = 0; q < kMostQueries && !stop.load(); ++q) {
                            auto v = co_await pool->query_value<std::int32_t>(
                                "SELECT $1::int4 + $2::int4 FROM pg_sleep(0.0005)", me, q);
                            if (!v || *v != me + q) {
                                fail(v ? std::to_string(*v) : pg::describe(v.error()));
                                break;
                            }
                            statements.fetch_add(1);
                        }
                        tasks_done.fetch_add(1);
                    },
                    asio::detached);
            }
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (statements.load() < 200 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        Lane other;
        asio::co_spawn(lanes.front()->context, transaction("busy"), asio::detached);
        asio::co_spawn(other.context, transaction("other"), asio::detached);
        asio::co_spawn(
            other.context,
            [&]() -> asio::awaitable<void> {
                auto c = co_await pool->acquire();
                if (!c) {
                    fail("acquire: " + pg::describe(c.error()));
                } else if (auto v = co_await c->query_value<std::int32_t>("SELECT 5");
                           !v || *v != 5) {
                    fail("acquire: the statement on it failed");
                }
                borrowers.fetch_add(1);
            },
            asio::detached);
        const auto borrowers_until = std::chrono::steady_clock::now() + 20s;
        while (borrowers.load() < 3 && std::chrono::steady_clock::now() < borrowers_until) {
            std::this_thread::yield();
        }
        stop = true;
        const auto tasks_until = std::chrono::steady_clock::now() + 20s;
        while (tasks_done.load() < kLanes * kTasks &&
               std::chrono::steady_clock::now() < tasks_until) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(borrowers.load(), 3);
    EXPECT_EQ(tasks_done.load(), kLanes * kTasks);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GE(statements.load(), 200);
    home.run([&]() -> asio::awaitable<void> {
        auto n = co_await pool->query_value<std::int64_t>("SELECT count(*) FROM seen");
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 2);
        EXPECT_LE(pool->stats().open, 2u);
        pool->close();
        pool.reset();
    });
}

TEST_F(PipelineTest, StatementsInFlightWhenThePoolIsDroppedStillGetTheirAnswers) {
    // Statements of three lanes wait behind a lock when the pool is closed
    // and its last handle dropped. Once the lock goes each gets its answer;
    // then the pool goes: its reader thread ends and its connections close.
    constexpr std::int64_t kKey = 4717;
    Lane home;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    open_behind_lock(home, 2, kKey, pool, admin);
    ASSERT_TRUE(pool && admin);
    EXPECT_EQ(reader_threads(), 1);
    constexpr int kLanes = 3;
    constexpr int kEach = 2;
    std::vector<std::optional<pg::Result<std::int32_t>>> got(kLanes * kEach);
    std::atomic<int> answered{0};
    // Each task holds a handle of its own, so the pool stays while they run.
    auto ask = [&](pg::Pool p, int i) -> asio::awaitable<void> {
        got[i] = co_await p.query_value<std::int32_t>(
            "SELECT $1::int4 FROM pg_advisory_xact_lock($2)", i, kKey);
        answered.fetch_add(1);
    };
    {
        std::vector<std::unique_ptr<Lane>> lanes;
        for (int l = 0; l < kLanes; ++l) {
            lanes.push_back(std::make_unique<Lane>());
            for (int k = 0; k < kEach; ++k) {
                const int i = l * kEach + k;
                asio::co_spawn(lanes.back()->context, ask(*pool, i), asio::detached);
            }
            lanes.back()->run([]() -> asio::awaitable<void> { co_return; });
        }
        const bool waits = home.run([&]() -> asio::awaitable<bool> {
            co_return co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    auto n = co_await lock_waiters(*admin, kKey);
                    co_return n.value_or(0) >= 1;
                },
                5s);
        });
        ASSERT_TRUE(waits);
        home.run([&]() -> asio::awaitable<void> {
            pool->close();
            pool.reset();
            CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock($1)", kKey));
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (answered.load() < kLanes * kEach && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    for (int i = 0; i < kLanes * kEach; ++i) {
        ASSERT_TRUE(got[i].has_value()) << i;
        EXPECT_TRUE(*got[i] && **got[i] == i)
            << i << ": " << (*got[i] ? std::to_string(**got[i]) : pg::describe(got[i]->error()));
    }
    const auto gone_until = std::chrono::steady_clock::now() + 10s;
    while (reader_threads() > 0 && std::chrono::steady_clock::now() < gone_until) {
        std::this_thread::yield();
    }
    EXPECT_EQ(reader_threads(), 0);
    const bool closed = home.run([&]() -> asio::awaitable<bool> {
        co_return co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto n = co_await admin->query_value<std::int64_t>(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()");
                co_return n.value_or(-1) == 0;
            },
            5s);
    });
    EXPECT_TRUE(closed) << "a connection of the pool is still open";
    home.run([&]() -> asio::awaitable<void> {
        admin.reset();
        co_return;
    });
}

TEST_F(PipelineTest, AStatementPastItsLimitEndsTheConnectionForEveryoneBehindIt) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = sharing_pool(1);
        s.statement_limit = 300ms;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        auto before = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(before);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_lock(4712)"));
        Blocked b;
        const bool all = co_await all_at_once(3, [&](int i) -> asio::awaitable<void> {
            if (i == 0) {
                b.first = co_await pool->query("SELECT pg_advisory_xact_lock(4712), 1");
            } else if (i == 1) {
                b.second = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 1);
            } else {
                b.third = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 2);
            }
        });
        PELKO_CO_ASSERT(all);
        EXPECT_TRUE(!*b.first && b.first->error().kind == pg::ErrorKind::Timeout)
            << (*b.first ? std::string("ran") : pg::describe(b.first->error()));
        for (const auto* r : {&*b.second, &*b.third}) {
            EXPECT_TRUE(!*r && pg::is_connection_error(r->error()))
                << (*r ? std::string("ran") : pg::describe(r->error()));
        }
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock(4712)"));
        auto after = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(after);
        EXPECT_NE(*after, *before) << "the timed-out connection was closed";
    });
}

TEST_F(PipelineTest, ACallerThatGivesUpLeavesTheOthersAndTheConnection) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(1));
        CO_ASSERT_OK(pool);
        auto before = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(before);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_lock(4713)"));
        // Held by the first query's completion too: the signal must outlive
        // the coroutine bound to it.
        auto give_up = std::make_shared<asio::cancellation_signal>();
        std::optional<pg::Result<pg::Rows>> first;
        std::optional<pg::Result<std::int32_t>> second;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                first = co_await pool->query("SELECT pg_advisory_xact_lock(4713), 1");
            },
            asio::bind_cancellation_slot(give_up->slot(), [give_up](std::exception_ptr) {}));
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                second = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 7);
            },
            asio::detached);
        // The first waits on the lock in the server, the second behind it.
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto n = co_await lock_waiters(*admin, 4713);
                co_return n.value_or(0) == 1;
            },
            5s));
        give_up->emit(asio::cancellation_type::terminal);
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return first.has_value(); }, 5s));
        EXPECT_FALSE(*first);
        EXPECT_TRUE(!*first && pg::is_cancelled(first->error()))
            << (*first ? "served" : pg::describe(first->error()));
        EXPECT_FALSE(second.has_value()) << "the second did not wait behind the first";
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock(4713)"));
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return second.has_value(); }, 5s));
        EXPECT_TRUE(*second && **second == 7)
            << (*second ? std::to_string(**second) : pg::describe(second->error()));
        auto after = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(after);
        EXPECT_EQ(*after, *before) << "the connection was kept";
    });
}

// Takes the advisory lock in a transaction of the pool, waiting for it;
// what the statement gave, into `waited`.
asio::awaitable<void> wait_in_transaction(pg::Pool pool, std::int64_t key,
                                          std::optional<pg::Result<std::int64_t>>* waited) {
    auto t = co_await pool.begin();
    if (!t) {
        *waited = std::unexpected(t.error());
        co_return;
    }
    *waited = co_await t->execute("SELECT pg_advisory_xact_lock($1)", key);
}

TEST_F(PipelineTest, ATransactionsStatementGivenUpByItsTaskFailsAsCancelledAndThePoolGoesOn) {
    // A statement of a transaction, on a connection of its own, waits in the
    // server when its task is cancelled: the error says it was given up, not
    // that the connection failed, and the pool serves the next statement.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(2));
        CO_ASSERT_OK(pool);
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_lock(4714)"));
        auto give_up = std::make_shared<asio::cancellation_signal>();
        std::optional<pg::Result<std::int64_t>> waited;
        asio::co_spawn(
            ex, wait_in_transaction(*pool, 4714, &waited),
            asio::bind_cancellation_slot(give_up->slot(), [give_up](std::exception_ptr) {}));
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto n = co_await lock_waiters(*admin, 4714);
                co_return n.value_or(0) == 1;
            },
            5s));
        give_up->emit(asio::cancellation_type::terminal);
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return waited.has_value(); }, 5s));
        EXPECT_TRUE(!*waited && pg::is_cancelled(waited->error()) &&
                    !pg::is_connection_error(waited->error()))
            << (*waited ? "served" : pg::describe(waited->error()));
        CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock(4714)"));
        auto next = co_await pool->query_value<std::int32_t>("SELECT $1::int4", 8);
        EXPECT_TRUE(next && *next == 8)
            << (next ? std::to_string(*next) : pg::describe(next.error()));
    });
}

TEST_F(PipelineTest, ACallerServedWhileItsContextsConnectionIsBusyJoinsItIfItsOldestIsYoung) {
    // The context's shared connection carries a statement that waits on a
    // lock; a transaction elsewhere makes the pool's other connection wanted,
    // so a second statement of the context waits in the pool and is served
    // that connection while the first is still in flight. It joins the first
    // (and the connection it was given goes back) when the first is young
    // enough to join; otherwise it runs on the connection it was given.
    struct Case {
        std::string name;
        std::chrono::microseconds age;
        bool joins;
    };
    const std::vector<Case> cases = {
        {"any age joins", std::chrono::microseconds(10s), true},
        {"the default age", pg::PoolSettings{}.pipeline_age, false},
    };
    for (const auto& k : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto s = small_pool(2);
            s.pipeline_age = k.age;
            auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
            CO_ASSERT_OK(pool);
            auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
            CO_ASSERT_OK(admin);
            CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_lock(4714)"));
            std::optional<pg::Result<pg::Rows>> first;
            std::optional<pg::Result<std::int32_t>> second;
            bool transaction_done = false;
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    first = co_await pool->query(
                        "SELECT pg_advisory_xact_lock(4714), pg_backend_pid()");
                },
                asio::detached);
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    auto n = co_await lock_waiters(*admin, 4714);
                    co_return n.value_or(0) == 1;
                },
                5s));
            auto held = co_await pool->acquire();
            CO_ASSERT_OK(held);
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    auto tx = co_await pool->begin();
                    if (tx) {
                        (void)co_await tx->commit();
                    }
                    transaction_done = true;
                },
                asio::detached);
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 1; }, 5s));
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    second = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
                },
                asio::detached);
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 2; }, 5s));
            *held = pg::Connection();  // to the transaction, then to the second statement
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    co_return transaction_done && pool->stats().waiting == 0 &&
                        (!k.joins || pool->stats().idle == 1) && (k.joins || second);
                },
                5s));
            EXPECT_EQ(second.has_value(), !k.joins) << k.name;
            CO_ASSERT_OK(co_await admin->execute("SELECT pg_advisory_unlock(4714)"));
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return first&& second; }, 5s));
            PELKO_CO_ASSERT(first->has_value() && (*first)->size() == 1);
            CO_ASSERT_OK(*second);
            const auto first_pid = (*first)->front().get<std::int32_t>(1);
            CO_ASSERT_OK(first_pid);
            EXPECT_EQ(**second == *first_pid, k.joins) << k.name;
        });
    }
}

TEST_F(PipelineTest, AStatementWaitingInThePoolIsSentWhenAConnectionComesBackBeforeItsThreadRuns) {
    // Everything runs on this thread, each context only when told. The
    // pool's one connection is lent; two statements of `waiting` queue for
    // it and that context stands still. The connection given back sends
    // both at once (their rows are in), and once `waiting` runs they get
    // their answers.
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    asio::io_context home;
    asio::io_context waiting;
    std::optional<pg::Pool> pool;
    std::optional<pg::Connection> admin;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto p = co_await pg::Pool::connect(home.get_executor(), db_.url(Login::Owner),
                                                small_pool(1));
            CO_ASSERT_OK(p);
            pool = std::move(*p);
            auto a = co_await pg::connect(home.get_executor(), db_.url(Login::Owner), 10s);
            CO_ASSERT_OK(a);
            admin = std::move(*a);
            home.stop();  // the pool's timers would keep it running
        },
        asio::detached);
    home.run_for(10s);
    ASSERT_TRUE(pool && admin);
    auto run_home = [&](auto make) {
        home.restart();
        asio::co_spawn(home, make(), [&](std::exception_ptr) { home.stop(); });
        home.run_for(10s);
    };
    std::optional<pg::Connection> held;
    run_home([&]() -> asio::awaitable<void> {
        auto c = co_await pool->acquire();
        CO_ASSERT_OK(c);
        held = std::move(*c);
    });
    ASSERT_TRUE(held);
    std::vector<std::optional<pg::Result<std::int64_t>>> inserted(2);
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            waiting,
            [&, i]() -> asio::awaitable<void> {
                inserted[i] = co_await pool->execute("INSERT INTO t VALUES ($1)", i);
            },
            asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool->stats().waiting < 2 && std::chrono::steady_clock::now() < until) {
        waiting.poll();
    }
    ASSERT_EQ(pool->stats().waiting, 2u);
    held.reset();  // given back here, on this thread
    bool in = false;
    run_home([&]() -> asio::awaitable<void> {
        in = co_await eventually(
            [&]() -> asio::awaitable<bool> {
                auto n = co_await admin->query_value<std::int64_t>("SELECT count(*) FROM t");
                co_return n.value_or(0) == 2;
            },
            5s);
    });
    EXPECT_TRUE(in) << "the statements were not sent while their context stood still";
    EXPECT_FALSE(inserted[0] || inserted[1]);
    const auto answers_until = std::chrono::steady_clock::now() + 10s;
    while (!(inserted[0] && inserted[1]) && std::chrono::steady_clock::now() < answers_until) {
        waiting.run_one_for(100ms);
    }
    for (const auto& r : inserted) {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r && **r == 1) << (*r ? std::to_string(**r) : pg::describe(r->error()));
    }
    // The connection went back when their answers were in: it serves here.
    run_home([&]() -> asio::awaitable<void> {
        auto n = co_await pool->query_value<std::int64_t>("SELECT count(*) FROM t");
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 2);
        admin.reset();
        pool->close();
        pool.reset();
    });
    waiting.restart();
    waiting.run_for(1s);  // the waiting tasks' timers, cancelled
}

TEST_F(PipelineTest, ASchemaChangeUnderAStatementPreparedInAPipelineIsPreparedAfresh) {
    db_.run_sql(Login::Owner, "CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), sharing_pool(1));
        CO_ASSERT_OK(pool);
        constexpr int kCallers = 6;
        auto batch = [&](int columns) -> asio::awaitable<bool> {
            std::vector<int> seen(kCallers, -1);
            const bool all = co_await all_at_once(kCallers, [&](int i) -> asio::awaitable<void> {
                auto rows = co_await pool->query("SELECT * FROM t");
                if (!rows) {
                    ADD_FAILURE() << i << ": " << pg::describe(rows.error());
                } else if (rows->size() == 1) {
                    seen[i] = rows->columns();
                }
            });
            co_return all&& seen == std::vector<int>(kCallers, columns);
        };
        EXPECT_TRUE(co_await batch(1));
        auto admin = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(admin);
        CO_ASSERT_OK(co_await admin->simple("ALTER TABLE t ADD COLUMN b int DEFAULT 5"));
        EXPECT_TRUE(co_await batch(2));
        auto b = co_await pool->query_value<std::int32_t>("SELECT b FROM t");
        CO_ASSERT_OK(b);
        EXPECT_EQ(*b, 5);
    });
}

}  // namespace
}  // namespace pgtest
