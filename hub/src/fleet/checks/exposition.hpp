#pragma once

// The metrics page "/metrics" for scrapers: the state of every check and
// device in the Prometheus text format, built at most once per 10 s however
// many scrapers poll, never read by a scrape itself.

#include <memory>

#include "clock.hpp"
#include "fleet/checks/exposition/cache.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::exposition {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kUnreadable = "The metrics cannot be read now.";

struct ExpositionState {
    pg::Pool pool;
    clock::SharedClock clock;
    std::shared_ptr<cache::Cache> cache;
};

// GET "/metrics" (HEAD alike); the caller puts the bearer gate in front.
http::Router exposition_router(pg::Pool pool, clock::SharedClock clock);

}  // namespace hub::fleet::checks::exposition
