/*
 * Turns the failures of the SSH layer below into the link's own error kinds and gives each kind a
 * fixed English text. Neither switch has a default, so a compiler that warns about unhandled
 * enumerators points out a kind added without its case.
 */
#include "fleet/ssh/link/error.hpp"

#include "fleet/targets/names.hpp"

namespace hub::fleet::ssh::link {

Error Error::of(SshError e) {
    switch (e) {
        case SshError::Unresolved:
            return of(Kind::Unresolved);
        case SshError::UnresolvedInTime:
            return of(Kind::UnresolvedInTime);
        case SshError::RefusedTarget:
            return of(Kind::RefusedTarget);
        case SshError::Unreachable:
            return of(Kind::Unreachable);
        case SshError::Timeout:
            return of(Kind::Timeout);
        case SshError::Lost:
            return of(Kind::Lost);
        case SshError::UnreadableKey:
            return of(Kind::UnreadableKey);
        case SshError::CredentialRefused:
            return of(Kind::CredentialRefused);
    }
    // Reached only by a value that is no enumerator; it then counts as a lost connection.
    return of(Kind::Lost);
}

std::string_view display(Error::Kind kind) {
    using K = Error::Kind;
    switch (kind) {
        case K::SshOff:
            return "SSH is turned off for the device";
        case K::NoHostKey:
            return "no host key is accepted for the device";
        case K::Unresolved:
            return "the device host does not resolve";
        case K::UnresolvedInTime:
            // Ties the 10 s written in the text to the real limit: changing the constant stops the
            // build until the text is looked at.
            static_assert(targets::names::name_limit == std::chrono::seconds(10));
            return "the device host did not resolve in 10 s";
        case K::RefusedTarget:
            return "the device host resolves to an address the hub may not reach";
        case K::Unreachable:
            return "the device's SSH port cannot be reached";
        // Stands both for a timeout the connect reports itself and for the whole opening passing
        // kOpenLimit.
        case K::Timeout:
            return "the device did not open the SSH link in time";
        // Also shown when the server dropped every attempt before it spoke.
        case K::NoKeyExchange:
            return "the device did not complete an SSH key exchange";
        case K::HostKeyChanged:
            return "the device presented another host key than the accepted one";
        case K::NoCredential:
            return "no SSH credential is stored for the device";
        case K::CredentialForOtherHost:
            return "the device's host changed after its SSH credential was entered";
        case K::CredentialRefused:
            return "the device refused the stored SSH credential";
        case K::UnreadableKey:
            return "the stored private key or its passphrase cannot be read";
        case K::Lost:
            return "the SSH connection to the device failed";
        // Also covers a session channel or the sftp subsystem being refused.
        case K::CommandRefused:
            return "the device refused to run the command";
        // Starting sftp past its limit gives this text too.
        case K::TimeLimit:
            return "the command did not finish within its time limit";
        case K::Trust:
            return "session store error";
        case K::Credentials:
            return "credential store error";
    }
    return "the SSH connection to the device failed";
}

}  // namespace hub::fleet::ssh::link
