#pragma once

// The device link's decisions on each beat, apart from the mesh: when a
// notice is read, when the hub is followed, and when a key renewal is due.

#include <chrono>

namespace pelko::link::devicelink {

using Time = std::chrono::system_clock::time_point;

// Failed beats in a row after which the hub is followed.
inline constexpr int failures_to_follow = 3;
// A key is renewed in its last 30 days.
inline constexpr std::chrono::hours renewal_window{30 * 24};

// The beat task's counts: good beats since the start, failed beats since
// the last good one.
struct BeatCount {
    int notice_every = 20;
    int beats = 0;
    int failures = 0;

    // After a beat that found no path: whether to follow the hub now (the
    // third failure in a row and every one after it).
    bool failed() { return ++failures >= failures_to_follow; }
    // After a good beat: whether to read a notice (the first good beat,
    // then every notice_every-th).
    bool good() {
        failures = 0;
        const bool read = beats % notice_every == 0;
        ++beats;
        return read;
    }
};

// Whether a key that expires then needs a next key now: inside its last 30
// days. A zero expiry is never renewed.
inline bool renewal_due(Time expires, Time now) {
    return expires != Time{} && now >= expires - renewal_window;
}

}  // namespace pelko::link::devicelink
