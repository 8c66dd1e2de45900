#pragma once

// The sources scheduler: every minute (the first pass at once) it starts
// the syncs of due accounts whose source a switched-on extension consumes,
// at most four of its own at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

#include "engine/sources/sources.hpp"
#include "runtime/task.hpp"

namespace hub::engine::sources::scheduler {

inline constexpr std::chrono::seconds period{60};
inline constexpr std::size_t runs_at_once = 4;

// The sync tasks a scheduler started and has not collected yet.
struct Running {
    std::vector<runtime::Task<void>> tasks;
};

// One pass: collects finished tasks, then starts due accounts in the free
// slots; gives the number started.
boost::asio::awaitable<std::size_t> pass(Scheduling scheduling, Running* running);

runtime::Task<void> spawn_scheduler(Scheduling scheduling);

}  // namespace hub::engine::sources::scheduler
