/*
 * Reads and replaces the installation's settings row, carrying the day thresholds as an array of
 * 32-bit integers and leaving their conversion to settings_of.
 */
#include "fleet/notifications/store/settings.hpp"

namespace hub::fleet::notifications::store::settings {

namespace {

constexpr std::string_view kRead =
    "SELECT certificate_days, title_template, body_template FROM notifications.settings";
// Has no WHERE clause, as kRead has none: both rely on the table holding a single row.
constexpr std::string_view kWrite =
    "UPDATE notifications.settings SET certificate_days = $1, title_template = $2, "
    "body_template = $3";

template <class T>
std::unexpected<Error> failed(pg::Result<T>& r) {
    return std::unexpected(Error::from(std::move(r.error())));
}

}  // namespace

asio::awaitable<std::expected<InstallationSettings, Error>> installation_settings(pg::Executor db) {
    auto rows = co_await db.query_one(kRead);
    if (!rows) {
        co_return failed(rows);
    }
    // A missing row has already failed in query_one, so front() has a row to read. The three types
    // follow the column order of kRead.
    auto values = rows->front().as<std::vector<std::int32_t>, std::string, std::string>();
    if (!values) {
        co_return failed(values);
    }
    co_return settings_of(std::get<0>(*values), std::move(std::get<1>(*values)),
                          std::move(std::get<2>(*values)));
}

asio::awaitable<std::expected<void, Error>> write_installation_settings(
    pg::Executor tx, const std::vector<std::uint16_t>& days, const std::string& title,
    const std::string& body) {
    // Widened to 32 bits because a 16-bit database integer is signed and ends at 32767, while a
    // day here may reach 65535.
    const std::vector<std::int32_t> stored(days.begin(), days.end());
    auto written = co_await tx.execute(kWrite, stored, title, body);
    if (!written) {
        co_return failed(written);
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::notifications::store::settings
