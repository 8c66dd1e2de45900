/*
 * Runs the SQL for the sealed secrets of devices and source accounts and turns rows into plain
 * structs, without sealing or opening anything. Each operation awaits at most one statement on the
 * executor it is given and returns a database failure as an Error value. No function here begins
 * or commits a transaction, so a caller that replaces a device's secrets has to run the lock, the
 * delete and the inserts on one transaction for them to take effect together.
 */
#include "fleet/credentials/store.hpp"

#include "pg/codec.hpp"
#include "pg/error.hpp"

namespace hub::fleet::credentials::store {

namespace {

// The kinds travel as one array parameter, so the same text serves a list of any length, and an
// empty list matches no row. Without ORDER BY, the order of the rows is not defined.
constexpr std::string_view kFetchKinds =
    "SELECT kind, nonce, ciphertext, key_id, legacy_host FROM credentials.secrets "
    "WHERE device_id = $1 AND kind = ANY($2)";
// The lock key is a 64-bit hash of the prefixed device id. The prefix keeps it apart from locks
// that hash the same id for another purpose; two devices whose hashes collide merely wait for each
// other. It locks no row, so it holds back just those who take it too.
constexpr std::string_view kLockDevice =
    "SELECT pg_advisory_xact_lock(hashtextextended('credentials.secrets:' || $1::text, 0))";
constexpr std::string_view kDeleteKinds =
    "DELETE FROM credentials.secrets WHERE device_id = $1 AND kind = ANY($2)";
constexpr std::string_view kDevicesWithKinds =
    "SELECT DISTINCT device_id FROM credentials.secrets "
    "WHERE device_id = ANY($1) AND kind = ANY($2)";
constexpr std::string_view kInsert =
    "INSERT INTO credentials.secrets (id, device_id, kind, nonce, ciphertext, key_id) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// DO UPDATE leaves the id column alone, so on a conflict RETURNING gives the existing row's id and
// not $1. The three sealed columns change together, because a nonce from one sealing cannot open
// the ciphertext of another.
constexpr std::string_view kUpsertSource =
    "INSERT INTO credentials.source_secrets (id, account_id, nonce, ciphertext, key_id) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (account_id) DO UPDATE SET "
    "nonce = EXCLUDED.nonce, ciphertext = EXCLUDED.ciphertext, key_id = EXCLUDED.key_id "
    "RETURNING id";
constexpr std::string_view kFetchSource =
    "SELECT nonce, ciphertext, key_id FROM credentials.source_secrets WHERE id = $1";
constexpr std::string_view kDeleteSource =
    "DELETE FROM credentials.source_secrets WHERE id = $1 AND account_id = $2";

Error database(const pg::Error& e) {
    return Error::database(e);
}

pg::Bytes nonce_of(const vault::Sealed& s) {
    return pg::Bytes(s.nonce().begin(), s.nonce().end());
}

}  // namespace

asio::awaitable<Result<std::vector<StoredSecret>>> fetch_kinds(pg::Executor db,
                                                               const ids::DeviceId& device,
                                                               const Kinds& kinds) {
    auto rows = co_await db.query(kFetchKinds, device, kinds);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    std::vector<StoredSecret> out;
    for (auto row : *rows) {
        auto kind = row.get<std::string>("kind");
        auto nonce = row.get<pg::Bytes>("nonce");
        auto cipher = row.get<pg::Bytes>("ciphertext");
        auto key_id = row.get<std::string>("key_id");
        auto legacy = row.get<std::optional<std::string>>("legacy_host");
        // Each column decodes into a value or an error of its own. The list holds null for the
        // good ones, so the first failure in column order is returned, and one bad row fails the
        // whole fetch.
        for (const pg::Error* e :
             {kind ? nullptr : &kind.error(), nonce ? nullptr : &nonce.error(),
              cipher ? nullptr : &cipher.error(), key_id ? nullptr : &key_id.error(),
              legacy ? nullptr : &legacy.error()}) {
            if (e) {
                co_return std::unexpected(database(*e));
            }
        }
        out.push_back({std::move(*kind), std::move(*nonce), std::move(*cipher), std::move(*key_id),
                       std::move(*legacy)});
    }
    co_return out;
}

// Outside a transaction block the statement is a transaction of its own, and the lock would be
// gone as soon as it returned.
asio::awaitable<Result<void>> lock_device(pg::Executor db, const ids::DeviceId& device) {
    auto r = co_await db.query(kLockDevice, device);
    if (!r) {
        co_return std::unexpected(database(r.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::int64_t>> delete_kinds(pg::Executor db, const ids::DeviceId& device,
                                                   const Kinds& kinds) {
    auto n = co_await db.execute(kDeleteKinds, device, kinds);
    if (!n) {
        co_return std::unexpected(database(n.error()));
    }
    co_return *n;
}

asio::awaitable<Result<std::set<ids::DeviceId>>> devices_with_kinds(
    pg::Executor db, const std::vector<ids::DeviceId>& devices, const Kinds& kinds) {
    std::set<ids::DeviceId> out;
    // No devices can give no match, so the round trip is saved.
    if (devices.empty()) {
        co_return out;
    }
    auto rows = co_await db.query(kDevicesWithKinds, devices, kinds);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    for (auto row : *rows) {
        auto id = row.get<ids::DeviceId>(0);
        if (!id) {
            co_return std::unexpected(database(id.error()));
        }
        out.insert(*id);
    }
    co_return out;
}

asio::awaitable<Result<void>> insert(pg::Executor db, const ids::DeviceId& device,
                                     const std::string& kind, const vault::Sealed& sealed) {
    // This id is not handed back: the other statements on this table find rows by device and kind.
    const auto id = ids::Id<struct SecretRowTag>::make();
    const auto nonce = nonce_of(sealed);
    auto r =
        co_await db.execute(kInsert, id, device, kind, nonce, sealed.ciphertext(), sealed.key_id());
    if (!r) {
        // The name has to match the constraint in the schema. If it were renamed there, a missing
        // device would come back as a plain database error.
        if (r.error().constraint == "secrets_device_id_fkey") {
            co_return std::unexpected(Error::of(Error::Kind::UnknownDevice));
        }
        co_return std::unexpected(database(r.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<ids::SourceSecretId>> upsert_source(pg::Executor db,
                                                           const ids::SourceAccountId& account,
                                                           const vault::Sealed& sealed) {
    const auto id = ids::SourceSecretId::make();
    const auto nonce = nonce_of(sealed);
    auto got = co_await db.query_value<ids::SourceSecretId>(kUpsertSource, id, account, nonce,
                                                            sealed.ciphertext(), sealed.key_id());
    if (!got) {
        co_return std::unexpected(database(got.error()));
    }
    co_return *got;
}

asio::awaitable<Result<std::optional<StoredSourceSecret>>> fetch_source(
    pg::Executor db, const ids::SourceSecretId& id) {
    auto rows = co_await db.query(kFetchSource, id);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    // A missing row is a success with an empty optional, distinct from a failed query.
    if (rows->empty()) {
        co_return std::nullopt;
    }
    // Types match columns by position, so they follow the SELECT list. Nonce and ciphertext share
    // a type, and swapping them would still compile.
    auto parts = rows->front().as<pg::Bytes, pg::Bytes, std::string>();
    if (!parts) {
        co_return std::unexpected(database(parts.error()));
    }
    auto& [nonce, cipher, key_id] = *parts;
    co_return StoredSourceSecret{std::move(nonce), std::move(cipher), std::move(key_id)};
}

asio::awaitable<Result<void>> delete_source(pg::Executor db, const ids::SourceSecretId& id,
                                            const ids::SourceAccountId& account) {
    // The row count is dropped, so the caller cannot tell a removed row from an id that matched
    // nothing.
    auto r = co_await db.execute(kDeleteSource, id, account);
    if (!r) {
        co_return std::unexpected(database(r.error()));
    }
    co_return Result<void>{};
}

}  // namespace hub::fleet::credentials::store
