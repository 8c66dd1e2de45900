#pragma once

// The web interface store's reads: the interfaces of many devices with
// their accepted pins in one statement, and which checks' suggestions were
// dismissed.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::web_interfaces::store {

namespace asio = boost::asio;

struct Row {
    WebInterfaceId id;
    DeviceId device_id;
    std::string label;
    std::string url;
    std::string open_in;
    std::optional<std::string> fingerprint_sha256;
    std::optional<Instant> accepted_at;
};

// Unreadable for an unknown place to open or a fingerprint that does not
// read; a pin needs both of its columns.
std::expected<WebInterface, Error> to_interface(Row row);

// By device, creation time and id.
asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Pool pool, std::vector<DeviceId> devices);

asio::awaitable<std::expected<std::unordered_set<CheckId>, Error>> dismissed_among(
    pg::Pool pool, std::vector<CheckId> checks);

}  // namespace hub::fleet::web_interfaces::store
