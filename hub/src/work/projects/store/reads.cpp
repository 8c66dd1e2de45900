/*
 * Reads the catalogue: pages of projects, the languages to filter them by, single projects, and
 * the repositories, signs and resources of a set of projects. Every read but reach is written once
 * as a template over the connection, and its two public overloads, for a pool and for an executor,
 * forward to it, so both run the same SQL and decoding. Rows are decoded by position, so a select
 * list, its tuple of types and the row built from it have to change together. The first row that
 * fails to decode ends the read with its error, and no partial list is returned.
 */
#include "work/projects/store/reads.hpp"

namespace hub::work::projects::store::reads {

namespace {

// The two list statements pick each project's first repository on the side
// asked for (kept, or all left out) and judge the project by it alone; a
// project without repositories is in neither list. $1 is the side.
constexpr std::string_view source_clause =
    " FROM projects.projects p JOIN LATERAL ( SELECT r.primary_language, r.size_kib, "
    "r.last_commit_at, r.repository_created_at, r.commit_count, r.stars FROM "
    "projects.repositories r WHERE r.project_id = p.id AND (r.left_out_at IS NOT NULL) = $1 "
    "ORDER BY r.first_seen_at, r.id LIMIT 1 ) r ON true WHERE (NOT $1 OR NOT EXISTS ( SELECT 1 "
    "FROM projects.repositories kept WHERE kept.project_id = p.id AND kept.left_out_at IS NULL "
    "))";

// Ranks descend, a missing one counting as the floor; the keyset compares
// the negated rank so that the whole key ascends. Under "name" every rank is
// the floor and none is returned.
const std::string& page_sql() {
    // The floor is one above the smallest bigint because the smallest has no negation in range;
    // negated, the floor is the largest bigint, which puts missing ranks last. After a row with
    // rank 50, name "abc" and id 7 the key is (-50, "abc", 7): rank 40 follows since -40 > -50,
    // and so does rank 50 with "abd". The comparison and the ORDER BY need the same collation, or
    // pages would skip or repeat rows. Times are ranked in whole seconds, so commits within one
    // second can tie and fall back to the name. A null filter lets everything through, but once a
    // size bound is set a repository without a size drops out.
    static const std::string sql =
        std::string(
            "WITH ranked AS ( SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, "
            "COALESCE(CASE $5 WHEN 'commit' THEN extract(epoch FROM r.last_commit_at)::bigint "
            "WHEN 'created' THEN extract(epoch FROM r.repository_created_at)::bigint WHEN "
            "'count' THEN r.commit_count::bigint WHEN 'stars' THEN r.stars::bigint END, "
            "-9223372036854775807) AS rank") +
        std::string(source_clause) +
        " AND ($6::text IS NULL OR r.primary_language = $6) AND ($7::integer IS NULL OR "
        "r.size_kib >= $7) AND ($8::integer IS NULL OR r.size_kib <= $8) ) SELECT id, slug, "
        "name, sort_name, CASE WHEN $5 <> 'name' THEN rank END AS rank FROM ranked WHERE "
        "$2::text IS NULL OR (-rank, sort_name COLLATE \"C\", id) > "
        "(-COALESCE($9::bigint, -9223372036854775807), $2 COLLATE \"C\", $3) ORDER BY "
        "ranked.rank DESC, sort_name COLLATE \"C\", id LIMIT $4";
    return sql;
}

// Languages in byte order, whatever the cluster's locale.
const std::string& languages_sql() {
    // Built on the same clause as the page, so a language listed here is the one the page's filter
    // compares for at least one project on that side. The ORDER BY name means the output column
    // with its "C" collation; PostgreSQL would refuse r.primary_language there, because DISTINCT
    // only sorts by what is selected.
    static const std::string sql =
        "SELECT DISTINCT r.primary_language COLLATE \"C\" AS primary_language" +
        std::string(source_clause) +
        " AND r.primary_language IS NOT NULL ORDER BY primary_language";
    return sql;
}

// The null rank fills the fifth column, so that one_project decodes the same shape of row as the
// page does.
constexpr std::string_view project_by_id_sql =
    "SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, NULL::bigint AS rank FROM "
    "projects.projects p WHERE p.id = $1";

constexpr std::string_view project_by_slug_sql =
    "SELECT p.id, p.slug, p.name, lower(p.name) AS sort_name, NULL::bigint AS rank FROM "
    "projects.projects p WHERE p.slug = $1";

// Left-out and gone repositories are returned too, marked by their flags. Within a project the
// order is the one source_clause picks by, so the first kept repository here is the one the kept
// list judges the project on. An empty array of ids matches nothing.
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

// The cast is explicit so that it compiles whatever unit the clock counts in.
clock::Instant instant(pg::Timestamp at) {
    return clock::Instant(
        std::chrono::duration_cast<clock::Instant::duration>(at.time_since_epoch()));
}

// A null column stays none rather than turning into the epoch.
std::optional<clock::Instant> instant(const std::optional<pg::Timestamp>& at) {
    if (!at) {
        return std::nullopt;
    }
    return instant(*at);
}

// Takes the query's result with its possible error, so both single-project lookups can pass theirs
// on unchecked. No row is a success holding none, and only the first row is looked at.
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

namespace {

// The connection and the ask are taken by value, so the coroutine's own frame keeps them alive
// while the query is suspended.
template <class Db>
asio::awaitable<pg::Result<std::vector<ProjectRow>>> page_on(Db pool, PageAsk ask) {
    // All three stay none for a first page; the null sort_name is what switches the keyset
    // comparison off.
    std::optional<std::string> sort_name;
    std::optional<ProjectId> id;
    std::optional<std::int64_t> rank;
    if (ask.after) {
        sort_name = ask.after->sort_name;
        id = ask.after->id;
        // None when the previous page was ordered by name. The statement then puts the floor in
        // its place, which equals every row's rank under that order, so name and id decide. A
        // position therefore only fits an ask with the same order as the page it came from.
        rank = ask.after->rank;
    }
    const std::string& sql = page_sql();
    // Arguments bind by position, $1 to $9. The rank goes last as $9, although it forms one key
    // with sort_name and id at $2 and $3.
    pg::Result<pg::Rows> rows =
        co_await pool.query(sql, ask.left_out, sort_name, id, ask.limit, ask.order, ask.language,
                            ask.min_size_kib, ask.max_size_kib, rank);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<ProjectRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r =
            row.as<ProjectId, std::string, std::string, std::string, std::optional<std::int64_t>>();
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        // The last row's sort_name, id and rank are the three values the next ask needs in its
        // `after`.
        auto& [project, slug, name, sorted, ranked] = *r;
        out.push_back(
            ProjectRow{project, std::move(slug), std::move(name), std::move(sorted), ranked});
    }
    co_return out;
}

template <class Db>
asio::awaitable<pg::Result<std::vector<std::string>>> languages_on(Db pool, bool left_out) {
    const std::string& sql = languages_sql();
    pg::Result<pg::Rows> rows = co_await pool.query(sql, left_out);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        // Read as a plain string because the statement has already dropped null languages.
        auto language = row.get<std::string>(0);
        if (!language) {
            co_return std::unexpected(std::move(language.error()));
        }
        out.push_back(std::move(*language));
    }
    co_return out;
}

template <class Db>
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id_on(Db pool, ProjectId id) {
    pg::Result<pg::Rows> rows = co_await pool.query(project_by_id_sql, id);
    co_return one_project(std::move(rows));
}

template <class Db>
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug_on(Db pool,
                                                                          std::string slug) {
    pg::Result<pg::Rows> rows = co_await pool.query(project_by_slug_sql, slug);
    co_return one_project(std::move(rows));
}

// Gives one flat list for all the projects asked for. The rows of a project are adjacent, so a
// caller can group them in a single pass.
template <class Db>
asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories_on(
    Db pool, std::vector<ProjectId> projects) {
    pg::Result<pg::Rows> rows = co_await pool.query(repositories_sql, projects);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<RepositoryRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        // Private, archived and fork are three bools in a row, and left_out and gone two more.
        // Swapping neighbours here or in the select list would still compile and decode, only with
        // the meanings exchanged.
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

// The same sign and path found in two repositories of a project come back as one row. DISTINCT
// treats nulls as equal, so signs without a path merge as well, and they sort after the same sign
// with a path.
template <class Db>
asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence_on(Db pool,
                                                                  std::vector<ProjectId> projects) {
    pg::Result<pg::Rows> rows = co_await pool.query(evidence_sql, projects);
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

template <class Db>
asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources_on(
    Db pool, std::vector<ProjectId> projects) {
    pg::Result<pg::Rows> rows = co_await pool.query(resources_sql, projects);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<ResourceRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        // The found time must be present, and a null there would fail the decoding; the confirmed
        // time may be missing. Kind and state are passed on as the stored words, unparsed.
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

}  // namespace

// The pool is moved into the template's frame. The overload below hands on a copy of its executor,
// which lets the same read run on whatever connection the caller already holds.
asio::awaitable<pg::Result<std::vector<ProjectRow>>> page(pg::Pool pool, PageAsk ask) {
    co_return co_await page_on(std::move(pool), std::move(ask));
}

asio::awaitable<pg::Result<std::vector<ProjectRow>>> page(pg::Executor db, PageAsk ask) {
    co_return co_await page_on(db, std::move(ask));
}

asio::awaitable<pg::Result<std::vector<std::string>>> languages(pg::Pool pool, bool left_out) {
    co_return co_await languages_on(std::move(pool), left_out);
}

asio::awaitable<pg::Result<std::vector<std::string>>> languages(pg::Executor db, bool left_out) {
    co_return co_await languages_on(db, left_out);
}

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Pool pool, ProjectId id) {
    co_return co_await project_by_id_on(std::move(pool), id);
}

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Executor db,
                                                                     ProjectId id) {
    co_return co_await project_by_id_on(db, id);
}

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Pool pool,
                                                                       std::string slug) {
    co_return co_await project_by_slug_on(std::move(pool), std::move(slug));
}

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Executor db,
                                                                       std::string slug) {
    co_return co_await project_by_slug_on(db, std::move(slug));
}

asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Pool pool, std::vector<ProjectId> projects) {
    co_return co_await repositories_on(std::move(pool), std::move(projects));
}

asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Executor db, std::vector<ProjectId> projects) {
    co_return co_await repositories_on(db, std::move(projects));
}

asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Pool pool,
                                                               std::vector<ProjectId> projects) {
    co_return co_await evidence_on(std::move(pool), std::move(projects));
}

asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Executor db,
                                                               std::vector<ProjectId> projects) {
    co_return co_await evidence_on(db, std::move(projects));
}

asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Pool pool,
                                                                std::vector<ProjectId> projects) {
    co_return co_await resources_on(std::move(pool), std::move(projects));
}

asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Executor db,
                                                                std::vector<ProjectId> projects) {
    co_return co_await resources_on(db, std::move(projects));
}

// One repository by id, whichever state it is in: left-out and gone ones are returned with their
// flags set, and the caller decides what those mean. An unknown id is none, not an error. The row
// is not locked, so it may have changed by the time the answer is used.
asio::awaitable<pg::Result<std::optional<ReachRow>>> reach(pg::Pool pool, RepositoryId id) {
    auto rows = co_await pool.query(reach_sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        co_return std::optional<ReachRow>{};
    }
    // Branch and account are optional, as a repository can be stored without either.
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
