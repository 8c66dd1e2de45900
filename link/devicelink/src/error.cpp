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

}  // namespace pelko::link::devicelink
