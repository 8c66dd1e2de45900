#pragma once

// The errors of the device link, tested by kind; each shows its whole text.

#include <string>
#include <string_view>

namespace pelko::link::devicelink {

struct Error {
    enum class Kind {
        BadListen,  // "devicelink: the local address must be a loopback address and a port, ..."
        NoHub,      // "devicelink: this device has no hub; it needs an invite"
        NoAnswer,   // "devicelink: the hub did not answer; the invite is used, ..."
        NoRelay,    // "devicelink: no relay of the invite answered (tried ...)" and what to do
        Refused,    // "devicelink: the hub refused this device; ask for a new invite" and the code
        Tunnel,     // an error of the mesh, with its own text
        Lookup,     // a TXT look-up that gave nothing
        System,     // a failure of the system, with its text
    };
    Kind kind = Kind::System;
    std::string text;
    // The hub's refusal code (Refused only).
    std::string code;

    static Error of(Kind kind);
    static Error with(Kind kind, std::string text) { return Error{kind, std::move(text), {}}; }
    // The refusal of the hub, its code in double quotes within parentheses.
    static Error refused(std::string code);

    // A relay an invite named, as host:port, and whether it is on loopback.
    struct Relay {
        std::string at;
        bool loopback = false;
    };
    // The relay of the invite did not take the device in: the relay tried
    // and, when it is on loopback, that it serves only the computer of the
    // invite.
    static Error no_relay(const Relay& tried);
};

}  // namespace pelko::link::devicelink
