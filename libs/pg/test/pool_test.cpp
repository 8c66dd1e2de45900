// The pool: limits, arrival order, replacing connections the server ended,
// the first-connection retries and what connection failures look like.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace pgtest {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
  protected:
    TestDatabase db_;
};

TEST_F(PoolTest, AcquireFailsAfterItsLimitWhenEveryConnectionIsLent) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(2);
        // Also the limit of the pool's first connection: long enough that a
        // loaded machine still makes it in time.
        s.acquire_limit = 1s;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        auto a = co_await pool->acquire();
        auto b = co_await pool->acquire();
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(b);
        EXPECT_NE(a->backend_pid(), b->backend_pid());
        const auto start = std::chrono::steady_clock::now();
        auto c = co_await pool->acquire();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(!c && c.error().kind == pg::ErrorKind::PoolTimeout);
        EXPECT_GE(waited, 1s);
        EXPECT_LT(waited, 4s);
        EXPECT_EQ(pool->stats().open, 2u);
        EXPECT_EQ(pool->stats().waiting, 0u);
        // Giving one back makes room at once.
        *b = pg::Connection();
        auto d = co_await pool->acquire();
        CO_ASSERT_OK(d);
    });
}

TEST_F(PoolTest, WaitersGetConnectionsInArrivalOrder) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        auto held = co_await pool->acquire();
        CO_ASSERT_OK(held);
        std::vector<int> order;
        constexpr int kWaiters = 5;
        for (int i = 0; i < kWaiters; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    auto c = co_await pool->acquire();
                    if (c) {
                        order.push_back(i);
                        // Hold it across a round trip so the others stay queued.
                        co_await c->execute("SELECT 1");
                    }
                },
                asio::detached);
            // The next waiter arrives only after this one is queued.
            const bool queued = co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    co_return pool->stats().waiting == static_cast<std::size_t>(i + 1);
                },
                2s);
            PELKO_CO_ASSERT(queued);
        }
        *held = pg::Connection();
        const bool all = co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return order.size() == kWaiters; }, 5s);
        EXPECT_TRUE(all);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    });
}

TEST_F(PoolTest, ReplacesAConnectionTheServerEndedWhileIdle) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        auto first = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(first);
        auto admin = co_await pg::connect(ex, db_.url(Login::Superuser), 10s);
        CO_ASSERT_OK(admin);
        // Waits (up to 5 s) until the server process has gone.
        auto ended =
            co_await admin->query_value<bool>("SELECT pg_terminate_backend($1, 5000)", *first);
        CO_ASSERT_OK(ended);
        EXPECT_TRUE(*ended);
        auto second = co_await pool->query_value<std::int32_t>("SELECT pg_backend_pid()");
        CO_ASSERT_OK(second);
        EXPECT_NE(*second, *first);
    });
}

TEST_F(PoolTest, GivenBackConnectionsAreCleanedBeforeReuse) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(1));
        CO_ASSERT_OK(pool);
        CO_ASSERT_OK(co_await pool->simple("CREATE TABLE t (v int)"));
        {
            auto tx = co_await pool->begin();
            CO_ASSERT_OK(tx);
            CO_ASSERT_OK(co_await tx->execute("INSERT INTO t VALUES (1)"));
            // Dropped with its connection: back to the pool uncommitted.
        }
        {
            auto c = co_await pool->acquire();
            CO_ASSERT_OK(c);
            CO_ASSERT_OK(co_await pg::lock_session(*c, "held"));
        }
        auto other = co_await pg::connect(ex, db_.url(Login::Owner), 10s);
        CO_ASSERT_OK(other);
        auto c = co_await pool->acquire();
        CO_ASSERT_OK(c);
        auto n = co_await c->query_value<std::int64_t>("SELECT count(*) FROM t");
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 0);
        auto free = co_await pg::try_lock_session(*other, "held");
        EXPECT_TRUE(free.value_or(false)) << "the session lock went with the hand-back";
    });
}

