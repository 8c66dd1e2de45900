/*
 * Holds the SQL for projects, their repositories, and the signs and resources found for them.
 * Every function runs in the caller's transaction and commits nothing, so a caller that gets an
 * error after an earlier statement succeeded must roll back to undo it. Typically `known` looks a
 * repository up and locks it, then `import` adds a new one or `refresh` and `returned` update an
 * old one; `listed` marks those missing from an account's listing, and `forget` removes what an
 * account brought in.
 */
#include "work/projects/store.hpp"

#include <algorithm>
#include <limits>

#include "encoding/date_time.hpp"
#include "json/write.hpp"

namespace hub::work::projects::store {

namespace {

// FOR UPDATE holds the row until the transaction ends, so what the caller decides from it stays
// true while it writes. When no row matches, nothing is locked.
constexpr std::string_view known_sql =
    "SELECT id, project_id, account_id, full_name, html_url, default_branch, private, archived, "
    "fork, description, pushed_at, left_out_at IS NOT NULL AS left_out, gone_at IS NOT NULL AS "
    "gone FROM projects.repositories WHERE forge = $1 AND external_id = $2 FOR UPDATE";

// Finds the stem itself and anything after it and a hyphen: "app" finds "app-2" and also
// "app-store", but not "apple". A stem from `slug::stem` has only letters, digits and hyphens, so
// it brings no LIKE wildcard into the pattern.
constexpr std::string_view slugs_like_sql =
    "SELECT slug FROM projects.projects WHERE slug = $1 OR slug LIKE $1 || '-%'";

constexpr std::string_view insert_project_sql =
    "INSERT INTO projects.projects (id, slug, name, created_at) VALUES ($1, $2, $3, $4)";

// One time, $15, fills both `first_seen_at` and `updated_at`, so a new row starts with the two
// equal.
constexpr std::string_view insert_repository_sql =
    "INSERT INTO projects.repositories (id, project_id, account_id, forge, external_id, "
    "full_name, html_url, default_branch, private, archived, fork, description, pushed_at, "
    "original, first_seen_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13, $14::jsonb, $15, $15)";

// The right-hand sides see the row as it was before the update, so CASE compares the old branch
// with the new one. When the branch changes, from "master" to "main" say, the commit time and
// count become NULL, since they described the other branch. `coalesce` keeps an account already
// set and fills in $11 only for a row that has none.
constexpr std::string_view refresh_sql =
    "UPDATE projects.repositories SET full_name = $2, html_url = $3, default_branch = $4, "
    "private = $5, archived = $6, fork = $7, description = $8, pushed_at = $9, original = "
    "$10::jsonb, last_commit_at = CASE WHEN default_branch = $4 THEN last_commit_at END, "
    "commit_count = CASE WHEN default_branch = $4 THEN commit_count END, gone_at = NULL, "
    "account_id = coalesce(account_id, $11), updated_at = $12 WHERE id = $1";

// A project takes its name from its earliest seen repository, with the id breaking ties;
// refreshing any other repository of the project changes nothing. The `<>` test avoids writing a
// name that is already right.
constexpr std::string_view rename_sql =
    "UPDATE projects.projects p SET name = $2 WHERE p.name <> $2 AND p.id = (SELECT r.project_id "
    "FROM projects.repositories r WHERE r.id = $1) AND $1 = (SELECT f.id FROM "
    "projects.repositories f WHERE f.project_id = p.id ORDER BY f.first_seen_at, f.id LIMIT 1)";

constexpr std::string_view returned_sql =
    "UPDATE projects.repositories SET gone_at = NULL, updated_at = $2 WHERE id = $1";

// Rows already gone are skipped, so `gone_at` keeps the time a repository was first missed. With
// an empty $2 the NOT holds for every row, and all the account's repositories are marked gone.
constexpr std::string_view gone_sql =
    "UPDATE projects.repositories SET gone_at = $3, updated_at = $3 WHERE account_id = $1 AND "
    "forge = $4 AND gone_at IS NULL AND NOT (external_id = ANY($2))";

// Matches by forge and external id without the account, so a repository held under another
// account, or under none, is stamped as well.
constexpr std::string_view listed_sql =
    "UPDATE projects.repositories SET listed_at = $2 WHERE forge = $3 AND external_id = ANY($1)";

constexpr std::string_view left_out_sql =
    "SELECT external_id FROM projects.repositories WHERE forge = $1 AND left_out_at IS NOT NULL";

// IS DISTINCT FROM treats two NULLs as equal, so unchanged facts cause no write, while a fact that
// has disappeared is still set to NULL.
constexpr std::string_view metadata_listed_sql =
    "UPDATE projects.repositories SET repository_created_at = $3, stars = $4, primary_language = "
    "$5, size_kib = $6 WHERE forge = $1 AND external_id = $2 AND left_out_at IS NULL AND "
    "(repository_created_at, stars, primary_language, size_kib) IS DISTINCT FROM ($3, $4, $5, "
    "$6)";

// The branch test discards a history that was read for a branch which has since stopped being the
// default one.
constexpr std::string_view history_sql =
    "UPDATE projects.repositories SET last_commit_at = $4, commit_count = $5 WHERE forge = $1 "
    "AND external_id = $2 AND default_branch = $3 AND left_out_at IS NULL AND (last_commit_at, "
    "commit_count) IS DISTINCT FROM ($4, $5)";

constexpr std::string_view signs_of_origin_sql =
    "SELECT sign, path FROM projects.signs WHERE repository_id = $1 AND origin = $2 ORDER BY "
    "sign, path";

constexpr std::string_view signs_delete_sql =
    "DELETE FROM projects.signs WHERE repository_id = $1 AND origin = $2";

// UNNEST walks both arrays side by side, one row per index, so they must have the same length.
// Empty arrays insert nothing.
constexpr std::string_view signs_insert_sql =
    "INSERT INTO projects.signs (repository_id, origin, sign, path) SELECT $1, $2, sign, path "
    "FROM UNNEST($3::text[], $4::text[]) AS s (sign, path)";

// Locks the rows in id order, so two transactions that run this for the same project queue up
// instead of each holding a row the other needs.
constexpr std::string_view held_sql =
    "SELECT id, kind, state FROM projects.resources WHERE project_id = $1 ORDER BY id FOR UPDATE";

// Signs of left-out repositories do not count for the project, and a sign found in several
// repositories comes back once.
constexpr std::string_view project_signs_sql =
    "SELECT DISTINCT s.sign FROM projects.signs s JOIN projects.repositories r ON r.id = "
    "s.repository_id WHERE r.project_id = $1 AND r.left_out_at IS NULL";

// A project has one resource of a kind, so a proposal leaves an existing row alone, whether found
// or confirmed.
constexpr std::string_view propose_sql =
    "INSERT INTO projects.resources (id, project_id, kind, state, found_at) VALUES ($1, $2, $3, "
    "'found', $4) ON CONFLICT (project_id, kind) DO NOTHING";

// The state test protects confirmed resources even when their ids are in the list.
constexpr std::string_view drop_sql =
    "DELETE FROM projects.resources WHERE id = ANY($1) AND state = 'found'";

// Takes the account off the repositories that must survive it: those left out, and those whose
// project has a confirmed resource. The delete that follows selects by account and so passes them
// by.
constexpr std::string_view detach_sql =
    "UPDATE projects.repositories r SET account_id = NULL WHERE r.account_id = $1 AND "
    "(r.left_out_at IS NOT NULL OR EXISTS ( SELECT 1 FROM projects.resources c WHERE "
    "c.project_id = r.project_id AND c.state = 'confirmed'))";

constexpr std::string_view delete_repositories_sql =
    "DELETE FROM projects.repositories WHERE account_id = $1 RETURNING project_id";

// A project stays while any repository still belongs to it, for example one that was detached or
// came from another account.
constexpr std::string_view delete_projects_sql =
    "DELETE FROM projects.projects p WHERE p.id = ANY($1) AND NOT EXISTS (SELECT 1 FROM "
    "projects.repositories r WHERE r.project_id = p.id)";

std::optional<pg::Timestamp> stored_if(const std::optional<clock::Instant>& at) {
    if (!at) {
        return std::nullopt;
    }
    // PostgreSQL keeps microseconds, so finer digits are dropped before sending: 1.0000019 s
    // becomes 1.000001 s. `floor` rounds towards the past for times before 1970 too, where a plain
    // cast would round towards zero.
    return std::chrono::floor<std::chrono::microseconds>(*at);
}

std::optional<clock::Instant> instant(const std::optional<pg::Timestamp>& at) {
    if (!at) {
        return std::nullopt;
    }
    return clock::Instant(
        std::chrono::duration_cast<clock::Instant::duration>(at->time_since_epoch()));
}

// A non-negative integer below 2^31, or none.
std::optional<std::int32_t> small_count(const json::Value* v) {
    // A null pointer is the normal case of a member the object does not have.
    if (v == nullptr || v->if_number() == nullptr) {
        return std::nullopt;
    }
    const auto n = v->if_number()->to_int64();
    // The range is tested before narrowing, so 3000000000 gives none instead of a wrong 32-bit
    // value.
    if (!n || *n < 0 || *n > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*n);
}

}  // namespace

pg::Timestamp stored(clock::Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

// Three outcomes: an error when the query or the decoding fails, an empty optional when the
// repository has no row, otherwise the stored row.
asio::awaitable<pg::Result<std::optional<Known>>> known(pg::Transaction& tx,
                                                        std::string external_id) {
    const std::string forge(github);
    auto rows = co_await tx.query(known_sql, forge, external_id);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
        co_return std::optional<Known>{};
    }
    // The types follow the column order of `known_sql`, and so do the names bound below. Swapping
    // two of the neighbouring bools would still compile, so change the query, this list and the
    // names together.
    auto row = rows->front()
                   .as<RepositoryId, ProjectId, std::optional<SourceAccountId>, std::string,
                       std::string, std::optional<std::string>, bool, bool, bool,
                       std::optional<std::string>, std::optional<pg::Timestamp>, bool, bool>();
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    auto& [id, project, account, full_name, html_url, branch, is_private, archived, fork,
           description, pushed_at, left_out, gone] = *row;
    Known k;
    // Filled by position, in an order that differs from the query's: the description and push time
    // come before the three flags.
    k.canonical = Canonical{
        std::move(full_name), std::move(html_url), std::move(branch), std::move(description),
        instant(pushed_at),   is_private,          archived,          fork};
    k.id = id;
    k.project_id = project;
    k.account_id = account;
    k.left_out = left_out;
    k.gone = gone;
    co_return k;
}

// Gives the taken slugs that `slug::for_repository` has to avoid; `stem` is expected to come from
// `slug::stem`.
asio::awaitable<pg::Result<std::vector<std::string>>> slugs_like(pg::Transaction& tx,
                                                                 std::string stem) {
    auto rows = co_await tx.query(slugs_like_sql, stem);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto slug = row.get<std::string>(0);
        if (!slug) {
            co_return std::unexpected(std::move(slug.error()));
        }
        out.push_back(std::move(*slug));
    }
    co_return out;
}

