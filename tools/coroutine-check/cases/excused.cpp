// A line that says why it is safe is not reported, whether it says so on
// the line or in the comment right above it; the wrong words, or words
// that do not stand right above, excuse nothing.
// clang-format off
#include "common.hpp"

namespace cases {

asio::awaitable<void> lambdas(int n, std::string s) {
    co_await take([n] { return n; });  // safe in co_await: an int, destroyed twice harmlessly
    // safe in co_await: an int, destroyed twice harmlessly
    co_await take([n] { return n; });
    // The capture is an int: its closure is trivially destructible, so
    // safe in co_await: a second destruction does nothing
    co_await take([n] { return n; });
    // safe in co_await: said, but not right above

    co_await take([s] { return s.size(); });  // reported
    co_await take([s] { return s.size(); });  // reported: safe unowned: the wrong words
    co_await take(Named{s});  // safe in co_await: said for an aggregate too
}

void spawns(asio::any_io_executor ex, asio::cancellation_signal& signal) {
    // safe unowned: the signal outlives the context that runs the coroutine
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), asio::detached));  // safe unowned: as above
    // safe in co_await: the wrong words for a spawn
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), asio::detached));  // reported
}

}  // namespace cases
// clang-format on
