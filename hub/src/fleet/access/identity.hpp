#pragma once

// Who is calling: the token a request presents (a bearer token, or the
// browser session cookie of a same-origin request) resolved against the
// token table into an `Identity`, with the acting `Operator` attached to the
// GraphQL request or WebSocket connection. A token that resolves to nobody
// is no error, just no identity; only a database failure is an error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/actor.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/events/actor.hpp"
#include "graphql/execution.hpp"
#include "graphql/value.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access::identity {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

// A token's last use is written at most this often.
inline constexpr std::chrono::seconds touch_interval{60};

struct Identity {
    TokenId token_id;
    OperatorId operator_id;
    std::string operator_name;
    // Whether the operator has a second factor, as the token look-up read the
    // row in the same statement as the token (so did operator_name). Known
    // only on the request the look-up admitted, whose `me` answers from it
    // without reading the row again; a WebSocket's operations run long after
    // their look-up, so its connection data knows none.
    std::optional<bool> operator_totp_enabled;
    AccessKind kind = AccessKind::Login;
    AccessScope scope = AccessScope::Write;
    Instant expires_at;
    std::optional<std::string> key_name;     // API keys only
    std::optional<actor::MadeFor> made_for;  // API keys only
    std::optional<events::Actor> actor;      // none for builder tokens

    // Live strictly before its expiry.
    bool live_at(Instant now) const { return now < expires_at; }

    // The credential the listener counts the caller's connections by: the
    // token (a session's, a key, a builder's), named in the log by the
    // key's name; fewer rights than the operator's own for a read-only
    // key, a key made for an agent and a builder token. Refers to this
    // identity's key name.
    http::Credential credential() const;

    // The identity with its actor set: an agent when the key is made for one
    // or the client declares one; builder tokens act for nobody.
    static Identity declared(Identity identity, actor::Declaration declaration);
    // The request with the acting `Operator` and the identity in its data.
    static graphql::Request attach(Identity identity, graphql::Request request);
    // New connection data holding the same two items (the identity without
    // what the look-up read of the operator's row).
    static graphql::Data into_connection_data(Identity identity);
    // The acting operator recorded by the audit writer; the hub itself for
    // builder tokens, which act for no operator.
    events::Operator acting_operator() const;
};

// For an admitted WebSocket: the actor its init payload declares, and the
// client address in the form the audit writer reads.
void declare_connection(graphql::Data& data, const boost::json::value& payload);

// How the logs name a token kind; builder tokens act for nobody and are
// recorded as the login kind where a kind is needed.
events::TokenKind token_kind_of(AccessKind kind);

using Resolved = std::expected<std::optional<Identity>, error::Error>;

// Resolves one presented token text; `via_cookie` says it came from the
// session cookie. Writes the token's last use at most once a minute.
asio::awaitable<Resolved> resolve(std::string_view text, pg::Pool pool, Instant now,
                                  bool via_cookie);

// How long a verdict that admitted a token is taken again without reading
// its row: a request whose token this thread admitted moments ago asks
// the database nothing. A change that ends tokens in this process ends
// every such verdict at once; one made by another process (a second hub,
// `pelko-hub operator`) waits this long before it returns, so that no
// verdict read before it outlives its return anywhere (`tokens_ended`).
inline constexpr std::chrono::milliseconds verdict_lifetime{100};

// A change that ends tokens (a sign-out, a sign-in that replaces a session,
// a revoked API key or build computer, a replaced operator) has committed,
// or its commit has been tried: a look-up that begins from now on takes no
// token read sent before it nor a verdict kept from one, so the next
// request with such a token is refused, whatever reads of it are in flight.
// The task it gives waits out verdict_lifetime, after which no process
// keeps a verdict read before the change. Call it, and await its task,
// before answering whoever asked for the change.
[[nodiscard]] asio::awaitable<void> tokens_ended();
// The same for a change whose transaction has committed, or whose commit
// was tried: the transaction goes first, and its connection back to the
// pool, so that the wait holds none (the pool has few, and changes that
// end tokens may come many at once).
[[nodiscard]] asio::awaitable<void> tokens_ended(pg::Transaction committed);

// The caller of a request: the bearer token when there is an Authorization
// header (the cookie is then never tried), else the session cookie when the
// request is same-origin. The identity carries the declared actor.
asio::awaitable<Resolved> identify(const http::RequestHead& headers, bool same_origin,
                                   pg::Pool pool, Instant now);

// A caller judged from a request's head before its body came, the
// request's own once the body is there: unless a change that ends tokens
// (`tokens_ended`) came in between, or the identity lapsed by then, when
// it is looked up again. A failed look-up is no judgement.
struct Judged {
    std::optional<Identity> identity;
    std::uint64_t ended = 0;  // the changes that had ended tokens before the look-up
};

// `identify`, kept for the rest of the request; nothing when it failed.
asio::awaitable<std::optional<Judged>> judge(const http::RequestHead& headers, bool same_origin,
                                             pg::Pool pool, Instant now);

// What `judged` still gives at `now`; nothing when it has to be looked up
// again.
std::optional<Resolved> still(const Judged& judged, Instant now);

// The caller when that needs no look-up: a request without an Authorization
// header that presents no session cookie it may use (not same-origin, or no
// cookie), or whose Authorization header holds no bearer token, is nobody's,
// known at once. Nothing when a token has to be looked up (identify then).
std::optional<Resolved> identify_at_once(const http::RequestHead& headers, bool same_origin);

// The caller at once when this thread admitted the request's token (its
// bearer token, or the session cookie of a same-origin request) within
// verdict_lifetime and no change has ended tokens since; nothing when it
// has to be looked up (identify then). The identity carries the declared
// actor, as identify's does.
std::optional<Resolved> identify_kept(const http::RequestHead& headers, bool same_origin,
                                      const pg::Pool& pool, Instant now);

// The token text of the one Authorization header (visible ASCII only).
std::optional<std::string> bearer(const http::RequestHead& headers);
// "Bearer <token>", the scheme in any ASCII case; the token trimmed.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The address admission recorded, else the peer's (IPv4-mapped addresses as
// IPv4), else nothing.
std::optional<boost::asio::ip::address> client_addr(const http::Request& request);

}  // namespace hub::fleet::access::identity