TEST_F(PoolTest, ADroppedTransactionLetsGoOfItsLocksWhenItsConnectionGoesBack) {
    // The next transaction to want the lock may well get another connection
    // than the one that held it: the lock must not wait for that one's reuse.
    db_.run_sql(Login::Owner, "CREATE TABLE t (v int)");
    for (const std::size_t depth : {std::size_t{32}, std::size_t{1}}) {
        SCOPED_TRACE(fmt::format("pipeline depth {}", depth));
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto s = small_pool(2);
            s.pipeline_depth = depth;
            auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
            CO_ASSERT_OK(pool);
            auto other = co_await pool->acquire();
            CO_ASSERT_OK(other);
            int dropped_on = 0;
            {
                auto tx = co_await pool->begin();
                CO_ASSERT_OK(tx);
                CO_ASSERT_OK(co_await tx->execute("LOCK TABLE t IN EXCLUSIVE MODE"));
                CO_ASSERT_OK(co_await tx->execute("INSERT INTO t VALUES (1)"));
                auto pid = co_await tx->query_value<std::int32_t>("SELECT pg_backend_pid()");
                CO_ASSERT_OK(pid);
                dropped_on = *pid;
                // Dropped without commit: its connection goes back.
            }
            EXPECT_NE(other->backend_pid(), dropped_on);
            auto tx = co_await pg::begin(*other);
            CO_ASSERT_OK(tx);
            // The deadline of the wait for the lock, so that a lock left held
            // fails here rather than hangs.
            CO_ASSERT_OK(co_await tx->simple("SET LOCAL lock_timeout = '10s'"));
            auto locked = co_await tx->execute("LOCK TABLE t IN EXCLUSIVE MODE");
            if (!locked) {
                ADD_FAILURE() << "the dropped transaction still held its lock: "
                              << pg::describe(locked.error());
                co_return;
            }
            auto n = co_await tx->query_value<std::int64_t>("SELECT count(*) FROM t");
            CO_ASSERT_OK(n);
            EXPECT_EQ(*n, 0);
            CO_ASSERT_OK(co_await tx->commit());
            *other = pg::Connection();
            const bool settled = co_await eventually(
                [&]() -> asio::awaitable<bool> {
                    const auto st = pool->stats();
                    co_return st.open == 2 && st.idle == 2;
                },
                5s);
            EXPECT_TRUE(settled) << "open " << pool->stats().open << ", idle "
                                 << pool->stats().idle;
        });
    }
}

// Begins a transaction, takes a lock in it and drops it uncommitted.
asio::awaitable<void> drop_a_locking_transaction(pg::Pool pool, bool* dropped) {
    auto tx = co_await pool.begin();
    CO_ASSERT_OK(tx);
    CO_ASSERT_OK(co_await tx->execute("SELECT pg_advisory_xact_lock(1)"));
    *dropped = true;
}

TEST_F(PoolTest, ABorrowersContextMayGoWhileTheTransactionItDroppedIsRolledBack) {
    // The rollback runs on the pool's own thread; the borrower's context,
    // whose reactor the connection was registered with, goes at once.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(2));
        CO_ASSERT_OK(pool);
        for (int round = 0; round < 20; ++round) {
            bool dropped = false;
            {
                asio::io_context lane(1);
                asio::co_spawn(lane, drop_a_locking_transaction(*pool, &dropped), asio::detached);
                lane.run_for(10s);
            }
            PELKO_CO_ASSERT(dropped);
            auto tx = co_await pool->begin();
            CO_ASSERT_OK(tx);
            CO_ASSERT_OK(co_await tx->simple("SET LOCAL lock_timeout = '10s'"));
            CO_ASSERT_OK(co_await tx->execute("SELECT pg_advisory_xact_lock(1)"));
            CO_ASSERT_OK(co_await tx->commit());
        }
    });
}

