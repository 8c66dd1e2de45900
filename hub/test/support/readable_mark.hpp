#pragma once

// A device mark as hubs made them before marks left out their account: the
// version 1, the id, the time made, the account's tag, then the tag of all
// that. Browsers and desktops keep such marks, which must go on counting.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding/base64url.hpp"
#include "fleet/access/device_marks.hpp"

namespace hub::test {

inline std::string readable_mark(const fleet::credentials::vault::Vault& vault,
                                 const fleet::access::device_marks::Account& account,
                                 std::chrono::system_clock::time_point made,
                                 std::uint8_t id_fill = 0x20) {
    std::vector<std::uint8_t> bytes{1};
    for (std::uint8_t i = 0; i < 16; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(id_fill + i));
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(made.time_since_epoch()).count();
    for (int i = 7; i >= 0; --i) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(seconds) >> (8 * i)));
    }
    bytes.insert(bytes.end(), account.begin(), account.end());
    const auto tag = vault.tag("pelko-hub device mark v1", bytes);
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    return encoding::base64url::encode(bytes);
}

}  // namespace hub::test
