#pragma once

// The stored key record, the plaintext the vault seals for a source
// account: {"v":1,"app_id":...,"installation_id":...,"private_key_pem":...}.

#include <expected>
#include <string_view>
#include <variant>

#include "engine/sources/acquisition/app_key.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::engine::sources::acquisition::stored_key {

fleet::credentials::secret::Secret to_secret(std::string_view app_id,
                                             std::string_view installation_id,
                                             std::string_view pem);

struct Unreadable {};
struct OtherAccount {};
using ReadFailure = std::variant<Unreadable, KeyRefusal, OtherAccount>;

// The key of the account whose instance key is given.
std::expected<AppKey, ReadFailure> from_secret(const fleet::credentials::secret::Secret& plaintext,
                                               std::string_view instance_key);

}  // namespace hub::engine::sources::acquisition::stored_key