TEST_F(PoolTest, AGivenBackConnectionWhoseRollbackFailsMakesRoomForAWaiter) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(1);
        s.acquire_limit = 5s;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        auto admin = co_await pg::connect(ex, db_.url(Login::Superuser), 10s);
        CO_ASSERT_OK(admin);
        std::optional<pg::Result<std::int32_t>> waiter;
        int ended_pid = 0;
        {
            auto tx = co_await pool->begin();
            CO_ASSERT_OK(tx);
            auto pid = co_await tx->query_value<std::int32_t>("SELECT pg_backend_pid()");
            CO_ASSERT_OK(pid);
            ended_pid = *pid;
            // Waits (up to 5 s) until the server process has gone.
            auto ended =
                co_await admin->query_value<bool>("SELECT pg_terminate_backend($1, 5000)", *pid);
            CO_ASSERT_OK(ended);
            EXPECT_TRUE(*ended);
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    auto c = co_await pool->acquire();
                    if (!c) {
                        waiter = std::unexpected(std::move(c.error()));
                        co_return;
                    }
                    waiter = co_await c->query_value<std::int32_t>("SELECT pg_backend_pid()");
                },
                asio::detached);
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 1; }, 2s));
            // Dropped: its rollback cannot reach the server.
        }
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return waiter.has_value(); }, 10s));
        if (!waiter->has_value()) {
            ADD_FAILURE() << "the waiter got no connection: " << pg::describe(waiter->error());
            co_return;
        }
        EXPECT_NE(**waiter, ended_pid);
        const bool settled = co_await eventually(
            [&]() -> asio::awaitable<bool> {
                const auto st = pool->stats();
                co_return st.open == 1 && st.idle == 1;
            },
            5s);
        EXPECT_TRUE(settled) << "open " << pool->stats().open;
    });
}

TEST_F(PoolTest, ManyTasksOnManyThreadsShareAFewConnections) {
    std::atomic<int> done{0};
    constexpr int kTasks = 64;
    constexpr int kQueries = 20;
    run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), small_pool(3));
            CO_ASSERT_OK(pool);
            for (int t = 0; t < kTasks; ++t) {
                asio::co_spawn(
                    ex,
                    [&, t]() -> asio::awaitable<void> {
                        for (int q = 0; q < kQueries; ++q) {
                            auto v = co_await pool->query_value<std::int32_t>("SELECT $1::int4 + 1",
                                                                              t * 100 + q);
                            if (!v || *v != t * 100 + q + 1) {
                                ADD_FAILURE() << "task " << t << " query " << q;
                                co_return;
                            }
                        }
                        done.fetch_add(1);
                    },
                    asio::detached);
            }
            const bool all = co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return done.load() == kTasks; }, 15s);
            EXPECT_TRUE(all);
            EXPECT_LE(pool->stats().open, 3u);
        },
        pelko::testing::kAsyncLimit, 4);
    EXPECT_EQ(done.load(), kTasks);
}

TEST_F(PoolTest, StatementsWaitOnTheBorrowersOwnContext) {
    // The pool is made on `home`, which then stands still while tasks on two
    // other contexts, each run by a thread of its own, pass its one
    // connection back and forth: a statement's waits are served by the
    // reactor of the task that runs it, not the pool's. Afterwards `home`
    // runs again and the connection, given back, works there too.
    asio::io_context home;
    std::optional<pg::Pool> pool;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto p = co_await pg::Pool::connect(home.get_executor(), db_.url(Login::Owner),
                                                small_pool(1));
            CO_ASSERT_OK(p);
            pool = std::move(*p);
            home.stop();  // the pool's timers would keep it running
        },
        asio::detached);
    home.run_for(10s);
    ASSERT_TRUE(pool);

    constexpr int kLanes = 2;
    constexpr int kQueries = 50;
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<asio::io_context>> lanes;
    std::vector<std::thread> threads;
    for (int l = 0; l < kLanes; ++l) {
        auto& lane = *lanes.emplace_back(std::make_unique<asio::io_context>(1));
        asio::co_spawn(
            lane,
            [&, l]() -> asio::awaitable<void> {
                for (int q = 0; q < kQueries; ++q) {
                    auto v = co_await pool->query_value<std::int32_t>("SELECT $1::int4 + 1",
                                                                      l * 100 + q);
                    if (!v || *v != l * 100 + q + 1) {
                        ADD_FAILURE() << "lane " << l << " query " << q << ": "
                                      << (v ? std::to_string(*v) : pg::describe(v.error()));
                        co_return;
                    }
                }
                done.fetch_add(1);
            },
            asio::detached);
        threads.emplace_back([&lane] { lane.run_for(20s); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(done.load(), kLanes);
    lanes.clear();

    std::optional<std::int32_t> after;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto v = co_await pool->query_value<std::int32_t>("SELECT 7");
            CO_ASSERT_OK(v);
            after = *v;
            pool->close();
            pool.reset();
        },
        asio::detached);
    home.restart();
    home.run_for(10s);
    EXPECT_EQ(after, 7);
}

