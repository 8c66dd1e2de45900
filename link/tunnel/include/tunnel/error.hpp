#pragma once

// The errors of package tunnel, tested by kind; each shows the kind's text
// and, after a colon, its detail.

#include <string>
#include <string_view>

namespace pelko::link::tunnel {

struct Error {
    enum class Kind {
        NoAdmit,        // "tunnel: a hub needs an Admit function"
        BadRelay,       // "tunnel: a relay is a host name, or a host name and a port"
        BadHubAddress,  // "tunnel: the hub address is not valid"
        NoKey,          // "tunnel: the key or the pre-shared key is not set"
        NotStarted,     // "tunnel: the link did not start"
        RelayRefuses,   // "tunnel: the relay does not carry this hub's messages; ..."
        NotAKey,        // "tunnel: the text is not a key"
        Ping,           // "tunnel: ping" and the mesh's own error
    };
    Kind kind = Kind::NotStarted;
    // Shown after the kind's text ("%w: the chosen relay cannot be read").
    std::string detail;
    // A start failure's cause, which it does not show: the mesh's error, or
    // "the deadline passed" when the caller gave up first.
    std::string cause;
    bool caller_gave_up = false;

    static Error of(Kind k, std::string detail = {}) {
        return Error{k, std::move(detail), {}, false};
    }
};

std::string_view kind_text(Error::Kind k);
std::string display(const Error& e);

}  // namespace pelko::link::tunnel
