/*
 * Stores, loads, clears and lists device credentials and source secrets by joining the sealing
 * functions to the store's rows. On a write the secret is sealed first and only then does a
 * database statement run, so a sealing failure leaves the stored rows as they were. Device writes
 * go through `replace` or `clear`, which lock the device inside a nested transaction; loads and
 * lookups take no such lock. The set of kinds passed along decides which rows an operation may
 * touch, which keeps SSH, RDP and VNC credentials of one device independent.
 */
#include "fleet/credentials/credentials.hpp"

#include <utility>

#include "fleet/credentials/store.hpp"

namespace hub::fleet::credentials {

namespace {

// Every kind an SSH credential can occupy, not just those of the one being stored. Replacing a key
// and passphrase with a password therefore removes both old rows, and no stale passphrase is left
// to be loaded beside the new password.
const store::Kinds& ssh_kinds() {
    static const store::Kinds k{"ssh_password", "ssh_private_key", "ssh_passphrase"};
    return k;
}

// A set of one, so storing or clearing the RDP password leaves the VNC row and the SSH rows alone.
store::Kinds one_kind(password::Protocol p) {
    return {std::string(password::kind(p))};
}

// One row waiting to be inserted. It holds the sealed form only, so `replace` never handles
// plaintext.
struct SealedPart {
    std::string kind;
    vault::Sealed sealed;
};

Error database(const pg::Error& e) {
    return Error::database(e);
}

// In a nested transaction under the device's lock: delete `kinds`, insert
// `parts`, commit. Any failure rolls the nested transaction back.
asio::awaitable<Result<void>> replace(pg::Executor db, const ids::DeviceId& device,
                                      const store::Kinds& kinds,
                                      const std::vector<SealedPart>& parts) {
    auto tx = co_await pg::begin(db);
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    // The lock comes before the delete. Without it two writers for one device could interleave
    // their deletes and inserts and leave a mixture of both credentials.
    if (auto r = co_await store::lock_device(*tx, device); !r) {
        co_return std::unexpected(r.error());
    }
    // The number of deleted rows is ignored here: a device's first credential has nothing to
    // delete.
    if (auto r = co_await store::delete_kinds(*tx, device, kinds); !r) {
        co_return std::unexpected(r.error());
    }
    for (const auto& p : parts) {
        if (auto r = co_await store::insert(*tx, device, p.kind, p.sealed); !r) {
            (void)co_await tx->rollback();
            co_return std::unexpected(r.error());
        }
    }
    if (auto r = co_await tx->commit(); !r) {
        co_return std::unexpected(database(r.error()));
    }
    co_return Result<void>{};
}

// True when at least one row was deleted, false when the device had none of these kinds; the
// latter is not an error. The same lock as in `replace` keeps a clear from running in the middle
// of a store.
asio::awaitable<Result<bool>> clear(pg::Executor db, const ids::DeviceId& device,
                                    const store::Kinds& kinds) {
    auto tx = co_await pg::begin(db);
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    if (auto r = co_await store::lock_device(*tx, device); !r) {
        co_return std::unexpected(r.error());
    }
    auto n = co_await store::delete_kinds(*tx, device, kinds);
    if (!n) {
        co_return std::unexpected(n.error());
    }
    if (auto r = co_await tx->commit(); !r) {
        co_return std::unexpected(database(r.error()));
    }
    co_return *n > 0;
}

}  // namespace

asio::awaitable<Result<void>> store_ssh(pg::Executor db, const vault::Vault& vault,
                                        const DeviceBinding& binding, ssh::SshSecret secret) {
    // All parts are sealed before `replace` is called, so a key whose passphrase fails to seal is
    // not stored by itself.
    std::vector<SealedPart> parts;
    for (auto& [kind, plain] : ssh::SshSecret::into_parts(std::move(secret))) {
        std::string text(ssh::kind_text(kind));
        auto sealed = host::seal(vault, binding, text, plain);
        // Wiped before the result is looked at, so the plaintext is gone on the failure path as
        // well.
        plain.wipe();
        if (!sealed) {
            co_return std::unexpected(sealed.error());
        }
        // The text is moved only after sealing has used it: the row's kind and the kind in the
        // sealing context must be the same string, because `load_ssh` rebuilds the context from
        // the row.
        parts.push_back({std::move(text), std::move(*sealed)});
    }
    co_return co_await replace(db, binding.device, ssh_kinds(), parts);
}

asio::awaitable<Result<bool>> clear_ssh(pg::Executor db, const ids::DeviceId& device) {
    co_return co_await clear(db, device, ssh_kinds());
}

asio::awaitable<Result<std::optional<ssh::SshSecret>>> load_ssh(pg::Executor db,
                                                                const vault::Vault& vault,
                                                                const DeviceBinding& binding) {
    auto rows = co_await store::fetch_kinds(db, binding.device, ssh_kinds());
    if (!rows) {
        co_return std::unexpected(rows.error());
    }
    // No rows means no credential was stored, which callers get as an empty optional, distinct
    // from an error.
    if (rows->empty()) {
        co_return std::nullopt;
    }
    ssh::SshParts opened;  // wiped when it goes out of scope on any path
    // One row that cannot be recognised or opened fails the whole load; a partial credential, such
    // as a key without its stored passphrase, is never returned.
    for (const auto& row : *rows) {
        auto kind = ssh::kind_from_text(row.kind);
        if (!kind) {
            co_return std::unexpected(Error::of(Error::Kind::Malformed));
        }
        // The legacy context is built for each row, but `host::open` uses it only when the row
        // carries a legacy host.
        auto plain =
            host::open(vault, row, binding, host::legacy_context(binding.device, row.kind));
        if (!plain) {
            co_return std::unexpected(plain.error());
        }
        opened.emplace_back(*kind, std::move(*plain));
    }
    // Each part opened by itself; whether the parts together form a credential is decided here,
    // and that can still fail.
    auto assembled = ssh::SshSecret::from_parts(std::move(opened));
    if (!assembled) {
        co_return std::unexpected(assembled.error());
    }
    co_return std::optional<ssh::SshSecret>(std::move(*assembled));
}

asio::awaitable<Result<std::set<ids::DeviceId>>> with_ssh(
    pg::Executor db, const std::vector<ids::DeviceId>& devices) {
    co_return co_await store::devices_with_kinds(db, devices, ssh_kinds());
}

asio::awaitable<Result<void>> store_password(pg::Executor db, const vault::Vault& vault,
                                             const DeviceBinding& binding,
                                             password::Protocol protocol, secret::Secret secret) {
    std::string kind(password::kind(protocol));
    auto sealed = host::seal(vault, binding, kind, secret);
    secret.wipe();
    if (!sealed) {
        co_return std::unexpected(sealed.error());
    }
    // A list of one part, so that a password takes the same locked delete and insert as an SSH
    // credential.
    std::vector<SealedPart> parts;
    parts.push_back({kind, std::move(*sealed)});
    const auto kinds = one_kind(protocol);
    co_return co_await replace(db, binding.device, kinds, parts);
}

asio::awaitable<Result<bool>> clear_password(pg::Executor db, const ids::DeviceId& device,
                                             password::Protocol protocol) {
    const auto kinds = one_kind(protocol);
    co_return co_await clear(db, device, kinds);
}

asio::awaitable<Result<std::optional<secret::Secret>>> load_password(pg::Executor db,
                                                                     const vault::Vault& vault,
                                                                     const DeviceBinding& binding,
                                                                     password::Protocol protocol) {
    const auto kinds = one_kind(protocol);
    auto rows = co_await store::fetch_kinds(db, binding.device, kinds);
    if (!rows) {
        co_return std::unexpected(rows.error());
    }
    if (rows->empty()) {
        co_return std::nullopt;
    }
    // `password::context` yields the same string as `host::legacy_context` with the row's kind, so
    // old password rows open the way old SSH rows do.
    auto plain =
        host::open(vault, rows->back(), binding, password::context(binding.device, protocol));
    if (!plain) {
        co_return std::unexpected(plain.error());
    }
    co_return std::optional<secret::Secret>(std::move(*plain));
}

asio::awaitable<Result<std::set<ids::DeviceId>>> with_password(
    pg::Executor db, const std::vector<ids::DeviceId>& devices, password::Protocol protocol) {
    const auto kinds = one_kind(protocol);
    co_return co_await store::devices_with_kinds(db, devices, kinds);
}

// The secret is only borrowed, so wiping it stays with the caller. A single upsert writes the row,
// without the nested transaction and device lock used for device credentials.
asio::awaitable<Result<ids::SourceSecretId>> store_source_secret(
    pg::Executor db, const vault::Vault& vault, const ids::SourceAccountId& account,
    const secret::Secret& secret) {
    auto sealed = source::seal(vault, account, secret);
    if (!sealed) {
        co_return std::unexpected(sealed.error());
    }
    co_return co_await store::upsert_source(db, account, *sealed);
}

asio::awaitable<Result<secret::Secret>> load_source_secret(pg::Executor db,
                                                           const vault::Vault& vault,
                                                           const ids::SourceSecretId& id,
                                                           const ids::SourceAccountId& account) {
    auto row = co_await store::fetch_source(db, id);
    if (!row) {
        co_return std::unexpected(row.error());
    }
    // Two layers: the outer result reports a failed fetch, the inner optional a row that does not
    // exist.
    if (!*row) {
        co_return std::unexpected(Error::of(Error::Kind::UnknownSourceSecret));
    }
    // The context comes from the caller's account and not from the row, so the account passed must
    // be the one the secret was stored for.
    co_return source::open(vault, **row, account);
}

asio::awaitable<Result<void>> clear_source_secret(pg::Executor db, const ids::SourceSecretId& id,
                                                  const ids::SourceAccountId& account) {
    co_return co_await store::delete_source(db, id, account);
}

}  // namespace hub::fleet::credentials
