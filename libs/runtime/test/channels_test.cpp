/*
 * Checks what each end of the broadcast, watch and oneshot channels sees as values are sent and
 * ends are dropped. Where nothing has to wait, a test calls the channel directly; otherwise it
 * runs a coroutine through block_on, which usually spawns a waiter, makes the change that should
 * wake it and joins it for the result. Ends are often kept in std::optional so that a test can
 * drop one at a chosen moment. The shut-down test instead drives a bare Context by hand and makes
 * each change on a thread of its own, so that a change that hangs is reported as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGetsTheOldestHeld) {
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        // The send reports how many receivers there are, here the one subscribed above, even once
        // that receiver has fallen behind.
        EXPECT_EQ(tx.send(i), 1u);
    }
    // Ten values went into a channel that holds four, so 6 to 9 are left and 10 - 4 = 6 were
    // missed. The lag comes out once, as an error ahead of the values.
    auto first = rx.try_recv();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(std::get<Lagged>(first->error()), Lagged{6});
    for (int want = 6; want < 10; ++want) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got && *got) << want;
        EXPECT_EQ(**got, want);
    }
    // An empty optional means nothing is waiting, which differs from an error such as Lagged.
    EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, ReceiversSeeOnlyWhatIsSentAfterSubscribing) {
    BroadcastSender<int> tx(8);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
    auto rx = tx.subscribe();
    tx.send(2);
    // The first value read is 2, so the 1 sent before the subscription was not kept for this
    // receiver.
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 2);
}

TEST(Broadcast, DroppingTheLastSenderClosesAfterWhatIsLeft) {
    Runtime rt({.workers = 2});
    std::optional<BroadcastSender<int>> tx(std::in_place, 8);
    // Counts as a second sender, so resetting `tx` below does not close the channel.
    auto copy = *tx;
    auto rx = tx->subscribe();
    tx->send(7);
    tx.reset();
    // A copy still holds the channel open.
    auto open = rx.try_recv();
    ASSERT_TRUE(open && *open);
    // Drained but still open: the result is empty rather than a Closed error.
    EXPECT_FALSE(rx.try_recv());
    auto r = rt.block_on([&]() -> asio::awaitable<std::expected<int, RecvError>> {
        auto waiting = spawn(co_await asio::this_coro::executor,
                             [&]() -> asio::awaitable<std::expected<int, RecvError>> {
                                 co_return co_await rx.recv();
                             });
        // Takes over the remaining sender so that the reset ends it inside the coroutine. The
        // moved-from `copy` must not count as a sender, or the receiver would wait forever.
        std::optional<BroadcastSender<int>> last(std::move(copy));
        last.reset();
        auto joined = co_await waiting.join();
        // The join has its own result around the task's; the dereference takes off the outer one
        // and leaves what recv gave.
        co_return *joined;
    }());
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Closed>(r.error()));
}

TEST(Broadcast, ManyPublishersEveryValueArrivesInOrderPerPublisher) {
    Runtime rt({.workers = 4});
    // Room for far more than the 4 * 1000 values sent, so the receiver cannot lag however slowly
    // it reads.
    BroadcastSender<std::pair<int, int>> tx(100000);
    // Subscribed before any publisher starts, since values sent earlier would be missed and the
    // count below never reached.
    auto rx = tx.subscribe();
    constexpr int kThreads = 4, kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                tx.send({t, i});
            }
        });
    }
    auto ok = rt.block_on([&]() -> asio::awaitable<bool> {
        std::array<int, kThreads> next{};
        for (int n = 0; n < kThreads * kEach; ++n) {
            auto got = co_await rx.recv();
            // `next` holds the number due from each publisher: the first pair from publisher 2
            // must be {2, 0}, the next from it {2, 1}. Publishers may interleave freely, but a
            // gap, a repeat or a receive error ends the check.
            if (!got || got->second != next[got->first]++) {
                co_return false;
            }
        }
        co_return true;
    }());
    // Joined even when the check failed, because the threads use `tx` by reference and destroying
    // a joinable std::thread terminates the process.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(ok);
}

TEST(Watch, WaiterWakesOnChangeAndSeesClosedWhenTheSenderGoes) {
    Runtime rt({.workers = 2});
    std::optional<WatchSender<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    auto seen = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto reader = spawn(ex, [&]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen;
            while (true) {
                auto r = co_await rx.changed();
                if (!r) {
                    break;
                }
                seen.push_back(rx.borrow());
            }
            co_return seen;
        });
        // The value is sent and the sender dropped with no suspension between. The reader must
        // still get 5 before it is told of the close, so a value not yet seen goes ahead of
        // Closed.
        tx->send(5);
        tx.reset();
        co_return *(co_await reader.join());
    }());
    EXPECT_EQ(seen, std::vector<int>{5});
}

TEST(Watch, WaitForReturnsAtOnceWhenTheValueAlreadyHolds) {
    Runtime rt({.workers = 1});
    WatchSender<int> tx(3);
    auto rx = tx.subscribe();
    // Nothing is ever sent here, so a wait that looked only at later changes would not end.
    auto r = rt.block_on(rx.wait_for([](int v) { return v == 3; }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
}

TEST(Watch, TheSenderWaitsUntilEveryReceiverHasGone) {
    Runtime rt({.workers = 2});
    WatchSender<int> tx(0);
    std::optional<WatchReceiver<int>> first(tx.subscribe());
    std::optional<WatchReceiver<int>> copy(*first);
    std::optional<WatchReceiver<int>> moved(std::move(*first));
    first.reset();  // moved from: counts for nothing
    // The copy and the moved-to receiver count, one each.
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto order = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<int> out;
        // The waiter runs on the same executor as this coroutine, the strand block_on gives it, so
        // `out` needs no lock.
        auto waiter = spawn(ex, [&]() -> asio::awaitable<void> {
            co_await tx.receivers_gone();
            out.push_back(3);
        });
        out.push_back(1);
        copy.reset();
        out.push_back(2);
        // The body does not suspend between the pushes and this reset, so 3 can only follow 1 and
        // 2.
        moved.reset();  // the last one: only now may the waiter go on
        (void)co_await waiter.join();
        co_return out;
    }());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(tx.receiver_count(), 0u);
    // With no receiver left the wait is over at once.
    rt.block_on(tx.receivers_gone());
}

// Waiters whose frames hold a part of the channel they wait on.
asio::awaitable<void> awaiting_receivers_gone(std::shared_ptr<WatchSender<int>> last_sender) {
    // The frame owns the pointer through its by-value parameter, so destroying the frame may
    // destroy the sender it waits on.
    co_await last_sender->receivers_gone();
}

// The receiver is taken by value, so it ends with the frame; the two waiters below do the same.
asio::awaitable<void> awaiting_change(WatchReceiver<int> rx) {
    (void)co_await rx.changed();
}

asio::awaitable<void> awaiting_oneshot(OneshotReceiver<int> rx) {
    (void)co_await rx.recv();
}

asio::awaitable<void> awaiting_broadcast(BroadcastReceiver<int> rx) {
    (void)co_await rx.recv();
}

// What a change that wakes a waiter may take before it returns; a change
// that waits on itself never does.
constexpr auto kChangeLimit = 10s;

// A change that wakes one waiter on a strand of a context whose services have
// been shut down, as the runtime's are at its end: completing the waiter
// destroys its frame at once, on the changing thread, and with it what the
// frame holds of the channel, whose own end takes the channel's lock.
struct AtShutDown {
    // Names the case in the failure message.
    const char* what;
    // Spawns the waiter on `strand` and gives the change that wakes it.
    std::function<std::function<void()>(const asio::any_io_executor& strand)> set_up;
};

TEST(Channels, AWakeUpThatDestroysItsWaiterAtShutDownDoesNotWaitOnItsOwnLock) {
    const auto done = [](std::exception_ptr) {};
    const AtShutDown cases[] = {
        {"the last receiver goes; the last sender's holder waits for that",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto tx = std::make_shared<WatchSender<int>>(0);
             auto rx = std::make_shared<std::optional<WatchReceiver<int>>>(tx->subscribe());
             // Moves the only pointer to the sender into the waiter's frame. The change then drops
             // the only receiver, and waking the waiter ends the sender too.
             asio::co_spawn(strand, awaiting_receivers_gone(std::move(tx)), done);
             return [rx] { rx->reset(); };
         }},
        {"a watch's value is sent; its receiver's holder waits for it",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto tx = std::make_shared<WatchSender<int>>(0);
             asio::co_spawn(strand, awaiting_change(tx->subscribe()), done);
             return [tx] { tx->send(1); };
         }},
        {"a watch's value is changed in place",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto tx = std::make_shared<WatchSender<int>>(0);
             asio::co_spawn(strand, awaiting_change(tx->subscribe()), done);
             // The value goes from 0 to 1, so the callback returns true and the change counts as
             // one to announce.
             return [tx] { tx->send_if_modified([](int& v) { return ++v > 0; }); };
         }},
        {"a watch's sender goes",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             // A std::function needs a copyable closure, so the sender sits behind a shared
             // pointer; the optional lets the change end it while the closure lives on.
             auto tx = std::make_shared<std::optional<WatchSender<int>>>(std::in_place, 0);
             asio::co_spawn(strand, awaiting_change((*tx)->subscribe()), done);
             return [tx] { tx->reset(); };
         }},
        {"a oneshot's sender goes without sending",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto [sender, receiver] = oneshot<int>();
             auto tx = std::make_shared<std::optional<OneshotSender<int>>>(std::move(sender));
             asio::co_spawn(strand, awaiting_oneshot(std::move(receiver)), done);
             return [tx] { tx->reset(); };
         }},
        {"a broadcast's value is sent",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto tx = std::make_shared<BroadcastSender<int>>(4);
             asio::co_spawn(strand, awaiting_broadcast(tx->subscribe()), done);
             return [tx] { tx->send(1); };
         }},
        {"a broadcast's last sender goes",
         [&](const asio::any_io_executor& strand) -> std::function<void()> {
             auto tx = std::make_shared<std::optional<BroadcastSender<int>>>(std::in_place, 4);
             asio::co_spawn(strand, awaiting_broadcast((*tx)->subscribe()), done);
             return [tx] { tx->reset(); };
         }},
    };
    for (const AtShutDown& c : cases) {
        auto ctx = std::make_unique<Context>();
        auto change = c.set_up(asio::make_strand(*ctx));
        // The waiter runs up to its wait, then the services go.
        ctx->poll();
        // Must follow the poll: the waiter has to be suspended in its wait already for the change
        // to find it there.
        ctx->shut_down();
        // Shared with the changing thread, which may outlive this round of the loop if it is
        // detached.
        auto returned = std::make_shared<std::promise<void>>();
        auto in_time = returned->get_future();
        // Runs the change on its own thread so that the wait for it can be bounded. The closure is
        // copied, leaving `change` here for the failure path.
        std::thread changing([change, returned] {
            change();
            returned->set_value();
        });
        if (in_time.wait_for(kChangeLimit) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the change did not return within " << kChangeLimit.count()
                          << " s";
            // Left waiting on itself, with everything it reaches.
            changing.detach();
            (void)ctx.release();
            // Never deleted, so this closure's share of the channel is not given up while the
            // detached thread is still inside the change.
            new std::function<void()>(std::move(change));
            // Skips the join, which would throw on a detached thread, and lets the remaining cases
            // run.
            continue;
        }
        changing.join();
    }
}

TEST(Oneshot, ValueArrivesAndDroppedSenderIsClosed) {
    Runtime rt({.workers = 2});
    auto [tx, rx] = oneshot<int>();
    auto [tx2, rx2] = oneshot<int>();
    auto results = rt.block_on(
        [&]()
            -> asio::awaitable<std::pair<std::expected<int, Closed>, std::expected<int, Closed>>> {
            auto ex = co_await asio::this_coro::executor;
            auto a = spawn(ex, [&]() -> asio::awaitable<std::expected<int, Closed>> {
                co_return co_await rx.recv();
            });
            auto b = spawn(ex, [&]() -> asio::awaitable<std::expected<int, Closed>> {
                co_return co_await rx2.recv();
            });
            EXPECT_TRUE(tx.send(9));
            { auto gone = std::move(tx2); }
            // The outer dereference takes each task's own result; left are 9 for the first
            // receiver and Closed for the second, whose sender went unsent.
            co_return std::pair{*(co_await a.join()), *(co_await b.join())};
        }());
    ASSERT_TRUE(results.first);
    EXPECT_EQ(*results.first, 9);
    EXPECT_FALSE(results.second);
}

TEST(Oneshot, SendAfterTheReceiverWentFails) {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    // The sender can tell that the receiver has gone before it tries to send.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace runtime
