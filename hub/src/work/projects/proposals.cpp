/*
 * Compares the kinds a project's signs imply with the resources it holds, and writes the
 * difference in the caller's transaction. `reconcile` works on the two lists alone, while
 * `restate` loads them from the store and carries out the plan. A store error ends `restate` at
 * once and goes back to the caller, who owns the transaction.
 */
#include "work/projects/proposals.hpp"

#include <algorithm>
#include <array>

#include "work/projects/store.hpp"

namespace hub::work::projects::proposals {

Plan reconcile(const std::vector<Sign>& signs, const std::vector<Held>& held) {
    // One slot for each `ResourceKind`, indexed by its value, so a fifth kind needs a fifth slot.
    std::array<bool, 4> wanted{};
    for (auto s : signs) {
        wanted[static_cast<std::size_t>(kind_of(s))] = true;
    }
    Plan plan;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const auto kind = static_cast<ResourceKind>(k);
        // A held resource blocks a second proposal in either state. With kinds 0 and 2 wanted and
        // found resources of kinds 1 and 2 held, the plan adds kind 0 and removes the one of kind
        // 1.
        const bool held_kind =
            std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.kind == kind; });
        if (wanted[k] && !held_kind) {
            plan.add.push_back(kind);
        }
    }
    for (const auto& h : held) {
        if (h.state == ResourceState::Found && !wanted[static_cast<std::size_t>(h.kind)]) {
            plan.remove.push_back(h.id);
        }
    }
    return plan;
}

boost::asio::awaitable<pg::Result<bool>> restate(pg::Transaction& tx, ProjectId project,
                                                 clock::Instant at) {
    auto held = co_await store::signs::held(tx, project);
    if (!held) {
        co_return std::unexpected(std::move(held.error()));
    }
    auto signs = co_await store::signs::of_project(tx, project);
    if (!signs) {
        co_return std::unexpected(std::move(signs.error()));
    }
    const auto plan = reconcile(*signs, *held);
    for (auto kind : plan.add) {
        auto proposed = co_await store::signs::propose(tx, project, kind, at);
        if (!proposed) {
            co_return std::unexpected(std::move(proposed.error()));
        }
    }
    auto dropped = co_await store::signs::drop(tx, plan.remove);
    if (!dropped) {
        co_return std::unexpected(std::move(dropped.error()));
    }
    co_return !plan.add.empty() || !plan.remove.empty();
}

}  // namespace hub::work::projects::proposals
