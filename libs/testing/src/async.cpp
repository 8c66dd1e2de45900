#include "testing/async.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace pelko::testing::detail {

void async_deadline_passed(std::chrono::milliseconds limit) {
    const auto message = fmt::format("the coroutine did not finish within {} ms", limit.count());
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

void settle(asio::io_context& io) {
    io.restart();
    // Returns when nothing is left (the context then stops on its own) or
    // when the limit has passed.
    io.run_for(kSettleLimit);
    if (!io.stopped()) {
        // Not a failure of the test: what it checks is done. But what is
        // left now ends in the context's teardown, which is where faults
        // of its order show.
        std::fprintf(stderr, "run_async: work was still running %lld s after the coroutine\n",
                     static_cast<long long>(kSettleLimit.count()));
    }
    io.stop();
}

}  // namespace pelko::testing::detail
