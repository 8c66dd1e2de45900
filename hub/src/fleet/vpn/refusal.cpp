/*
 * Maps each Refusal to its text and back by position in one table, so the enumerators must count
 * from 0 in the table's order. Matching is exact, and an unknown text gives none.
 */
#include <array>

#include "fleet/vpn/error.hpp"

namespace hub::fleet::vpn {

namespace {

constexpr std::array<std::string_view, 7> kRefusalCodes{
    "bad-request", "unknown-site", "rate-limited",    "node-limit",
    "not-allowed", "undone",       "headscale-failed"};

}  // namespace

std::string_view code(Refusal r) {
    return kRefusalCodes[static_cast<std::size_t>(r)];
}

std::optional<Refusal> refusal_of(std::string_view text) {
    for (std::size_t i = 0; i < kRefusalCodes.size(); ++i) {
        if (kRefusalCodes[i] == text) {
            return static_cast<Refusal>(i);
        }
    }
    return std::nullopt;
}

}  // namespace hub::fleet::vpn
