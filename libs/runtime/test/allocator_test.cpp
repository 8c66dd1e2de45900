#include "runtime/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

TEST(Allocator, KeepsAReplySizedBlockInItsHeapAfterItIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own rules";
#endif
    ASSERT_TRUE(keep_freed_memory());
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
        EXPECT_EQ(seen.mapped, c.mapped) << c.size;
        if (!c.mapped) {
            EXPECT_TRUE(seen.kept) << c.size;
        }
    }
}

}  // namespace
}  // namespace runtime
