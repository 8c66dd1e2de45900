#pragma once

// A bounded fan-out: of a list of like tasks at most `width` run at once,
// started in list order, their results taken in the order they end.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/task.hpp"

namespace hub::fleet::metrics::collector {

template <class T>
class FanOut {
  public:
    FanOut(boost::asio::any_io_executor ex, std::vector<boost::asio::awaitable<T>> futures,
           std::size_t width)
        : running_(std::move(ex)) {
        for (auto& f : futures) {
            waiting_.push_back(std::move(f));
        }
        for (std::size_t k = 0; k < std::max<std::size_t>(width, 1) && !waiting_.empty(); ++k) {
            start_next();
        }
    }

    // The next result to end, once the next waiting task has started in
    // its place; nothing when all are done.
    boost::asio::awaitable<std::optional<runtime::JoinResult<T>>> next() {
        auto done = co_await running_.join_next();
        if (done && !waiting_.empty()) {
            start_next();
        }
        co_return done;
    }

  private:
    void start_next() {
        running_.spawn(std::move(waiting_.front()));
        waiting_.pop_front();
    }

    std::deque<boost::asio::awaitable<T>> waiting_;
    runtime::JoinSet<T> running_;
};

}  // namespace hub::fleet::metrics::collector
