/*
 * Holds the waiting files tickets in one map under one mutex, keyed by the hash of the token. A
 * ticket is filed by issue and taken out by redeem, which judges it only afterwards.
 */
#include "fleet/sessions/files/tickets.hpp"

#include <iterator>
#include <utility>

namespace hub::fleet::sessions::files::tickets {

bool Tickets::issue(TicketHash hash, FilesTicket ticket, Instant now) {
    std::lock_guard lock(mu_);
    // Swept before the count, so with 32 filed and one of them expired, 31 remain and the new
    // ticket fits.
    std::erase_if(pending_, [&](const auto& entry) { return !(now < entry.second.expires_at); });
    if (pending_.size() >= kMaxPending) {
        return false;
    }
    pending_.insert_or_assign(hash, std::move(ticket));
    return true;
}

std::optional<FilesTicket> Tickets::redeem(std::string_view token,
                                           const boost::asio::ip::address& client, Instant now) {
    const auto hash = sessions::tickets::hash_of(token);
    if (!hash) {
        return std::nullopt;
    }
    std::optional<FilesTicket> found;
    {
        std::lock_guard lock(mu_);
        auto entry = pending_.find(*hash);
        if (entry == pending_.end()) {
            return std::nullopt;
        }
        found = std::move(entry->second);
        // Find and erase share one lock, so two concurrent calls with the same token cannot both
        // get the ticket.
        pending_.erase(entry);
    }
    if (!(now < found->expires_at) || found->client_addr != client) {
        return std::nullopt;
    }
    return found;
}

}  // namespace hub::fleet::sessions::files::tickets
