/*
 * Reads the URLs of HTTP checks with one query for all the devices, then regroups the ordered list
 * by device. store::http_urls holds the SQL and the decoding; the function of the same name in the
 * enclosing namespace only moves its rows into a map.
 */
#include "fleet/checks/store/http_urls.hpp"

namespace hub::fleet::checks {

namespace {

// ->> gives null for a missing key and for a JSON null alike, so the filter drops both and the
// third column can be decoded as a plain string.
constexpr std::string_view kHttpUrls =
    "SELECT device_id, id, config ->> 'url' FROM checks.checks WHERE device_id = ANY($1) AND "
    "type = 'http' AND config ->> 'url' IS NOT NULL ORDER BY device_id, name COLLATE \"C\", id";

}  // namespace

namespace store {

asio::awaitable<std::expected<std::vector<HttpUrl>, Error>> http_urls(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kHttpUrls, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<HttpUrl> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto v = row.as<DeviceId, CheckId, std::string>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        auto& [device, check, url] = *v;
        out.push_back(HttpUrl{device, check, std::move(url)});
    }
    co_return out;
}

}  // namespace store

asio::awaitable<std::expected<
    std::unordered_map<DeviceId, std::vector<std::pair<CheckId, std::string>>>, Error>>
http_urls(pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await store::http_urls(std::move(pool), std::move(devices));
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::unordered_map<DeviceId, std::vector<std::pair<CheckId, std::string>>> out;
    for (HttpUrl& r : *rows) {
        // The first row of a device creates its entry, and appending keeps the query's order
        // within it.
        out[r.device].emplace_back(r.check, std::move(r.url));
    }
    co_return out;
}

}  // namespace hub::fleet::checks
