#pragma once

// Device credentials and source secrets: binding and sealing put together
// with the store's rows, writers serialised per device.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/ssh.hpp"
#include "fleet/credentials/vault.hpp"
#include "ids.hpp"
#include "pg/session.hpp"

namespace hub::fleet::credentials {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

// Replaces the device's SSH credential as a whole (password, or key and
// passphrase), in a nested transaction under the device's lock.
asio::awaitable<Result<void>> store_ssh(pg::Executor db, const vault::Vault& vault,
                                        const DeviceBinding& binding, ssh::SshSecret secret);
asio::awaitable<Result<bool>> clear_ssh(pg::Executor db, const ids::DeviceId& device);
asio::awaitable<Result<std::optional<ssh::SshSecret>>> load_ssh(pg::Executor db,
                                                                const vault::Vault& vault,
                                                                const DeviceBinding& binding);
asio::awaitable<Result<std::set<ids::DeviceId>>> with_ssh(
    pg::Executor db, const std::vector<ids::DeviceId>& devices);

// Takes the password over and wipes it once sealed, before any statement
// runs; the row is replaced as `store_ssh` replaces its rows.
asio::awaitable<Result<void>> store_password(pg::Executor db, const vault::Vault& vault,
                                             const DeviceBinding& binding,
                                             password::Protocol protocol, secret::Secret secret);
asio::awaitable<Result<bool>> clear_password(pg::Executor db, const ids::DeviceId& device,
                                             password::Protocol protocol);
asio::awaitable<Result<std::optional<secret::Secret>>> load_password(pg::Executor db,
                                                                     const vault::Vault& vault,
                                                                     const DeviceBinding& binding,
                                                                     password::Protocol protocol);
asio::awaitable<Result<std::set<ids::DeviceId>>> with_password(
    pg::Executor db, const std::vector<ids::DeviceId>& devices, password::Protocol protocol);

// The row id, kept across later stores for the same account.
asio::awaitable<Result<ids::SourceSecretId>> store_source_secret(
    pg::Executor db, const vault::Vault& vault, const ids::SourceAccountId& account,
    const secret::Secret& secret);
asio::awaitable<Result<secret::Secret>> load_source_secret(pg::Executor db,
                                                           const vault::Vault& vault,
                                                           const ids::SourceSecretId& id,
                                                           const ids::SourceAccountId& account);
asio::awaitable<Result<void>> clear_source_secret(pg::Executor db, const ids::SourceSecretId& id,
                                                  const ids::SourceAccountId& account);

}  // namespace hub::fleet::credentials
