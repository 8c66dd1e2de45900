/*
 * Runs one statement per call on the caller's transaction and passes a failed query, or a row that
 * does not decode, back as the error. The two reads that can lock, chosen and resource, answer a
 * missing row with an empty optional. A caller that locks through them and then writes with
 * set_left_out or confirm on the same transaction knows the row has not changed in between. The
 * writes do not test the state they overwrite, so that judgement belongs to the caller.
 */
#include "work/projects/store/choices.hpp"

namespace hub::work::projects::store::choices {

namespace {

constexpr std::string_view chosen_sql =
    "SELECT project_id, account_id, left_out_at IS NOT NULL AS left_out FROM "
    "projects.repositories WHERE id = $1";
// Must list the same columns in the same order as chosen_sql, since one decoding by position
// serves both.
constexpr std::string_view chosen_locked_sql =
    "SELECT project_id, account_id, left_out_at IS NOT NULL AS left_out FROM "
    "projects.repositories WHERE id = $1 FOR UPDATE";
constexpr std::string_view slug_sql = "SELECT slug FROM projects.projects WHERE id = $1";
// A null $2 clears the mark, so this one statement both leaves out and restores.
constexpr std::string_view left_out_sql =
    "UPDATE projects.repositories SET left_out_at = $2 WHERE id = $1";
constexpr std::string_view resource_sql =
    "SELECT project_id, kind, state FROM projects.resources WHERE id = $1 FOR UPDATE";
// No condition on the earlier state: confirming a second time moves confirmed_at.
constexpr std::string_view confirm_sql =
    "UPDATE projects.resources SET state = 'confirmed', confirmed_at = $2, confirmed_by = "
    "'operator' WHERE id = $1";

// Rounds down to the microsecond, the finest step a PostgreSQL timestamp holds: 1.234567890 s
// becomes 1.234567 s. Flooring goes towards the earlier instant even before the epoch.
pg::Timestamp stored(clock::Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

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

asio::awaitable<pg::Result<void>> set_left_out(pg::Transaction& tx, RepositoryId id,
                                               std::optional<clock::Instant> at) {
    std::optional<pg::Timestamp> value;
    if (at) {
        value = stored(*at);
    }
    // An empty value is sent as NULL. An id that matches no row is no SQL error; the update then
    // simply changes nothing.
    auto done = co_await tx.execute(left_out_sql, id, value);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<std::optional<Pick>>> resource(pg::Transaction& tx, ResourceId id) {
    auto rows = co_await tx.query(resource_sql, id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        co_return std::optional<Pick>{};
    }
    auto r = rows->front().as<ProjectId, std::string, std::string>();
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    auto& [project, kind, state] = *r;
    co_return Pick{project, std::move(kind), std::move(state)};
}

asio::awaitable<pg::Result<void>> confirm(pg::Transaction& tx, ResourceId id, clock::Instant at) {
    const pg::Timestamp when = stored(at);
    auto done = co_await tx.execute(confirm_sql, id, when);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace hub::work::projects::store::choices
