#pragma once

// Who a client says is acting: the operator (the default) or an AI agent.
// A declaration can make an identity's actor an agent, never the reverse.

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "http/exchange.hpp"

namespace hub::fleet::access::actor {

// What an API key is made for; fixed for the key's whole life.
enum class MadeFor { User, Agent };

// "user", "agent"
std::string_view stored(MadeFor made_for);
std::optional<MadeFor> made_for_from_stored(std::string_view text);

struct Declaration {
    enum class Kind { User, Agent };
    Kind kind = Kind::User;

    bool agent() const { return kind == Kind::Agent; }

    // The one "pelko-actor" header, visible ASCII, trimmed, "agent" in any
    // letter case; anything else declares the user.
    static Declaration of_headers(const http::RequestHead& headers);
    // The WebSocket init payload's member "actor", as a string.
    static Declaration of_payload(const boost::json::value* payload);

    friend bool operator==(const Declaration&, const Declaration&) = default;
};

}  // namespace hub::fleet::access::actor
