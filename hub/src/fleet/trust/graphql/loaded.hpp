#pragma once

// What the trust fields hand the client when the store fails, and what the
// two trust loaders hand a field: the value, none, or the failed batch's
// one error shared by every field that waited on it.

#include <expected>
#include <memory>
#include <optional>

#include "fleet/trust/error.hpp"
#include "graphql/error.hpp"

namespace hub::fleet::trust::graphql {

template <class V>
using Loaded = std::expected<std::optional<V>, std::shared_ptr<const Error>>;

// NOT_FOUND "No such device <id>.", CONFLICT with the conflict's sentence,
// or the masked internal error with the cause kept for the process log.
::graphql::Error to_graphql(const Error& error);

}  // namespace hub::fleet::trust::graphql
