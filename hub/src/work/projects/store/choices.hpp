#pragma once

// What leaving a repository out, restoring it and confirming a resource read
// and write in their transactions.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "clock.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects::store::choices {

namespace asio = boost::asio;

struct Chosen {
    ProjectId project_id;
    std::optional<SourceAccountId> account_id;
    bool left_out = false;
};

enum class Lock : bool { No, ForUpdate };

// The repository, its row locked until the transaction ends when asked.
asio::awaitable<pg::Result<std::optional<Chosen>>> chosen(pg::Transaction& tx, RepositoryId id,
                                                          Lock lock);

// The project's slug; a project that does not exist is a database error.
asio::awaitable<pg::Result<std::string>> slug(pg::Transaction& tx, ProjectId project);

// Sets the repository's left-out time (none: kept).
asio::awaitable<pg::Result<void>> set_left_out(pg::Transaction& tx, RepositoryId id,
                                               std::optional<clock::Instant> at);

// A resource as its confirmation sees it, the words unparsed.
struct Pick {
    ProjectId project_id;
    std::string kind;
    std::string state;
};

// The resource, its row locked until the transaction ends.
asio::awaitable<pg::Result<std::optional<Pick>>> resource(pg::Transaction& tx, ResourceId id);

// Marks the resource confirmed by the operator at `at`.
asio::awaitable<pg::Result<void>> confirm(pg::Transaction& tx, ResourceId id, clock::Instant at);

}  // namespace hub::work::projects::store::choices
