#pragma once

// The enrolled build computers as the store reads them. Each row belongs to
// one builder token and goes with it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store::builders {

namespace asio = boost::asio;

// A row of `builds.builders`, the token left out.
struct Row {
    BuilderId id;
    std::string name;
    std::string os;
    std::string arch;
    boost::asio::ip::address client_addr;
    Instant enrolled_at{};
    std::optional<Instant> last_seen_at;
};

// The same row with its token, as a deletion returns it.
struct Deleted {
    BuilderId id;
    std::string name;
    std::string os;
    std::string arch;
    boost::asio::ip::address client_addr;
    Instant enrolled_at{};
    std::optional<Instant> last_seen_at;
    ids::TokenId token_id;
};

// Unreadable for an os or arch the model does not know.
std::expected<Builder, Error> to_builder(Row row);

// Every builder, the earliest enrolled first, then by id.
asio::awaitable<std::expected<std::vector<Builder>, Error>> builders(pg::Pool pool);
// The same inside the caller's transaction.
asio::awaitable<std::expected<std::vector<Builder>, Error>> builders_in(pg::Executor db);

// The builder of a token, if it is still enrolled.
asio::awaitable<std::expected<std::optional<Row>, Error>> by_token(pg::Pool pool, pg::Uuid token);

// Records a call of the builder at `at`.
asio::awaitable<std::expected<void, Error>> seen(pg::Pool pool, BuilderId id, Instant at);

// Locks the builder's row against deletion until the transaction ends;
// false when it is gone.
asio::awaitable<std::expected<bool, Error>> lock(pg::Executor db, BuilderId id);

// Stores a newly enrolled builder with the id of its token.
asio::awaitable<std::expected<void, Error>> insert(pg::Executor db, Builder builder,
                                                   ids::TokenId token);

// Deletes the builder's row and gives it back with its token; none when
// there is no such builder.
asio::awaitable<std::expected<std::optional<Deleted>, Error>> remove(pg::Executor db, BuilderId id);

// The builder part of a deleted row, read as `to_builder` reads a row.
std::expected<Builder, Error> to_builder(Deleted row);

}  // namespace hub::fleet::builds::store::builders
