#pragma once

// Sealed rows as the credential store hands them over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hub::fleet::credentials::store {

struct StoredSecret {
    std::string kind;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    std::string key_id;
    std::optional<std::string> legacy_host;  // rows sealed before host binding
};

struct StoredSourceSecret {
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    std::string key_id;
};

}  // namespace hub::fleet::credentials::store