TEST_F(PoolTest, AWaiterOnAnotherContextIsServedWhileOneContextKeepsTheConnectionBusy) {
    // Eight tasks on `busy`, one thread, pass the pool's one connection
    // among themselves without pause, so that there is always a waiter on
    // the context that gives it back. A single task on `other` still gets
    // it within its acquire limit.
    asio::io_context home;
    std::optional<pg::Pool> pool;
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            auto s = small_pool(1);
            s.acquire_limit = 500ms;
            auto p = co_await pg::Pool::connect(home.get_executor(), db_.url(Login::Owner), s);
            CO_ASSERT_OK(p);
            pool = std::move(*p);
            home.stop();  // the pool's timers would keep it running
        },
        asio::detached);
    home.run_for(10s);
    ASSERT_TRUE(pool);

    constexpr int kBusyTasks = 8;
    constexpr int kMostQueries = 100000;  // each, a cap should the test fail
    std::atomic<bool> other_done{false};
    std::atomic<int> busy_done{0};
    std::optional<pg::ErrorKind> other_error;
    std::optional<std::int32_t> other_value;
    asio::io_context busy(1);
    asio::io_context other(1);
    for (int t = 0; t < kBusyTasks; ++t) {
        asio::co_spawn(
            busy,
            [&]() -> asio::awaitable<void> {
                for (int q = 0; q < kMostQueries && !other_done.load(); ++q) {
                    auto v = co_await pool->query_value<std::int32_t>("SELECT 1");
                    if (!v) {
                        ADD_FAILURE() << pg::describe(v.error());
                        break;
                    }
                }
                busy_done.fetch_add(1);
            },
            asio::detached);
    }
    std::thread busy_thread([&] { busy.run_for(60s); });
    // The other task comes once the busy ones are passing the connection.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool->stats().waiting < kBusyTasks - 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
            auto v = co_await pool->query_value<std::int32_t>("SELECT 2");
            if (v) {
                other_value = *v;
            } else {
                other_error = v.error().kind;
            }
            other_done.store(true);
        },
        asio::detached);
    std::thread other_thread([&] { other.run_for(60s); });
    other_thread.join();
    busy_thread.join();
    EXPECT_EQ(other_error, std::nullopt);
    EXPECT_EQ(other_value, 2);
    EXPECT_EQ(busy_done.load(), kBusyTasks);

    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
            pool->close();
            pool.reset();
            co_return;
        },
        asio::detached);
    home.restart();
    home.run_for(10s);
}

TEST_F(PoolTest, IdleConnectionsAreClosedAfterTheIdleLimit) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(2);
        s.idle_limit = 100ms;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        const bool closed = co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return pool->stats().open == 0; }, 5s);
        EXPECT_TRUE(closed);
        auto v = co_await pool->query_value<std::int32_t>("SELECT 7");
        CO_ASSERT_OK(v);
        EXPECT_EQ(*v, 7);
    });
}

