#pragma once

// The rows of the credentials schema: one statement per operation, on the
// connection or transaction given.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/stored.hpp"
#include "fleet/credentials/vault.hpp"
#include "ids.hpp"
#include "pg/session.hpp"

namespace hub::fleet::credentials::store {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

using Kinds = std::vector<std::string>;

asio::awaitable<Result<std::vector<StoredSecret>>> fetch_kinds(pg::Executor db,
                                                               const ids::DeviceId& device,
                                                               const Kinds& kinds);
// Held until the outermost enclosing transaction ends.
asio::awaitable<Result<void>> lock_device(pg::Executor db, const ids::DeviceId& device);
asio::awaitable<Result<std::int64_t>> delete_kinds(pg::Executor db, const ids::DeviceId& device,
                                                   const Kinds& kinds);
asio::awaitable<Result<std::set<ids::DeviceId>>> devices_with_kinds(
    pg::Executor db, const std::vector<ids::DeviceId>& devices, const Kinds& kinds);
// UnknownDevice when the device is gone.
asio::awaitable<Result<void>> insert(pg::Executor db, const ids::DeviceId& device,
                                     const std::string& kind, const vault::Sealed& sealed);
// The row's id; an account's existing row keeps its id.
asio::awaitable<Result<ids::SourceSecretId>> upsert_source(pg::Executor db,
                                                           const ids::SourceAccountId& account,
                                                           const vault::Sealed& sealed);
asio::awaitable<Result<std::optional<StoredSourceSecret>>> fetch_source(
    pg::Executor db, const ids::SourceSecretId& id);
// Removes nothing when the id belongs to another account.
asio::awaitable<Result<void>> delete_source(pg::Executor db, const ids::SourceSecretId& id,
                                            const ids::SourceAccountId& account);

}  // namespace hub::fleet::credentials::store
