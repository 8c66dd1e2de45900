#include "engine/sources/run/page.hpp"

#include "engine/sources/run.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/runs.hpp"
#include "engine/sources/store/slices.hpp"

namespace hub::engine::sources::run::page {

namespace asio = boost::asio;

namespace {

// The fence and the lease's renewal in one statement: the update locks the
// account row as FOR UPDATE would, finds nothing once another run took the
// account over, and a paused account's renewal goes with the transaction,
// which is then never committed.
constexpr std::string_view kFenceAndRenew =
    "UPDATE sources.accounts SET run_until = $3 WHERE id = $1 AND run_generation = $2 "
    "RETURNING paused_at IS NOT NULL AS paused";

SyncEnd store_failed() {
    return end::Failed{SyncFailure{words::store, ErrorKind::Store, std::nullopt}};
}

}  // namespace

asio::awaitable<Written> write(Scheduling scheduling, SharedIntake intake, Working* working,
                               std::int64_t generation, SyncRunId run, SourceAccountId account,
                               const Request* request,
                               const acquisition::transport::Answer* answer) {
    const Instant at = scheduling.clock->now();
    // The BEGIN goes out with the fence and the page's writes with the
    // commit: two round trips of the page's own. The fence's answer is in
    // before the intake takes the page or anything of it is sent.
    auto tx = co_await scheduling.pool.begin_queued();
    if (!tx) {
        co_return store_failed();
    }
    const pg::Timestamp until = store::stored(at + lease);
    auto fence = co_await tx->query(kFenceAndRenew, account, generation, until);
    if (!fence) {
        co_return store_failed();
    }
    if (fence->size() == 0) {
        co_return SyncEnd(end::Lost{});
    }
    auto paused = fence->front().get<bool>(0);
    if (!paused) {
        co_return store_failed();
    }
    if (*paused) {
        co_return SyncEnd(end::Stopped{});
    }
    std::optional<std::string_view> body;
    if (answer->body) {
        body = answer->body->text();
    }
    std::optional<std::string_view> link;
    if (answer->link) {
        link = *answer->link;
    }
    const Reply page{*request, account, answer->status, link, body, at};
    auto taken = co_await working->take(*tx, page);
    if (!taken) {
        co_return store_failed();
    }
    if (!taken->edits.empty()) {
        store::slices::note(*tx, account, intake->slice_key(), taken->edits);
    }
    store::runs::add(*tx, run, taken->inserted, taken->changed, taken->unchanged, taken->removed,
                     taken->problems);
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return store_failed();
    }
    co_return Written(taken->moved);
}

}  // namespace hub::engine::sources::run::page
