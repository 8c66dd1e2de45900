/*
 * Reads and writes the accepted host keys and server certificates in PostgreSQL. The pool
 * overloads borrow a connection and hand over to the executor overloads, which can equally run on
 * a connection the caller already holds. The writes and the lock take only an executor and never
 * commit, so the transaction around them belongs to the caller. Failures travel as Error values: a
 * missing device is told apart from a database failure, and no partial result is returned.
 */
#include "fleet/trust/store.hpp"

#include <string>
#include <tuple>

#include "fleet/devices/store.hpp"

namespace hub::fleet::trust {

namespace {

// The ids go in as one array parameter, so the statement is the same for one device or many. A
// device without an accepted key simply has no row in the answer.
constexpr std::string_view kSelectHostKeys =
    "select device_id, algorithm, public_key, first_seen_at from trust.host_keys "
    "where device_id = any($1)";

constexpr std::string_view kSelectServerCertificates =
    "select device_id, fingerprint_sha256, subject, not_after, first_seen_at "
    "from trust.server_certificates where device_id = any($1)";

// An upsert: a later acceptance replaces the device's row, its key columns, times and operator
// together, so nothing of the former key stays behind. The conflict clause relies on a unique
// constraint on device_id.
constexpr std::string_view kPutHostKey =
    "insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, public_key, "
    "first_seen_at, accepted_at, accepted_by) values ($1, $2, $3, $4, $5, $6, $7) "
    "on conflict (device_id) do update set algorithm = excluded.algorithm, "
    "fingerprint_sha256 = excluded.fingerprint_sha256, public_key = excluded.public_key, "
    "first_seen_at = excluded.first_seen_at, accepted_at = excluded.accepted_at, "
    "accepted_by = excluded.accepted_by";

constexpr std::string_view kPutServerCertificate =
    "insert into trust.server_certificates (device_id, fingerprint_sha256, subject, not_after, "
    "first_seen_at, accepted_by) values ($1, $2, $3, $4, $5, $6) "
    "on conflict (device_id) do update set fingerprint_sha256 = excluded.fingerprint_sha256, "
    "subject = excluded.subject, not_after = excluded.not_after, "
    "first_seen_at = excluded.first_seen_at, accepted_by = excluded.accepted_by";

// The lock is on a 64-bit hash of the table name and device id, not on a row, so it also works
// before the device has a row. Two texts that hash alike would only wait for each other.
constexpr std::string_view kLockHostKeys =
    "select pg_advisory_xact_lock(hashtextextended('trust.host_keys:' || $1::text, 0))";
constexpr std::string_view kLockServerCertificates =
    "select pg_advisory_xact_lock(hashtextextended('trust.server_certificates:' || $1::text, 0))";

// These must equal the constraint names in the schema. After a rename there, a write for a deleted
// device would come back as a database error instead of not-found.
constexpr std::string_view kHostKeyDevice = "host_keys_device_id_fkey";
constexpr std::string_view kServerCertificateDevice = "server_certificates_device_id_fkey";

// A row that does not convert, as the database client reports a column it
// cannot read.
pg::Error unreadable(std::string_view why) {
    return pg::Error{.kind = pg::ErrorKind::Type,
                     .message = "a trust.host_keys row cannot be read: " + std::string(why)};
}

// Accepts a row only after three steps: the columns convert, the text decodes to a key, and the
// key names the stored algorithm.
pg::Result<std::pair<DeviceId, HostKey>> host_key_of_row(const pg::Row& row) {
    auto read = row.as<DeviceId, std::string, std::string, pg::Timestamp>();
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    // The bindings refer into `read`, which therefore has to outlive their use.
    auto& [device, algorithm, text, first_seen_at] = *read;
    auto key = public_key::PublicKey::from_base64(text);
    if (!key) {
        return std::unexpected(unreadable(public_key::display(key.error())));
    }
    // The algorithm is stored twice, in its own column and inside the key. A row with "ssh-rsa" in
    // the column and a key that starts with "ssh-ed25519" is refused here.
    if (key->algorithm() != algorithm) {
        return std::unexpected(unreadable(display(AlgorithmMismatch{})));
    }
    return std::pair{device, HostKey{std::move(*key), first_seen_at}};
}

}  // namespace

asio::awaitable<Result<HostKeys>> host_keys(pg::Executor db, std::vector<DeviceId> devices) {
    HostKeys found;
    if (devices.empty()) {
        co_return found;
    }
    auto rows = co_await db.query(kSelectHostKeys, devices);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    for (const pg::Row row : *rows) {
        auto pair = host_key_of_row(row);
        if (!pair) {
            // One bad row fails the read instead of being skipped, since a device absent from the
            // map means that it has no accepted key.
            co_return std::unexpected(Error::database(std::move(pair.error())));
        }
        found.insert_or_assign(pair->first, std::move(pair->second));
    }
    co_return found;
}

asio::awaitable<Result<HostKeys>> host_keys(pg::Pool pool, std::vector<DeviceId> devices) {
    // Tested here as well as in the executor overload, so that an empty list does not take a
    // connection from the pool.
    if (devices.empty()) {
        co_return HostKeys{};
    }
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Error::database(std::move(connection.error())));
    }
    // Awaited here rather than handed back, because the executor uses `connection`, which lives in
    // this coroutine's frame.
    co_return co_await host_keys(pg::Executor(*connection), std::move(devices));
}

