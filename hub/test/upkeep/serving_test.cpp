// The daily retention job as the built hub runs it: serving starts it at
// once, so a hub started on a database that kept too much drops the old
// day partitions within moments of its start and keeps the recent ones.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"

namespace hub::upkeep {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using test_support::Login;

constexpr std::chrono::seconds start_limit{40};
constexpr std::chrono::seconds stop_limit{20};

std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

auto message_is(std::string text) {
    return [text = std::move(text)](const std::string& line) {
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) {
            return false;
        }
        const auto* fields = v.as_object().if_contains("fields");
        const auto* m =
            fields && fields->is_object() ? fields->as_object().if_contains("message") : nullptr;
        return m != nullptr && m->is_string() && m->as_string() == text;
    };
}

// The partition of `parent` for the day `offset` days from the database's
// today, made by the owner with one row at its noon.
std::string day_with_row(std::string_view parent, int offset, std::string_view row) {
    const auto dot = parent.find('.');
    return fmt::format(R"sql(
do $$
declare d timestamptz := ((now() at time zone 'UTC')::date + {1})::timestamp at time zone 'UTC';
begin
    execute pg_catalog.format('create table %I.%I partition of {0} for values from (%L) to (%L)',
        '{2}', '{3}_' || pg_catalog.to_char(d at time zone 'UTC', 'YYYYMMDD'), d,
        d + interval '1 day');
    {4};
end
$$)sql",
                       parent, offset, parent.substr(0, dot), parent.substr(dot + 1), row);
}

TEST(RetentionWhileServing, DropsTheOldDaysSoonAfterStartAndKeepsTheRest) {
    test_support::MigratedDatabase db;
    const auto site = inv::add_site(db.database(), "lab", "10.1.0.0/16");
    const auto check =
        inv::add_check(db.database(), inv::add_device(db.database(), site, "nas"), "ping");
    const std::string beat = "insert into checks.heartbeats (check_id, at, status) values ('" +
                             check.to_string() + "', d + interval '12 hours', 'up')";
    const std::string event =
        "insert into events.event_log (id, at, severity, source, message) values "
        "(gen_random_uuid(), d + interval '12 hours', 'info', 'hub', 'old')";
    // Heartbeats keep 30 days and events 90: the first kept days are 31 and
    // 91 days back.
    for (const auto& [parent, offset, row] :
         {std::tuple{"checks.heartbeats", -32, beat}, std::tuple{"checks.heartbeats", -31, beat},
          std::tuple{"events.event_log", -92, event}, std::tuple{"events.event_log", -91, event}}) {
        db.run_sql(Login::Owner, day_with_row(parent, offset, row));
    }

    const std::string url = file_with("pelko-retention-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-retention-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    // The job may finish before or after the start's last line.
    ASSERT_TRUE(hub.wait_for_line(message_is("old event partitions dropped"), start_limit))
        << "the retention job runs at start: " << hub.wait(stop_limit).err;
    const auto& lines = hub.out_lines();
    if (std::none_of(lines.begin(), lines.end(), message_is("hub started"))) {
        ASSERT_TRUE(hub.wait_for_line(message_is("hub started"), start_limit));
    }

    const auto days = [&](std::string_view parent) {
        return db.query_text(
            Login::Owner,
            fmt::format("select string_agg((to_date(right(c.relname, 8), 'YYYYMMDD') - (now() at "
                        "time zone 'UTC')::date)::text, ',' order by c.relname) from pg_inherits "
                        "i join pg_class c on c.oid = i.inhrelid where i.inhparent = "
                        "'{}'::regclass and c.relname < '{}_' || to_char(now() at time zone "
                        "'UTC', 'YYYYMMDD')",
                        parent, parent.substr(parent.find('.') + 1)));
    };
    EXPECT_EQ(days("checks.heartbeats"), "-31");
    EXPECT_EQ(days("events.event_log"), "-91");
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from checks.heartbeats"), "1");
    EXPECT_EQ(
        db.query_text(Login::Owner, "select count(*) from events.event_log where message = 'old'"),
        "1");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

TEST(AccessPruningWhileServing, AuditsTheBuildersOfExpiredTokens) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner,
               "insert into access.operators (id, username, password_hash, created_at) values "
               "(gen_random_uuid(), 'op', 'x', now()); insert into access.api_tokens (id, "
               "operator_id, token_hash, scope, kind, expires_at, created_at) select "
               "gen_random_uuid(), id, sha256('b'::bytea), 'builder', 'builder', now() - "
               "interval '1 second', now() - interval '180 days' from access.operators; insert "
               "into builds.builders (id, name, os, arch, client_addr, token_id, enrolled_at) "
               "select gen_random_uuid(), 'linux-ci', 'linux', 'x86_64', '100.64.0.8', id, now() "
               "- interval '180 days' from access.api_tokens");

    const std::string url = file_with("pelko-prune-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-prune-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    ASSERT_TRUE(hub.wait_for_line(message_is("hub started"), start_limit))
        << hub.wait(stop_limit).err;
    const std::string audited =
        "select coalesce(string_agg(operator_name || ' ' || action || ' ' || host(client_addr) "
        "|| ' ' || (change->>'name') || ' ' || (change->>'reason'), ';'), '') from "
        "events.audit_log where target_type = 'builder'";
    // The daily job runs once at start; its entry is there once it has run.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    std::string entries;
    while ((entries = db.query_text(Login::Owner, audited)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(entries, "Pelko delete 127.0.0.1 linux-ci token expired");
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from builds.builders"), "0");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::upkeep
