#pragma once

// What the hub was shown where: one map per kind of value (host keys, server
// certificates) from an endpoint to its latest sighting, kept 15 minutes and
// bounded to 256 endpoints. The maps take the current instant from their
// caller and lock nothing themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"

namespace hub::fleet::trust::observations {

using clock::Instant;

// How long a sighting stays valid after it was last recorded.
inline constexpr std::chrono::seconds kValidFor{900};
// Endpoints one map keeps; a new one beyond this evicts the least recently seen.
inline constexpr std::size_t kMaxEndpoints = 256;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;

    // The host trimmed; an IP address literal in its canonical text, any
    // other text with ASCII letters lowered.
    static Endpoint make(std::string_view host, std::uint16_t port);

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const noexcept {
        return std::hash<std::string>{}(e.host) ^ (std::size_t(e.port) * 0x9E3779B97F4A7C15ull);
    }
};

template <class V>
struct Observation {
    V value;
    // Since when every recording here was of this value, without a gap of
    // kValidFor and without an eviction.
    Instant first_seen;
    Instant seen_at;
};

template <class V>
class Observations {
  public:
    // Drops what has expired, keeps `first_seen` when the endpoint showed
    // the same value, evicts the least recently seen entry when a new
    // endpoint would pass the bound, and stores the sighting.
    Observation<V> record(const Endpoint& at, V value, Instant now) {
        std::erase_if(entries_, [&](const auto& e) { return !live(e.second, now); });
        auto found = entries_.find(at);
        Instant first_seen = now;
        if (found != entries_.end() && found->second.value == value) {
            first_seen = found->second.first_seen;
        }
        if (found == entries_.end() && entries_.size() >= kMaxEndpoints) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.seen_at < oldest->second.seen_at) {
                    oldest = it;
                }
            }
            entries_.erase(oldest);
        }
        Observation<V> seen{std::move(value), first_seen, now};
        entries_.insert_or_assign(at, seen);
        return seen;
    }

    // The endpoint's sighting while it is valid; never removes anything.
    std::optional<Observation<V>> find(const Endpoint& at, Instant now) const {
        auto found = entries_.find(at);
        if (found == entries_.end() || !live(found->second, now)) {
            return std::nullopt;
        }
        return found->second;
    }

    std::size_t size() const { return entries_.size(); }

  private:
    static bool live(const Observation<V>& o, Instant now) { return now < o.seen_at + kValidFor; }

    std::unordered_map<Endpoint, Observation<V>, EndpointHash> entries_;
};

}  // namespace hub::fleet::trust::observations