// `record` is held by reference across the awaits, so the caller must keep it alive until this
// finishes. The slug is used as given; choosing a free one is the caller's part.
asio::awaitable<pg::Result<Imported>> import(pg::Transaction& tx, std::string slug,
                                             std::string name, SourceAccountId account,
                                             const provider_github::record::Repository& record,
                                             clock::Instant at) {
    // Both ids are made before any insert, so the repository row can name its project and the
    // result needs no read back.
    const Imported made{ProjectId::make(), RepositoryId::make()};
    const auto when = stored(at);
    auto project = co_await tx.execute(insert_project_sql, made.project, slug, name, when);
    if (!project) {
        co_return std::unexpected(std::move(project.error()));
    }
    const std::string forge(github);
    const std::string original = json::write(record.original);
    const auto pushed = stored_if(record.pushed_at);
    auto repository = co_await tx.execute(
        insert_repository_sql, made.repository, made.project, account, forge, record.id,
        record.full_name, record.html_url, record.default_branch, record.is_private,
        record.archived, record.fork, record.description, pushed, original, when);
    if (!repository) {
        co_return std::unexpected(std::move(repository.error()));
    }
    co_return made;
}

// Brings the stored row up to the new record and clears its gone mark. `record` must outlive the
// awaits, as in `import`.
asio::awaitable<pg::Result<void>> refresh(pg::Transaction& tx, RepositoryId id,
                                          const provider_github::record::Repository& record,
                                          SourceAccountId account, clock::Instant at) {
    const std::string original = json::write(record.original);
    const auto pushed = stored_if(record.pushed_at);
    const auto when = stored(at);
    auto updated =
        co_await tx.execute(refresh_sql, id, record.full_name, record.html_url,
                            record.default_branch, record.is_private, record.archived, record.fork,
                            record.description, pushed, original, account, when);
    if (!updated) {
        co_return std::unexpected(std::move(updated.error()));
    }
    const std::string name(import::project_name(record.full_name));
    // Changing no row is a success: the name may already match, or another repository may be the
    // one that names the project.
    auto renamed = co_await tx.execute(rename_sql, id, name);
    if (!renamed) {
        co_return std::unexpected(std::move(renamed.error()));
    }
    co_return pg::Result<void>{};
}