TEST_F(PoolTest, FirstConnectionFailuresAreToldApart) {
    struct Case {
        std::string name;
        std::string conninfo;
        pg::ErrorKind kind;
        std::chrono::milliseconds at_least;  // retried for the whole limit
    };
    const auto& cl = pelko::testing::cluster();
    const std::string nowhere =
        fmt::format("host=/nonexistent-pelko port={} user=x dbname=x", cl.port);
    const std::string bad_password =
        fmt::format("postgresql://pelko_owner:wrong-secret-pw@/{}?host={}&port={}", db_.name(),
                    cl.host, cl.port);
    const std::vector<Case> cases = {
        {"unparsable URL", "postgresql://u:secret-pw@host/db?bogus=1",
         pg::ErrorKind::InvalidConnectionString, 0ms},
        {"malformed port", "postgresql://u:secret-pw@host:notaport/db", pg::ErrorKind::Connect,
         0ms},
        {"unknown keyword", "hots=x password=secret-pw", pg::ErrorKind::InvalidConnectionString,
         0ms},
        {"unreachable server", nowhere, pg::ErrorKind::Connect, 400ms},
        {"refused login", bad_password, pg::ErrorKind::Connect, 0ms},
    };
    for (const auto& k : cases) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            pg::PoolSettings s;
            s.acquire_limit = 400ms;
            const auto start = std::chrono::steady_clock::now();
            auto pool = co_await pg::Pool::connect(ex, k.conninfo, s);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_FALSE(pool.has_value()) << k.name;
            if (pool) {
                co_return;
            }
            EXPECT_EQ(pool.error().kind, k.kind) << k.name << ": " << pg::describe(pool.error());
            EXPECT_EQ(pg::describe(pool.error()).find("secret-pw"), std::string::npos) << k.name;
            EXPECT_GE(took, k.at_least) << k.name;
            if (k.at_least == 0ms) {
                EXPECT_LT(took, 400ms) << k.name << " is not worth retrying";
            }
            // A connection outside the pool tells the same.
            auto alone = co_await pg::connect(ex, k.conninfo, 400ms);
            EXPECT_TRUE(!alone && alone.error().kind == k.kind) << k.name;
            EXPECT_TRUE(!alone &&
                        pg::describe(alone.error()).find("secret-pw") == std::string::npos)
                << k.name;
        });
    }
}

TEST_F(PoolTest, FirstConnectionWaitsForAServerThatComesUpLate) {
    // A socket folder in which the server's socket appears only later; its
    // name holds words that libpq's messages use for failures not worth a
    // retry, and libpq names the folder in its message.
    const auto& cl = pelko::testing::cluster();
    char dir_template[] = "/tmp/pelko-late-SSL-invalid-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dir_template);
    const std::string socket_name = ".s.PGSQL." + cl.port;
    auto keyword = db_.conninfo(Login::Owner);
    keyword += fmt::format(" host='{}'", dir.string());
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer later(ex, 150ms);
        later.async_wait([&](boost::system::error_code) {
            std::filesystem::create_symlink(std::filesystem::path(cl.host) / socket_name,
                                            dir / socket_name);
        });
        const auto start = std::chrono::steady_clock::now();
        auto pool = co_await pg::Pool::connect(ex, keyword);
        CO_ASSERT_OK(pool);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        auto v = co_await pool->query_value<std::int32_t>("SELECT 1");
        CO_ASSERT_OK(v);
    });
    std::filesystem::remove_all(dir);
}

TEST_F(PoolTest, ClosingFailsWaitersAndLaterAcquires) {
    // Run by hand on an io_context: once closed and dropped, the pool leaves
    // no work behind, so run() returns by itself.
    asio::io_context io;
    std::optional<pg::ErrorKind> waiter, later;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pool =
                co_await pg::Pool::connect(io.get_executor(), db_.url(Login::Owner), small_pool(1));
            CO_ASSERT_OK(pool);
            auto held = co_await pool->acquire();
            CO_ASSERT_OK(held);
            asio::co_spawn(
                io,
                [&, p = *pool]() -> asio::awaitable<void> {
                    auto c = co_await p.acquire();
                    waiter = c ? std::nullopt : std::optional(c.error().kind);
                },
                asio::detached);
            PELKO_CO_ASSERT(co_await eventually(
                [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 1; }, 2s));
            pool->close();
            auto c = co_await pool->acquire();
            later = c ? std::nullopt : std::optional(c.error().kind);
        },
        asio::detached);
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work was left behind";
    EXPECT_EQ(waiter, pg::ErrorKind::Closed);
    EXPECT_EQ(later, pg::ErrorKind::Closed);
}

