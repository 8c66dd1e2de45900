#include "engine/sources/run/page.hpp"

#include "engine/sources/run.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/store/runs.hpp"

namespace hub::engine::sources::run::page {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFence =
    "SELECT paused_at IS NOT NULL AS paused FROM sources.accounts "
    "WHERE id = $1 AND run_generation = $2 FOR UPDATE";

constexpr std::string_view kStoreSlice =
    "UPDATE sources.accounts SET sync_state = jsonb_set(sync_state, ARRAY[$2::text], $3::jsonb, "
    "true), run_until = $4 WHERE id = $1";

SyncEnd store_failed() {
    return end::Failed{SyncFailure{words::store, ErrorKind::Store, std::nullopt}};
}

}  // namespace

asio::awaitable<Written> write(Scheduling scheduling, SharedIntake intake, std::int64_t generation,
                               SyncRunId run, SourceAccountId account, const Request* request,
                               const boost::json::value* slice,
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
    const Page page{*request, *slice, account, answer->status, link, body, at};
    auto taken = co_await intake->take(*tx, page);
    if (!taken) {
        co_return store_failed();
    }
    const std::string key(intake->slice_key());
    const pg::Json new_slice = taken->slice;
    const pg::Timestamp until = store::stored(at + lease);
    auto stored_slice = co_await tx->execute(kStoreSlice, account, key, new_slice, until);
    if (!stored_slice) {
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
    co_return std::move(taken->slice);
}

}  // namespace hub::engine::sources::run::page
