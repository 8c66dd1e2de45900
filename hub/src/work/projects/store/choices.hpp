#pragma once

// What leaving a repository out or restoring it reads in its transaction.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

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

}  // namespace hub::work::projects::store::choices
