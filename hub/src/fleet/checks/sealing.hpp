#pragma once

// The checks side of sealing: an update is prepared against the check as
// stored (its type kept, its stored secrets opened only when an empty secret
// may take one), and the prepared secrets are sealed bound to their check
// and destination, so that a value opens only for the same check while the
// destination it was entered for is unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/checks/rules.hpp"
#include "fleet/checks/store/writes.hpp"
#include "fleet/credentials/vault.hpp"
#include "ids.hpp"

namespace hub::fleet::checks::sealing {

using api_errors::FieldError;
using ids::CheckId;

// The vault and the host of the check's device, handed in by the API.
struct Access {
    const credentials::vault::Vault& vault;
    std::string device_host;
};

using store::writes::Current;

// Why a sealing step failed: an operator's field error, or the vault.
struct Failure {
    std::optional<FieldError> field;  // absent: an internal failure
};

std::expected<rules::Prepared, FieldError> prepare_change(const Access& access, CheckId id,
                                                          const Current& current,
                                                          model::Definition definition);

// The bytes to store with the row, or nothing when the check holds no secret.
std::expected<std::optional<std::vector<std::uint8_t>>, Failure> sealed(
    const Access& access, CheckId id, const rules::Prepared& prepared);

FieldError unopened();

}  // namespace hub::fleet::checks::sealing
