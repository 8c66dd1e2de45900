// The texts of the device link's errors.

#include "devicelink/error.hpp"

namespace pelko::link::devicelink {

Error Error::of(Kind kind) {
    switch (kind) {
        case Kind::BadListen:
            return with(kind,
                        "devicelink: the local address must be a loopback address and a port, for "
                        "example 127.0.0.1:0");
        case Kind::NoHub:
            return with(kind, "devicelink: this device has no hub; it needs an invite");
        case Kind::NoAnswer:
            return with(kind,
                        "devicelink: the hub did not answer; the invite is used, expired or "
                        "wrong, or the hub is off");
        case Kind::Refused:
            return with(kind, "devicelink: the hub refused this device; ask for a new invite");
        case Kind::Lookup:
            return with(kind, "devicelink: the look-up gave no records");
        case Kind::NoRelay:
            return with(kind, "devicelink: no relay of the invite answered");
        case Kind::Tunnel:
        case Kind::System:
            break;
    }
    return with(kind, "devicelink: the link failed");
}

Error Error::refused(std::string code) {
    Error e = of(Kind::Refused);
    e.text += " (\"" + code + "\")";
    e.code = std::move(code);
    return e;
}

Error Error::no_relay(const Relay& tried) {
    Error e = of(Kind::NoRelay);
    e.text += " (tried " + tried.at + ")";
    // A relay on loopback is the usual case of an invite made by a hub that
    // runs a relay of its own for itself: it is right, but for another computer.
    // The invite does not tell what started that hub, so both ways are named.
    if (tried.loopback) {
        e.text +=
            "; a loopback relay serves only the computer that made the invite: on that computer, "
            "give the hub a relay this device reaches and make a new invite (for a local hub, "
            "~/.local/share/pelko/hub/programs/pelko-local-hub install --relay HOST:PORT with an "
            "address of that computer's, where the hub then runs the relay; for make run, "
            "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run with the PORT= it runs on, and "
            "a pelko-link-relay this device reaches at HOST:PORT; the invite page there names the "
            "command as it is typed)";
    } else {
        e.text += "; check that this device reaches it, or ask for an invite on a relay it reaches";
    }
    return e;
}

}  // namespace pelko::link::devicelink
