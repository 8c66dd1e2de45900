#include "work/projects/store/reads.hpp"

namespace hub::work::projects::store::reads {

namespace {

constexpr std::string_view project_by_id_sql =
    "SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, NULL::bigint AS rank FROM "
    "projects.projects p WHERE p.id = $1";

constexpr std::string_view project_by_slug_sql =
    "SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, NULL::bigint AS rank FROM "
    "projects.projects p WHERE p.slug = $1";

constexpr std::string_view repositories_sql =
    "SELECT id, project_id, account_id, full_name, html_url, default_branch, private, archived, "
    "fork, description, pushed_at, left_out_at IS NOT NULL AS left_out, gone_at IS NOT NULL AS "
    "gone, listed_at FROM projects.repositories WHERE project_id = ANY($1) ORDER BY project_id, "
    "first_seen_at, id";

// Words and paths sort by their bytes, whatever the cluster's locale.
constexpr std::string_view evidence_sql =
    "SELECT DISTINCT r.project_id, s.sign COLLATE \"C\" AS sign, s.path COLLATE \"C\" AS path "
    "FROM projects.signs s JOIN projects.repositories r ON r.id = s.repository_id WHERE "
    "r.project_id = ANY($1) AND r.left_out_at IS NULL ORDER BY r.project_id, sign, path";

constexpr std::string_view resources_sql =
    "SELECT id, project_id, kind, state, found_at, confirmed_at FROM projects.resources WHERE "
    "project_id = ANY($1) ORDER BY project_id, found_at, id";

constexpr std::string_view reach_sql =
    "SELECT full_name, html_url, default_branch, account_id, left_out_at IS NOT NULL AS "
    "left_out, gone_at IS NOT NULL AS gone FROM projects.repositories WHERE id = $1";

clock::Instant instant(pg::Timestamp at) {
    return clock::Instant(
        std::chrono::duration_cast<clock::Instant::duration>(at.time_since_epoch()));
}

std::optional<clock::Instant> instant(const std::optional<pg::Timestamp>& at) {
    if (!at) {
        return std::nullopt;
    }
    return instant(*at);
}

pg::Result<std::optional<ProjectRow>> one_project(pg::Result<pg::Rows> rows) {
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        return std::optional<ProjectRow>{};
    }
    auto row =
        rows->front()
            .as<ProjectId, std::string, std::string, std::string, std::optional<std::int64_t>>();
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    auto& [id, slug, name, sort_name, rank] = *row;
    return ProjectRow{id, std::move(slug), std::move(name), std::move(sort_name), rank};
}

}  // namespace

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Pool pool, ProjectId id) {
    auto rows = co_await pool.query(project_by_id_sql, id);
    co_return one_project(std::move(rows));
}

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Pool pool,
                                                                       std::string slug) {
    auto rows = co_await pool.query(project_by_slug_sql, slug);
    co_return one_project(std::move(rows));
}

asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Pool pool, std::vector<ProjectId> projects) {
    auto rows = co_await pool.query(repositories_sql, projects);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<RepositoryRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r = row.as<RepositoryId, ProjectId, std::optional<SourceAccountId>, std::string,
                        std::string, std::optional<std::string>, bool, bool, bool,
                        std::optional<std::string>, std::optional<pg::Timestamp>, bool, bool,
                        std::optional<pg::Timestamp>>();
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto& [id, project, account, full_name, html_url, branch, is_private, archived, fork,
               description, pushed_at, left_out, gone, listed_at] = *r;
        out.push_back(RepositoryRow{id, project, account, std::move(full_name), std::move(html_url),
                                    std::move(branch), is_private, archived, fork,
                                    std::move(description), instant(pushed_at), left_out, gone,
                                    instant(listed_at)});
    }
    co_return out;
}

asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Pool pool,
                                                               std::vector<ProjectId> projects) {
    auto rows = co_await pool.query(evidence_sql, projects);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<EvidenceRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r = row.as<ProjectId, std::string, std::optional<std::string>>();
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto& [project, sign, path] = *r;
        out.push_back(EvidenceRow{project, std::move(sign), std::move(path)});
    }
    co_return out;
}

asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Pool pool,
                                                                std::vector<ProjectId> projects) {
    auto rows = co_await pool.query(resources_sql, projects);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<ResourceRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r = row.as<ResourceId, ProjectId, std::string, std::string, pg::Timestamp,
                        std::optional<pg::Timestamp>>();
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto& [id, project, kind, state, found_at, confirmed_at] = *r;
        out.push_back(ResourceRow{id, project, std::move(kind), std::move(state), instant(found_at),
                                  instant(confirmed_at)});
    }
    co_return out;
}

asio::awaitable<pg::Result<std::optional<ReachRow>>> reach(pg::Pool pool, RepositoryId id) {
    auto rows = co_await pool.query(reach_sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        co_return std::optional<ReachRow>{};
    }
    auto r = rows->front()
                 .as<std::string, std::string, std::optional<std::string>,
                     std::optional<SourceAccountId>, bool, bool>();
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    auto& [full_name, html_url, branch, account, left_out, gone] = *r;
    co_return ReachRow{
        std::move(full_name), std::move(html_url), std::move(branch), account, left_out, gone};
}

}  // namespace hub::work::projects::store::reads
