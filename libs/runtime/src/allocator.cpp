#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "runtime/blocking.hpp"

namespace runtime {

namespace {

// Whether keep_freed_memory set the limits, which a give-back lowers for
// its while and then sets again.
std::atomic<bool> kept{false};

// The top a heap keeps while its room is given back (glibc's own default).
constexpr int given_back_top_bytes = 128 << 10;
// A block freed on a thread makes its heap give back its top above the
// limit when it is at least 64 KiB (glibc's consolidation size).
constexpr std::size_t trim_block_bytes = 256 << 10;

boost::asio::awaitable<void> trim_own_heap() {
    auto* block = static_cast<volatile char*>(std::malloc(trim_block_bytes));
    if (block != nullptr) {
        block[0] = 0;
        std::free(const_cast<char*>(block));
    }
    co_return;
}

}  // namespace

bool keep_freed_memory() {
    // The block limit covers the largest reply the hub reads (8 MiB) with a
    // mebibyte beside it for the room a read makes. The top a heap keeps is
    // about twice that, which is where glibc moves both by itself once it has
    // mapped and freed one such block; fixed from the start, the first
    // megabyte answer already lands in reused pages, and the limits stay
    // there instead of creeping up to glibc's ceiling (32 and 64 MiB). What
    // it costs: each heap (one per thread that allocates) may hold up to
    // 16 MiB it no longer uses, until give_back_freed_memory.
    const bool blocks = mallopt(M_MMAP_THRESHOLD, kept_block_bytes) == 1;
    const bool top = mallopt(M_TRIM_THRESHOLD, kept_top_bytes) == 1;
    kept.store(blocks && top);
    return blocks && top;
}

boost::asio::awaitable<void> give_back_freed_memory(
    std::vector<boost::asio::any_io_executor> lanes) {
    // A heap gives back its top only when a free on its own thread finds it
    // above the limit: lowered meanwhile, a block freed on each lane does it.
    const bool lowered = kept.load() && mallopt(M_TRIM_THRESHOLD, given_back_top_bytes) == 1;
    for (const auto& lane : lanes) {
        co_await boost::asio::co_spawn(lane, trim_own_heap(), boost::asio::use_awaitable);
    }
    co_await blocking([] { malloc_trim(0); });
    if (lowered) {
        mallopt(M_TRIM_THRESHOLD, kept_top_bytes);
    }
}

}  // namespace runtime
