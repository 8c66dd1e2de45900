#pragma once

// The source account as every read gives it, the engine's small enums with
// their stored words and API values, and the failure that ends a sync step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "ids.hpp"

namespace hub::engine::sources {

using clock::Instant;
using ids::SourceAccountId;
using ids::SourceSecretId;
using ids::SyncRunId;

// The fifteen columns every account read selects, in this order.
inline constexpr std::string_view account_columns =
    "id, source, label, instance_key, credential_id, last_started_at, last_sync_at, "
    "last_error_kind, last_error, failure_count, next_sync_at, paused_at, run_generation, "
    "run_until, created_at";

struct Account {
    SourceAccountId id;
    std::string source;
    std::string label;
    std::string instance_key;
    std::optional<SourceSecretId> credential_id;
    std::optional<Instant> last_started_at;
    std::optional<Instant> last_sync_at;
    std::optional<std::string> last_error_kind;
    std::optional<std::string> last_error;
    std::int32_t failure_count = 0;
    Instant next_sync_at;
    std::optional<Instant> paused_at;
    std::int64_t run_generation = 0;
    std::optional<Instant> run_until;
    Instant created_at;

    bool paused() const { return paused_at.has_value(); }
};

enum class Health : std::uint8_t { Ok, Starting, Stalled, NeverSynced, Paused, NeedsReconnect };
enum class PauseReason : std::uint8_t { Operator, ExtensionOff };
enum class AcquisitionMethod : std::uint8_t { TokenPull };
enum class Outcome : std::uint8_t { Ok, Failed, Stopped };
enum class Trigger : std::uint8_t { Connect, Schedule, Manual };
enum class ErrorKind : std::uint8_t { Auth, RateLimit, Provider, Network, Store };

// "ok", "failed", "stopped"
std::string_view word(Outcome o);
// "connect", "schedule", "manual"
std::string_view word(Trigger t);
// "auth", "rate_limit", "provider", "network", "store"
std::string_view word(ErrorKind k);
// Exactly one of the five words, case and length included.
std::optional<ErrorKind> parse_error_kind(std::string_view text);

// One value of an API enum, and the enum as the Sources API declares it.
struct EnumValue {
    std::string_view name;
    std::string_view description;  // empty for none
};
struct EnumType {
    std::string_view name;
    std::string_view description;
    std::span<const EnumValue> values;
};

// SourceHealth, PauseReason, AcquisitionMethod, SyncOutcome, SyncTrigger.
std::span<const EnumType> api_enums();

// The failure that ends a sync step: fixed operator words, their kind and,
// for a rate limit, the earliest time the next run may start.
struct SyncFailure {
    std::string_view words;
    ErrorKind kind = ErrorKind::Provider;
    std::optional<Instant> not_before;
    friend bool operator==(const SyncFailure&, const SyncFailure&) = default;
};

// The poll interval of a source that does not say otherwise, and the floor
// of every interval.
inline constexpr std::chrono::seconds least_interval{900};

// The interval a source is polled at: its declared one when longer than 900
// seconds, else 900 seconds; 900 seconds for an unknown source.
std::chrono::seconds poll_interval(std::optional<std::uint32_t> declared);

}  // namespace hub::engine::sources

namespace hub::engine::sources::words {

// The fixed operator sentences a failed run ends on; nothing else reaches
// `last_error` or a run's `error`.
inline constexpr std::string_view unknown_source = "The hub no longer knows this source.";
inline constexpr std::string_view store = "The hub could not store what it read.";
inline constexpr std::string_view address =
    "The source asked for an address the hub does not send to.";
inline constexpr std::string_view no_key = "No key is stored. Connect the account again.";
inline constexpr std::string_view unopened =
    "The stored key cannot be opened. Connect the account again.";
inline constexpr std::string_view other_account =
    "The stored key does not belong to this account. Connect the account again.";
inline constexpr std::string_view key_refused =
    "The source refused the key. Connect the account again.";
inline constexpr std::string_view limited = "The source limits requests; the hub waits.";
inline constexpr std::string_view unreachable = "The source could not be reached.";
inline constexpr std::string_view no_token = "The source did not give a token.";
inline constexpr std::string_view too_large = "The source sent a reply larger than the hub reads.";
inline constexpr std::string_view stuck = "The source gave a page that did not move the sync on.";

}  // namespace hub::engine::sources::words
