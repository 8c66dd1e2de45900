#pragma once

// The log state a job carries between reports: the private key block its
// last report left open.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store::logs {

namespace asio = boost::asio;

// How many more lines the open block may drop (the column takes 0 to 200),
// or none to close it.
asio::awaitable<std::expected<void, Error>> set_open_key_block(pg::Executor db, BuildJobId job,
                                                               std::optional<std::uint16_t> left);

}  // namespace hub::fleet::builds::store::logs
