#include "runtime/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace runtime {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// A block allocated, written and freed on this thread: whether it had a
// mapping of its own, and whether its room stayed with the heap afterwards
// (the heap as large as while the block was held, with at least its size
// free).
struct Seen {
    bool mapped = false;
    bool kept = false;
};

Seen allocate_and_free(std::size_t size) {
    const struct mallinfo2 before = mallinfo2();
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        ADD_FAILURE() << "no block of " << size;
        return {};
    }
    std::memset(block, 1, size);
    const struct mallinfo2 held = mallinfo2();
    std::free(block);
    const struct mallinfo2 after = mallinfo2();
    return Seen{held.hblkhd > before.hblkhd, after.arena >= held.arena && after.fordblks >= size};
}

// Blocks up to the block limit come from the heap and stay there once
// freed, up to the top's limit; a larger one has a mapping of its own,
// handed back at its free.
void expect_kept_limits(const char* when) {
    struct Case {
        std::size_t size;
        bool mapped;
    };
    const Case cases[] = {
        {1 * mib, false},
        {8 * mib, false},  // the largest reply the hub reads
        {static_cast<std::size_t>(kept_block_bytes) + mib, true},
    };
    for (const auto& c : cases) {
        const Seen seen = allocate_and_free(c.size);
        EXPECT_EQ(seen.mapped, c.mapped) << when << ", " << c.size;
        if (!c.mapped) {
            EXPECT_TRUE(seen.kept) << when << ", " << c.size;
        }
    }
}

TEST(Allocator, KeepsAReplySizedBlockInItsHeapAfterItIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
    expect_kept_limits("kept");
}

// A give-back lowers the top's limit for its while only: after it, both
// limits are the kept ones again, whichever way glibc's own defaults
// (128 KiB each) or the give-back's lowered top would show.
TEST(Allocator, KeepsItsLimitsAfterAGiveBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
    Runtime rt({.workers = 1, .lanes = 2});
    const auto lanes = rt.lanes();
    rt.block_on(give_back_freed_memory(lanes));
    expect_kept_limits("after a give-back");
}

// The process's anonymous resident memory in bytes.
std::size_t resident_anonymous() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "RssAnon:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// Many 64 KiB blocks (8 MiB unless told) written and freed on the caller's
// thread, as a relay's messages are: its heap keeps their room at its top.
asio::awaitable<void> burst(int count = 128) {
    std::vector<char*> blocks;
    for (int i = 0; i < count; ++i) {
        auto* block = static_cast<char*>(std::malloc(64 << 10));
        std::memset(block, 1, 64 << 10);
        blocks.push_back(block);
    }
    for (auto* block : blocks) {
        std::free(block);
    }
    co_return;
}

// Four lanes each keep 8 MiB of freed room at the top of their heaps after
// a burst of their long work; once the last hold on them has ended, that
// room goes back to the system.
TEST(Allocator, GivesBackWhatTheLanesHeapsKeptOnceTheirLongWorkEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
    Runtime rt({.workers = 1, .lanes = 4});
    const auto lanes = rt.lanes();
    const std::size_t rest = resident_anonymous();
    std::vector<LaneHold> holds;
    for (const auto& lane : lanes) {
        holds.push_back(hold_lane(lane));
    }
    rt.block_on([lanes]() -> asio::awaitable<void> {
        for (const auto& lane : lanes) {
            co_await asio::co_spawn(lane, burst(), asio::use_awaitable);
        }
    }());
    const std::size_t grown = resident_anonymous();
    ASSERT_GT(grown, rest + 24 * mib) << "the heaps kept no room to give back";

    holds.clear();
    const auto until =
        std::chrono::steady_clock::now() + give_back_after + std::chrono::seconds(10);
    std::size_t now = grown;
    while (std::chrono::steady_clock::now() < until) {
        now = resident_anonymous();
        if (now < rest + 8 * mib) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll interval
    }
    EXPECT_LT(now, rest + 8 * mib) << "at rest " << rest << ", after the burst " << grown;
}

