#include "fleet/events/ids.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

namespace hub::fleet::events {

namespace {

// The kernel's random bytes drawn a block at a time for each thread: one
// system call gives many ids (every request makes one for its request id).
void draw_random(std::array<std::uint8_t, 16>& out) {
    thread_local std::array<std::uint8_t, 512> block{};
    thread_local std::size_t left = 0;
    if (left < out.size()) {
        while (getrandom(block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
        }
        left = block.size();
    }
    auto* from = block.data() + (block.size() - left);
    std::memcpy(out.data(), from, out.size());
    // What was handed out does not stay behind.
    std::memset(from, 0, out.size());
    left -= out.size();
}

}  // namespace

pg::Uuid new_uuid_v7() {
    static std::mutex mu;
    static std::uint64_t last_ms = 0;
    static std::uint64_t counter = 0;  // 42 bits
    std::array<std::uint8_t, 16> random{};
    draw_random(random);
    std::uint64_t ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mu);
        if (ms > last_ms) {
            last_ms = ms;
            // Start low in the counter's range so that it rarely runs over.
            counter = (static_cast<std::uint64_t>(random[6]) << 24 |
                       static_cast<std::uint64_t>(random[7]) << 16 |
                       static_cast<std::uint64_t>(random[8]) << 8 | random[9]) &
                      0x3ffffffffffull >> 1;
        } else {
            ++counter;
            if (counter > 0x3ffffffffffull) {
                ++last_ms;  // borrow the next millisecond rather than go backwards
                counter = 0;
            }
        }
        ms = last_ms;
        count = counter;
    }
    pg::Uuid u;
    auto& b = u.bytes;
    for (int i = 0; i < 6; ++i) {
        b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    }
    // version 7, then 12 counter bits; variant 10, then 30 counter bits.
    b[6] = static_cast<std::uint8_t>(0x70 | ((count >> 38) & 0x0f));
    b[7] = static_cast<std::uint8_t>(count >> 30);
    b[8] = static_cast<std::uint8_t>(0x80 | ((count >> 24) & 0x3f));
    b[9] = static_cast<std::uint8_t>(count >> 16);
    b[10] = static_cast<std::uint8_t>(count >> 8);
    b[11] = static_cast<std::uint8_t>(count);
    for (int i = 12; i < 16; ++i) {
        b[i] = random[i];
    }
    return u;
}

}  // namespace hub::fleet::events
