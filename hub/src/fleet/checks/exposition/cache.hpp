#pragma once

// The metrics page's build shared by scrapes: one build at a time, its page
// served to every scrape for 10 s from the build's start (a failure for
// 2 s), each build under a 30 s limit on a task of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/watch.hpp"

namespace hub::fleet::checks::exposition::cache {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kPageAge{10};
inline constexpr std::chrono::seconds kFailureAge{2};
inline constexpr std::chrono::seconds kBuildLimit{30};

// The page, or none when the build failed or took too long.
struct Outcome {
    std::shared_ptr<const std::string> page;
};

// A build yields the page text or nothing (having logged why).
using Build = std::function<asio::awaitable<std::optional<std::string>>()>;

struct Round {
    Instant started_at;
    runtime::WatchReceiver<std::optional<Outcome>> outcome;

    bool spent(Instant now) const;
};

class Cache {
  public:
    // The page of the build this scrape joins or starts, or none.
    asio::awaitable<std::shared_ptr<const std::string>> body(Instant now, Build build);

  private:
    std::mutex mu_;
    std::optional<Round> current_;
};

// Runs the build under the limit and publishes its outcome.
asio::awaitable<void> run(std::shared_ptr<runtime::WatchSender<std::optional<Outcome>>> writer,
                          Build build);

}  // namespace hub::fleet::checks::exposition::cache
