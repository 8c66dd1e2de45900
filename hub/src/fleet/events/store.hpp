#pragma once

// The event store's statements: day partitions, scheduled partition changes,
// the serving login's start check, and the newest-first keyset reads of both
// logs with their row readers.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/events/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::events::store {

namespace asio = boost::asio;

inline constexpr std::string_view event_log = "event_log";
inline constexpr std::string_view audit_log = "audit_log";

// Makes sure the UTC day of `at` has its partition of `parent`.
asio::awaitable<pg::Result<void>> ensure_day_partition(pg::Executor db, std::string_view parent,
                                                       Instant at);

// A statement of the partition upkeep that waits longer than this for a lock
// fails (SQLSTATE 55P03) instead of queueing behind live writers.
inline constexpr std::chrono::seconds scheduled_lock_limit{2};

// A transaction for partition upkeep, with the lock limit set.
asio::awaitable<pg::Result<pg::Transaction>> scheduled_change(const pg::Pool& pool);

// Makes the partitions of `days` UTC days from the day of `from` on.
asio::awaitable<pg::Result<void>> create_day_partitions(pg::Executor db, std::string_view parent,
                                                        Instant from, int days);

// Drops the partitions of the days before `cutoff`; their names, in date
// order. The database refuses a cut-off inside the retention.
asio::awaitable<pg::Result<std::vector<std::string>>> drop_day_partitions_before(
    pg::Executor db, std::string_view parent, std::chrono::sys_days cutoff, Instant now);

// The day of the oldest partition of `parent`, or none without one.
asio::awaitable<pg::Result<std::optional<std::chrono::sys_days>>> oldest_day_partition(
    pg::Pool pool, std::string_view parent);

// The serving login's check: one read-only statement giving the first
// refusal word, or none.
asio::awaitable<pg::Result<std::optional<std::string>>> start_check(pg::Executor db);

// A place in a newest-first list: the entry's time and id.
struct Position {
    StoredTime at;
    pg::Uuid id;
};

struct EventRow {
    pg::Uuid id;
    StoredTime at;
    std::string severity;
    std::string source;
    std::optional<pg::Uuid> device_id;
    std::optional<std::string> device_name;
    std::string message;
    std::optional<std::string> actor_kind;
};

struct AuditRow {
    pg::Uuid id;
    StoredTime at;
    std::string operator_name;
    std::string action;
    std::string target_type;
    std::string target_id;
    boost::asio::ip::address client_addr;
    boost::json::value change;
    std::optional<std::string> actor_kind;
    std::optional<std::string> token_kind;
    std::optional<std::string> api_key_name;
};

// A stored word outside its closed set.
struct DecodeError {
    std::string text;  // "unknown event severity", ...
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Newest first (time, then id), strictly after `after`, at most `limit`.
asio::awaitable<pg::Result<std::vector<EventRow>>> list_events(pg::Executor db,
                                                               const EventFilter& filter,
                                                               std::optional<Position> after,
                                                               std::int64_t limit);
asio::awaitable<pg::Result<std::vector<AuditRow>>> list_audit(pg::Executor db,
                                                              std::optional<ActorKind> actor_kind,
                                                              std::optional<Position> after,
                                                              std::int64_t limit);

std::expected<EventSummary, DecodeError> event_summary(const EventRow& row);
std::expected<AuditRecord, DecodeError> audit_record(const AuditRow& row);

// Reads an optional stored kind: no word gives none, an unknown word fails
// with "unknown actor or token kind".
template <class Kind>
std::expected<std::optional<Kind>, DecodeError> stored_kind(
    const std::optional<std::string>& word, std::optional<Kind> (*from_stored)(std::string_view)) {
    if (!word) {
        return std::optional<Kind>();
    }
    if (auto kind = from_stored(*word)) {
        return kind;
    }
    return std::unexpected(DecodeError{"unknown actor or token kind"});
}

}  // namespace hub::fleet::events::store
