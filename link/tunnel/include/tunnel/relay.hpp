#pragma once

// Relay records: one relay region with its nodes, or none. The JSON form is
// the literal null for none, else an object with RegionID, RegionCode,
// RegionName, the optional fields when set, and Nodes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/error.hpp"

namespace pelko::link::tunnel {

struct RelayNode {
    std::string name;
    int region_id = 0;
    std::string host_name;
    std::string cert_name;
    std::string ipv4;
    std::string ipv6;
    int stun_port = 0;
    bool stun_only = false;
    int derp_port = 0;
    bool insecure_for_tests = false;
    std::string stun_test_ip;
    bool can_port80 = false;

    friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayRegion {
    int region_id = 0;
    std::string region_code;
    std::string region_name;
    double latitude = 0;
    double longitude = 0;
    bool avoid = false;
    bool no_measure_no_home = false;
    std::vector<RelayNode> nodes;

    friend bool operator==(const RelayRegion&, const RelayRegion&) = default;
};

// The region number of an own relay.
inline constexpr int own_region = 900;
inline constexpr int default_relay_port = 443;

class Relay {
  public:
    Relay() = default;
    explicit Relay(RelayRegion r) : region_(std::move(r)) {}

    bool is_zero() const { return !region_.has_value(); }
    // The region's code; empty for none.
    std::string name() const { return region_ ? region_->region_code : std::string(); }
    // Where its first node is reached, "host:port" ("[v6]:port"), as a
    // person gives a relay: empty for none.
    std::string at() const;
    const std::optional<RelayRegion>& region() const { return region_; }

    std::string to_json() const;
    static std::expected<Relay, Error> from_json(std::string_view text);

    friend bool operator==(const Relay&, const Relay&) = default;

  private:
    std::optional<RelayRegion> region_;
};

// "host" or "host:port" (443 without one): region 900, code and name the
// host, one node "own" on that host and port.
std::expected<Relay, Error> own_relay(std::string_view text);

}  // namespace pelko::link::tunnel
