#include "fleet/builds/store/releases.hpp"

#include <utility>

namespace hub::fleet::builds::store::releases {

namespace {

constexpr std::string_view kBuilt =
    "SELECT target, version, state, feed_sent_at IS NOT NULL FROM builds.jobs "
    "WHERE state NOT IN ('failed', 'cancelled') "
    "OR (state = 'failed' AND feed_sent_at IS NOT NULL)";

std::expected<std::vector<release::Built>, Error> built_of(const pg::Result<pg::Rows>& rows) {
    if (!rows) {
        return std::unexpected(Error::database(rows.error()));
    }
    std::vector<release::Built> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto cells = row.as<std::string, std::string, std::string, bool>();
        if (!cells) {
            return std::unexpected(Error::database(std::move(cells.error())));
        }
        const auto& [target_word, version_text, state_word, feed_sent] = *cells;
        auto target = target_from_stored(target_word);
        auto version = version::parse(version_text);
        auto state = state_from_stored(state_word);
        if (!target || !version || !state) {
            return std::unexpected(Error::unreadable());
        }
        out.push_back(release::Built{*target, *version, *state, feed_sent});
    }
    return out;
}

}  // namespace

std::expected<Release, Error> to_release(ReleaseRow row) {
    auto version = version::parse(row.version);
    if (!version) {
        return std::unexpected(Error::unreadable());
    }
    return Release{
        row.id,         *version, std::move(row.commit_sha), std::move(row.created_by_name),
        row.created_at, {}};
}

asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Executor db) {
    auto rows = co_await db.query(kBuilt);
    co_return built_of(rows);
}

asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Pool pool) {
    auto rows = co_await pool.query(kBuilt);
    co_return built_of(rows);
}

}  // namespace hub::fleet::builds::store::releases
