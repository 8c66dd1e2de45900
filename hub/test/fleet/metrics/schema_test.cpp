// The metrics schema as the serving login meets it: the sample partitions
// it may only make and drop through the two functions and their windows,
// and the checks that keep GPU series and tool rows whole.

#include <gtest/gtest.h>

#include "support/inventory.hpp"
#include "support/migrated_database.hpp"

namespace hub::fleet::metrics {
namespace {

namespace inv = test_support::inventory;
using test_support::Login;

class MetricsSchema : public ::testing::Test {
  protected:
    // The function runs with its caller's rights, as PostgreSQL functions do unless declared
    // otherwise, so the login given to state() is the one whose grants are tested. Its exception
    // block undoes a statement that fails, but one that ends in "ok" keeps its effect, and later
    // steps of a test build on that.
    void SetUp() override {
        // The SQLSTATE a statement ends with, or "ok".
        db_.run_sql(Login::Owner,
                    "create schema probe; grant usage on schema probe to pelko_runtime; create "
                    "function probe.state(sql text) returns text language plpgsql as $$ begin "
                    "execute sql; return 'ok'; exception when others then return sqlstate; end $$; "
                    "grant execute on function probe.state(text) to pelko_runtime");
        device_ =
            inv::add_device(db_.database(), inv::add_site(db_.database(), "lab", "10.0.0.0/8"), "d")
                .to_string();
    }

    // The statement travels as a text literal inside another statement, so it is quoted once more
    // here, including any quotes it already holds.
    std::string state(Login login, const std::string& sql) {
        return db_.query_text(login, "select probe.state(" + inv::quoted(sql) + ")");
    }

    test_support::MigratedDatabase db_;
    std::string device_;
};

TEST_F(MetricsSchema, PartitionsComeAndGoOnlyInsideTheirWindows) {
    struct Case {
        const char* sql;
        const char* state;
    };
    // 22023 is PostgreSQL's code for an invalid parameter value and 42501 the one for a missing
    // privilege. Asking twice for the same day is "ok", so the call can be repeated. Thirty days
    // back and six ahead are accepted, 32 back and 8 ahead are not. A null cut-off is refused as
    // today's date is, and does not pass as nothing to drop. The partitions made here are still
    // there for the checks after the loop.
    const std::vector<Case> cases = {
        {"select metrics.ensure_day_partition(now())", "ok"},
        {"select metrics.ensure_day_partition(now())", "ok"},
        {"select metrics.ensure_day_partition(now() - interval '30 days')", "ok"},
        {"select metrics.ensure_day_partition(now() + interval '6 days')", "ok"},
        {"select metrics.ensure_day_partition(now() - interval '32 days')", "22023"},
        {"select metrics.ensure_day_partition(now() + interval '8 days')", "22023"},
        {"select metrics.ensure_day_partition(null)", "22023"},
        {"create table metrics.samples_29990101 partition of metrics.samples for values from "
         "('2999-01-01') to ('2999-01-02')",
         "42501"},
        {"select metrics.drop_day_partitions_before(current_date, now())", "42501"},
        {"select metrics.drop_day_partitions_before(null, now())", "42501"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state(Login::Runtime, c.sql), c.state) << c.sql;
    }
    const std::string day =
        db_.query_text(Login::Owner, "select to_char(now() at time zone 'UTC', 'YYYYMMDD')");
    // The bounds must run from one UTC midnight to the next, the upper one excluded as in every
    // range partition. PostgreSQL prints them in the session's time zone, so the +00 in the
    // expected text also needs that session to be in UTC.
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select pg_get_expr(relpartbound, oid) from pg_class where relname = "
                             "'samples_" +
                                 day + "'"),
              db_.query_text(Login::Owner,
                             "select format('FOR VALUES FROM (%L) TO (%L)', (now() at time zone "
                             "'UTC')::date::text || ' 00:00:00+00', ((now() at time zone "
                             "'UTC')::date + 1)::text || ' 00:00:00+00')"));

