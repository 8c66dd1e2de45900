#include "http/small_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/exchange.hpp"

namespace hub::http {
namespace {

// Header lines of every size around the block classes' edges, kept whole
// through moves and copies, and freed on another thread than the one that
// made them.
TEST(SmallBlocks, KeepEveryHeaderWholeAcrossThreads) {
    const std::size_t sizes[] = {0,   1,   30,  40,  63,  64,  65,  100,  200,
                                 255, 256, 257, 440, 500, 512, 513, 4000, 60000};
    const auto value_of = [](std::size_t size, char fill) { return std::string(size, fill); };
    Response made{beast::http::status::ok, 11};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        made.insert("x-" + std::to_string(i), value_of(sizes[i], static_cast<char>('a' + i)));
    }
    const auto holds_all = [&](const Response& response) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const auto found = response.find("x-" + std::to_string(i));
            if (found == response.end() ||
                found->value() != value_of(sizes[i], static_cast<char>('a' + i))) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(holds_all(made));
    bool there = false;
    std::thread([&, moved = std::move(made)]() mutable {
        Response copy = moved;
        there = holds_all(moved) && holds_all(copy);
        // Both freed here: their blocks go to this thread's lists.
    }).join();
    EXPECT_TRUE(there);
    // This thread makes them again, from its own lists and the heap.
    Response again{beast::http::status::ok, 11};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        again.insert("x-" + std::to_string(i), value_of(sizes[i], static_cast<char>('a' + i)));
    }
    EXPECT_TRUE(holds_all(again));
}

// A freed block serves the next request for a size of its class on the
// freeing thread, whichever thread took it first.
TEST(SmallBlocks, AFreedBlockServesTheNextOfItsClassOnItsThread) {
    SmallBlocks<char> blocks;
    char* first = blocks.allocate(100);
    blocks.deallocate(first, 100);
    char* second = blocks.allocate(128);
    EXPECT_EQ(second, first);
    char* other = nullptr;
    std::thread([&] { other = blocks.allocate(70); }).join();
    blocks.deallocate(other, 70);
    char* third = blocks.allocate(90);
    EXPECT_EQ(third, other);
    blocks.deallocate(third, 90);
    blocks.deallocate(second, 128);
}

}  // namespace
}  // namespace hub::http
