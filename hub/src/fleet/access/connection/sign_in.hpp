#pragma once

// How a GraphQL WebSocket connection proves who it is: a bearer token in the
// connection_init payload, or the browser's session cookie captured at a
// same-origin upgrade.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/access/layer.hpp"
#include "fleet/access/origin.hpp"
#include "graphql/transport_ws.hpp"
#include "graphql/value.hpp"
#include "http/exchange.hpp"
#include "pg/types.hpp"

namespace hub::fleet::access::connection {

using Time = std::chrono::system_clock::time_point;

namespace sign_in {

// The session token of the browser cookie; wiped when dropped.
class CookieToken {
  public:
    explicit CookieToken(std::string text) : text_(std::move(text)) {}
    CookieToken(const CookieToken& other) : text_(other.text_) {}
    CookieToken& operator=(const CookieToken& other);
    CookieToken(CookieToken&& other) noexcept;
    CookieToken& operator=(CookieToken&& other) noexcept;
    ~CookieToken();

    std::string_view text() const { return text_; }

    // The cookie's token, only for a same-origin upgrade without an
    // Authorization header.
    static std::optional<CookieToken> of(const http::RequestHead& headers,
                                         const origin::PublicOrigin& origin);

  private:
    void wipe();
    std::string text_;
};

// Who an admitted connection is: the token's expiry and identifier, and the
// data its operations run with.
struct SocketIdentity {
    Time expires;
    pg::Uuid token;
    graphql::Data data;
    // What the listener counts the connection for; its name refers to
    // `credential_name`.
    http::Credential credential;
    std::string credential_name;
};

// Resolves a token to an identity; nothing when it names nobody.
using Identify =
    std::function<asio::awaitable<std::expected<std::optional<SocketIdentity>, AccessError>>(
        std::string token, bool from_cookie, Time now)>;

// The token of an `authorization` member: a string "Bearer <token>", the
// scheme word in any case.
std::optional<std::string> bearer(const boost::json::value& authorization);

}  // namespace sign_in

struct Admitted {
    Time expires;
    pg::Uuid token;
};
struct Refused {};
struct Failed {};
// The credential holds as many connections as one may.
struct Crowded {};
// The connection's slot went to a newer connection before its sign-in.
struct Gone {};
// Credentials of the kind of this one, with fewer rights than the
// operator's, hold together as many connections as their kind may.
struct Reserved {
    http::Share share = http::Share::ReadOnly;
};
using Verdict = std::variant<Admitted, Refused, Failed, Crowded, Gone, Reserved>;

}  // namespace hub::fleet::access::connection
