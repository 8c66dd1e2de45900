#pragma once

// The catalogue's reads: a page of the projects list and the languages in
// use, single projects, and for a whole page of them at once their
// repositories, evidence and resources; and what the access decision needs
// of one repository. Each is one statement, on the pool or on a connection
// (or transaction) of the caller's; lists are ordered by project first.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "work/projects/model.hpp"
#include "work/projects/page.hpp"

namespace hub::work::projects::store::reads {

namespace asio = boost::asio;

struct ProjectRow {
    ProjectId id;
    std::string slug;
    std::string name;
    std::string sort_name;             // lower(name)
    std::optional<std::int64_t> rank;  // none by name and in single reads
};

struct RepositoryRow {
    RepositoryId id;
    ProjectId project_id;
    std::optional<SourceAccountId> account_id;
    std::string full_name;
    std::string html_url;
    std::optional<std::string> default_branch;
    bool is_private = false;
    bool archived = false;
    bool fork = false;
    std::optional<std::string> description;
    std::optional<clock::Instant> pushed_at;
    bool left_out = false;
    bool gone = false;
    std::optional<clock::Instant> listed_at;
};

struct ResourceRow {
    ResourceId id;
    ProjectId project_id;
    std::string kind;   // stored word, unparsed
    std::string state;  // stored word, unparsed
    clock::Instant found_at;
    std::optional<clock::Instant> confirmed_at;
};

// One distinct sign and path of a project's repositories that are not left out.
struct EvidenceRow {
    ProjectId project_id;
    std::string sign;  // stored word, unparsed
    std::optional<std::string> path;
};

struct ReachRow {
    std::string full_name;
    std::string html_url;
    std::optional<std::string> default_branch;
    std::optional<SourceAccountId> account_id;
    bool left_out = false;
    bool gone = false;
};

// What one page of the projects list asks for. `order` is the order's word
// ("name", "commit", "created", "count", "stars").
struct PageAsk {
    bool left_out = false;
    std::optional<page::After> after;
    std::int64_t limit = 1;
    std::string order = "name";
    std::optional<std::string> language;
    std::optional<std::int32_t> min_size_kib;
    std::optional<std::int32_t> max_size_kib;
};

// Up to `limit` projects of the kept list (or, with `left_out`, of the
// projects whose repositories are all left out) after the position, by
// rank, then sort name in byte order, then id; each judged by its first
// repository on that side.
asio::awaitable<pg::Result<std::vector<ProjectRow>>> page(pg::Pool pool, PageAsk ask);
asio::awaitable<pg::Result<std::vector<ProjectRow>>> page(pg::Executor db, PageAsk ask);
// The distinct primary languages of those first repositories, in byte order.
asio::awaitable<pg::Result<std::vector<std::string>>> languages(pg::Pool pool, bool left_out);
asio::awaitable<pg::Result<std::vector<std::string>>> languages(pg::Executor db, bool left_out);

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Pool pool, ProjectId id);
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Executor db, ProjectId id);
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Pool pool,
                                                                       std::string slug);
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Executor db,
                                                                       std::string slug);
// By project, then in the catalogue's repository order.
asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Pool pool, std::vector<ProjectId> projects);
asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Executor db, std::vector<ProjectId> projects);
// By project, sign word and path (nulls last).
asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Pool pool,
                                                               std::vector<ProjectId> projects);
asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Executor db,
                                                               std::vector<ProjectId> projects);
// By project, then in the order they were found.
asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Pool pool,
                                                                std::vector<ProjectId> projects);
asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Executor db,
                                                                std::vector<ProjectId> projects);
asio::awaitable<pg::Result<std::optional<ReachRow>>> reach(pg::Pool pool, RepositoryId id);

}  // namespace hub::work::projects::store::reads