// One long session on a lane, the only one: its burst's room stays with the
// lane's heap while the hold lives, and goes back once the hold ends, with
// no other hold ending before or after it to start the give-back. Twice,
// as one session after another is.
TEST(Allocator, GivesBackWhatALoneSessionsLaneKeptOnceItEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
    Runtime rt({.workers = 1, .lanes = 1});
    const auto lane = rt.lanes().front();
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        const std::size_t rest = resident_anonymous();
        auto hold = hold_lane(lane);
        ASSERT_TRUE(hold);
        // 12 MiB: below the top's limit, so the heap keeps all of it.
        rt.block_on([lane]() -> asio::awaitable<void> {
            co_await asio::co_spawn(lane, burst(192), asio::use_awaitable);
        }());
        const std::size_t grown = resident_anonymous();
        ASSERT_GT(grown, rest + 10 * mib) << "the lane's heap kept no room to give back";

        hold = LaneHold();
        const auto until =
            std::chrono::steady_clock::now() + give_back_after + std::chrono::seconds(10);
        std::size_t now = grown;
        while (std::chrono::steady_clock::now() < until) {
            now = resident_anonymous();
            if (now < rest + 4 * mib) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll interval
        }
        EXPECT_LT(now, rest + 4 * mib) << "at rest " << rest << ", after the burst " << grown;
        // The give-back ends by raising the top's limit again; the next
        // session's burst must not meet the lowered one.
        const auto restored_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!allocate_and_free(mib).kept && std::chrono::steady_clock::now() < restored_until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll interval
        }
    }
}

// A runtime's end waits for a give-back that has begun: its last step runs
// on the blocking pool and answers to a lane, which must still stand. Every
// worker of the pool is held here, so the give-back waits there until the
// test lets the pool go; the end must not come before that.
TEST(Allocator, ARuntimesEndWaitsForAGiveBackUnderWay) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 1, .lanes = 1});
    auto& pool = blocking_pool();
    // Shared with the pool's tasks rather than on this frame: a task let go
    // still takes the lock again on its way out, which may be after the
    // test has returned.
    struct Gate {
        std::mutex mu;
        std::condition_variable changed;
        std::size_t held = 0;
        bool let_go = false;
    };
    const auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < pool.threads(); ++i) {
        asio::post(pool.executor(), [gate] {
            std::unique_lock lock(gate->mu);
            ++gate->held;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->let_go; });
        });
    }
    auto release_pool = [gate] {
        std::lock_guard lock(gate->mu);
        gate->let_go = true;
        gate->changed.notify_all();
    };
    bool all_held = false;
    {
        std::unique_lock lock(gate->mu);
        all_held = gate->changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return gate->held == pool.threads(); });
    }
    if (!all_held) {
        release_pool();
        FAIL() << "the pool's workers were not all held";
    }
    // A hold that ends starts the give-back once the lanes have been quiet
    // for a while; it has begun when the top's limit is lowered.
    (void)hold_lane(rt->lanes().front());
    const auto until =
        std::chrono::steady_clock::now() + give_back_after + std::chrono::seconds(10);
    bool begun = false;
    while (!begun && std::chrono::steady_clock::now() < until) {
        begun = !allocate_and_free(mib).kept;
        if (!begun) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll interval
        }
    }
    if (!begun) {
        release_pool();
        FAIL() << "no give-back began";
    }

    std::atomic<bool> ended{false};
    std::thread ender([&] {
        rt.reset();
        ended.store(true);
    });
    // Held up on the pool, the give-back cannot end, and neither may the
    // runtime: half a second is ample for an end that does not wait.
    const auto look_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!ended.load() && std::chrono::steady_clock::now() < look_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a poll interval
    }
    EXPECT_FALSE(ended.load()) << "the runtime ended while its give-back waited on the pool";
    release_pool();
    ender.join();
    EXPECT_TRUE(ended.load());
    expect_kept_limits("after the runtime's end");
}

}  // namespace
}  // namespace runtime