// Reads through the list form with one id. An empty optional means no accepted key; a failed read
// is an error, never an empty optional.
asio::awaitable<Result<std::optional<HostKey>>> host_key(pg::Pool pool, DeviceId device) {
    std::vector<DeviceId> one{device};
    auto found = co_await host_keys(std::move(pool), std::move(one));
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    auto it = found->find(device);
    if (it == found->end()) {
        co_return std::nullopt;
    }
    co_return std::move(it->second);
}

asio::awaitable<Result<ServerCertificates>> server_certificates(pg::Executor db,
                                                                std::vector<DeviceId> devices) {
    ServerCertificates found;
    if (devices.empty()) {
        co_return found;
    }
    auto rows = co_await db.query(kSelectServerCertificates, devices);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    for (const pg::Row row : *rows) {
        // Subject and expiry may be null in the table and then stay empty in the record.
        auto read = row.as<DeviceId, std::string, std::optional<std::string>,
                           std::optional<pg::Timestamp>, pg::Timestamp>();
        if (!read) {
            co_return std::unexpected(Error::database(std::move(read.error())));
        }
        auto& [id, fingerprint, subject, not_after, first_seen_at] = *read;
        found.insert_or_assign(id, ServerCertificate{std::move(fingerprint), std::move(subject),
                                                     not_after, first_seen_at});
    }
    co_return found;
}

asio::awaitable<Result<ServerCertificates>> server_certificates(pg::Pool pool,
                                                                std::vector<DeviceId> devices) {
    if (devices.empty()) {
        co_return ServerCertificates{};
    }
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Error::database(std::move(connection.error())));
    }
    co_return co_await server_certificates(pg::Executor(*connection), std::move(devices));
}

asio::awaitable<Result<devices::Device>> find_device(pg::Pool pool, DeviceId device) {
    auto found = co_await devices::store::get(std::move(pool), device);
    if (!found) {
        if (found.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Error::not_found(device));
        }
        // Any other failure keeps the device store's own error inside the trust error.
        co_return std::unexpected(Error{std::move(found.error())});
    }
    co_return std::move(*found);
}

asio::awaitable<Result<void>> put_host_key(pg::Executor tx, HostKey key, DeviceId device,
                                           OperatorId accepted_by, StoredTime accepted_at) {
    const std::string algorithm(key.key.algorithm());
    const std::string fingerprint = public_key::Fingerprint::of_key(key.key.blob()).text();
    // Base64 gives four characters for every three bytes: a 51-byte Ed25519 blob is stored as 68
    // characters.
    const std::string text = key.key.base64();
    auto written = co_await tx.execute(kPutHostKey, device, algorithm, fingerprint, text,
                                       key.first_seen_at, accepted_at, accepted_by);
    if (!written) {
        // The foreign key fails when the device was deleted after the caller looked it up.
        // PostgreSQL has then aborted the transaction, so the caller can only roll it back.
        if (is_violation_of(written.error(), kHostKeyDevice)) {
            co_return std::unexpected(Error::not_found(device));
        }
        co_return std::unexpected(Error::database(std::move(written.error())));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> put_server_certificate(pg::Executor tx, ServerCertificate certificate,
                                                     DeviceId device, OperatorId accepted_by) {
    // The arguments follow the order of $1 to $6. The fingerprint is already text in the record,
    // whereas a host key's is computed at the time of writing.
    auto written = co_await tx.execute(
        kPutServerCertificate, device, certificate.fingerprint_sha256, certificate.subject,
        certificate.not_after, certificate.first_seen_at, accepted_by);
    if (!written) {
        if (is_violation_of(written.error(), kServerCertificateDevice)) {
            co_return std::unexpected(Error::not_found(device));
        }
        co_return std::unexpected(Error::database(std::move(written.error())));
    }
    co_return Result<void>{};
}

// Waits while another transaction holds the same lock. It has to run inside an open transaction,
// before the reads it is meant to guard: outside one, the lock would end with this statement.
asio::awaitable<Result<void>> lock(pg::Executor tx, Table table, DeviceId device) {
    // Every value other than HostKeys selects the certificate lock, so a new table needs its own
    // case here.
    const std::string_view sql = table == Table::HostKeys ? kLockHostKeys : kLockServerCertificates;
    auto taken = co_await tx.query(sql, device);
    if (!taken) {
        co_return std::unexpected(Error::database(std::move(taken.error())));
    }
    co_return Result<void>{};
}

// An error that names no constraint never matches, even if the caller passes an empty name.
bool is_violation_of(const pg::Error& error, std::string_view constraint) {
    return error.kind == pg::ErrorKind::Statement && !error.constraint.empty() &&
           error.constraint == constraint;
}

}  // namespace hub::fleet::trust
