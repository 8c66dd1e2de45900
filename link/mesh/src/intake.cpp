// Connection caps, accept pauses and warnings of the mesh's listeners.

#include "mesh/intake.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelko::link::mesh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// The most a process is taken to have when its limit says more (or none).
constexpr std::size_t descriptor_ceiling = 1 << 20;

}  // namespace

// Uses the soft limit, the one at which opening descriptors starts to fail. An unreadable,
// unlimited or larger limit gives 1048576, so a caller can divide the result; a limit of 1024
// comes back as 1024.
std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > descriptor_ceiling) {
        return descriptor_ceiling;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// An IPv4 peer on a dual-stack socket shows up as a v4-mapped IPv6 address; turning it back makes
// both forms count against the same per-address cap.
asio::ip::address canonical(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

// True at most once per address in each warning_interval. A true answer also records the time, so
// ask only when the warning will follow.
bool Warnings::due(const asio::ip::address& about) {
    const auto now = Clock::now();
    if (auto it = last_.find(about); it != last_.end()) {
        if (now - it->second < warning_interval) {
            return false;
        }
        it->second = now;
        return true;
    }
    // A full table first drops the entries old enough to warn again; if it is still full, the new
    // address goes unwarned, which bounds the map however many addresses turn up.
    if (last_.size() >= warned_addresses) {
        std::erase_if(last_, [now](const auto& e) { return now - e.second >= warning_interval; });
        if (last_.size() >= warned_addresses) {
            return false;
        }
    }
    last_.emplace(about, now);
    return true;
}

// For a total of 3, a quarter rounds down to 0 and is raised to 1; a total of 0 is itself taken as
// 1.
Caps caps_for(std::size_t total) {
    total = std::max<std::size_t>(total, 1);
    return Caps{total, std::clamp<std::size_t>(total / 4, 1, connections_per_address)};
}

// Shared by the Intake and its slots, so a slot may be released after the Intake is gone. take()
// and release() keep held equal to the sum of by_address; nothing here locks.
struct Intake::State {
    Caps caps;
    Warn warn;
    std::size_t held = 0;
    std::map<asio::ip::address, std::size_t> by_address;
    Warnings warnings;
    std::optional<Clock::time_point> failure_warned;

    void warn_of(std::string_view text) {
        if (warn) {
            warn(text);
        }
    }
};

// Gives back the place held so far before taking over the other's; without the self check, a slot
// moved onto itself would lose its place.
Intake::Slot& Intake::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        address_ = other.address_;
    }
    return *this;
}

void Intake::Slot::release() {
    if (!state_) {
        return;
    }
    // The local pointer keeps the State alive through the updates even if this slot was its last
    // holder, and the emptied state_ makes a second release do nothing.
    auto state = std::move(state_);
    state_.reset();
    --state->held;
    if (auto it = state->by_address.find(address_); it != state->by_address.end()) {
        if (--it->second == 0) {
            state->by_address.erase(it);
        }
    }
}

Intake::Intake(Caps caps, Warn warn) : state_(std::make_shared<State>()) {
    state_->caps = caps;
    state_->warn = std::move(warn);
}

std::optional<Intake::Slot> Intake::take(const asio::ip::address& given) {
    const auto from = canonical(given);
    auto& s = *state_;
    auto it = s.by_address.find(from);
    const std::size_t of_address = it == s.by_address.end() ? 0 : it->second;
    if (s.held >= s.caps.total || of_address >= s.caps.per_address) {
        if (s.warnings.due(from)) {
            if (of_address >= s.caps.per_address) {
                s.warn_of(fmt::format(
                    "refusing connections from {}: it holds {}, the most one address may hold",
                    from.to_string(), of_address));
            } else {
                s.warn_of(fmt::format("refusing connections from {}: {} are open, the most taken",
                                      from.to_string(), s.held));
            }
        }
        return std::nullopt;
    }
    ++s.held;
    if (it == s.by_address.end()) {
        s.by_address.emplace(from, 1);
    } else {
        ++it->second;
    }
    return Slot(state_, from);
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> Intake::accept(
    tcp::acceptor& acceptor) {
    auto pause = first_accept_pause;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (!ec) {
            co_return std::move(socket);
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            !acceptor.is_open()) {
            co_return std::unexpected(ec);
        }
        if (ec == asio::error::connection_aborted) {
            // The peer gave up before it was taken: the next may be there.
            continue;
        }
        const auto now = Clock::now();
        if (!state_->failure_warned || now - *state_->failure_warned >= warning_interval) {
            state_->failure_warned = now;
            state_->warn_of(
                fmt::format("accepting failed: {}; trying again shortly", ec.message()));
        }
        // A lack of descriptors would fail the next accept at once and the loop would spin. The
        // wait doubles up to last_accept_pause and starts short again with the next call.
        asio::steady_timer t(acceptor.get_executor());
        t.expires_after(pause);
        co_await t.async_wait(as_result);
        pause = std::min<std::chrono::milliseconds>(pause * 2, last_accept_pause);
    }
}

std::size_t Intake::held() const {
    return state_->held;
}

const Caps& Intake::caps() const {
    return state_->caps;
}

}  // namespace pelko::link::mesh
