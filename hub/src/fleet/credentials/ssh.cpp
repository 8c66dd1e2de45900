/*
 * Converts between an SSH secret set and its flat list of kind and secret pairs, and between kinds
 * and their stored names. from_parts sorts the pairs into one slot per kind and then accepts two
 * shapes; into_parts takes such a set apart again. The secrets are moved, not copied.
 */
#include "fleet/credentials/ssh.hpp"

#include <array>

namespace hub::fleet::credentials::ssh {

std::string_view kind_text(SshKind k) {
    switch (k) {
        case SshKind::Password:
            return "ssh_password";
        case SshKind::PrivateKey:
            return "ssh_private_key";
        case SshKind::Passphrase:
            return "ssh_passphrase";
    }
    return "ssh_password";
}

std::optional<SshKind> kind_from_text(std::string_view text) {
    // Searching through kind_text keeps both directions in agreement; a new kind must be added to
    // this list too.
    for (SshKind k : {SshKind::Password, SshKind::PrivateKey, SshKind::Passphrase}) {
        if (kind_text(k) == text) {
            return k;
        }
    }
    return std::nullopt;
}

std::expected<SshSecret, Error> SshSecret::from_parts(SshParts parts) {
    // Secrets left in `parts` or `slots` are wiped when they go out of scope.
    std::array<std::optional<secret::Secret>, 3> slots;
    for (auto& [kind, s] : parts) {
        // The enum's order is the slot index (Password 0, PrivateKey 1, Passphrase 2), so
        // reordering the enum would break the reads below.
        auto& slot = slots[static_cast<std::size_t>(kind)];
        if (slot) {
            return std::unexpected(Error::of(Error::Kind::Malformed));
        }
        slot.emplace(std::move(s));
    }
    auto& password = slots[0];
    auto& key = slots[1];
    auto& passphrase = slots[2];
    if (password && !key && !passphrase) {
        return SshSecret(Password{std::move(*password)});
    }
    if (!password && key) {
        Key k{std::move(*key), std::nullopt};
        if (passphrase) {
            k.passphrase.emplace(std::move(*passphrase));
        }
        return SshSecret(std::move(k));
    }
    // What remains is an empty list, a passphrase alone, or a password together with anything
    // else.
    return std::unexpected(Error::of(Error::Kind::Malformed));
}

SshParts SshSecret::into_parts(SshSecret s) {
    SshParts out;
    if (auto* p = std::get_if<Password>(&s.value_)) {
        out.emplace_back(SshKind::Password, std::move(p->password));
        return out;
    }
    auto& k = std::get<Key>(s.value_);
    out.emplace_back(SshKind::PrivateKey, std::move(k.private_key));
    if (k.passphrase) {
        out.emplace_back(SshKind::Passphrase, std::move(*k.passphrase));
    }
    return out;
}

}  // namespace hub::fleet::credentials::ssh
