/*
 * Fills a test database with rows by building SQL text and running it under the owner login, and
 * reads the database's clock the same way. Ids that later calls need are made here in C++, written
 * with the row and handed back, so `add_series` comes before `add_sample` and `add_aggregate`, and
 * `add_interface` before `pin`. Most values pass through `quoted`, while the table name and the
 * instants meant as SQL expressions go into the statement as they stand. Nothing is kept between
 * calls; all state is in the database.
 */
#include "support/standing.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/inventory.hpp"

namespace hub::test_support::standing {

using inventory::quoted;
using pelko::testing::Login;

// The text comes back without SQL quotes, so a caller must add them before using it as the `at` of
// `add_sample`.
std::string database_now(const TestDatabase& db) {
    return db.query_text(Login::Owner, "select now()::text");
}

ids::MetricSeriesId add_series(const TestDatabase& db, ids::DeviceId device, std::string_view kind,
                               std::string_view label, std::optional<int> gpu_index) {
    auto id = ids::MetricSeriesId::make();
    // The word null goes into the statement unquoted, so the column gets SQL's null and not a
    // text.
    const std::string index = gpu_index ? std::to_string(*gpu_index) : "null";
    // A given index wins over the label: index 1 with label "x" stores label '1' and gpu_index 1.
    const std::string stored = gpu_index ? std::to_string(*gpu_index) : std::string(label);
    db.run_sql(Login::Owner,
               "insert into metrics.series (id, device_id, kind, label, gpu_index, created_at) "
               "values (" +
                   quoted(id.to_string()) + ", " + quoted(device.to_string()) + ", " +
                   quoted(kind) + ", " + quoted(stored) + ", " + index + ", now())");
    return id;
}

void add_sample(const TestDatabase& db, ids::MetricSeriesId series, std::string_view at,
                double value) {
    // The parentheses make the cast cover the whole expression. Without them, "now() - interval '1
    // hour'" would have only its interval cast, since :: binds tighter than the minus.
    const std::string instant = "(" + std::string(at) + ")::timestamptz";
    // The partition for the instant is made first because the insert that follows needs one to
    // land in. `std::to_string` writes six decimals, so 0.1234567 is stored as 0.123457.
    db.run_sql(Login::Owner, "select metrics.ensure_day_partition(" + instant +
                                 "); insert into metrics.samples (series_id, at, value) values (" +
                                 quoted(series.to_string()) + ", " + instant + ", " +
                                 std::to_string(value) + ")");
}

// `table` is pasted behind the schema name and so must be a bare table name. The four figures are
// stored as given; nothing here checks that min, avg and max agree with each other or with
// samples.
void add_aggregate(const TestDatabase& db, std::string_view table, ids::MetricSeriesId series,
                   std::string_view bucket, double avg, double min, double max, int count) {
    db.run_sql(Login::Owner, "insert into metrics." + std::string(table) +
                                 " (series_id, bucket, avg, min, max, count) values (" +
                                 quoted(series.to_string()) + ", (" + std::string(bucket) +
                                 ")::timestamptz, " + std::to_string(avg) + ", " +
                                 std::to_string(min) + ", " + std::to_string(max) + ", " +
                                 std::to_string(count) + ")");
}

void add_gpu(const TestDatabase& db, ids::DeviceId device, int index, std::string_view name,
             std::string_view vendor, bool has_vram) {
    db.run_sql(Login::Owner,
               "insert into metrics.gpus (device_id, index, name, vendor, has_vram) values (" +
                   quoted(device.to_string()) + ", " + std::to_string(index) + ", " + quoted(name) +
                   ", " + quoted(vendor) + ", " + (has_vram ? "true" : "false") + ")");
}

void add_drive(const TestDatabase& db, ids::DeviceId device, std::string_view name,
               std::string_view kind, std::int64_t size_bytes,
               const std::vector<std::string>& mounts) {
    std::string array = "array[";
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        array += (i ? ", " : "") + quoted(mounts[i]);
    }
    // The cast gives an empty list its type, as PostgreSQL cannot work out the type of a bare
    // array[]. Mounts "/" and "/data" become array['/', '/data']::text[].
    array += "]::text[]";
    db.run_sql(Login::Owner,
               "insert into metrics.drives (device_id, name, kind, size_bytes, mounts, found_at) "
               "values (" +
                   quoted(device.to_string()) + ", " + quoted(name) + ", " + quoted(kind) + ", " +
                   std::to_string(size_bytes) + ", " + array + ", now())");
}

