/*
 * Moves rows of builds.builders between SQL and the model. Reading takes two steps: cells are
 * decoded by position into a Row that keeps os and arch as text, and to_builder then turns those
 * words into the model's values, so a failed query and an unknown word end as different errors.
 * Functions given a pool run one statement through it, while those given an executor join the
 * caller's transaction, which the lock and the deletion rely on to combine with other changes.
 */
#include "fleet/builds/store/builders.hpp"

#include <utility>

namespace hub::fleet::builds::store::builders {

namespace {

// The column order is the one rows_of decodes by position, so a column added or moved here must
// change there and in kByToken too.
constexpr std::string_view kAll =
    "SELECT id, name, os, arch, client_addr, enrolled_at, last_seen_at FROM builds.builders "
    "ORDER BY enrolled_at, id";

constexpr std::string_view kByToken =
    "SELECT id, name, os, arch, client_addr, enrolled_at, last_seen_at FROM builds.builders "
    "WHERE token_id = $1 LIMIT 1";
constexpr std::string_view kSeen = "UPDATE builds.builders SET last_seen_at = $2 WHERE id = $1";
// No last_seen_at is written, so a value set in the Builder given to insert is not stored.
constexpr std::string_view kInsert =
    "INSERT INTO builds.builders (id, name, os, arch, client_addr, token_id, enrolled_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// Returning the row from the DELETE itself gives remove the token without a separate read that
// another transaction could come between.
constexpr std::string_view kRemove =
    "DELETE FROM builds.builders WHERE id = $1 "
    "RETURNING id, name, os, arch, client_addr, enrolled_at, last_seen_at, token_id";
// This lock strength makes a deletion, a seen update or a second lock of the same row wait, yet
// still lets other transactions insert rows that refer to the builder by foreign key.
constexpr std::string_view kLock = "SELECT id FROM builds.builders WHERE id = $1 FOR NO KEY UPDATE";

// All or nothing: the first row that does not decode ends the read with a database error and the
// rows before it are dropped.
std::expected<std::vector<Row>, Error> rows_of(const pg::Rows& rows) {
    std::vector<Row> read;
    read.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
        auto cells = row.as<BuilderId, std::string, std::string, std::string,
                            boost::asio::ip::address, Instant, std::optional<Instant>>();
        if (!cells) {
            return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [id, name, os, arch, addr, enrolled, seen] = *cells;
        read.push_back(
            Row{id, std::move(name), std::move(os), std::move(arch), addr, enrolled, seen});
    }
    return read;
}

}  // namespace

// One unknown word is enough to refuse the row. The row is taken by value so that its name can be
// moved out.
std::expected<Builder, Error> to_builder(Row row) {
    auto os = os_from_stored(row.os);
    auto arch = arch_from_stored(row.arch);
    if (!os || !arch) {
        return std::unexpected(Error::unreadable());
    }
    return Builder{row.id,          std::move(row.name), *os, *arch, row.client_addr,
                   row.enrolled_at, row.last_seen_at};
}

// One builder with an unknown os or arch fails the whole list instead of being left out of it.
asio::awaitable<std::expected<std::vector<Builder>, Error>> builders(pg::Pool pool) {
    auto rows = co_await pool.query(kAll);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = rows_of(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    std::vector<Builder> out;
    out.reserve(read->size());
    for (Row& row : *read) {
        auto builder = to_builder(std::move(row));
        if (!builder) {
            co_return std::unexpected(std::move(builder.error()));
        }
        out.push_back(std::move(*builder));
    }
    co_return out;
}

// Going through the executor, the read also sees builders the same transaction has inserted or
// removed before it.
asio::awaitable<std::expected<std::vector<Builder>, Error>> builders_in(pg::Executor db) {
    auto rows = co_await db.query(kAll);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = rows_of(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    std::vector<Builder> out;
    out.reserve(read->size());
    for (Row& row : *read) {
        auto builder = to_builder(std::move(row));
        if (!builder) {
            co_return std::unexpected(std::move(builder.error()));
        }
        out.push_back(std::move(*builder));
    }
    co_return out;
}

// Gives the Row with os and arch still as text, so an unknown word does not fail the lookup, only
// a later to_builder.
asio::awaitable<std::expected<std::optional<Row>, Error>> by_token(pg::Pool pool, pg::Uuid token) {
    auto rows = co_await pool.query(kByToken, token);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = rows_of(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (read->empty()) {
        co_return std::nullopt;
    }
    co_return std::move(read->front());
}

// The number of updated rows is not looked at, so an id without a row still succeeds. The stored
// time is overwritten even by an earlier one.
asio::awaitable<std::expected<void, Error>> seen(pg::Pool pool, BuilderId id, Instant at) {
    auto done = co_await pool.execute(kSeen, id, at);
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// Only useful inside a transaction: outside one the lock would end with the statement.
asio::awaitable<std::expected<bool, Error>> lock(pg::Executor db, BuilderId id) {
    auto rows = co_await db.query(kLock, id);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    co_return rows->size() > 0;
}

asio::awaitable<std::expected<void, Error>> insert(pg::Executor db, Builder builder,
                                                   ids::TokenId token) {
    const std::string os(stored(builder.os));
    const std::string arch(stored(builder.arch));
    auto done = co_await db.execute(kInsert, builder.id, builder.name, os, arch,
                                    builder.client_addr, token, builder.enrolled_at);
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<Deleted>, Error>> remove(pg::Executor db,
                                                                     BuilderId id) {
    auto rows = co_await db.query(kRemove, id);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    // No row deleted is an ordinary answer, not an error.
    if (rows->size() == 0) {
        co_return std::nullopt;
    }
    // The cells follow the RETURNING list, with the token last.
    auto cells = (*rows)[0]
                     .as<BuilderId, std::string, std::string, std::string, boost::asio::ip::address,
                         Instant, std::optional<Instant>, ids::TokenId>();
    if (!cells) {
        co_return std::unexpected(Error::database(std::move(cells.error())));
    }
    auto& [bid, name, os, arch, addr, enrolled, seen, token] = *cells;
    co_return Deleted{bid,  std::move(name), std::move(os), std::move(arch),
                      addr, enrolled,        seen,          token};
}

// Drops the token and uses the Row overload, so both kinds of row follow the same rules for os and
// arch.
std::expected<Builder, Error> to_builder(Deleted row) {
    return to_builder(Row{row.id, std::move(row.name), std::move(row.os), std::move(row.arch),
                          row.client_addr, row.enrolled_at, row.last_seen_at});
}

}  // namespace hub::fleet::builds::store::builders
