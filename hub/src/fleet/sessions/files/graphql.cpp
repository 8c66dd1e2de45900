/*
 * Adds the GraphQL field that gives an operator a ticket for the files tunnel of a running
 * session. The resolver checks access, reads the session id, gathers what it needs from the
 * schema's dependencies and leaves the decision to opening::open_files. Each step returns its own
 * error and stops the rest, so no ticket is asked for until all of them have passed.
 */
#include "fleet/sessions/files/graphql.hpp"

#include <boost/json/value.hpp>
#include <string>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/sessions/files/opening.hpp"
#include "fleet/sessions/graphql.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::sessions::files::graphql {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// Hands the dependency back by value, so the resolver holds its own objects while it is suspended
// and can move them into the call.
template <class T>
api_errors::Result<T> dependency(const gql::ResolveContext& ctx) {
    auto found = api_errors::schema_dependency<T>(ctx);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return found->get();
}

asio::awaitable<Resolved> open_files_field(const gql::ResolveContext& ctx) {
    // Access comes first, so a caller without it gets the same refusal whether or not the session
    // id is well formed.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto session = sessions::graphql::session_id_arg(ctx, "sessionId");
    if (!session) {
        co_return std::unexpected(std::move(session.error()));
    }
    auto op = dependency<events::Operator>(ctx);
    if (!op) {
        co_return std::unexpected(std::move(op.error()));
    }
    auto client = dependency<events::ClientAddr>(ctx);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto clock = dependency<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    auto pool = dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto live = dependency<live::Live>(ctx);
    if (!live) {
        co_return std::unexpected(std::move(live.error()));
    }
    auto ticket = co_await opening::open_files(std::move(*op), client->address, *clock, *pool,
                                               *live, *session);
    if (!ticket) {
        co_return std::unexpected(sessions::graphql::to_graphql(std::move(ticket.error())));
    }
    // The node has to be built before the wipe, which destroys the token in the ticket. The wipe
    // keeps the secret from lingering in this buffer after the answer is made; the node still goes
    // out as the response.
    json::value node(sessions::graphql::ticket_node(*ticket));
    credentials::secret::wipe_buffer(ticket->token);
    co_return gql::Output(std::move(node));
}

}  // namespace

void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    sessions::graphql::register_types(builder);
    gql::Field open = gql::field(
        "openFiles", "SessionTicket!",
        "A single-use ticket for the files tunnel (`/files`) of a live SSH session of the\n"
        "caller's, from the address that started it; valid for 30 seconds.");
    open.args = {{"sessionId", "ID!", std::nullopt, {}}};
    // The asynchronous slot is needed because the resolver is a coroutine that waits for the
    // ticket.
    open.resolve_async = open_files_field;
    fields.push_back(std::move(open));
}

}  // namespace hub::fleet::sessions::files::graphql
