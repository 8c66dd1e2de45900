#pragma once

// The values behind the Sources API's objects: an account as one view made
// by one rule wherever it is shown, a source with its consumers and
// accounts, a run and its problems. Views are snapshots owned by the request
// and never changed once made; only an account's `runs` reads again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "engine/extensions/registry.hpp"
#include "engine/sources/health.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store/runs.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"

namespace hub::engine::sources::graphql {

struct AccountView {
    Account account;
    std::chrono::seconds poll_interval = least_interval;
    Instant now;
    bool consumer_on = false;

    // The one rule: the interval of the account's source (at least 900 s;
    // 900 s for an unknown source) and whether a switched-on extension
    // consumes that source.
    static AccountView make(Account account, const Registry& registry, const extensions::OnSet& on,
                            Instant now);

    Health health() const;
    std::optional<PauseReason> paused_by() const;
    std::optional<Instant> next_sync_at() const;
    bool syncing() const;
};

struct SourceView {
    const Declaration* declaration = nullptr;  // lives as long as the registry
    Registry registry;                         // holds the declaration
    std::vector<std::string> consumers;
    std::vector<AccountView> accounts;

    // The declared interval raised to 900 s, shown as at most 2^31 - 1.
    std::int32_t poll_interval_seconds() const;
};

struct ProblemView {
    std::string code;
    std::string subject;
    std::string message;
};

struct RunView {
    std::string id;
    std::vector<ProblemView> problems;
    std::optional<std::string> error;
    Instant started_at;
    std::optional<Instant> ended_at;
    std::int32_t inserted = 0;
    std::int32_t changed = 0;
    std::int32_t unchanged = 0;
    std::int32_t removed = 0;
    Trigger trigger = Trigger::Schedule;
    std::optional<Outcome> outcome;

    static RunView of(store::runs::Run run);
};

// The views of the stored accounts, of one source or of all, oldest first
// (by `created_at`, then id), all judged at `now`.
boost::asio::awaitable<std::expected<std::vector<AccountView>, Error>> accounts(
    pg::Pool pool, Registry registry, extensions::OnSet on, Instant now,
    std::optional<std::string> source);

// The switched-on extensions as last committed.
boost::asio::awaitable<std::expected<extensions::OnSet, Error>> switched_on(pg::Executor db);

// An account's row by id: NotFound when there is none.
boost::asio::awaitable<std::expected<Account, Error>> stored(pg::Pool pool, SourceAccountId id);
// The account's view at the clock's now, with the switches read afresh.
boost::asio::awaitable<std::expected<AccountView, Error>> seen(Scheduling scheduling,
                                                               Account account);
// `stored`, then `seen`.
boost::asio::awaitable<std::expected<AccountView, Error>> view(Scheduling scheduling,
                                                               SourceAccountId id);

// The objects `Source`, `SourceAccount`, `SyncRun`, `SyncProblem` and the
// enums they show; every Sources component registers them.
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output output(AccountView view);
::graphql::Output output(std::vector<AccountView> views);
::graphql::Output output(std::vector<SourceView> views);

}  // namespace hub::engine::sources::graphql
