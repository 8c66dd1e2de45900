#include "engine/sources/run/page.hpp"

#include "engine/sources/run.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/runs.hpp"
#include "engine/sources/store/slices.hpp"

namespace hub::engine::sources::run::page {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFence =
    "SELECT paused_at IS NOT NULL AS paused FROM sources.accounts "
    "WHERE id = $1 AND run_generation = $2 FOR UPDATE";

constexpr std::string_view kRenew = "UPDATE sources.accounts SET run_until = $2 WHERE id = $1";

SyncEnd store_failed() {
    return end::Failed{SyncFailure{words::store, ErrorKind::Store, std::nullopt}};
}

}  // namespace

asio::awaitable<Written> write(Scheduling scheduling, SharedIntake intake, Working* working,
                               std::int64_t generation, SyncRunId run, SourceAccountId account,
                               const Request* request,
                               const acquisition::transport::Answer* answer) {
    const Instant at = scheduling.clock->now();
    auto tx = co_await scheduling.pool.begin();
    if (!tx) {
        co_return store_failed();
    }
    auto fence = co_await tx->query(kFence, account, generation);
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
        const std::string_view key = intake->slice_key();
        auto noted = co_await store::slices::note(*tx, account, key, taken->edits);
        if (!noted) {
            co_return store_failed();
        }
    }
    const pg::Timestamp until = store::stored(at + lease);
    auto renewed = co_await tx->execute(kRenew, account, until);
    if (!renewed) {
        co_return store_failed();
    }
    auto added = co_await store::runs::add(*tx, run, taken->inserted, taken->changed,
                                           taken->unchanged, taken->removed, taken->problems);
    if (!added) {
        co_return store_failed();
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return store_failed();
    }
    co_return Written(taken->moved);
}

}  // namespace hub::engine::sources::run::page
