#pragma once

// The trust store: for each device at most one accepted SSH host key
// (`trust.host_keys`) and one accepted RDP server certificate
// (`trust.server_certificates`). Reads serve the SSH client, sessions and
// the API's loaders; the writes and the per-device lock serve only the two
// acceptances. No code path deletes a row: it goes with its device.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/devices/model.hpp"
#include "fleet/trust/error.hpp"
#include "fleet/trust/records.hpp"
#include "ids.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::trust {

namespace asio = boost::asio;
using ids::DeviceId;
using ids::OperatorId;

template <class T>
using Result = std::expected<T, Error>;

using HostKeys = std::unordered_map<DeviceId, HostKey>;
using ServerCertificates = std::unordered_map<DeviceId, ServerCertificate>;

// The accepted keys of the listed devices that have one, in one query; an
// empty list sends none. A stored row that does not read back as a key, or
// names another algorithm than its key, fails the whole read as Database.
asio::awaitable<Result<HostKeys>> host_keys(pg::Executor db, std::vector<DeviceId> devices);
asio::awaitable<Result<HostKeys>> host_keys(pg::Pool pool, std::vector<DeviceId> devices);
asio::awaitable<Result<std::optional<HostKey>>> host_key(pg::Pool pool, DeviceId device);

asio::awaitable<Result<ServerCertificates>> server_certificates(pg::Executor db,
                                                                std::vector<DeviceId> devices);
asio::awaitable<Result<ServerCertificates>> server_certificates(pg::Pool pool,
                                                                std::vector<DeviceId> devices);

// The device, through the device store: a missing one is NotFound naming
// it, any other failure Devices.
asio::awaitable<Result<devices::Device>> find_device(pg::Pool pool, DeviceId device);

// Writes every column from the one key, so the stored algorithm and
// fingerprint always belong to it. A device gone since it was looked up is
// NotFound.
asio::awaitable<Result<void>> put_host_key(pg::Executor tx, HostKey key, DeviceId device,
                                           OperatorId accepted_by, StoredTime accepted_at);
asio::awaitable<Result<void>> put_server_certificate(pg::Executor tx, ServerCertificate certificate,
                                                     DeviceId device, OperatorId accepted_by);

enum class Table { HostKeys, ServerCertificates };

// The transaction's lock on one device's row of one table, held until it
// ends; the two tables lock apart.
asio::awaitable<Result<void>> lock(pg::Executor tx, Table table, DeviceId device);

// True only for an error the server reported naming exactly this constraint.
bool is_violation_of(const pg::Error& error, std::string_view constraint);

}  // namespace hub::fleet::trust
