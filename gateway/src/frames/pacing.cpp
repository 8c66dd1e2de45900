// Frame pacing.

#include "frames/pacing.hpp"

#include "numbers.hpp"

namespace gateway::frames {

// Two gates decide whether a picture may go: the count of unanswered stamps against the limit, and
// the time since the last send. send() must pass both before it queues a new stamp. answered()
// takes the named stamp and all older ones off the queue, which reopens the first gate.
std::optional<Duration> Pacing::next_allowed() const {
    if (!last_sent_) {
        return std::nullopt;
    }
    // Compared by subtraction so that the sum below does not overflow; send() reads
    // Duration::max() as never.
    if (*last_sent_ > Duration::max() - interval_) {
        return Duration::max();
    }
    return *last_sent_ + interval_;
}

std::optional<std::uint64_t> Pacing::send(Duration now) {
    if (full()) {
        return std::nullopt;
    }
    if (auto next = next_allowed(); next && (now < *next || *next == Duration::max())) {
        return std::nullopt;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // Stamps start at 1 and rise even within one millisecond: sends at 5.2 ms and 5.9 ms get 5 and
    // 6.
    const std::uint64_t floor =
        last_sent_ ? (last_stamp_ == UINT64_MAX ? UINT64_MAX : last_stamp_ + 1) : 1;
    stamp = std::max(stamp, floor);
    last_sent_ = now;
    last_stamp_ = stamp;
    in_flight_.push_back(stamp);
    return stamp;
}

std::expected<std::uint64_t, BadStamp> Pacing::answered(std::string_view text) {
    auto n = parse_unsigned(text);
    if (!n) {
        return std::unexpected(BadStamp{});
    }
    while (!in_flight_.empty() && in_flight_.front() <= *n) {
        in_flight_.pop_front();
    }
    return *n;
}

}  // namespace gateway::frames
