#include "fleet/ssh/handshakes.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "runtime/detail/wait_list.hpp"

namespace hub::fleet::ssh::handshakes {

namespace detail {

struct Gate {
    std::mutex mu;
    std::size_t running = 0;
    runtime::detail::WaitList waiters;
};

}  // namespace detail

namespace {

// The gates of the devices with a handshake running or waiting; a gate
// goes when its last holder lets go.
struct Gates {
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<detail::Gate>> by_device;
};

Gates& gates() {
    static Gates all;
    return all;
}

std::string key_of(const std::string& host, std::uint16_t port) {
    return fmt::format("{}:{}", host, port);
}

std::shared_ptr<detail::Gate> gate_of(const std::string& key) {
    Gates& all = gates();
    std::lock_guard lock(all.mu);
    auto& slot = all.by_device[key];
    auto gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<detail::Gate>();
        slot = gate;
    }
    // Gates no one holds any more are swept on the way.
    std::erase_if(all.by_device, [](const auto& entry) { return entry.second.expired(); });
    return gate;
}

}  // namespace

Turn& Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        give_back();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

Turn::~Turn() {
    give_back();
}

void Turn::give_back() noexcept {
    if (!gate_) {
        return;
    }
    {
        runtime::detail::Woken woken;
        std::lock_guard lock(gate_->mu);
        --gate_->running;
        gate_->waiters.wake_all(woken);
    }
    gate_.reset();
}

asio::awaitable<Turn> take(std::string host, std::uint16_t port) {
    std::shared_ptr<detail::Gate> gate = gate_of(key_of(host, port));
    auto has_room = [g = gate.get()] { return g->running < kPerDevice; };
    for (;;) {
        {
            std::lock_guard lock(gate->mu);
            if (gate->running < kPerDevice) {
                ++gate->running;
                co_return Turn(std::move(gate));
            }
        }
        // Woken by a turn given back; another waiter may take it first.
        co_await gate->waiters.wait(gate->mu, has_room);
    }
}

std::size_t running(const std::string& host, std::uint16_t port) {
    Gates& all = gates();
    std::lock_guard lock(all.mu);
    auto found = all.by_device.find(key_of(host, port));
    if (found == all.by_device.end()) {
        return 0;
    }
    auto gate = found->second.lock();
    if (!gate) {
        return 0;
    }
    std::lock_guard held(gate->mu);
    return gate->running;
}

}  // namespace hub::fleet::ssh::handshakes
