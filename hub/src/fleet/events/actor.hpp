#pragma once

// Who acted, as the logs record it.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

#include "fleet/access/client_addr.hpp"
#include "fleet/events/ids.hpp"
#include "fleet/events/model.hpp"

namespace hub::fleet::events {

struct Actor {
    ActorKind kind = ActorKind::Hub;
    std::optional<TokenKind> token_kind;
    std::optional<std::string> api_key_name;

    // The actor of a signed-in request. The hub's own actor has no token and
    // no key; a key name stays only with an API key token.
    static Actor request(ActorKind kind, TokenKind token_kind,
                         std::optional<std::string> api_key_name);
    // The hub itself: kind hub, no token kind, no key name.
    static Actor hub();

    friend bool operator==(const Actor&, const Actor&) = default;
};

// The operator recorded with an audit entry; a copy of the account's name at
// the time of the action.
struct Operator {
    OperatorId id;
    std::string name;
    Actor actor;

    // The hub itself: the nil id and the name "Pelko".
    static Operator hub();
    // The same operator, acting through the hub (no request of theirs).
    static Operator by_hub(const Operator& op);

    friend bool operator==(const Operator&, const Operator&) = default;
};

// The client address of a request, as the serving side determined it: the
// one type the gate attaches and the trail reads.
using ClientAddr = access::ClientAddr;

}  // namespace hub::fleet::events