TEST_F(PoolTest, ATransactionDroppedAsThePoolClosesLeavesNoWorkBehind) {
    // Its rollback is under way when the pool is closed and its last handle
    // goes: it ends with the connection closed, and nothing is left running.
    for (const std::size_t depth : {std::size_t{32}, std::size_t{1}}) {
        SCOPED_TRACE(fmt::format("pipeline depth {}", depth));
        asio::io_context io;
        bool dropped = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto s = small_pool(1);
                s.pipeline_depth = depth;
                auto pool = co_await pg::Pool::connect(io.get_executor(), db_.url(Login::Owner), s);
                CO_ASSERT_OK(pool);
                {
                    auto tx = co_await pool->begin();
                    CO_ASSERT_OK(tx);
                    CO_ASSERT_OK(co_await tx->execute("SELECT pg_advisory_xact_lock(1)"));
                }
                pool->close();
                dropped = true;
            },
            asio::detached);
        io.run_for(10s);
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(io.stopped()) << "work was left behind";
    }
}

TEST_F(PoolTest, ATaskCancelledWhileItWaitsForAConnectionGetsAnError) {
    // A task waits for the pool's one connection, which is lent, and is
    // cancelled: while it waits, or once the connection was handed to it and
    // before it ran. Whichever way it borrows, the cancellation reaches it as
    // an error of its own kind (no failure of the connection's), nothing is
    // thrown, and the pool serves the next statement on its one connection.
    enum class Way { Acquire, Begin, Simple, OwnStatement, SharedStatement };
    struct Case {
        std::string name;
        Way way;
    };
    const std::vector<Case> ways = {
        {"acquire", Way::Acquire},
        {"begin", Way::Begin},
        {"simple", Way::Simple},
        {"a statement on a connection of its own", Way::OwnStatement},
        {"a statement that would share one", Way::SharedStatement},
    };
    for (const auto& k : ways) {
        for (const bool handed_first : {false, true}) {
            const std::string name =
                k.name + (handed_first ? ", once handed the connection" : ", while waiting");
            asio::io_context io;
            auto run_until = [&](auto done) {
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (!done() && std::chrono::steady_clock::now() < until) {
                    io.restart();
                    io.run_for(5ms);
                }
            };
            std::optional<pg::Pool> pool;
            std::optional<pg::Connection> held;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto s = small_pool(1);
                    s.pipeline_depth = k.way == Way::OwnStatement ? 1 : 32;
                    auto p =
                        co_await pg::Pool::connect(io.get_executor(), db_.url(Login::Owner), s);
                    CO_ASSERT_OK(p);
                    pool = std::move(*p);
                    auto c = co_await pool->acquire();
                    CO_ASSERT_OK(c);
                    held = std::move(*c);
                },
                asio::detached);
            run_until([&] { return held.has_value(); });
            ASSERT_TRUE(held) << name;
            asio::cancellation_signal cancel;
            std::optional<pg::Error> error;
            bool finished = false;
            bool threw = false;
            auto note = [&](const auto& r) {
                if (!r) {
                    error = r.error();
                }
            };
            // safe unowned: `cancel` outlives the task, emitted on `io`'s one thread and
            // dropped only after run_until saw the completion run.
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    switch (k.way) {
                        case Way::Acquire: {
                            auto c = co_await pool->acquire();
                            note(c);
                            break;
                        }
                        case Way::Begin: {
                            auto t = co_await pool->begin();
                            note(t);
                            break;
                        }
                        case Way::Simple: {
                            auto r = co_await pool->simple("SELECT 1");
                            note(r);
                            break;
                        }
                        case Way::OwnStatement:
                        case Way::SharedStatement: {
                            auto v = co_await pool->query_value<std::int32_t>("SELECT 1");
                            note(v);
                            break;
                        }
                    }
                },
                asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                    threw = e != nullptr;
                    finished = true;
                }));
            run_until([&] { return pool->stats().waiting == 1; });
            ASSERT_EQ(pool->stats().waiting, 1u) << name;
            // Both in one handler of the task's own context: once handed the
            // connection, the waiter has not run yet when it is cancelled.
            asio::post(io, [&] {
                if (handed_first) {
                    held.reset();
                }
                cancel.emit(asio::cancellation_type::terminal);
            });
            run_until([&] { return finished; });
            EXPECT_TRUE(finished) << name;
            EXPECT_FALSE(threw) << name;
            EXPECT_TRUE(error && pg::is_cancelled(*error) && !pg::is_connection_error(*error))
                << name << ": " << (error ? pg::describe(*error) : "no error");
            held.reset();
            std::optional<std::int32_t> next;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto v = co_await pool->query_value<std::int32_t>("SELECT 4");
                    CO_ASSERT_OK(v);
                    next = *v;
                },
                asio::detached);
            run_until([&] { return next.has_value(); });
            EXPECT_EQ(next, 4) << name;
            EXPECT_EQ(pool->stats().open, 1u) << name;
            pool->close();
            pool.reset();
            io.restart();
            io.run_for(100ms);
        }
    }
}

