#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/caller.hpp"

namespace hub::fleet::access::connection {

// Why a connection ends.
enum class Closing {
    Ended,              // it ended by itself: dropped without a close frame
    MessageRefused,     // a read failed or a message was over the limit
    InitTimeout,        // not admitted within the sign-in window
    Displaced,          // not yet admitted when a newer connection took its slot
    Forbidden,          // sign-in refused, or the token expired or went away
    Unchecked,          // the token could not be checked
    Stalled,            // an outgoing message could not be written in time
    DuplicateId,        // a subscribe reused a live operation's id
    TooManyOperations,  // a subscribe over the live operation limit
    EngineClosed,       // the GraphQL engine closed, with its code
    HubStopping,        // the hub is stopping
    Crowded,            // its credential holds as many connections as one may
    Reserved,           // credentials of its kind hold as many as their kind may together
};

struct Reason {
    Closing closing = Closing::Ended;
    std::uint16_t engine_code = 0;              // for EngineClosed
    http::Share share = http::Share::ReadOnly;  // for Reserved: the kind whose share is full
};

struct CloseFrame {
    std::uint16_t code;
    std::string_view reason;
};

// The close frame the client receives; none when the connection is dropped.
std::optional<CloseFrame> close_frame(const Reason& reason);

}  // namespace hub::fleet::access::connection
