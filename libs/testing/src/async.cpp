#include "testing/async.hpp"

#include <fmt/format.h>

namespace pelko::testing::detail {

void async_deadline_passed(std::chrono::milliseconds limit) {
    const auto message = fmt::format("the coroutine did not finish within {} ms", limit.count());
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

}  // namespace pelko::testing::detail
