#pragma once

// A channel's secrets sealed by the vault as one JSON envelope that records
// what they were entered for (the kind, the target, the secret header
// names), bound to the channel's id: a value copied to another row does not
// open, and secrets whose channel now points elsewhere are refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "fleet/credentials/vault.hpp"
#include "fleet/notifications/channels/secrets.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/model.hpp"
#include "pg/types.hpp"

namespace hub::fleet::notifications::sealing {

using channels::Secrets;
using channels::Settings;
using credentials::vault::Vault;

// "notifications.channels:" and the id in its hyphenated form.
std::string context(ChannelId id);

// The bytes for the `secrets` column, or Credentials when the random source
// fails. The settings are those stored with these secrets.
std::expected<pg::Bytes, Error> seal(const Vault& vault, ChannelId id, const Settings& settings,
                                     const Secrets& secrets);

// Credentials for bytes, a key or an envelope that cannot be used;
// SecretsUnbound when the envelope was sealed for other settings.
std::expected<Secrets, Error> open(const Vault& vault, ChannelId id, const Settings& settings,
                                   std::span<const std::uint8_t> stored);

// The stored secrets as a change sees them.
struct Kept {
    enum class Kind { Nothing, Opened, Unopened };
    Kind kind = Kind::Nothing;
    std::optional<Secrets> secrets;  // Opened
};

// Never fails: no column gives Nothing, any failure of `open` Unopened.
Kept kept(const Vault& vault, ChannelId id, const Settings& settings,
          const std::optional<pg::Bytes>& stored);

}  // namespace hub::fleet::notifications::sealing
