/*
 * Parses, compares and prints IP networks. Host bits survive parsing and printing; the comparisons
 * mask them away first, except the defaulted equality, which sees them.
 */
#include "fleet/vpn/network.hpp"

#include <charconv>

#include "scalars.hpp"

namespace hub::fleet::vpn {

std::optional<Network> Network::parse(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto address = scalars::parse_ip(text.substr(0, slash));
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits and no leading zero: "/0" passes, "/08" does not.
    if (!address || digits.empty() || digits.size() > 3 ||
        (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    int prefix = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // Refuses trailing characters, as in "24x", where the number alone would parse.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    // from_chars accepts a minus sign, so "-1" gets this far.
    if (prefix < 0 || prefix > (address->is_v4() ? 32 : 128)) {
        return std::nullopt;
    }
    return Network{*address, prefix};
}

Network Network::truncated() const {
    return Network{scalars::masked(address, prefix), prefix};
}

bool Network::same_as(const Network& other) const {
    return truncated() == other.truncated();
}

bool Network::contains(const IpAddr& a) const {
    if (a.is_v4() != address.is_v4()) {
        return false;
    }
    return scalars::masked(a, prefix) == scalars::masked(address, prefix);
}

bool Network::overlaps(const Network& other) const {
    if (address.is_v4() != other.address.is_v4()) {
        return false;
    }
    const Network& wider = prefix <= other.prefix ? *this : other;
    const Network& narrower = prefix <= other.prefix ? other : *this;
    return wider.contains(narrower.address);
}

std::string Network::to_string() const {
    return scalars::print_ip(address) + "/" + std::to_string(prefix);
}

}  // namespace hub::fleet::vpn
