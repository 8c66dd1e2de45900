#include "runtime/allocator.hpp"

#include <malloc.h>

namespace runtime {

bool keep_freed_memory() {
    // The block limit covers the largest reply the hub reads (8 MiB) with a
    // mebibyte beside it for the room a read makes. The top a heap keeps is
    // about twice that, which is where glibc moves both by itself once it has
    // mapped and freed one such block; fixed from the start, the first
    // megabyte answer already lands in reused pages, and the limits stay
    // there instead of creeping up to glibc's ceiling (32 and 64 MiB). What
    // it costs: each heap (one per thread that allocates) may hold up to
    // 16 MiB it no longer uses.
    const bool blocks = mallopt(M_MMAP_THRESHOLD, kept_block_bytes) == 1;
    const bool top = mallopt(M_TRIM_THRESHOLD, kept_top_bytes) == 1;
    return blocks && top;
}

}  // namespace runtime
