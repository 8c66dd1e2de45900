#include "fleet/builds/store/builders.hpp"

#include <utility>

namespace hub::fleet::builds::store::builders {

namespace {

constexpr std::string_view kAll =
    "SELECT id, name, os, arch, client_addr, enrolled_at, last_seen_at FROM builds.builders "
    "ORDER BY enrolled_at, id";

}  // namespace

std::expected<Builder, Error> to_builder(Row row) {
    auto os = os_from_stored(row.os);
    auto arch = arch_from_stored(row.arch);
    if (!os || !arch) {
        return std::unexpected(Error::unreadable());
    }
    return Builder{row.id,          std::move(row.name), *os, *arch, row.client_addr,
                   row.enrolled_at, row.last_seen_at};
}

asio::awaitable<std::expected<std::vector<Builder>, Error>> builders(pg::Pool pool) {
    auto rows = co_await pool.query(kAll);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<Row> read;
    read.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto cells = row.as<BuilderId, std::string, std::string, std::string,
                            boost::asio::ip::address, Instant, std::optional<Instant>>();
        if (!cells) {
            co_return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [id, name, os, arch, addr, enrolled, seen] = *cells;
        read.push_back(
            Row{id, std::move(name), std::move(os), std::move(arch), addr, enrolled, seen});
    }
    std::vector<Builder> out;
    out.reserve(read.size());
    for (Row& row : read) {
        auto builder = to_builder(std::move(row));
        if (!builder) {
            co_return std::unexpected(std::move(builder.error()));
        }
        out.push_back(std::move(*builder));
    }
    co_return out;
}

}  // namespace hub::fleet::builds::store::builders