TEST_F(PoolTest, AConnectionTheServerRefusesLeavesItsPlaceFree) {
    // The pool's second connection refused by the server, time after time:
    // each borrower is told so at once, and the place is free again; once the
    // server takes connections again, the pool lends both.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(2);
        s.acquire_limit = 2s;
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Runtime), s);
        CO_ASSERT_OK(pool);
        auto held = co_await pool->acquire();
        CO_ASSERT_OK(held);
        db_.run_sql(Login::Superuser, fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC, "
                                                  "pelko_runtime",
                                                  db_.name()));
        for (int i = 0; i < 3; ++i) {
            auto refused = co_await pool->acquire();
            EXPECT_FALSE(refused);
            if (!refused) {
                EXPECT_TRUE(pg::is_connection_error(refused.error()))
                    << pg::describe(refused.error());
            }
            EXPECT_EQ(pool->stats().open, 1u);
        }
        db_.run_sql(Login::Superuser,
                    fmt::format("GRANT CONNECT ON DATABASE {} TO pelko_runtime", db_.name()));
        auto second = co_await pool->acquire();
        CO_ASSERT_OK(second);
        EXPECT_EQ(pool->stats().open, 2u);
    });
}

TEST_F(PoolTest, ATaskCancelledWhileItsConnectionIsMadeOrCheckedLeavesItsPlaceFree) {
    // A task cancelled at each point of making a new connection (the pool's
    // other one lent), or of checking an idle one with a round trip; among
    // them a cancellation that comes after a wait of the task completed and
    // before the task went on (its strand was busy), where Asio throws at
    // the task's next wait. Whichever way the task ends, the place it held
    // in the pool is free again: once nothing is lent, every open
    // connection is idle, and the pool lends as many as it may at once.
    struct Case {
        const char* what;
        std::size_t places;
        bool hold_one;
    };
    const Case cases[] = {
        {"making a connection", 2, true},
        {"checking an idle connection", 1, false},
    };
    // Whether `done` held within the limit, looked at on the strand.
    const auto until = [](auto& strand, auto done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::promise<bool> seen;
            asio::post(strand, [&] { seen.set_value(done()); });
            if (seen.get_future().get()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= limit) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
    };
    for (const auto& k : cases) {
        for (int step = 0; step < 40; ++step) {
            const auto after = std::chrono::microseconds(100 * step);
            const std::string name =
                fmt::format("{}, cancelled after {} us", k.what, after.count());
            asio::io_context io;
            auto work = asio::make_work_guard(io);
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([&] { io.run(); });
            }
            auto strand = asio::make_strand(io);
            std::optional<pg::Pool> pool;
            std::optional<pg::Connection> held;
            bool ready = false;
            asio::co_spawn(
                strand,
                [&]() -> asio::awaitable<void> {
                    auto s = small_pool(k.places);
                    // Every reuse is checked with a round trip; no borrower
                    // waits long for a place that stayed counted.
                    s.ping_after_idle = 0ms;
                    s.acquire_limit = 2s;
                    s.pipeline_depth = 1;
                    auto p = co_await pg::Pool::connect(strand, db_.url(Login::Owner), s);
                    CO_ASSERT_OK(p);
                    pool = std::move(*p);
                    if (k.hold_one) {
                        auto c = co_await pool->acquire();
                        CO_ASSERT_OK(c);
                        held = std::move(*c);
                    }
                    ready = true;
                },
                asio::detached);
            EXPECT_TRUE(until(strand, [&] { return ready; })) << name;
            asio::cancellation_signal cancel;
            bool finished = false;
            std::optional<pg::Connection> got;
            if (ready) {
                // safe unowned: `cancel` outlives the task, emitted on its strand and
                // dropped only after the completion was seen to run there.
                asio::co_spawn(
                    strand,
                    [&]() -> asio::awaitable<void> {
                        auto c = co_await pool->acquire();
                        if (c) {
                            got = std::move(*c);
                        }
                    },
                    asio::bind_cancellation_slot(cancel.slot(),
                                                 [&](std::exception_ptr) { finished = true; }));
                std::this_thread::sleep_for(after);
                // The strand held meanwhile: what the task waits for
                // completes before the cancellation comes.
                asio::post(strand, [&] {
                    std::this_thread::sleep_for(5ms);
                    cancel.emit(asio::cancellation_type::terminal);
                });
                EXPECT_TRUE(until(strand, [&] { return finished; })) << name;
                asio::post(strand, [&] {
                    got.reset();
                    held.reset();
                });
                EXPECT_TRUE(until(strand, [&] { return pool->stats().open == pool->stats().idle; }))
                    << name << ": " << pool->stats().open << " open, " << pool->stats().idle
                    << " idle";
                std::vector<pg::Connection> all;
                bool lent = false;
                asio::co_spawn(
                    strand,
                    [&]() -> asio::awaitable<void> {
                        for (std::size_t i = 0; i < k.places; ++i) {
                            auto c = co_await pool->acquire();
                            CO_ASSERT_OK(c);
                            all.push_back(std::move(*c));
                        }
                        lent = true;
                    },
                    asio::detached);
                EXPECT_TRUE(until(strand, [&] { return lent; })) << name << ": not every place was lent";
                asio::post(strand, [&] {
                    all.clear();
                    pool->close();
                    pool.reset();
                });
                until(strand, [&] { return !pool; });
            }
            work.reset();
            for (auto& t : threads) {
                t.join();
            }
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST_F(PoolTest, ReportsSlowAcquires) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = small_pool(1);
        s.slow_acquire = 50ms;
        std::vector<std::chrono::milliseconds> reported;
        s.on_slow_acquire = [&](std::chrono::milliseconds waited) { reported.push_back(waited); };
        auto pool = co_await pg::Pool::connect(ex, db_.url(Login::Owner), s);
        CO_ASSERT_OK(pool);
        CO_ASSERT_OK(co_await pool->execute("SELECT 1"));
        EXPECT_TRUE(reported.empty());
        auto held = co_await pool->acquire();
        CO_ASSERT_OK(held);
        bool waited = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto c = co_await pool->acquire();
                waited = c.has_value();
            },
            asio::detached);
        PELKO_CO_ASSERT(co_await eventually(
            [&]() -> asio::awaitable<bool> { co_return pool->stats().waiting == 1; }, 2s));
        CO_ASSERT_OK(co_await held->execute("SELECT pg_sleep(0.1)"));
        *held = pg::Connection();
        EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> { co_return waited; }, 5s));
        EXPECT_EQ(reported.size(), 1u);
        PELKO_CO_ASSERT(reported.size() == 1u);
        EXPECT_GE(reported[0], 50ms);
    });
}

}  // namespace
}  // namespace pgtest
