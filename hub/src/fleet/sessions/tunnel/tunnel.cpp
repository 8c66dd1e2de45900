#include "fleet/sessions/tunnel/tunnel.hpp"

#include "fleet/events/process_log.hpp"
#include "fleet/sessions/tunnel/relaying.hpp"

namespace hub::fleet::sessions::tunnel {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::tunnel"};

}  // namespace

asio::awaitable<std::expected<Route::Opening, End>> Route::open(
    std::shared_ptr<const Route> settings, live::PendingTicket ticket) {
    const std::string session = ticket.session.to_string();
    auto opening = opening::opened(settings, std::move(ticket));
    auto opened = co_await std::move(opening);
    if (opened) {
        co_return std::move(*opened);
    }
    const std::string why = opening::display(opened.error());
    const std::string& detail = opened.error().detail;
    if (detail.empty() || opened.error().kind == opening::NotOpened::Kind::NotUtf8) {
        logger.warn("the tunnel did not open", {{"session", session}, {"error", why}});
    } else {
        logger.warn("the tunnel did not open",
                    {{"session", session}, {"error", why}, {"detail", detail}});
    }
    co_return std::unexpected(upgrade::ended(EndReason::GatewayError));
}

asio::awaitable<End> Route::connected(std::shared_ptr<const Route> settings, Opening opening,
                                      upgrade::Handed handed, upgrade::Unfinished& guard) {
    auto relaying = relaying::connected(std::move(settings), std::move(opening), std::move(handed),
                                        guard.tunnel());
    co_return co_await std::move(relaying);
}

}  // namespace hub::fleet::sessions::tunnel
