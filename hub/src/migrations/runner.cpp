/*
 * Brings a database's schema up to a given set of migrations. run takes the session lock, hands
 * over to locked_run and then unlocks whatever the outcome. locked_run creates the bookkeeping
 * table if needed, reads what is recorded, checks it against the set and calls apply_one for
 * versions with no record. The checks come before the first change, and a migration commits
 * together with its record, so a failed run can simply be started again once the cause is gone.
 */
#include "migrations/runner.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "pg/lock.hpp"

namespace hub::migrations {

namespace {

// The bookkeeping table lives in public, which the database owner may
// always write to, so that it exists before any area's schema.
constexpr std::string_view create_table_sql = R"sql(
create table if not exists public.pelko_migrations (
    version bigint primary key,
    description text not null,
    installed_on timestamptz not null default now(),
    success boolean not null,
    checksum bytea not null,
    execution_time bigint not null
))sql";

// The column order matches the indexes 0, 1 and 2 that locked_run reads. Sorting makes the lowest
// offending version the one reported.
constexpr std::string_view applied_sql =
    "select version, checksum, success from public.pelko_migrations order by version";

// Success can be a literal true because the row is written after the SQL has run and in the same
// transaction.
constexpr std::string_view record_sql =
    "insert into public.pelko_migrations (version, description, success, checksum, "
    "execution_time) values ($1, $2, true, $3, $4)";

struct Recorded {
    std::int64_t version;
    pg::Bytes checksum;
    bool success;
};

Error database(const pg::Error& e) {
    return Error{.kind = Error::Kind::Database, .detail = pg::describe(e)};
}

// Runs the SQL and inserts its record in one transaction. A migration's SQL must therefore not
// commit or roll back by itself, or the two could come apart. Only a failure of the SQL itself
// carries the version; begin, insert and commit failures are reported as Database.
asio::awaitable<std::expected<void, Error>> apply_one(pg::Connection& db, const Embedded& m) {
    const auto started = std::chrono::steady_clock::now();
    auto tx = co_await pg::begin(db);
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    if (auto done = co_await tx->simple(m.sql); !done) {
        co_return std::unexpected(Error{.kind = Error::Kind::Failed,
                                        .version = m.version,
                                        .detail = pg::describe(done.error())});
    }
    const auto sum = checksum(m.sql);
    const pg::Bytes sum_bytes(sum.begin(), sum.end());
    // Nanoseconds from before the transaction began to after the SQL ran; the insert and the
    // commit are not counted.
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
    const std::string description(m.description);
    if (auto r = co_await tx->execute(record_sql, m.version, description, sum_bytes, took); !r) {
        co_return std::unexpected(database(r.error()));
    }
    if (auto c = co_await tx->commit(); !c) {
        co_return std::unexpected(database(c.error()));
    }
    co_return std::expected<void, Error>{};
}

// Expects the caller to hold the lock, since another run could otherwise apply a version between
// the reading of the records and the inserts here. With 1 and 2 recorded and 1, 2 and 3 in the
// set, it compares 1 and 2, applies 3 and returns just 3.
asio::awaitable<std::expected<Applied, Error>> locked_run(pg::Connection& db,
                                                          const std::vector<Embedded>& set) {
    if (auto made = co_await db.simple(create_table_sql); !made) {
        co_return std::unexpected(database(made.error()));
    }
    auto rows = co_await db.query(applied_sql);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    std::vector<Recorded> recorded;
    for (const auto row : *rows) {
        auto version = row.get<std::int64_t>(0);
        auto sum = row.get<pg::Bytes>(1);
        auto success = row.get<bool>(2);
        if (!version || !sum || !success) {
            co_return std::unexpected(
                database(!version ? version.error() : !sum ? sum.error() : success.error()));
        }
        recorded.push_back(Recorded{*version, std::move(*sum), *success});
    }
    // Checked ahead of Missing and Changed, so a half-applied migration is reported first when
    // several problems exist.
    for (const auto& r : recorded) {
        if (!r.success) {
            co_return std::unexpected(Error{.kind = Error::Kind::Dirty, .version = r.version});
        }
    }
    for (const auto& r : recorded) {
        const bool embedded = std::any_of(
            set.begin(), set.end(), [&](const Embedded& m) { return m.version == r.version; });
        if (!embedded) {
            co_return std::unexpected(Error{.kind = Error::Kind::Missing, .version = r.version});
        }
    }
    // Every applied version is compared before the first new one is applied,
    // so an edited migration leaves the database exactly as it was.
    for (const auto& m : set) {
        auto it = std::find_if(recorded.begin(), recorded.end(),
                               [&](const Recorded& r) { return r.version == m.version; });
        if (it == recorded.end()) {
            continue;
        }
        const auto sum = checksum(m.sql);
        // The four-iterator form also compares lengths, so a recorded checksum that is not 48
        // bytes long counts as changed instead of being read past its end.
        if (!std::equal(sum.begin(), sum.end(), it->checksum.begin(), it->checksum.end())) {
            co_return std::unexpected(Error{.kind = Error::Kind::Changed, .version = m.version});
        }
    }
    Applied applied;
    for (const auto& m : set) {
        // Looks for this exact version, not for the highest one recorded: with 1 and 3 recorded, a
        // 2 in the set is still applied.
        const bool done = std::any_of(recorded.begin(), recorded.end(),
                                      [&](const Recorded& r) { return r.version == m.version; });
        if (done) {
            continue;
        }
        if (auto r = co_await apply_one(db, m); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        applied.versions.push_back(m.version);
    }
    co_return applied;
}

}  // namespace

// The Checksum array is exactly as long as a SHA-384 digest, so the two must change together. The
// text is hashed byte for byte, so even an edited SQL comment or line ending makes an applied
// migration count as changed.
Checksum checksum(std::string_view sql) {
    Checksum out{};
    unsigned int length = 0;
    EVP_Digest(sql.data(), sql.size(), out.data(), &length, EVP_sha384(), nullptr);
    return out;
}

std::string to_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            return fmt::format("migration bookkeeping failed: {}", e.detail);
        case Error::Kind::Dirty:
            return fmt::format("migration {} was left half-applied by an earlier run", e.version);
        case Error::Kind::Missing:
            return fmt::format("migration {} is applied but not part of this program", e.version);
        case Error::Kind::Changed:
            return fmt::format("migration {} differs from the one that was applied", e.version);
        case Error::Kind::Failed:
            return fmt::format("migration {} failed: {}", e.version, e.detail);
    }
    return "migration failed";
}

asio::awaitable<std::expected<Applied, Error>> run(pg::Connection& db,
                                                   const std::vector<Embedded>& set) {
    // Taken before the bookkeeping table is even created. It belongs to the session because a lock
    // tied to a transaction would end with the first migration's commit.
    if (auto locked = co_await pg::lock_session(db, lock_key); !locked) {
        co_return std::unexpected(database(locked.error()));
    }
    auto result = co_await locked_run(db, set);
    // Released on every path; a connection that went bad releases it with
    // its session anyway.
    auto unlocked = co_await pg::unlock_session(db, lock_key);
    // The run's own error wins over a failed unlock. If only the unlock failed, the caller gets an
    // error although the migrations are committed.
    if (result && !unlocked) {
        co_return std::unexpected(database(unlocked.error()));
    }
    co_return result;
}

}  // namespace hub::migrations
