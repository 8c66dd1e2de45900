#pragma once

// Applies the embedded migrations to a database: under a database-wide
// advisory lock, in ascending version order, each in its own transaction,
// recording version, description, SHA-384 checksum, success and time taken.
// A recorded version that is no longer embedded, or whose SQL changed since
// it was applied, stops the run before anything is applied.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "migrations/embedded.hpp"
#include "pg/session.hpp"

namespace hub::migrations {

namespace asio = boost::asio;

using Checksum = std::array<std::uint8_t, 48>;

// The SHA-384 digest of a migration's SQL text.
Checksum checksum(std::string_view sql);

// The advisory lock that serialises runs (pg::lock_session key text).
inline constexpr std::string_view lock_key = "pelko-hub migrations";

struct Error {
    enum class Kind {
        Database,  // detail: the database error
        Dirty,     // version: recorded as failed half-way
        Missing,   // version: applied, but not in the embedded set
        Changed,   // version: applied with other SQL than the embedded one
        Failed,    // version, detail: the migration's SQL failed
    };
    Kind kind;
    std::int64_t version = 0;
    std::string detail{};
};

std::string to_string(const Error& error);

// The versions this run applied, in order.
struct Applied {
    std::vector<std::int64_t> versions;
};

// Runs `set` (ascending versions) on `db`, a connection outside any
// transaction. Versions applied before a failure stay applied.
asio::awaitable<std::expected<Applied, Error>> run(pg::Connection& db,
                                                   const std::vector<Embedded>& set);

}  // namespace hub::migrations
