#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace hub::test_support {

// Waits on the stand-in, the database or the hub without holding its thread:
// whether `holds` held within the limit.
boost::asio::awaitable<bool> until(std::function<bool()> holds,
                                   std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace hub::test_support
