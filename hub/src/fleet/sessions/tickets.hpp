#pragma once

// Session tickets: 32 random bytes shown once to the client as 43
// characters of unpadded URL-safe base64, and afterwards known to the hub
// only by the SHA-256 of the bytes. A ticket opens one session's WebSocket
// route once, within 30 seconds of its issue.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/tokens.hpp"
#include "fleet/sessions/model.hpp"

namespace hub::fleet::sessions::tickets {

inline constexpr std::chrono::seconds kTicketLifetime{30};

using TicketHash = access::tokens::Digest;

struct TicketHashing {
    std::size_t operator()(const TicketHash& h) const noexcept {
        std::size_t out = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) {
            out = (out << 8) | h[i];
        }
        return out;
    }
};

// The token text, wiped when it is released.
class TicketToken {
  public:
    // Encodes the bytes and overwrites them.
    static TicketToken from_random(std::span<std::uint8_t, access::tokens::token_bytes> bytes);

    std::string_view text() const { return token_.text(); }
    TicketHash hash() const { return token_.hash(); }

  private:
    explicit TicketToken(access::tokens::Token t) : token_(std::move(t)) {}
    access::tokens::Token token_;
};

// A new token from the system's entropy source; Random when it fails.
Result<TicketToken> random_token();

// The hash of a presented text, or none unless it is exactly 43 characters
// that decode strictly to 32 bytes.
std::optional<TicketHash> hash_of(std::string_view text);

// What a client receives to open a session's route.
struct Ticket {
    SessionId session_id;
    std::string token;        // shown once
    std::string tunnel_path;  // "/terminal", "/tunnel" or "/files"
    Instant expires_at;
    bool wake_sent = false;
};

}  // namespace hub::fleet::sessions::tickets
