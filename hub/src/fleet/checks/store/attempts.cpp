/*
 * Records one probe result: the check's new state, a heartbeat row, the uptime counters and any
 * notifications. record_attempt locks the check, evaluates the result against the locked values,
 * turns it into a Beat and passes that to record_beat, then to notify. These steps run in nested
 * transactions, so a beat that is held back or a notification that can't be queued is undone
 * without losing the rest. The check's row keeps the evaluated status, while the heartbeat and the
 * counters get the beat's own status, which can be Maintenance.
 */
#include "fleet/checks/store/attempts.hpp"

#include <algorithm>
#include <limits>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/notifications/observe.hpp"
#include "text.hpp"

namespace hub::fleet::checks::store::attempts {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::store::attempts"};

// FOR UPDATE makes attempts on the same check take turns, so the status and failure count that the
// evaluation starts from can't change before the new ones are written. The domain is NULL when the
// config has none.
constexpr std::string_view kLock =
    "SELECT name, type, status, failures, next_due_at, interval_seconds, retries, "
    "retry_interval_seconds, degraded_threshold_ms, invert, config ->> 'domain' AS domain FROM "
    "checks.checks WHERE id = $1 FOR UPDATE";
// The WHERE clause is the guard against stale beats: with a last beat at 12:00:05, one at 12:00:05
// or 12:00:03 changes no row, and neither does a beat for a paused check. COALESCE keeps the
// stored address and dates when the new result brings none.
constexpr std::string_view kWriteState =
    "UPDATE checks.checks SET status = $2, failures = $3, next_due_at = $4, last_beat_at = $5, "
    "resolved_ip = COALESCE($6, resolved_ip), cert_not_after = COALESCE($7, cert_not_after), "
    "domain_not_after = COALESCE($8, domain_not_after) WHERE id = $1 AND NOT paused AND "
    "(last_beat_at IS NULL OR last_beat_at < $5)";
constexpr std::string_view kPartition = "SELECT checks.ensure_day_partition($1)";
constexpr std::string_view kHeartbeat =
    "INSERT INTO checks.heartbeats (check_id, at, status, response_time_ms, message) VALUES ($1, "
    "$2, $3, $4, $5)";
constexpr std::string_view kExists = "SELECT EXISTS (SELECT 1 FROM checks.checks WHERE id = $1)";

// Adds one beat to a bucket, creating it if needed. The right-hand sides see the old row, so the
// average is weighted by the count before this beat: 100 ms over 3 responses plus one of 200 ms
// gives (100 * 3 + 200) / 4 = 125. The `+ 1` holds because a call brings at most one response
// time. COALESCE covers a bucket whose beats so far had no time, and a beat without one leaves the
// average alone.
#define PELKO_UPSERT(TABLE)                                                                       \
    "INSERT INTO checks." TABLE                                                                   \
    " AS u (check_id, bucket, up_count, down_count, degraded_count, maintenance_count, "          \
    "unknown_count, response_count, avg_response_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "    \
    "$9::real) ON CONFLICT (check_id, bucket) DO UPDATE SET up_count = u.up_count + "             \
    "excluded.up_count, down_count = u.down_count + excluded.down_count, degraded_count = "       \
    "u.degraded_count + excluded.degraded_count, maintenance_count = u.maintenance_count + "      \
    "excluded.maintenance_count, unknown_count = u.unknown_count + excluded.unknown_count, "      \
    "response_count = u.response_count + excluded.response_count, avg_response_ms = CASE WHEN "   \
    "excluded.avg_response_ms IS NULL THEN u.avg_response_ms ELSE ((COALESCE(u.avg_response_ms, " \
    "0) * u.response_count + excluded.avg_response_ms) / (u.response_count + 1))::real END"
constexpr std::string_view kUpsertMinute = PELKO_UPSERT("uptime_minute");
constexpr std::string_view kUpsertHour = PELKO_UPSERT("uptime_hour");
constexpr std::string_view kUpsertDay = PELKO_UPSERT("uptime_day");
#undef PELKO_UPSERT

// A plain cast would turn large values negative; 3,000,000,000 becomes 2,147,483,647 instead.
std::int32_t capped(std::uint32_t v) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Brings a date to the microsecond type that is sent to the database. A missing date stays
// missing, which kWriteState takes as "keep the stored one".
std::optional<Instant> instant(const std::optional<probe::outcome::Date>& d) {
    if (!d) {
        return std::nullopt;
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(*d);
}

// The check's row as read under the lock, with status and type still as stored text.
// record_attempt checks the values before it uses them.
struct Locked {
    std::string name;
    std::string type;
    std::string status;
    std::int32_t failures = 0;
    std::optional<pg::Timestamp> next_due_at;
    std::int32_t interval_seconds = 0;
    std::int32_t retries = 0;
    std::int32_t retry_interval_seconds = 0;
    std::int32_t degraded_threshold_ms = 0;
    bool invert = false;
    std::optional<std::string> domain;
};

pg::Result<Locked> locked(const pg::Row& row) {
    // Read by position, so these types, the names below and the columns of kLock must keep one
    // order. Several neighbours are 32-bit integers, and swapping two of them would still compile.
    auto v = row.as<std::string, std::string, std::string, std::int32_t,
                    std::optional<pg::Timestamp>, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t, bool, std::optional<std::string>>();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    auto& [name, type, status, failures, due, interval, retries, retry, degraded, invert, domain] =
        *v;
    return Locked{std::move(name),
                  std::move(type),
                  std::move(status),
                  failures,
                  due,
                  interval,
                  retries,
                  retry,
                  degraded,
                  invert,
                  std::move(domain)};
}

// The domain expiry date only belongs to the domain the row asks about now.
ProbeResult dated_for(const Observed& o, const std::optional<std::string>& stored_domain) {
    ProbeResult r = o.result;
    // The check may have been given another domain while the probe ran. Dropping the date then
    // leaves the stored one untouched, instead of filing the old domain's expiry under the new
    // one. Two absent domains compare equal.
    if (o.domain != stored_domain) {
        r.domain_not_after.reset();
    }
    return r;
}

asio::awaitable<pg::Result<void>> add_to_aggregates(pg::Executor tx, CheckId id, const Beat& beat) {
    // The beat's status sets its own counter to 1 and leaves the others at 0, so the upserts can
    // add all five without a branch.
    const auto one = [&](Status s) { return beat.status == s ? 1 : 0; };
    const std::int32_t up = one(Status::Up);
    const std::int32_t down = one(Status::Down);
    const std::int32_t degraded = one(Status::Degraded);
    const std::int32_t maintenance = one(Status::Maintenance);
    const std::int32_t unknown = one(Status::Unknown);
    const std::int32_t responses = beat.response_time_ms ? 1 : 0;
    std::optional<float> ms;
    if (beat.response_time_ms) {
        ms = static_cast<float>(capped(*beat.response_time_ms));
    }
    // A beat at 14:37:52 goes to the buckets 14:37, 14:00 and 00:00 of its day, in UTC. The order
    // must match `statements` below, as the loop pairs the two by index.
    const pg::Timestamp buckets[] = {
        std::chrono::floor<std::chrono::minutes>(beat.at),
        std::chrono::floor<std::chrono::hours>(beat.at),
        std::chrono::floor<std::chrono::days>(beat.at),
    };
    const std::string_view statements[] = {kUpsertMinute, kUpsertHour, kUpsertDay};
    for (std::size_t i = 0; i < 3; ++i) {
        auto done = co_await tx.execute(statements[i], id, buckets[i], up, down, degraded,
                                        maintenance, unknown, responses, ms);
        if (!done) {
            // Stops at the first failure with earlier buckets already written; record_beat then
            // returns without committing its nested transaction.
            co_return std::unexpected(std::move(done.error()));
        }
    }
    co_return pg::Result<void>{};
}

// The guarded writes; none when the guard held the beat back.
asio::awaitable<std::expected<std::optional<Beat>, Error>> record_beat(pg::Executor tx, CheckId id,
                                                                       Beat beat) {
    // Groups the state, heartbeat and counters, so that they are kept together or not at all.
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    // The check's row gets check_status, and the heartbeat further down gets beat.status. They
    // differ when maintenance covers a Down, for instance.
    const std::string status(hub::status::stored(beat.check_status));
    const std::int32_t failures = capped(beat.failures);
    auto changed =
        co_await nested->execute(kWriteState, id, status, failures, beat.next_due, beat.at,
                                 beat.address, beat.cert_not_after, beat.domain_not_after);
    if (!changed) {
        co_return std::unexpected(Error::of_database(std::move(changed.error())));
    }
    // No row changed can mean that the check is paused, that this beat isn't newer than the last
    // one, or that the check is gone. The first two are a normal outcome and return none; the last
    // is NotFound.
    if (*changed == 0) {
        auto undone = co_await nested->rollback();
        if (!undone) {
            co_return std::unexpected(Error::of_database(std::move(undone.error())));
        }
        // Asked through `tx`, since the nested transaction has just ended.
        auto exists = co_await tx.query_value<bool>(kExists, id);
        if (!exists) {
            co_return std::unexpected(Error::of_database(std::move(exists.error())));
        }
        if (!*exists) {
            co_return std::unexpected(Error::not_found(id));
        }
        co_return std::nullopt;
    }
    // Runs before the insert and with the same time, so that whatever it prepares for the beat's
    // day is in place when the heartbeat is written.
    auto partition = co_await nested->query(kPartition, beat.at);
    if (!partition) {
        co_return std::unexpected(Error::of_database(std::move(partition.error())));
    }
    const std::string beat_status(hub::status::stored(beat.status));
    std::optional<std::int32_t> ms;
    if (beat.response_time_ms) {
        ms = capped(*beat.response_time_ms);
    }
    std::optional<std::string> message;
    if (beat.message) {
        // The cleaned text goes into the heartbeat row; the returned beat keeps its message
        // unchanged.
        message = text::clean(*beat.message, probe::outcome::message_limit);
    }
    auto inserted = co_await nested->execute(kHeartbeat, id, beat.at, beat_status, ms, message);
    if (!inserted) {
        co_return std::unexpected(Error::of_database(std::move(inserted.error())));
    }
    auto counted = co_await add_to_aggregates(*nested, id, beat);
    if (!counted) {
        co_return std::unexpected(Error::of_database(std::move(counted.error())));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return std::move(beat);
}

// `previous` is the status read under the lock, before record_beat wrote the new one. Reading the
// row again at this point would lose the transition. The new status is that of the beat, so a
// covered Down arrives as Maintenance.
notifications::Observation observation(CheckId id, const Locked& row, const Observed& o,
                                       Status previous, const Beat& beat) {
    notifications::Observation out;
    out.check_name = row.name;
    out.check = id;
    out.check_type = row.type;
    out.device = o.device.id;
    out.device_name = o.device.name;
    out.site = o.device.site_id.to_string();
    out.message = beat.message;
    out.at = beat.at;
    out.cert_not_after = beat.cert_not_after;
    out.domain_not_after = beat.domain_not_after;
    out.covered = o.covered;
    out.previous = previous;
    out.status = beat.status;
    return out;
}

}  // namespace

// Queues notifications without letting a queueing failure cost the heartbeat. Such a failure is
// rolled back, logged and reported as success; an error comes back just when the nested
// transaction itself can't be begun, committed or rolled back.
asio::awaitable<std::expected<void, Error>> notify(pg::Executor tx,
                                                   notifications::Observation observation) {
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    // Copied now because the observation is moved away on the next line, and the warning below
    // still needs the id.
    const CheckId check = observation.check;
    auto queued = co_await notifications::observe::observe(*nested, std::move(observation));
    if (queued) {
        auto released = co_await nested->commit();
        if (!released) {
            co_return std::unexpected(Error::of_database(std::move(released.error())));
        }
        co_return std::expected<void, Error>{};
    }
    // PostgreSQL refuses further statements in a transaction after one has failed, so without this
    // rollback the caller couldn't commit the beat.
    auto undone = co_await nested->rollback();
    if (!undone) {
        co_return std::unexpected(Error::of_database(std::move(undone.error())));
    }
    const std::string id = check.to_string();
    logger.warn("the notifications of a heartbeat could not be queued; the heartbeat is kept",
                {{"domain", "notifications"},
                 {"check_id", id},
                 {"fault", notifications::kind_word(queued.error())}});
    co_return std::expected<void, Error>{};
}

// Combines the probe's data with the evaluation's verdict. The caller has to apply maintenance to
// `e.beat` first, as it is copied here as it stands.
Beat Beat::of(const ProbeResult& result, const evaluation::Evaluation& e, Instant at) {
    Beat b;
    b.message = result.message;
    // A time is kept just for a successful probe whose beat is Up or Degraded, so failures don't
    // distort the averages.
    if (result.response_time && result.ok && (e.beat == Status::Up || e.beat == Status::Degraded)) {
        const auto ns = result.response_time->count();
        // Whole milliseconds, rounded down: 1,999,999 ns gives 1. A negative duration counts as 0,
        // and the cap below keeps the narrowing cast from wrapping.
        const auto ms = ns < 0 ? 0 : ns / 1'000'000;
        b.response_time_ms = static_cast<std::uint32_t>(
            std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    }
    b.failures = e.failures;
    b.next_due = e.next_due;
    b.check_status = e.status;
    b.at = at;
    b.cert_not_after = instant(result.cert_not_after);
    b.domain_not_after = instant(result.domain_not_after);
    b.address = result.address;
    b.status = e.beat;
    return b;
}

// Returns the beat as recorded, or none when the guard in kWriteState held it back. The error
// returns leave before the commit at the end.
asio::awaitable<std::expected<std::optional<Beat>, Error>> record_attempt(pg::Executor tx,
                                                                          Observed observed) {
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    auto rows = co_await nested->query(kLock, observed.check);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(observed.check));
    }
    auto row = locked((*rows)[0]);
    if (!row) {
        co_return std::unexpected(Error::of_database(std::move(row.error())));
    }
    // Just tests that the stored type is a known one; the parsed value isn't used.
    if (!config::CheckType::from_sql(row->type)) {
        co_return std::unexpected(Error::unreadable_config(observed.check));
    }
    auto status = rows::status_of(row->status);
    if (!status) {
        co_return std::unexpected(Error::of_database(std::move(status.error())));
    }
    // Checked before the casts below, which would hide bad values: -1 would become 4,294,967,295
    // as an unsigned number, and 256 retries would become 0 in eight bits.
    if (row->failures < 0 || row->interval_seconds < 0 || row->retry_interval_seconds < 0 ||
        row->degraded_threshold_ms < 0 || row->retries < 0 || row->retries > 255) {
        co_return std::unexpected(Error::of_database(rows::out_of_range()));
    }
    const evaluation::Thresholds thresholds{static_cast<std::uint32_t>(row->interval_seconds),
                                            static_cast<std::uint32_t>(row->retry_interval_seconds),
                                            static_cast<std::uint32_t>(row->degraded_threshold_ms),
                                            static_cast<std::uint8_t>(row->retries), row->invert};
    evaluation::Evaluation e =
        evaluation::evaluate({static_cast<std::uint32_t>(row->failures), *status}, observed.result,
                             thresholds, observed.at);
    // Changes the beat but not `e.status`, so the check's row still says Down if that was the
    // verdict, and status::shown applies maintenance when it is read. This must come before
    // Beat::of, which copies the value on to the heartbeat, the counters and the notification.
    if (e.beat == Status::Down && observed.covered) {
        e.beat = Status::Maintenance;
    }
    Beat beat = Beat::of(dated_for(observed, row->domain), e, observed.at);
    auto recorded = co_await record_beat(*nested, observed.check, std::move(beat));
    if (!recorded) {
        co_return std::unexpected(std::move(recorded.error()));
    }
    // A beat that was held back changed nothing, so it must not notify anyone either.
    if (*recorded) {
        auto seen = observation(observed.check, *row, observed, *status, **recorded);
        auto queued = co_await notify(*nested, std::move(seen));
        if (!queued) {
            co_return std::unexpected(std::move(queued.error()));
        }
    }
    // Reached for a held-back beat too; its writes were already rolled back inside record_beat.
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return std::move(*recorded);
}

}  // namespace hub::fleet::checks::store::attempts
