#include "fleet/sessions/tickets.hpp"

#include <openssl/crypto.h>

#include <array>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/vault.hpp"

namespace hub::fleet::sessions::tickets {

TicketToken TicketToken::from_random(std::span<std::uint8_t, access::tokens::token_bytes> bytes) {
    return TicketToken(access::tokens::Token::from_random(bytes));
}

Result<TicketToken> random_token() {
    std::array<std::uint8_t, access::tokens::token_bytes> bytes{};
    if (auto drawn = credentials::vault::random_bytes(bytes); !drawn) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected(
            Error::carrying(Error::Kind::Random, credentials::display(drawn.error())));
    }
    return TicketToken::from_random(bytes);
}

std::optional<TicketHash> hash_of(std::string_view text) {
    return access::tokens::hash_of(text);
}

}  // namespace hub::fleet::sessions::tickets
