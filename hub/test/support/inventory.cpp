/*
 * Each function builds its SQL as text, passing the caller's strings through `quoted`, and hands
 * it to `run_sql`. Ids are made here and returned, so a test chains the calls: a site's id goes
 * into a device, the device's into a check, the check's into its buckets. Rows that belong
 * together, such as a device with its SSH settings and tags or a window with its targets, go out
 * as several statements in one `run_sql` call.
 */
#include "support/inventory.hpp"

#include "scalars.hpp"

namespace hub::test_support::inventory {

using pelko::testing::Login;

// For example, `O'Brien` becomes `'O''Brien'`, and empty text becomes `''`, an empty string and
// not null. Callers that want null must write the bare word themselves. A backslash passes through
// unchanged, which PostgreSQL's default string literals take literally.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') {
            out.push_back('\'');
        }
    }
    out.push_back('\'');
    return out;
}

ids::SiteId add_site(const TestDatabase& db, std::string_view name, std::string_view subnet) {
    auto id = ids::SiteId::make();
    db.run_sql(Login::Owner, "insert into devices.sites (id, name, subnet) values (" +
                                 quoted(id.to_string()) + ", " + quoted(name) + ", " +
                                 quoted(subnet) + ")");
    return id;
}

ids::DeviceId add_device(const TestDatabase& db, ids::SiteId site, std::string_view name,
                         const DeviceSeed& seed) {
    auto id = ids::DeviceId::make();
    const std::string device = quoted(id.to_string());
    const std::string ip = scalars::parse_ip(seed.host) ? quoted(seed.host) : "null";
    std::string sql =
        "insert into devices.devices (id, site_id, name, host, ip, kind, os, maintenance, "
        "created_at, updated_at) values (" +
        device + ", " + quoted(site.to_string()) + ", " + quoted(name) + ", " + quoted(seed.host) +
        ", " + ip + ", " + quoted(seed.kind) + ", " + quoted(seed.os) + ", " +
        (seed.maintenance ? "true" : "false") + ", " + quoted(seed.created_at) + ", " +
        quoted(seed.created_at) + ");";
    // Without this row the seed's other SSH fields go unused.
    if (seed.ssh_row) {
        sql += "insert into devices.ssh_settings (device_id, enabled, username, auth) values (" +
               device + ", " + (seed.ssh_enabled ? "true" : "false") + ", " +
               quoted(seed.ssh_username) + ", " + quoted(seed.ssh_auth) + ");";
    }
    for (const std::string& tag : seed.tags) {
        sql += "insert into devices.device_tags (device_id, tag) values (" + device + ", " +
               quoted(tag) + ");";
    }
    db.run_sql(Login::Owner, sql);
    return id;
}

ids::CheckId add_check(const TestDatabase& db, ids::DeviceId device, std::string_view name,
                       const CheckSeed& seed) {
    auto id = ids::CheckId::make();
    // The parent's type is written as 'group' whatever check the id names, as nothing here looks
    // it up. Both parent columns are set together or are both null.
    const std::string parent = seed.parent ? quoted(seed.parent->to_string()) : "null";
    const std::string parent_type = seed.parent ? "'group'" : "null";
    // A push check's token is its own id as text, so a test can work it out from the returned id.
    // Other types get null.
    const std::string token = seed.type == "push" ? quoted(id.to_string()) : "null";
    db.run_sql(Login::Owner,
               "insert into checks.checks (id, device_id, parent_id, parent_type, type, name, "
               "paused, status, resolved_ip, last_beat_at, push_token) values (" +
                   quoted(id.to_string()) + ", " + quoted(device.to_string()) + ", " + parent +
                   ", " + parent_type + ", " + quoted(seed.type) + ", " + quoted(name) + ", " +
                   (seed.paused ? "true" : "false") + ", " + quoted(seed.status) + ", " +
                   (seed.resolved_ip ? quoted(*seed.resolved_ip) : "null") + ", " +
                   (seed.last_beat_at ? quoted(*seed.last_beat_at) : "null") + ", " + token + ")");
    return id;
}

// `table` becomes part of the table's name and so is not quoted: "hour" writes to
// `checks.uptime_hour`. The counts are written as given.
void add_bucket(const TestDatabase& db, std::string_view table, ids::CheckId check,
                std::string_view bucket, int up, int down, int degraded) {
    db.run_sql(Login::Owner, "insert into checks.uptime_" + std::string(table) +
                                 " (check_id, bucket, up_count, down_count, degraded_count) "
                                 "values (" +
                                 quoted(check.to_string()) + ", " + quoted(bucket) + ", " +
                                 std::to_string(up) + ", " + std::to_string(down) + ", " +
                                 std::to_string(degraded) + ")");
}

ids::WindowId add_window(const TestDatabase& db, std::string_view name, std::string_view timezone,
                         std::string_view rule_json, bool active_manual,
                         const std::vector<std::pair<std::string, std::string>>& targets) {
    auto id = ids::WindowId::make();
    const std::string window = quoted(id.to_string());
    // The database reads `kind` out of the rule document, so the column and the document agree: a
    // rule of `{"kind": "weekly"}` stores 'weekly'. A rule without that key yields null for the
    // column.
    std::string sql =
        "insert into maintenance.windows (id, name, kind, timezone, rule, active_manual) "
        "values (" +
        window + ", " + quoted(name) + ", (" + quoted(rule_json) + "::jsonb ->> 'kind'), " +
        quoted(timezone) + ", " + quoted(rule_json) + "::jsonb, " +
        (active_manual ? "true" : "false") + ");";
    for (const auto& [type, text] : targets) {
        sql += "insert into maintenance.window_targets (window_id, target_type, target) values (" +
               window + ", " + quoted(type) + ", " + quoted(text) + ");";
    }
    db.run_sql(Login::Owner, sql);
    return id;
}

}  // namespace hub::test_support::inventory
