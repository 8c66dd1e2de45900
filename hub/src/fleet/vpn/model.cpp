/*
 * Gives each enum value of the VPN picture its API name by using the value as an index into a
 * table of literals. The returned views stay valid for the whole run of the program.
 */
#include "fleet/vpn/model.hpp"

#include <array>

namespace hub::fleet::vpn::model {

namespace {

// There is no range check, and the compiler does not tie N to the enum. Each table must therefore
// list its names in the order of the enumerators: TaggedWithExpiry is the fifth, so index 4 gives
// "TAGGED_WITH_EXPIRY". A new enumerator needs its name at the same position.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view graphql_name(Role v) {
    static constexpr std::array<std::string_view, 5> names{"HUB", "ROUTER", "AGENT", "CLIENT",
                                                           "OTHER"};
    return pick(names, v);
}

std::string_view graphql_name(KeyState v) {
    static constexpr std::array<std::string_view, 5> names{"NEVER", "VALID", "EXPIRING", "EXPIRED",
                                                           "TAGGED_WITH_EXPIRY"};
    return pick(names, v);
}

std::string_view graphql_name(VpnPath v) {
    static constexpr std::array<std::string_view, 4> names{"DIRECT", "PEER_RELAY", "RELAYED",
                                                           "UNKNOWN"};
    return pick(names, v);
}

std::string_view graphql_name(RouteState v) {
    static constexpr std::array<std::string_view, 3> names{"SERVING", "OFFLINE", "NO_ROUTER"};
    return pick(names, v);
}

std::string_view graphql_name(BrokerState v) {
    static constexpr std::array<std::string_view, 4> names{"NOT_SET", "NOT_INSTALLED", "READY",
                                                           "FAILED"};
    return pick(names, v);
}

}  // namespace hub::fleet::vpn::model
