#include "fleet/access/sign_ins.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::sign_ins {

namespace {

struct Hash {
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept {
        return std::hash<std::string>()(a.to_string());
    }
};

struct Counts {
    std::mutex mutex;
    std::size_t total = 0;
    // Never more entries than places in all.
    std::unordered_map<boost::asio::ip::address, std::size_t, Hash> per_client;
};

Counts& counts() {
    static Counts c;
    return c;
}

}  // namespace

Place::Place(Place&& other) noexcept
    : counted_(other.counted_), held_(std::exchange(other.held_, false)) {}

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        give_back();
        counted_ = other.counted_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

Place::~Place() {
    give_back();
}

void Place::give_back() noexcept {
    if (!held_) {
        return;
    }
    held_ = false;
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    --c.total;
    if (auto found = c.per_client.find(counted_); found != c.per_client.end()) {
        if (found->second <= 1) {
            c.per_client.erase(found);
        } else {
            --found->second;
        }
    }
}

std::optional<Place> take(const boost::asio::ip::address& client, Counting counting) {
    const auto counted = counting == Counting::Network ? listen::bind::counted(client)
                                                       : listen::bind::canonical(client);
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    if (c.total >= at_once) {
        return std::nullopt;
    }
    auto& mine = c.per_client[counted];
    if (mine >= at_once_per_client) {
        return std::nullopt;
    }
    ++mine;
    ++c.total;
    return Place(counted);
}

std::size_t in_progress() {
    auto& c = counts();
    std::lock_guard lock(c.mutex);
    return c.total;
}

}  // namespace hub::fleet::access::sign_ins
