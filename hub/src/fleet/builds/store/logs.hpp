#pragma once

// A job's log in the store: the lines a report adds, the trim that keeps
// the newest 2 MiB, the private key block its last report left open, and the
// grant of release files the job may upload.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store::logs {

namespace asio = boost::asio;

// How many more lines the open block may drop (the column takes 0 to 200),
// or none to close it.
asio::awaitable<std::expected<void, Error>> set_open_key_block(pg::Executor db, BuildJobId job,
                                                               std::optional<std::uint16_t> left);

// What a job's lines may take: the sum over kept lines of their bytes plus
// 64 each.
inline constexpr std::int64_t kLogBudget = 2097152;
inline constexpr std::int64_t kLineAllowance = 64;

// The job's open key block: the lines it may still drop, or none.
asio::awaitable<std::expected<std::optional<std::uint16_t>, Error>> open_key_block(pg::Executor db,
                                                                                   BuildJobId job);

// Stores the lines in order with the sequences after `last` (`last` + 1,
// + 2, ...) in one statement, then deletes the oldest lines past the budget
// in one more.
asio::awaitable<std::expected<void, Error>> append(pg::Executor db, BuildJobId job,
                                                   std::int64_t last,
                                                   std::vector<std::string> lines);

// The job's grant becomes exactly these files.
asio::awaitable<std::expected<void, Error>> replace_files(pg::Executor db, BuildJobId job,
                                                          std::vector<UploadedFile> files);

// At most `limit` of the job's lines with a sequence above `after`, the
// oldest first: one read in the table's key order.
asio::awaitable<std::expected<std::vector<LogLine>, Error>> lines(pg::Pool pool, BuildJobId job,
                                                                  std::int64_t after,
                                                                  std::int64_t limit);

}  // namespace hub::fleet::builds::store::logs
