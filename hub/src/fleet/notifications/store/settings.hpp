#pragma once

// The installation's one settings row: the expiry thresholds and the
// default title and body templates.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::store::settings {

namespace asio = boost::asio;

// The days descending; a missing row is a database error, a day outside
// 0 to 65535 Unreadable.
asio::awaitable<std::expected<InstallationSettings, Error>> installation_settings(pg::Executor db);

asio::awaitable<std::expected<void, Error>> write_installation_settings(
    pg::Executor tx, const std::vector<std::uint16_t>& days, const std::string& title,
    const std::string& body);

}  // namespace hub::fleet::notifications::store::settings