void add_agent(const TestDatabase& db, ids::DeviceId device,
               std::optional<std::string> last_batch_at, std::optional<std::string> stale_at) {
    // The token hash is taken from a fresh random UUID, so agents do not share one and the token
    // is not known to the test. Both optional instants are pasted as SQL, so a literal time must
    // bring its own quotes; an absent one becomes null.
    db.run_sql(Login::Owner,
               "insert into metrics.agents (device_id, token_sha256, expires_at, last_batch_at, "
               "stale_at) values (" +
                   quoted(device.to_string()) +
                   ", sha256(gen_random_uuid()::text::bytea), now() + interval '30 days', " +
                   last_batch_at.value_or("null") + ", " + stale_at.value_or("null") + ")");
}

// A device id without a row changes nothing, and the update itself reports no error for that.
void set_metrics_source(const TestDatabase& db, ids::DeviceId device, std::string_view source) {
    db.run_sql(Login::Owner, "update devices.devices set metrics_source = " + quoted(source) +
                                 " where id = " + quoted(device.to_string()));
}

// `created_at` is quoted here, unlike the instants of samples and agents, so it must be a literal
// time and not an SQL expression.
ids::WebInterfaceId add_interface(const TestDatabase& db, ids::DeviceId device,
                                  std::string_view label, std::string_view url,
                                  std::string_view created_at, std::string_view open_in) {
    auto id = ids::WebInterfaceId::make();
    db.run_sql(Login::Owner,
               "insert into web_interfaces.interfaces (id, device_id, label, url, open_in, "
               "created_at) values (" +
                   quoted(id.to_string()) + ", " + quoted(device.to_string()) + ", " +
                   quoted(label) + ", " + quoted(url) + ", " + quoted(open_in) + ", " +
                   quoted(created_at) + ")");
    return id;
}

// The operator is inserted only when the table is empty, and as an earlier statement, so that the
// subselect for accepted_by finds a row either way. The acceptance time is fixed, which lets a
// test compare it exactly.
void pin(const TestDatabase& db, ids::WebInterfaceId interface, std::string_view fingerprint) {
    // The hub keeps one operator; the test's own, when it signed one in.
    db.run_sql(Login::Owner,
               "insert into access.operators (id, username, password_hash, created_at) select "
               "gen_random_uuid(), 'pinner', 'x', now() where not exists (select 1 from "
               "access.operators); insert into web_interfaces.pins (interface_id, "
               "fingerprint_sha256, accepted_by, accepted_at) values (" +
                   quoted(interface.to_string()) + ", " + quoted(fingerprint) +
                   ", (select id from access.operators limit 1), '2026-02-03 04:05:06+00')");
}

ids::CheckId add_http_check(const TestDatabase& db, ids::DeviceId device, std::string_view name,
                            std::optional<std::string> url, std::string_view type, bool paused) {
    auto id = ids::CheckId::make();
    // Stays an empty object without a URL, so the stored config is {} and not one with a null
    // `url`.
    boost::json::object config;
    if (url) {
        config["url"] = *url;
    }
    // The status is 'up' whatever `paused` says; a test that needs another status must update the
    // row afterwards.
    db.run_sql(Login::Owner,
               "insert into checks.checks (id, device_id, type, name, paused, status, config) "
               "values (" +
                   quoted(id.to_string()) + ", " + quoted(device.to_string()) + ", " +
                   quoted(type) + ", " + quoted(name) + ", " + (paused ? "true" : "false") +
                   ", 'up', " + quoted(boost::json::serialize(config)) + "::jsonb)");
    return id;
}

void dismiss(const TestDatabase& db, ids::CheckId check) {
    db.run_sql(Login::Owner,
               "insert into web_interfaces.dismissed (check_id, dismissed_at) values (" +
                   quoted(check.to_string()) + ", now())");
}

}  // namespace hub::test_support::standing
