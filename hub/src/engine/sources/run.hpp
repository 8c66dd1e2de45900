#pragma once

// One sync run of one account: the claim under a lease and a fencing
// generation, the account's switched-on intakes page by page, and the
// ending that records the outcome and schedules the next run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::run {

// A claim holds the account this long, renewed by every stored page.
inline constexpr std::chrono::seconds lease{600};
// The most requests one run sends, over all its intakes.
inline constexpr std::uint32_t request_cap = 2000;

// Success also when the account could not be claimed or the run was taken
// over; an error only when the claim or the ending could not be written.
boost::asio::awaitable<std::expected<void, Error>> run(Scheduling scheduling,
                                                       SourceAccountId account, Trigger trigger);

}  // namespace hub::engine::sources::run
