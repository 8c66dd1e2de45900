// Texts the link agent reads from invites, identity files and DNS: hub
// addresses, relay texts and relay records. An address that reads writes a
// text that reads to the same text again; an own relay that reads has one
// node on the host it names; a relay record that reads writes JSON that
// reads back to the same record (its coordinates to within rounding). The first byte picks the
// reader.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "tunnel/address.hpp"
#include "tunnel/relay.hpp"

namespace {

namespace tunnel = pelko::link::tunnel;
using pelko::fuzz::require;

void address(std::string_view text) {
    auto facts = tunnel::parse_address(text);
    if (!facts) {
        return;
    }
    const std::string once = tunnel::address_text(*facts);
    auto again = tunnel::parse_address(once);
    require(again.has_value(), "a written address reads");
    require(tunnel::address_text(*again) == once, "a written address writes the same text again");
    require(again->hub == facts->hub, "the hub's key survives");
}

void relay_text(std::string_view text) {
    auto r = tunnel::own_relay(text);
    if (!r) {
        return;
    }
    require(r->region() && r->region()->nodes.size() == 1, "an own relay has one node");
    const auto& n = r->region()->nodes[0];
    require(n.derp_port >= 1 && n.derp_port <= 65535, "an own relay's port is a port");
    require(!n.host_name.empty() && text.find(n.host_name) != std::string_view::npos,
            "an own relay's host is in its text");
}

void relay_json(std::string_view text) {
    auto r = tunnel::Relay::from_json(text);
    if (!r) {
        return;
    }
    auto back = tunnel::Relay::from_json(r->to_json());
    require(back.has_value() && back->is_zero() == r->is_zero(),
            "a relay record reads back from its JSON");
    if (r->is_zero()) {
        return;
    }
    // The JSON reader rounds long decimals to a neighbouring double, so the
    // coordinates are compared as near, the rest exactly.
    auto near = [](double a, double b) {
        return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
    };
    tunnel::RelayRegion x = *r->region();
    tunnel::RelayRegion y = *back->region();
    require(near(x.latitude, y.latitude) && near(x.longitude, y.longitude),
            "a relay's coordinates read back");
    x.latitude = y.latitude = 0;
    x.longitude = y.longitude = 0;
    require(x == y, "a relay record reads back from its JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            address(text);
            break;
        case 1:
            relay_text(text);
            break;
        default:
            relay_json(text);
            break;
    }
    return 0;
}
