/*
 * Answers the metrics route: a scrape asks the shared cache for the page and hands it a job that
 * reads a snapshot and renders it, which the cache runs when it has no usable page. The router's
 * handler keeps the pool, clock and cache alive through one shared state. A snapshot that cannot
 * be read is logged here and reaches the scraper as a 500 with a fixed text, without the cause.
 */
#include "fleet/checks/exposition.hpp"

#include "fleet/checks/exposition/render.hpp"
#include "fleet/checks/exposition/snapshot.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::checks::exposition {

namespace {

namespace bh = boost::beast::http;
using http::asio::awaitable;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::exposition"};

awaitable<std::optional<std::string>> build(pg::Pool pool, clock::Instant now) {
    // PostgreSQL timestamps hold whole microseconds, so the finer clock reading is cut to that
    // before it serves the queries.
    const snapshot::Instant at = std::chrono::floor<std::chrono::microseconds>(now);
    auto taken = co_await snapshot::take(std::move(pool), at);
    if (!taken) {
        const std::string error = describe(taken.error());
        logger.error("the metrics exposition cannot be built", {{"error", error}});
        co_return std::nullopt;
    }
    co_return render(*taken);
}

awaitable<http::Response> scrape(std::shared_ptr<const ExpositionState> state) {
    const clock::Instant now = state->clock->now();
    // The job owns copies of the pool and the time because the build may outlive the scrape that
    // started it.
    cache::Build job = [pool = state->pool, now]() { return build(pool, now); };
    auto page = co_await state->cache->body(now, std::move(job));
    if (!page) {
        http::Response refused{bh::status::internal_server_error, 11};
        refused.set(bh::field::content_type, "text/plain; charset=utf-8");
        refused.body() = std::string(kUnreadable);
        refused.prepare_payload();
        co_return refused;
    }
    http::Response ok{bh::status::ok, 11};
    ok.set(bh::field::content_type, kContentType);
    ok.body() = *page;
    ok.prepare_payload();
    co_return ok;
}

}  // namespace

http::Router exposition_router(pg::Pool pool, clock::SharedClock clock) {
    auto state = std::make_shared<const ExpositionState>(
        ExpositionState{std::move(pool), std::move(clock), std::make_shared<cache::Cache>()});
    http::Router router;
    router.get("/metrics", [state](http::Request&) -> awaitable<http::Response> {
        auto answer = scrape(state);
        co_return co_await std::move(answer);
    });
    return router;
}

}  // namespace hub::fleet::checks::exposition
