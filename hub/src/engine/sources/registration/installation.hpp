#pragma once

// What the connect flow asks GitHub of an installation: the check of the
// one the browser came back with, and the watch that finds it when the
// browser never comes back, pacing its asks and slowing while GitHub is
// unreachable.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::registration::installation {

// The longest wait between asks while GitHub stays unreachable.
inline constexpr std::chrono::seconds slowest{300};

struct Pace {
    std::chrono::steady_clock::duration interval{};
    std::optional<clock::Instant> last_ask;
    std::uint32_t doublings = 0;

    // interval x 2^doublings, at most the larger of interval and 300 s.
    std::chrono::steady_clock::duration wait() const;
    // Whether a wake-up may ask now: never sooner than the wait after the
    // last ask.
    bool woken_may_ask(clock::Instant now) const;
    // After an ask: slower when GitHub was unreachable, else the base pace.
    void asked(clock::Instant at, bool unreachable);
};

enum class Asked { Found, NotFound, Unreachable, Unusable };

struct Answer {
    Asked asked = Asked::Unusable;
    std::uint64_t installation = 0;  // when found
};

// One ask of the App's installations (the first page of 100): the first that
// is of this App, on its owner's account and not suspended.
boost::asio::awaitable<Answer> find(Scheduling scheduling, steps::Waiting waiting);

// Whether GitHub confirms installation `installation_id` (decimal text) of
// the waiting App on its owner's account, not suspended.
boost::asio::awaitable<std::optional<std::uint64_t>> after_install(
    Scheduling scheduling, std::optional<steps::Waiting> waiting,
    std::optional<std::string> installation_id);

// Watches attempt `id` until it is gone or ended, finishing it when its
// App's installation shows up.
boost::asio::awaitable<void> watch(Scheduling scheduling, Attempts attempts, AttemptId id);

}  // namespace hub::engine::sources::registration::installation