// Clears the gone mark when there is no new record to store; the other details stay as they were.
asio::awaitable<pg::Result<void>> returned(pg::Transaction& tx, RepositoryId id,
                                           clock::Instant at) {
    const auto when = stored(at);
    auto updated = co_await tx.execute(returned_sql, id, when);
    if (!updated) {
        co_return std::unexpected(std::move(updated.error()));
    }
    co_return pg::Result<void>{};
}

// `ids` must be the account's complete listing, because whatever is not in it is marked gone. With
// a, b and c stored and a and c given, b is marked and the result is 1; the same call again gives
// 0. A listed repository that was gone keeps its mark until `refresh` or `returned` clears it.
asio::awaitable<pg::Result<std::int64_t>> listed(pg::Transaction& tx, SourceAccountId account,
                                                 std::vector<std::string> ids, clock::Instant at) {
    const std::string forge(github);
    const auto when = stored(at);
    auto gone = co_await tx.execute(gone_sql, account, ids, when, forge);
    if (!gone) {
        co_return std::unexpected(std::move(gone.error()));
    }
    auto stamped = co_await tx.execute(listed_sql, ids, when, forge);
    if (!stamped) {
        co_return std::unexpected(std::move(stamped.error()));
    }
    co_return *gone;
}

// Covers every account, and gives the forge's own ids, not the hub's.
asio::awaitable<pg::Result<std::vector<std::string>>> left_out(pg::Transaction& tx) {
    const std::string forge(github);
    auto rows = co_await tx.query(left_out_sql, forge);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto id = row.get<std::string>(0);
        if (!id) {
            co_return std::unexpected(std::move(id.error()));
        }
        out.push_back(std::move(*id));
    }
    co_return out;
}

