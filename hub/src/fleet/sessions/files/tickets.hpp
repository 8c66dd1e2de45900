#pragma once

// The files tickets: each opens one files session beside a live SSH session
// once, within 30 seconds of its issue, from the client address that asked
// for it. The hub keeps only the digest of a ticket's token, and at most 32
// tickets wait at once across every session and operator.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "fleet/events/actor.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/sessions/tickets.hpp"

namespace hub::fleet::sessions::files::tickets {

using sessions::tickets::TicketHash;

inline constexpr std::chrono::seconds kLifetime{30};
inline constexpr std::size_t kMaxPending = 32;

struct FilesTicket {
    events::Operator op;  // who asked; the actor of the transfer audit
    SessionId session;    // the live SSH session the files session rides on
    DeviceId device;
    Instant expires_at;
    boost::asio::ip::address client_addr;
};

class Tickets {
  public:
    // Drops the expired tickets, then files this one; false (the ticket
    // dropped) when 32 unexpired tickets are waiting.
    bool issue(TicketHash hash, FilesTicket ticket, Instant now);
    // The ticket of `token` when it is unexpired and presented from its own
    // client address. Any presentation of a filed token spends it.
    std::optional<FilesTicket> redeem(std::string_view token,
                                      const boost::asio::ip::address& client, Instant now);

  private:
    std::mutex mu_;
    std::unordered_map<TicketHash, FilesTicket, sessions::tickets::TicketHashing> pending_;
};

}  // namespace hub::fleet::sessions::files::tickets
