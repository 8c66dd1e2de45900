#pragma once

// How the process's allocator keeps memory it was given back: set once, at
// the start of main, before any thread but the first is running.

namespace runtime {

// Blocks of up to `kept_block_bytes` come from the allocator's heaps instead
// of a mapping of their own, and a heap keeps up to `kept_top_bytes` of
// freed room at its top instead of handing it back to the system. A
// megabyte answer is copied several times on its way from GitHub to the
// client; without this every copy of every answer touches fresh pages, and
// their faults cost about a sixth of the answer's time.
inline constexpr int kept_block_bytes = (8 + 1) << 20;
inline constexpr int kept_top_bytes = 16 << 20;

// False when the allocator refused either setting (it then keeps its own
// rules, as under a sanitizer's allocator).
bool keep_freed_memory();

}  // namespace runtime
