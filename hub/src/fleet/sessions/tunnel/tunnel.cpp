/*
 * Joins the upgrade frame to the tunnel's two steps: `open` produces the Opening that `connected`
 * later consumes, and both delegate the work.
 */
#include "fleet/sessions/tunnel/tunnel.hpp"

#include "fleet/sessions/tunnel/relaying.hpp"

namespace hub::fleet::sessions::tunnel {

asio::awaitable<std::expected<Route::Opening, End>> Route::open(
    std::shared_ptr<const Route> settings, live::PendingTicket ticket) {
    // Copied before the ticket is moved away, because a failure is logged with it.
    const std::string session = ticket.session.to_string();
    auto opening = opening::opened(settings, std::move(ticket));
    auto opened = co_await std::move(opening);
    if (opened) {
        co_return std::move(*opened);
    }
    opening::log(opened.error(), session);
    // The detailed error goes to the log; the session's End carries just GatewayError.
    co_return std::unexpected(upgrade::ended(EndReason::GatewayError));
}

asio::awaitable<End> Route::connected(std::shared_ptr<const Route> settings, Opening opening,
                                      upgrade::Handed handed, upgrade::Unfinished& guard) {
    auto relaying = relaying::connected(std::move(settings), std::move(opening), std::move(handed),
                                        guard.tunnel());
    co_return co_await std::move(relaying);
}

}  // namespace hub::fleet::sessions::tunnel
