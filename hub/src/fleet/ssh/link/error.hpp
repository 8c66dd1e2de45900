#pragma once

// Every failure of opening a link to a device or of running a command on
// it, each with the one text callers show.

#include <string_view>
#include <variant>

#include "fleet/credentials/error.hpp"
#include "fleet/ssh/ssh.hpp"
#include "fleet/trust/error.hpp"

namespace hub::fleet::ssh::link {

struct Error {
    enum class Kind {
        SshOff,
        NoHostKey,
        Unresolved,
        UnresolvedInTime,
        RefusedTarget,
        Unreachable,
        Timeout,
        NoKeyExchange,
        HostKeyChanged,
        NoCredential,
        CredentialForOtherHost,
        CredentialRefused,
        UnreadableKey,
        Lost,
        CommandRefused,
        TimeLimit,
        Trust,
        Credentials,
    };
    Kind kind;
    // What `Trust` and `Credentials` hold; the others hold nothing.
    std::variant<std::monostate, trust::Error, credentials::Error> source;

    static Error of(Kind k) { return Error{k, std::monostate{}}; }
    // The link's error of the same name.
    static Error of(SshError e);
    static Error from_trust(trust::Error e) { return Error{Kind::Trust, std::move(e)}; }
    static Error from_credentials(credentials::Error e) {
        return Error{Kind::Credentials, std::move(e)};
    }
};

// "SSH is turned off for the device", ..., "credential store error".
std::string_view display(Error::Kind kind);
inline std::string_view display(const Error& e) {
    return display(e.kind);
}

}  // namespace hub::fleet::ssh::link
