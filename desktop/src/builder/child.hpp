#pragma once

// The builder's single job slot and the step processes run under it: each
// step program starts as the leader of its own process group with an empty
// environment plus the step's list, its two output streams go line by line
// to the claim's sink, and a cancel kills the whole group.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "builder/environment.hpp"
#include "builder/error.hpp"
#include "builder/plan.hpp"

namespace pelko_desktop::builder {

// Takes one output line; called from several threads.
using Sink = std::shared_ptr<const std::function<void(std::string)>>;

// A sink that drops every line.
Sink quiet();

inline constexpr std::size_t read_size = 8192;
inline constexpr std::size_t collected_limit = 2000;
// How long the stream readers may go on once the step process has ended.
inline constexpr std::chrono::seconds readers_grace{5};

struct Slot {
    std::optional<std::int32_t> group;
    bool active = false;
    bool cancelled = false;
};

using Answer = std::optional<std::vector<std::string>>;

class Running;

// The right to run steps, held by one job from its start to its end; the
// slot is free again once it goes.
class Claim {
  public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    const std::string& marker() const { return marker_; }
    const Sink& sink() const { return sink_; }

    // Runs one step to its end: its answer stream's lines (none when they
    // were not read in time), or cancelled, failed or step-failed.
    boost::asio::awaitable<std::expected<Answer, BuilderError>> finish(
        plan::Command command, std::filesystem::path program, Variables environment);
    boost::asio::awaitable<std::expected<void, BuilderError>> run(plan::Command command,
                                                                  std::filesystem::path program,
                                                                  Variables environment);

  private:
    friend class Running;
    Claim(std::string marker, Running* running, Sink sink)
        : marker_(std::move(marker)), running_(running), sink_(std::move(sink)) {}
    std::string marker_;
    Running* running_;
    Sink sink_;
};

class Running {
  public:
    std::expected<Claim, BuilderError> claim(Sink sink);
    // Marks the active job cancelled and kills its running step's group.
    void cancel();

    template <class F>
    auto with_slot(F f) {
        std::lock_guard guard(lock_);
        return f(slot_);
    }

  private:
    friend class Claim;
    void release();
    std::mutex lock_;
    Slot slot_;
};

// Reads one stream to its end, handing every line to the sink and keeping
// the first 2000 when `collect` is set.
boost::asio::awaitable<std::vector<std::string>> read_lines(
    std::optional<boost::asio::readable_pipe> stream, Sink sink, bool collect);

// The result of a finished step from what was seen of it.
std::expected<Answer, BuilderError> outcome(bool cancelled, bool waited, int status, Answer lines);

}  // namespace pelko_desktop::builder
