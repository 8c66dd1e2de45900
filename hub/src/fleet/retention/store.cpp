#include "fleet/retention/store.hpp"

namespace hub::fleet::retention::store {

namespace {

constexpr std::string_view all_sql = "SELECT subject, days FROM retention.periods ORDER BY subject";

}  // namespace

boost::asio::awaitable<pg::Result<std::vector<Row>>> all(pg::Pool pool) {
    auto rows = co_await pool.query(all_sql);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Row> out;
    for (const pg::Row& row : *rows) {
        auto subject = row.get<std::string>(0);
        if (!subject) {
            co_return std::unexpected(std::move(subject.error()));
        }
        auto days = row.get<std::int32_t>(1);
        if (!days) {
            co_return std::unexpected(std::move(days.error()));
        }
        out.push_back(Row{std::move(*subject), *days});
    }
    co_return out;
}

}  // namespace hub::fleet::retention::store
