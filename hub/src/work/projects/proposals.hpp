#pragma once

// The hosting resources a project's signs propose: the plan that adds a
// found resource for each kind a sign implies and drops found ones no sign
// supports any more, and `restate`, which applies it to a stored project.
// Confirmed resources are never dropped.

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "clock.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects::proposals {

struct Plan {
    std::vector<ResourceKind> add;   // ascending kind order, no repeats
    std::vector<ResourceId> remove;  // in the order of the held list
    friend bool operator==(const Plan&, const Plan&) = default;
};

Plan reconcile(const std::vector<Sign>& signs, const std::vector<Held>& held);

// Locks the project's resource rows, plans from the signs of its
// repositories that are not left out, and applies the plan in the caller's
// transaction. True when the plan had anything to do.
boost::asio::awaitable<pg::Result<bool>> restate(pg::Transaction& tx, ProjectId project,
                                                 clock::Instant at);

}  // namespace hub::work::projects::proposals
