#include "fleet/builds/store/logs.hpp"

#include <utility>

namespace hub::fleet::builds::store::logs {

namespace {

constexpr std::string_view kSet = "UPDATE builds.jobs SET log_key_lines_left = $2 WHERE id = $1";

}  // namespace

asio::awaitable<std::expected<void, Error>> set_open_key_block(pg::Executor db, BuildJobId job,
                                                               std::optional<std::uint16_t> left) {
    std::optional<std::int32_t> lines;
    if (left) {
        lines = static_cast<std::int32_t>(*left);
    }
    auto result = co_await db.execute(kSet, job, lines);
    if (!result) {
        co_return std::unexpected(Error::database(std::move(result.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::builds::store::logs
