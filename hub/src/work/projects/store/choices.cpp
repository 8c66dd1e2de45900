#include "work/projects/store/choices.hpp"

namespace hub::work::projects::store::choices {

namespace {

constexpr std::string_view chosen_sql =
    "SELECT project_id, account_id, left_out_at IS NOT NULL AS left_out FROM "
    "projects.repositories WHERE id = $1";
constexpr std::string_view chosen_locked_sql =
    "SELECT project_id, account_id, left_out_at IS NOT NULL AS left_out FROM "
    "projects.repositories WHERE id = $1 FOR UPDATE";
constexpr std::string_view slug_sql = "SELECT slug FROM projects.projects WHERE id = $1";

}  // namespace

asio::awaitable<pg::Result<std::optional<Chosen>>> chosen(pg::Transaction& tx, RepositoryId id,
                                                          Lock lock) {
    const std::string_view sql = lock == Lock::ForUpdate ? chosen_locked_sql : chosen_sql;
    auto rows = co_await tx.query(sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        co_return std::optional<Chosen>{};
    }
    auto r = rows->front().as<ProjectId, std::optional<SourceAccountId>, bool>();
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    const auto& [project, account, left_out] = *r;
    co_return Chosen{project, account, left_out};
}

asio::awaitable<pg::Result<std::string>> slug(pg::Transaction& tx, ProjectId project) {
    co_return co_await tx.query_value<std::string>(slug_sql, project);
}

}  // namespace hub::work::projects::store::choices
