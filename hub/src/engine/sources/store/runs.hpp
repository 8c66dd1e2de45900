#pragma once

// The record of sync runs: one row per run with its trigger, times, outcome,
// counters, first 100 problems and, for a failed run, its fixed words.
// Only the sync run writes these rows, inside its own transactions.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sources/model.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"
#include "source_exchange/exchange.hpp"

namespace hub::engine::sources::store::runs {

inline constexpr std::size_t problems_kept = 100;
inline constexpr std::size_t runs_kept = 200;
inline constexpr std::string_view taken_over = "A newer run took over.";

struct StoredProblem {
    std::string code;
    std::string subject;
    std::string message;
    friend bool operator==(const StoredProblem&, const StoredProblem&) = default;
};

struct Run {
    SyncRunId id;
    std::string trigger;
    Instant started_at;
    std::optional<Instant> ended_at;
    std::optional<std::string> outcome;
    std::int32_t inserted = 0;
    std::int32_t changed = 0;
    std::int32_t unchanged = 0;
    std::int32_t removed = 0;
    std::vector<StoredProblem> problems;
    std::optional<std::string> error;
};

// The account as a claim left it, with the intakes' slices.
struct Claimed {
    Account account;
    boost::json::value sync_state;
};

boost::asio::awaitable<pg::Result<void>> start(pg::Executor db, SyncRunId run,
                                               SourceAccountId account, Trigger trigger,
                                               Instant at);
// Queued on the page's transaction: it goes to the server with the commit.
void add(pg::Transaction& tx, SyncRunId run, std::int64_t inserted, std::int64_t changed,
         std::int64_t unchanged, std::int64_t removed,
         const std::vector<source_exchange::Problem>& problems);
boost::asio::awaitable<pg::Result<void>> finish(pg::Executor db, SyncRunId run,
                                                SourceAccountId account, Instant at,
                                                Outcome outcome,
                                                std::optional<std::string_view> error);
boost::asio::awaitable<pg::Result<std::vector<Run>>> newest(pg::Executor db,
                                                            SourceAccountId account,
                                                            std::int64_t count);

}  // namespace hub::engine::sources::store::runs