namespace metadata {

// Picks the facts out of the repository's JSON one by one, so a missing or mistyped member leaves
// only its own fact unset. Anything but an object gives no facts.
Facts of(const json::Value& original) {
    Facts f;
    const json::Object* o = original.if_object();
    if (o == nullptr) {
        return f;
    }
    if (const json::Value* created = o->find("created_at")) {
        if (const std::string* text = created->if_string()) {
            f.repository_created_at = encoding::read_stored_date_time(*text);
        }
    }
    f.stars = small_count(o->find("stargazers_count"));
    if (const json::Value* language = o->find("language")) {
        // A null language is not a string, and an empty one is treated the same way: no language.
        if (const std::string* text = language->if_string(); text != nullptr && !text->empty()) {
            f.primary_language = *text;
        }
    }
    f.size_kib = small_count(o->find("size"));
    return f;
}

// Does not report whether a row changed: an unknown or left-out repository and unchanged facts all
// count as success.
asio::awaitable<pg::Result<void>> listed(pg::Transaction& tx, std::string external_id,
                                         Facts facts) {
    const std::string forge(github);
    auto updated =
        co_await tx.execute(metadata_listed_sql, forge, external_id, facts.repository_created_at,
                            facts.stars, facts.primary_language, facts.size_kib);
    if (!updated) {
        co_return std::unexpected(std::move(updated.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<bool>> history(pg::Transaction& tx,
                                          const provider_github::record::History& history) {
    const std::string forge(github);
    const auto last = stored_if(history.last_commit_at);
    auto updated = co_await tx.execute(history_sql, forge, history.repository, history.branch, last,
                                       history.commit_count);
    if (!updated) {
        co_return std::unexpected(std::move(updated.error()));
    }
    // True only when the row was changed. False covers an unknown or left-out repository, a branch
    // that is not the default, and values already stored.
    co_return *updated > 0;
}

}  // namespace metadata

namespace signs {

asio::awaitable<pg::Result<std::vector<Pair>>> of_origin(pg::Transaction& tx,
                                                         RepositoryId repository,
                                                         std::string origin) {
    auto rows = co_await tx.query(signs_of_origin_sql, repository, origin);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Pair> out;
    for (const auto& row : *rows) {
        auto read = row.as<std::string, std::optional<std::string>>();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        // A stored word that `parse_sign` does not know is skipped, so one such row does not fail
        // the whole read.
        if (auto sign = parse_sign(std::get<0>(*read))) {
            out.emplace_back(*sign, std::move(std::get<1>(*read)));
        }
    }
    // The database ordered by the sign's text; this orders by the values of Pair, so the result
    // can be compared directly with another sorted list of pairs.
    std::sort(out.begin(), out.end());
    co_return out;
}

// Swaps the whole set of one origin and leaves the repository's other origins alone. Empty `pairs`
// just clears the origin.
asio::awaitable<pg::Result<void>> replace(pg::Transaction& tx, RepositoryId repository,
                                          std::string origin, std::vector<Pair> pairs) {
    auto deleted = co_await tx.execute(signs_delete_sql, repository, origin);
    if (!deleted) {
        co_return std::unexpected(std::move(deleted.error()));
    }
    std::vector<std::string> words;
    std::vector<std::optional<std::string>> paths;
    words.reserve(pairs.size());
    paths.reserve(pairs.size());
    // Each pair adds one entry to both lists, which keeps a sign and its path at the same index
    // for UNNEST.
    for (auto& [sign, path] : pairs) {
        words.emplace_back(word(sign));
        paths.push_back(std::move(path));
    }
    auto inserted = co_await tx.execute(signs_insert_sql, repository, origin, words, paths);
    if (!inserted) {
        co_return std::unexpected(std::move(inserted.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<std::vector<Held>>> held(pg::Transaction& tx, ProjectId project) {
    auto rows = co_await tx.query(held_sql, project);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Held> out;
    for (const auto& row : *rows) {
        auto read = row.as<ResourceId, std::string, std::string>();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        const auto& [id, kind, state] = *read;
        const auto k = parse_kind(kind);
        // Rows with an unknown kind or state are left out of the result, though the query has
        // locked them too. After this test the state is one of two, so checking for Found alone
        // settles it below.
        if (!k ||
            (state != word(ResourceState::Found) && state != word(ResourceState::Confirmed))) {
            continue;
        }
        out.push_back(Held{
            id, *k,
            state == word(ResourceState::Found) ? ResourceState::Found : ResourceState::Confirmed});
    }
    co_return out;
}

// The query sets no order, so callers must not rely on one.
asio::awaitable<pg::Result<std::vector<Sign>>> of_project(pg::Transaction& tx, ProjectId project) {
    auto rows = co_await tx.query(project_signs_sql, project);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Sign> out;
    for (const auto& row : *rows) {
        auto text = row.get<std::string>(0);
        if (!text) {
            co_return std::unexpected(std::move(text.error()));
        }
        if (auto sign = parse_sign(*text)) {
            out.push_back(*sign);
        }
    }
    co_return out;
}

asio::awaitable<pg::Result<void>> propose(pg::Transaction& tx, ProjectId project, ResourceKind kind,
                                          clock::Instant at) {
    // This id is dropped when the project already has a resource of the kind. Success therefore
    // does not mean that a row was added.
    const auto id = ResourceId::make();
    const std::string kind_word(word(kind));
    const auto when = stored(at);
    auto inserted = co_await tx.execute(propose_sql, id, project, kind_word, when);
    if (!inserted) {
        co_return std::unexpected(std::move(inserted.error()));
    }
    co_return pg::Result<void>{};
}

asio::awaitable<pg::Result<void>> drop(pg::Transaction& tx, std::vector<ResourceId> ids) {
    auto deleted = co_await tx.execute(drop_sql, ids);
    if (!deleted) {
        co_return std::unexpected(std::move(deleted.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace signs

// Removes an account's repositories and the projects left empty by that, in three steps whose
// order matters. Detaching comes first, or the delete would take the repositories that should
// stay; projects come last, because only then is it known which have no repository left.
asio::awaitable<pg::Result<std::uint64_t>> forget(pg::Transaction& tx, SourceAccountId account) {
    auto detached = co_await tx.execute(detach_sql, account);
    if (!detached) {
        co_return std::unexpected(std::move(detached.error()));
    }
    auto rows = co_await tx.query(delete_repositories_sql, account);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<ProjectId> projects;
    projects.reserve(rows->size());
    for (const auto& row : *rows) {
        auto project = row.get<ProjectId>(0);
        if (!project) {
            co_return std::unexpected(std::move(project.error()));
        }
        // One entry per deleted repository, so a project that lost two appears twice; `ANY` is not
        // disturbed by repeats.
        projects.push_back(*project);
    }
    auto deleted = co_await tx.execute(delete_projects_sql, projects);
    if (!deleted) {
        co_return std::unexpected(std::move(deleted.error()));
    }
    // Counts the deleted repositories, not the projects: two repositories of one project give 2,
    // even if the project itself stays.
    co_return static_cast<std::uint64_t>(projects.size());
}

}  // namespace hub::work::projects::store
