#pragma once

// The catalogue's reads: projects, and for a whole page of them at once
// their repositories, evidence and resources; and what the access decision
// needs of one repository. Each is one statement; lists are ordered by
// project first.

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

asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_id(pg::Pool pool, ProjectId id);
asio::awaitable<pg::Result<std::optional<ProjectRow>>> project_by_slug(pg::Pool pool,
                                                                       std::string slug);
// By project, then in the catalogue's repository order.
asio::awaitable<pg::Result<std::vector<RepositoryRow>>> repositories(
    pg::Pool pool, std::vector<ProjectId> projects);
// By project, sign word and path (nulls last).
asio::awaitable<pg::Result<std::vector<EvidenceRow>>> evidence(pg::Pool pool,
                                                               std::vector<ProjectId> projects);
// By project, then in the order they were found.
asio::awaitable<pg::Result<std::vector<ResourceRow>>> resources(pg::Pool pool,
                                                                std::vector<ProjectId> projects);
asio::awaitable<pg::Result<std::optional<ReachRow>>> reach(pg::Pool pool, RepositoryId id);

}  // namespace hub::work::projects::store::reads
