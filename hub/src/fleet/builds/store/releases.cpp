/*
 * Turns rows of `builds.releases` and `builds.jobs` into releases and jobs and writes new ones.
 * Cells are read by position, so each SELECT list and the type list that reads it must change
 * together. A page of releases takes two steps: releases_after reads the releases without jobs,
 * and jobs_of then reads the jobs for their ids. A database failure or an unreadable cell comes
 * back as an error for the whole call, not as a shorter list.
 */
#include "fleet/builds/store/releases.hpp"

#include <utility>

#include "fleet/builds/store.hpp"

namespace hub::fleet::builds::store::releases {

namespace {

// The states are excluded by name, so a job in any further state binds its version without a
// change here. A cancelled job does not bind its version even when feed_sent_at is set.
constexpr std::string_view kBuilt =
    "SELECT target, version, state, feed_sent_at IS NOT NULL FROM builds.jobs "
    "WHERE state NOT IN ('failed', 'cancelled') "
    "OR (state = 'failed' AND feed_sent_at IS NOT NULL)";

// Shared by both built overloads, so a transaction and the pool read the rows alike. One row with
// an unknown target, version or state fails the whole list: leaving it out would make a bound
// version look free.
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

// The pair comparison matches the sort order, so releases created at the same instant are neither
// repeated nor lost between pages. After (10:00, id 5) come the releases of 10:00 with a smaller
// id, then all earlier ones. The casts give PostgreSQL a type for parameters that may be null.
constexpr std::string_view kAfter =
    "SELECT id, version, commit_sha, created_by_name, created_at FROM builds.releases "
    "WHERE $1::timestamptz IS NULL OR (created_at, id) < ($1::timestamptz, $2::uuid) "
    "ORDER BY created_at DESC, id DESC LIMIT $3";
// Continues kJobQueryHead, which has to call the jobs table `j`.
constexpr std::string_view kJobsOfCondition =
    "WHERE j.release_id = ANY($1::uuid[]) ORDER BY j.release_id, j.target";
constexpr std::string_view kInsertRelease =
    "INSERT INTO builds.releases (id, version, commit_sha, created_by, created_by_name, "
    "created_at) VALUES ($1, $2, $3, $4, $5, $6)";
constexpr std::string_view kInsertJob =
    "INSERT INTO builds.jobs (id, release_id, target, version, state, created_at, queued_at, "
    "state_changed_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

}  // namespace

asio::awaitable<std::expected<std::vector<Release>, Error>> releases_after(
    pg::Pool pool, std::optional<page::Position> after, std::int64_t limit) {
    std::optional<Instant> at;
    std::optional<ReleaseId> id;
    if (after) {
        at = after->created_at;
        id = after->id;
    }
    // `at` and `id` are both set or both null. A null `at` alone turns the condition off, so the
    // first page starts at the newest release.
    auto rows = co_await pool.query(kAfter, at, id, limit);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<Release> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto cells = row.as<ReleaseId, std::string, std::string, std::string, Instant>();
        if (!cells) {
            co_return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [rid, version, commit, by, created] = *cells;
        auto release = to_release(
            ReleaseRow{rid, std::move(version), std::move(commit), std::move(by), created});
        if (!release) {
            co_return std::unexpected(std::move(release.error()));
        }
        out.push_back(std::move(*release));
    }
    co_return out;
}

// An empty id list matches no row and gives an empty list, though the query still runs. A release
// without jobs has no entry, so the caller has to match jobs to releases by release_id.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> jobs_of(pg::Pool pool,
                                                                     std::vector<ReleaseId> ids) {
    const std::string sql = std::string(kJobQueryHead) + std::string(kJobsOfCondition);
    auto rows = co_await pool.query(sql, ids);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = job_rows(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return read_all(std::move(*read));
}

asio::awaitable<std::expected<void, Error>> insert_release(pg::Executor db, Release release,
                                                           pg::Uuid created_by) {
    const std::string version = version::to_string(release.version);
    auto done = co_await db.execute(kInsertRelease, release.id, version, release.commit_sha,
                                    created_by, release.created_by_name, release.created_at);
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// The state is written as the job carries it; nothing here sets it to queued.
asio::awaitable<std::expected<void, Error>> insert_job(pg::Executor db, BuildJob job) {
    const std::string version = version::to_string(job.version);
    // Named locals of the coroutine, so the texts outlive the wait for the database.
    const std::string target(stored(job.target));
    const std::string state(stored(job.state));
    auto done = co_await db.execute(kInsertJob, job.id, job.release_id, target, version, state,
                                    job.created_at, job.queued_at, job.state_changed_at);
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// The strict parse applies to stored text too: a row holding "1.04.0" is Unreadable.
std::expected<Release, Error> to_release(ReleaseRow row) {
    auto version = version::parse(row.version);
    if (!version) {
        return std::unexpected(Error::unreadable());
    }
    return Release{
        row.id,         *version, std::move(row.commit_sha), std::move(row.created_by_name),
        row.created_at, {}};
}

// Inside a transaction this also sees the jobs that the transaction itself has inserted, which the
// pool overload cannot see before the commit.
asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Executor db) {
    auto rows = co_await db.query(kBuilt);
    co_return built_of(rows);
}

asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Pool pool) {
    auto rows = co_await pool.query(kBuilt);
    co_return built_of(rows);
}

}  // namespace hub::fleet::builds::store::releases