    // A session two hours ahead of UTC: 01:00 local is the previous UTC day.
    db_.run_sql(Login::Owner,
                "set time zone 'Etc/GMT-2'; select metrics.ensure_day_partition(((now() at time "
                "zone 'UTC')::date::text || ' 01:00:00+02')::timestamptz)");
    // Etc zone names carry the reversed sign, so Etc/GMT-2 lies ahead of UTC. The instant 01:00+02
    // is 23:00 UTC on the day before, and the partition has to bear that date, not the session's.
    const std::string yesterday = db_.query_text(
        Login::Owner, "select to_char((now() at time zone 'UTC')::date - 1, 'YYYYMMDD')");
    EXPECT_EQ(
        db_.query_text(Login::Owner,
                       "select count(*) from pg_class where relname = 'samples_" + yesterday + "'"),
        "1");
    // Partitions now exist for 30 days ago, yesterday, today and six days ahead. The cut-off is
    // yesterday, and only days before it go, so yesterday's own partition stays and a single name
    // comes back.
    const std::string dropped = db_.query_text(
        Login::Runtime,
        "select string_agg(n, ',') from metrics.drop_day_partitions_before((now() at time zone "
        "'UTC')::date - 1, now()) n");
    const std::string month_ago = db_.query_text(
        Login::Owner,
        "select to_char((now() - interval '30 days') at time zone 'UTC', 'YYYYMMDD')");
    EXPECT_EQ(dropped, "samples_" + month_ago);
}

TEST_F(MetricsSchema, RefusesRowsThatBreakTheSeriesAndToolRules) {
    const std::string d = inv::quoted(device_);
    struct Case {
        std::string sql;
        const char* state;
    };
    // 23514 is a failed check and 23502 a null in a column that forbids it. A GPU kind needs an
    // index, and its label must be that index in plain digits, so '01' does not match 1. Other
    // kinds may not carry an index. A metrics.tools row with both of its last two values, or with
    // neither, is refused. The token_sha256 value is one byte long, where a SHA-256 digest has 32.
    // The last case shows that the runtime login may change metrics_source.
    const std::vector<Case> cases = {
        {"insert into metrics.series (id, device_id, kind, label, gpu_index, created_at) values "
         "(gen_random_uuid(), " +
             d + ", 'gpu_percent', '', null, now())",
         "23514"},
        {"insert into metrics.series (id, device_id, kind, label, gpu_index, created_at) values "
         "(gen_random_uuid(), " +
             d + ", 'gpu_percent', '01', 1, now())",
         "23514"},
        {"insert into metrics.series (id, device_id, kind, label, gpu_index, created_at) values "
         "(gen_random_uuid(), " +
             d + ", 'cpu_percent', '0', 0, now())",
         "23514"},
        {"insert into metrics.series (id, device_id, kind, label, created_at) values "
         "(gen_random_uuid(), " +
             d + ", 'disk_read_bps', 'sda', now())",
         "ok"},
        {"insert into metrics.series (id, device_id, kind, label) values (gen_random_uuid(), " + d +
             ", 'load_1', '')",
         "23502"},  // created_at has no default
        {"insert into metrics.inventories values (" + d + ", 'x86_64', 'linux', '6.1', now())",
         "ok"},
        {"insert into metrics.tools values (" + d + ", 'git', '2.39', 'failed')", "23514"},
        {"insert into metrics.tools values (" + d + ", 'git', null, null)", "23514"},
        {"insert into metrics.tools values (" + d + ", 'git', '2.39', null)", "ok"},
        {"insert into metrics.agents (device_id, token_sha256, expires_at) values (" + d +
             ", '\\x00', now())",
         "23514"},
        {"update devices.devices set metrics_source = 'agent'", "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state(Login::Runtime, c.sql), c.state) << c.sql;
    }
}

}  // namespace
}  // namespace hub::fleet::metrics
