// The texts of tunnel's errors.

#include "tunnel/error.hpp"

namespace pelko::link::tunnel {

// The views point at string literals, so they stay valid for the whole run and display can append
// to a copy.
std::string_view kind_text(Error::Kind k) {
    switch (k) {
        case Error::Kind::NoAdmit:
            return "tunnel: a hub needs an Admit function";
        case Error::Kind::BadRelay:
            return "tunnel: a relay is a host name, or a host name and a port";
        case Error::Kind::BadHubAddress:
            return "tunnel: the hub address is not valid";
        case Error::Kind::NoKey:
            return "tunnel: the key or the pre-shared key is not set";
        case Error::Kind::NotStarted:
            return "tunnel: the link did not start";
        case Error::Kind::RelayRefuses:
            return "tunnel: the relay does not carry this hub's messages; it is not reachable or "
                   "it "
                   "refuses this hub's key";
        case Error::Kind::NotAKey:
            return "tunnel: the text is not a key";
        case Error::Kind::Ping:
            return "tunnel: ping";
    }
    // Reached only by a value that is none of the enumerators; it gets the text of NotStarted, the
    // default kind.
    return "tunnel: the link did not start";
}

// The cause and caller_gave_up are left out, so a caller who wants them must read the fields. Kind
// Ping with detail "timeout" shows as "tunnel: ping: timeout"; without a detail there is no colon
// at the end.
std::string display(const Error& e) {
    std::string out(kind_text(e.kind));
    if (!e.detail.empty()) {
        out += ": ";
        out += e.detail;
    }
    return out;
}

}  // namespace pelko::link::tunnel
