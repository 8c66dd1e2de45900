#pragma once

// How the process's allocator keeps memory it was given back: set once, at
// the start of main, before any thread but the first is running; and how
// the room it keeps is handed back once the long work that made it ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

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

// How long after the last long work on a lane ended (a LaneHold released,
// runtime.hpp) the heaps give back what they keep: a session's relay and
// its SSH connection end a moment apart, and sessions that follow each
// other closely keep their room meanwhile.
inline constexpr std::chrono::seconds give_back_after{2};

// Hands the system back the freed room the heaps keep: the free pages
// inside every heap, and the room at the top of the heaps of the threads
// that run `lanes`. Each thread's heap keeps up to kept_top_bytes there,
// which no trim of the whole process takes back: after a burst of
// transfers, a heap for each lane that relayed or ciphered one (4 MiB to
// 9 MiB each, 40 MiB in all after four at once).
boost::asio::awaitable<void> give_back_freed_memory(
    std::vector<boost::asio::any_io_executor> lanes);

}  // namespace runtime
