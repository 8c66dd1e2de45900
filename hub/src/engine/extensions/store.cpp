/*
 * Reads and writes the extension switches table and answers which extensions are on. The functions
 * in store run one statement each and pass its failure on; on_keys, require_on and switch_ build
 * on them, turning the stored key texts into an OnSet with the registry's help. Readers go through
 * the pool, while switch_ locks, reads and writes on the one transaction it is given, so that its
 * plan rests on rows no other writer can alter meanwhile.
 */
#include "engine/extensions/store.hpp"

namespace hub::engine::extensions {

namespace store {

namespace {

// One key that fails to read fails the whole list, so a partial list is not taken for the full on
// set. No rows give an empty list, not an error.
pg::Result<std::vector<std::string>> keys_of(const pg::Result<pg::Rows>& rows) {
    if (!rows) {
        return std::unexpected(rows.error());
    }
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        auto key = row.get<std::string>(0);
        if (!key) {
            return std::unexpected(key.error());
        }
        out.push_back(std::move(*key));
    }
    return out;
}

}  // namespace

asio::awaitable<pg::Result<std::vector<std::string>>> switched_on(pg::Executor db) {
    auto rows = co_await db.query(kSwitchedOn);
    co_return keys_of(rows);
}

asio::awaitable<pg::Result<std::vector<std::string>>> switched_on(const pg::Pool& pool) {
    auto rows = co_await pool.query(kSwitchedOn);
    co_return keys_of(rows);
}

// Covers switched-off keys too, since kChanges has no WHERE clause.
asio::awaitable<pg::Result<std::vector<std::pair<std::string, pg::Timestamp>>>> changes(
    const pg::Pool& pool) {
    auto rows = co_await pool.query(kChanges);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::pair<std::string, pg::Timestamp>> out;
    for (const auto& row : *rows) {
        auto key = row.get<std::string>(0);
        if (!key) {
            co_return std::unexpected(std::move(key.error()));
        }
        auto at = row.get<pg::Timestamp>(1);
        if (!at) {
            co_return std::unexpected(std::move(at.error()));
        }
        out.emplace_back(std::move(*key), *at);
    }
    co_return out;
}

// EXCLUSIVE mode blocks other writers and lockers but lets plain SELECTs through, so on_keys does
// not wait for a switch. PostgreSQL releases the lock when the transaction ends.
asio::awaitable<pg::Result<void>> lock(pg::Transaction& tx) {
    auto done = co_await tx.execute(kLock);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<void>> set(pg::Transaction& tx, std::string key, bool on,
                                      pg::Timestamp at, std::string changed_by) {
    auto done = co_await tx.execute(kSet, key, on, at, changed_by);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace store

asio::awaitable<pg::Result<OnSet>> on_keys(const pg::Pool& pool) {
    auto stored = co_await store::switched_on(pool);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    co_return on_set(registry(), *stored);
}

asio::awaitable<std::expected<void, Error>> require_on(const pg::Pool& pool, Key key) {
    auto on = co_await on_keys(pool);
    if (!on) {
        // A failed read stays distinct from an extension that is off, and neither lets the caller
        // through.
        co_return std::unexpected(Error::of_database(std::move(on.error())));
    }
    if (!on->contains(key)) {
        co_return std::unexpected(Error::of_off(key));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<Key>, Error>> switch_(pg::Transaction& tx, Key key,
                                                                bool on, pg::Timestamp at,
                                                                std::string changed_by) {
    // The lock must come before the read: two switches that both read first could each plan from a
    // set the other is about to change.
    auto locked = co_await store::lock(tx);
    if (!locked) {
        co_return std::unexpected(Error::of_database(std::move(locked.error())));
    }
    auto stored = co_await store::switched_on(pg::Executor(tx));
    if (!stored) {
        co_return std::unexpected(Error::of_database(std::move(stored.error())));
    }
    OnSet current = on_set(registry(), *stored);
    auto planned = switching::plan(registry(), current, key, on);
    if (auto* refusal = std::get_if<switching::Refusal>(&planned)) {
        co_return std::unexpected(Error::of_refusal(std::move(*refusal)));
    }
    auto changed = std::get<std::vector<Key>>(std::move(planned));
    // A failure part-way leaves the earlier keys written in tx, so the caller must not commit
    // after an error. An empty plan writes nothing.
    for (Key k : changed) {
        auto written = co_await store::set(tx, std::string(k.text()), on, at, changed_by);
        if (!written) {
            co_return std::unexpected(Error::of_database(std::move(written.error())));
        }
    }
    co_return changed;
}

}  // namespace hub::engine::extensions
