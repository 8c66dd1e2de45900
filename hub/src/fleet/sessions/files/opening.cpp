/*
 * Checks the caller's session row, then makes a random token, stores a ticket under its hash and
 * returns the token's text with the path "/files". The shutdown test comes first, so a stopping
 * hub does no lookup. Each failure returns before anything is stored.
 */
#include "fleet/sessions/files/opening.hpp"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "fleet/sessions/files/tickets.hpp"
#include "fleet/sessions/store.hpp"

namespace hub::fleet::sessions::files::opening {

namespace {

bool qualifies(const Session& row, const events::Operator& op,
               const boost::asio::ip::address& client, const live::Live& live) {
    // The device_id test also guards open_files, which dereferences that optional without testing
    // it again.
    return row.device_id && row.live() && row.operator_id == op.id && row.client_addr == client &&
           row.protocol == Protocol::Ssh && live.has_tunnel(row.id);
}

}  // namespace

boost::asio::awaitable<Result<sessions::tickets::Ticket>> open_files(
    events::Operator op, boost::asio::ip::address client, clock::SharedClock clock, pg::Pool pool,
    live::Live live, SessionId session) {
    // Read once, before the lookup suspends: the lifetime counts from the request, and issue gets
    // the same instant that expires_at is built on.
    const Instant now = clock->now();
    if (live.is_shutting_down()) {
        co_return std::unexpected(Error::unavailable());
    }
    auto row = co_await store::get(pool, session);
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    if (!*row || !qualifies(**row, op, client, live)) {
        co_return std::unexpected(Error::not_found(Missing{session}));
    }
    auto token = sessions::tickets::random_token();
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    const Instant expires_at = now + tickets::kLifetime;
    tickets::FilesTicket ticket{std::move(op), session, *(*row)->device_id, expires_at, client};
    auto store = live.files_tickets<tickets::Tickets>();
    // The store gets only the token's hash; the text leaves in the answer alone.
    if (!store->issue(token->hash(), std::move(ticket), now)) {
        co_return std::unexpected(Error::unavailable());
    }
    co_return sessions::tickets::Ticket{session, std::string(token->text()), "/files", expires_at,
                                        false};
}

}  // namespace hub::fleet::sessions::files::opening
