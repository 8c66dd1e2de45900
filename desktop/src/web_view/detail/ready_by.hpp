#pragma once

// Waiting on one socket of the gate's blocking threads with a deadline.

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace pelko_desktop::web_view::detail {

// Waits until the socket is ready for `events` (POLLIN, POLLOUT); false
// once the deadline passed or the wait failed.
inline bool ready_by(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace pelko_desktop::web_view::detail
