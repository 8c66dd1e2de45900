// The Check object's reads against stored rows: the configuration views of
// all twelve types, heartbeat pages with their cursors, the last heartbeat,
// days left, the shown status, uptime and notification choices, and what a
// device's list of checks costs in statements.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// Each test stores checks on one shared device, mostly through add(), then posts GraphQL queries
// inside with_hub() and compares the JSON answer. Rows are written as the database owner, while
// the hub reads them with its runtime login.
class CheckObject : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        SignedInApi::SetUp();
        // Heartbeats go into day partitions near the database's own date.
        clock_.set(std::chrono::system_clock::now());
        site_ = inv::add_site(db(), "home", "10.0.0.0/24");
        nas_ = inv::add_device(db(), site_, "nas");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Also used for inserts and updates, where the returned text is ignored.
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // A check row as the store keeps it.
    std::string add(std::string_view type, std::string_view name, std::string_view config,
                    std::string_view extra_columns = "", std::string_view extra_values = "") {
        // The id is made here rather than by the database, because a push check uses it as its
        // push token too. Other types store a null token. A domain_expiry row gets an interval of
        // 3600 seconds with no retries, the others 60 seconds with 3. The extra columns and values
        // are appended right after the last ones, so each must begin with a comma.
        const std::string id = ids::CheckId::make().to_string();
        const std::string token = type == "push" ? inv::quoted(id) : "null";
        const bool hourly = type == "domain_expiry";
        sql("insert into checks.checks (id, device_id, type, name, config, push_token, "
            "interval_seconds, retries" +
            std::string(extra_columns) + ") values (" + inv::quoted(id) + ", " +
            inv::quoted(nas_.to_string()) + ", " + inv::quoted(type) + ", " + inv::quoted(name) +
            ", " + inv::quoted(config) + ", " + token + ", " + (hourly ? "3600, 0" : "60, 3") +
            std::string(extra_values) + ")");
        return id;
    }

    // The day's partition has to exist before the row goes in, so both statements travel together
    // in that order. The response time of 12 and the message "ok" are fixed, and the lastHeartbeat
    // expectation relies on them.
    void beat(const std::string& check, std::string_view at, std::string_view status = "up") {
        sql("select checks.ensure_day_partition(" + inv::quoted(at) +
            "::timestamptz); insert into checks.heartbeats (check_id, at, status, "
            "response_time_ms, message) values (" +
            inv::quoted(check) + ", " + inv::quoted(at) + ", " + inv::quoted(status) +
            ", 12, 'ok')");
    }

    // Returns the check's config member for the given selection. On an error answer or an unknown
    // check it records a failure with the whole answer and returns a JSON null, so a caller that
    // goes on must test for an object first.
    asio::awaitable<json::value> config_of(const std::string& id, std::string selection) {
        auto answer = co_await post("{ check(id: \"" + id + "\") { config " + selection + " } }");
        // "data" is looked for first because at() throws on a missing key, which would hide the
        // answer that explains the failure.
        if (!answer.as_object().contains("data") || answer.at("data").at("check").is_null()) {
            ADD_FAILURE() << json::serialize(answer);
            co_return json::value();
        }
        co_return answer.at("data").at("check").at("config");
    }

    ids::SiteId site_;
    ids::DeviceId nas_;
};

// Stores one check of each type, asks for all of them with the same selection, and compares the
// member's name and fields. Settings missing from the stored config must come back as defaults: an
// icmp check stored as {} shows a timeout of 2000 and V4.
TEST_F(CheckObject, EachTypeShowsItsOwnMemberWithTheStoredSettings) {
    struct Case {
        const char* type;
        const char* config;
        const char* member;
        const char* shown;  // the member's fields as answered
    };
    // The order matters, because ids[1] and ids[4] below mean the tcp and dns rows. The tcp
    // timeout of 4294967295 does not fit GraphQL's signed 32-bit Int and is shown as 2147483647,
    // while the http timeout of 2147483646 just fits and stays as stored. An empty serverName
    // stays an empty string and does not become null.
    const Case cases[] = {
        {"icmp", "{}", "IcmpConfig", R"({"timeoutMs":2000,"ipVersion":"V4"})"},
        {"tcp", R"({"port": 65535, "timeoutMs": 4294967295})", "TcpConfig",
         R"({"port":65535,"timeoutMs":2147483647})"},
        {"tls", R"({"serverName": ""})", "TlsConfig",
         R"({"port":443,"serverName":"","timeoutMs":5000})"},
        {"http", R"({"url": "http://h.example/", "timeoutMs": 2147483646})", "HttpConfig",
         R"({"url":"http://h.example/","method":"GET","headers":[],"body":null,"maxRedirects":10,"acceptedStatus":[{"from":200,"to":299}],"keyword":null,"jsonQuery":null,"jsonExpected":null,"authKind":"NONE","verifyTls":true,"timeoutMs":2147483646})"},
        {"dns", R"({"name": "h.example", "recordType": "PTR", "resolver": "2001:db8::1"})",
         "DnsConfig",
         R"({"name":"h.example","recordType":"PTR","resolver":"2001:db8::1","expected":null})"},
        {"push", "{}", "PushConfig", "{}"},
        {"group", "{}", "GroupConfig", R"({"children":[]})"},
        {"docker", R"({"container": "web"})", "DockerConfig",
         R"({"container":"web","timeoutMs":10000})"},
        {"snmp", R"({"oid": "1.3.6.1.2.1.1.3.0", "version": "V3", "username": "ops"})",
         "SnmpConfig",
         R"({"port":161,"version":"V3","oid":"1.3.6.1.2.1.1.3.0","expected":null,"username":"ops","timeoutMs":5000})"},
        {"systemd", R"({"unit": "nginx.service"})", "SystemdConfig",
         R"({"unit":"nginx.service","timeoutMs":10000})"},
        {"tailscale_ping", "{}", "TailscalePingConfig", R"({"target":null,"timeoutMs":5000})"},
        {"domain_expiry", R"({"domain": "example.com"})", "DomainExpiryConfig",
         R"({"domain":"example.com","warnDays":30,"timeoutMs":10000})"},
    };
    // Runs parallel to `cases`: ids[i] is the check stored from cases[i].
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ids.push_back(add(c.type, c.type, c.config));
    }
    with_hub([&]() -> asio::awaitable<void> {
        // One selection serves all types, since only the fragment that matches the member adds
        // fields. PushConfig has no fragment here, so a push check answers with __typename alone.
        const std::string members =
            "{ __typename ... on IcmpConfig { timeoutMs ipVersion } ... on TcpConfig { port "
            "timeoutMs } ... on TlsConfig { port serverName timeoutMs } ... on HttpConfig { url "
            "method headers { name value } body maxRedirects acceptedStatus { from to } keyword "
            "jsonQuery jsonExpected authKind verifyTls timeoutMs } ... on DnsConfig { name "
            "recordType resolver expected } ... on GroupConfig { children { id } } ... on "
            "DockerConfig { container timeoutMs } ... on SnmpConfig { port version oid expected "
            "username timeoutMs } ... on SystemdConfig { unit timeoutMs } ... on "
            "TailscalePingConfig { target timeoutMs } ... on DomainExpiryConfig { domain warnDays "
            "timeoutMs } }";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            json::value shown = co_await config_of(ids[i], members);
            // config_of() has already recorded the failure, so the loop moves on to the remaining
            // types instead of throwing on the null value.
            if (!shown.is_object()) {
                continue;
            }
            EXPECT_EQ(shown.at("__typename"), cases[i].member) << cases[i].type;
            // The expected strings hold only the member's own fields, so the type name is checked
            // first and then removed.
            shown.as_object().erase("__typename");
            // Compared as objects: which order the keys come in is the engine's.
            EXPECT_EQ(shown, json::parse(cases[i].shown))
                << cases[i].type << " " << json::serialize(shown);
        }
        // A fragment of another member adds nothing, although both have `port`.
        json::value tcp = co_await config_of(ids[1],
                                             "{ ... on TlsConfig { port } ... on "
                                             "CheckConfig { __typename } }");
        EXPECT_EQ(json::serialize(tcp), R"({"__typename":"TcpConfig"})");
        // When no fragment matches, the config is an empty object rather than null.
        json::value dns = co_await config_of(ids[4], "{ ... on IcmpConfig { timeoutMs } }");
        EXPECT_EQ(json::serialize(dns), "{}");
    });
}

// "alpha" is stored first and would also come first if case were ignored. Bytewise, "Z" (0x5A)
// sorts before "a" (0x61), so Zeta has to lead.
TEST_F(CheckObject, AGroupListsItsOwnMembersInByteOrder) {
    const std::string group = add("group", "all", "{}");
    for (std::string name : {"alpha", "Zeta"}) {
        sql("insert into checks.checks (id, device_id, parent_id, parent_type, type, name) values "
            "(gen_random_uuid(), " +
            inv::quoted(nas_.to_string()) + ", " + inv::quoted(group) + ", 'group', 'icmp', " +
            inv::quoted(name) + ")");
    }
    // A check on the same device without a parent, which must not appear among the group's
    // children.
    add("icmp", "loose", "{}");
    with_hub([&]() -> asio::awaitable<void> {
        json::value shown = co_await config_of(
            group, "{ ... on GroupConfig { children { name parent { name } } } }");
        EXPECT_EQ(
            json::serialize(shown),
            R"({"children":[{"name":"Zeta","parent":{"name":"all"}},{"name":"alpha","parent":{"name":"all"}}]})");
    });
}

// Walks five heartbeats in pages of two, then tries page arguments that must be refused, an old
// cursor that must give an empty page, and the last heartbeat.
TEST_F(CheckObject, HeartbeatPagesNeitherRepeatNorSkipAndCursorsAreChecked) {
    const std::string id = add("icmp", "ping", "{}");
    // Cut to the minute, so that the loop can append its own seconds and the beats are exactly one
    // second apart.
    const std::string base = sql("select to_char(now() at time zone 'UTC', 'YYYY-MM-DD HH24:MI')");
    // Gives beats at :01.5 to :05.5. Only the newest is down, which lets the lastHeartbeat check
    // at the end tell it from the rest.
    for (int s = 1; s <= 5; ++s) {
        beat(id, base + ":0" + std::to_string(s) + ".5+00", s == 5 ? "down" : "up");
    }
    with_hub([&]() -> asio::awaitable<void> {
        // The arguments are taken by value because a coroutine parameter held by reference could
        // outlive the string it was made from.
        auto page = [&](std::string args) -> asio::awaitable<json::value> {
            co_return co_await post("{ check(id: \"" + id + "\") { heartbeats(" + args +
                                    ") { edges { cursor node { status } } pageInfo { hasNextPage "
                                    "endCursor } } } }");
        };
        std::vector<std::string> seen;
        std::string after;
        // Five beats make pages of 2, 2 and 1, so the walk must end in round 2. The limit of four
        // rounds keeps a hasNextPage that stays true from looping forever.
        for (int round = 0; round < 4; ++round) {
            const std::string args =
                after.empty() ? "first: 2" : "first: 2, after: \"" + after + "\"";
            json::value answer = co_await page(args);
            const auto& beats = answer.at("data").at("check").at("heartbeats");
            for (const auto& e : beats.at("edges").as_array()) {
                seen.emplace_back(e.at("cursor").as_string());
            }
            if (!beats.at("pageInfo").at("hasNextPage").as_bool()) {
                EXPECT_EQ(round, 2);
                break;
            }
            after = std::string(beats.at("pageInfo").at("endCursor").as_string());
        }
        PELKO_CO_ASSERT(seen.size() == 5u);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            // Past the three characters "h1." the cursor is a number. Each has to be strictly
            // smaller than the one before, which proves both newest first and no repeats; with the
            // count of five above, nothing was skipped either.
            EXPECT_GT(std::stoll(seen[i - 1].substr(3)), std::stoll(seen[i].substr(3)));
        }
        EXPECT_TRUE(seen[0].starts_with("h1.")) << seen[0];
        // The beats lie half a second past the full second, so a number ending in 500000 shows
        // that the cursor keeps microseconds.
        EXPECT_TRUE(seen[0].ends_with("500000")) << seen[0];

        struct Bad {
            const char* args;
            std::vector<std::string> fields;
        };
        // Page sizes just outside the range of 1 to 500, and cursors with a negative number,
        // another prefix, no number, a trailing space, a number too large or a capital H. The last
        // row breaks both arguments at once and expects both fields in a single error.
        const Bad bad[] = {
            {"first: 0", {"first"}},
            {"first: 501", {"first"}},
            {"after: \"h1.-1\"", {"after"}},
            {"after: \"h2.5\"", {"after"}},
            {"after: \"h1.\"", {"after"}},
            {"after: \"h1.5 \"", {"after"}},
            {"after: \"h1.253402300800000000\"", {"after"}},
            {"first: -1, after: \"H1.5\"", {"first", "after"}},
        };
        for (const Bad& b : bad) {
            json::value answer = co_await page(b.args);
            std::vector<std::string> fields;
            const auto& error = answer.at("errors").at(0);
            EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << b.args;
            for (const auto& f : error.at("extensions").at("fields").as_array()) {
                fields.emplace_back(f.at("field").as_string());
                EXPECT_EQ(f.at("message"), f.at("field") == "first"
                                               ? "Ask for between 1 and 500 items per page."
                                               : "That page cursor is not valid. Start again "
                                                 "from the first page.");
            }
            // Compared as lists, so the order counts: "first" is reported before "after".
            EXPECT_EQ(fields, b.fields) << b.args;
        }
        // A plus sign before the number is accepted. The cursor then points to a time long before
        // the stored beats, so the page is empty, has no next page and its endCursor is null.
        json::value oldest = co_await page("after: \"h1.+5\"");
        EXPECT_EQ(json::serialize(oldest.at("data").at("check").at("heartbeats")),
                  R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null}})");

        // Must be the fifth beat, the only one stored as down.
        auto last = co_await post("{ check(id: \"" + id +
                                  "\") { lastHeartbeat { status responseTimeMs message } } }");
        EXPECT_EQ(
            json::serialize(last),
            R"({"data":{"check":{"lastHeartbeat":{"status":"DOWN","responseTimeMs":12,"message":"ok"}}}})");
    });
}

// Days are counted from the hub's clock to the stored expiry date and rounded down. A certificate
// date counts only for checks that use TLS, and a domain date only for domain_expiry.
TEST_F(CheckObject, DaysLeftCountWholeDaysForTheTypesThatHaveThem) {
    // Taken in whole seconds, so that the SQL dates and the hub's clock start from exactly the
    // same instant.
    const std::string at = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    with_hub([&]() -> asio::awaitable<void> {
        // One second more than ten days, which rounds down to 10.
        const std::string ten = "to_timestamp(" + at + ") + interval '10 days 1 second'";
        // The scheme is in capitals on purpose: the URL must still count as https and show its
        // certificate's days.
        const std::string https = add("http", "s", R"({"url": "HTTPS://h.example/"})");
        const std::string http = add("http", "p", R"({"url": "http://h.example/"})");
        const std::string domain = add("domain_expiry", "d", R"({"domain": "example.com"})");
        const std::string tls = add("tls", "t", "{}");
        // The plain http check gets a certificate date as well, yet has to answer null, so the
        // scheme decides and not the stored column.
        sql("update checks.checks set cert_not_after = " + ten + " where type in ('http', 'tls')");
        // One second past the date must show -1. Rounding toward zero would give 0, as if the
        // domain still had part of a day left.
        sql("update checks.checks set domain_not_after = to_timestamp(" + at +
            ") - interval '1 second' where type = 'domain_expiry'");
        // Moves the clock from the time set in SetUp to the instant that the dates were built
        // from. If it stayed more than a second behind, the domain's date would still lie ahead
        // and the answer would not be -1.
        clock_.set(clock::Instant{std::chrono::seconds{std::stoll(at)}});
        struct Case {
            std::string id;
            const char* shown;
        };
        const Case cases[] = {
            {https, R"({"certificateDaysLeft":10,"domainDaysLeft":null,"type":"HTTP"})"},
            {http, R"({"certificateDaysLeft":null,"domainDaysLeft":null,"type":"HTTP"})"},
            {domain, R"({"certificateDaysLeft":null,"domainDaysLeft":-1,"type":"DOMAIN_EXPIRY"})"},
            {tls, R"({"certificateDaysLeft":10,"domainDaysLeft":null,"type":"TLS"})"},
        };
        for (const Case& c : cases) {
            auto answer = co_await post("{ check(id: \"" + c.id +
                                        "\") { certificateDaysLeft domainDaysLeft type } }");
            EXPECT_EQ(json::serialize(answer.at("data").at("check")), c.shown);
        }
    });
}

// Guards against one query per check: both heartbeat fields are asked for on fifty checks, and the
// statements that reach the heartbeat table are counted.
TEST_F(CheckObject, ADevicePageOfFiftyChecksReadsBeatsInOneStatementPerLoader) {
    constexpr int kChecks = 50;
    // Set before with_hub() and long enough for the keys of all fifty checks to gather in one
    // batch, even on a slow machine.
    hub_.loaders.window = std::chrono::milliseconds(250);
    db().count_statements();
    // The role that the hub's statements run under, used below to leave out the owner's and
    // superuser's queries.
    const std::string runtime = db().query_text(Login::Runtime, "select current_user");
    for (int i = 0; i < kChecks; ++i) {
        add("icmp", "c" + std::to_string(100 + i), "{}");
    }
    with_hub([&]() -> asio::awaitable<void> {
        // Done once with_hub() is running, so that neither the seeding nor earlier hub statements
        // count.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
        auto answer = co_await post("{ device(id: \"" + nas_.to_string() +
                                    "\") { checks { name lastHeartbeat { at } heartbeats(first: "
                                    "3) { edges { cursor } } } } }");
        // Makes the count below meaningful: the two statements must have served fifty checks, not
        // a shorter list.
        EXPECT_EQ(answer.at("data").at("device").at("checks").as_array().size(),
                  std::size_t(kChecks));
        // Lists the calls of each distinct statement, ordered by its text. "1,1" therefore means
        // two statements run once each, while a read per check would show 50 in one of the places.
        const std::string calls = db().query_text(
            Login::Superuser,
            "select coalesce(string_agg(calls::text, ',' order by query), '') from "
            "pg_stat_statements where dbid = (select oid from pg_database where datname = "
            "current_database()) and userid = (select oid from pg_roles where rolname = '" +
                runtime + "') and query like '%checks.heartbeats%'");
        EXPECT_EQ(calls, "1,1");
    });
}

// Seeds three checks with different states and asks for everything through the device's list, so a
// value that lands on the wrong check shows up in the answer.
TEST_F(CheckObject, StatusUptimeAndNotificationsShowWhatTheDatabaseHolds) {
    const ids::CheckId ping = inv::add_check(db(), nas_, "ping");
    // Stored as down, but being paused comes first, so it shows as UNKNOWN.
    inv::add_check(db(), nas_, "old", {.status = "down", .paused = true});
    const ids::CheckId disk = inv::add_check(db(), nas_, "disk", {.status = "down"});
    // Covers disk by name, which turns its stored down into MAINTENANCE.
    inv::add_window(db(), "disk swap", "UTC", R"({"kind":"manual"})", true,
                    {{"check", disk.to_string()}});
    // Five minutes back falls into the DAY window. The day buckets at 100 and 101 days back lie
    // outside it but inside YEAR.
    const std::string minute = sql("select (date_trunc('minute', now()) - interval '5 minutes')");
    const std::string day = sql("select (date_trunc('day', now()) - interval '100 days')");
    const std::string before = sql("select (date_trunc('day', now()) - interval '101 days')");
    // DAY is 3 / (3 + 1) = 0.75. For YEAR the two day buckets hold one up, one degraded and two
    // down. Degraded counts as up, so that is 2 / 4 = 0.5. The minute bucket stays out of it, as
    // adding it would give 5 / 8.
    inv::add_bucket(db(), "minute", ping, minute, 3, 1, 0);
    inv::add_bucket(db(), "day", ping, day, 1, 0, 1);
    inv::add_bucket(db(), "day", ping, before, 0, 2, 0);
    // Both channels are linked to ping alone. Alerts is on by default, but disk and old still show
    // no channels, because only stored links count. Alerts has the higher id and is listed first
    // by its name.
    sql("insert into notifications.channels (id, name, kind, on_by_default, settings) values "
        "('00000000-0000-7000-8000-000000000001', 'zulip', 'webhook', false, '{\"origin\":\"https://h.example\",\"method\":\"post\",\"headerNames\":[]}'), "
        "('00000000-0000-7000-8000-000000000002', 'Alerts', 'ntfy', true, '{\"server\":\"https://ntfy.sh\",\"priority\":3,\"tokenStored\":false}'); "
        "insert into notifications.check_channels (check_id, channel_id) values (" +
        inv::quoted(ping.to_string()) + ", '00000000-0000-7000-8000-000000000001'), (" +
        inv::quoted(ping.to_string()) +
        ", '00000000-0000-7000-8000-000000000002'); insert into notifications.check_settings "
        "(check_id, resend_every_beats) values (" +
        inv::quoted(ping.to_string()) + ", 1000)");
    with_hub([&]() -> asio::awaitable<void> {
        // The same field is asked for twice with different arguments, which GraphQL allows only
        // under different aliases, hence `day` and `year`. The answer is compared as text, so the
        // order of its keys and the form of its numbers matter too.
        auto answer = co_await post(
            "{ device(id: \"" + nas_.to_string() +
            "\") { checks { name status day: uptime(window: DAY) year: uptime(window: YEAR) "
            "notifications { channels { id name kind onByDefault } resendEveryBeats } } } }");
        // By name bytewise: disk, old, ping.
        EXPECT_EQ(
            json::serialize(answer),
            R"({"data":{"device":{"checks":[)"
            R"({"name":"disk","status":"MAINTENANCE","day":null,"year":null,"notifications":{"channels":[],"resendEveryBeats":0}},)"
            R"({"name":"old","status":"UNKNOWN","day":null,"year":null,"notifications":{"channels":[],"resendEveryBeats":0}},)"
            R"({"name":"ping","status":"UP","day":7.5E-1,"year":5E-1,"notifications":{"channels":[)"
            R"({"id":"00000000-0000-7000-8000-000000000002","name":"Alerts","kind":"NTFY","onByDefault":true},)"
            R"({"id":"00000000-0000-7000-8000-000000000001","name":"zulip","kind":"WEBHOOK","onByDefault":false}],)"
            R"("resendEveryBeats":1000}}]}}})");
    });
}

// The same guard as for heartbeats, applied to status, uptime and notifications, whose loaders
// need several statements for one batch.
TEST_F(CheckObject, ADevicePageOfFiftyChecksCostsOneBatchPerLoader) {
    constexpr int kChecks = 50;
    // As in the heartbeat test, the wait has to be long enough for fifty checks to join one batch.
    hub_.loaders.window = std::chrono::milliseconds(250);
    db().count_statements();
    const std::string runtime = db().query_text(Login::Runtime, "select current_user");
    for (int i = 0; i < kChecks; ++i) {
        add("icmp", "c" + std::to_string(100 + i), "{}");
    }
    with_hub([&]() -> asio::awaitable<void> {
        // Everything up to here, including the fifty inserts, must stay out of the counts.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
        auto answer = co_await post("{ device(id: \"" + nas_.to_string() +
                                    "\") { checks { status day: uptime(window: DAY) year: "
                                    "uptime(window: YEAR) notifications { channels { name } "
                                    "resendEveryBeats } } } }");
        EXPECT_EQ(answer.at("data").at("device").at("checks").as_array().size(),
                  std::size_t(kChecks));
        struct Case {
            const char* what;
            const char* pattern;  // a LIKE pattern over the statement's text
            const char* calls;
        };
        // The patterns match the text of the hub's SQL, and LIKE respects case, so rewording a
        // query or its column list means changing its pattern here. Where several statements
        // match, each has its own place in `calls`: uptime expects one for the minute table and
        // one for the day table.
        const Case cases[] = {
            {"the checks' devices", "SELECT id, device_id FROM checks.checks WHERE id = ANY%", "1"},
            {"the devices' standings", "SELECT id, device_id, parent_id, type, paused, status%",
             "1"},
            {"the windows in force", "%maintenance.%", "1"},
            {"one sum per window", "%checks.uptime_%", "1,1"},
            {"links, settings, channels", "%notifications.%", "1,1,1"},
        };
        for (const Case& c : cases) {
            // A pattern that matches nothing gives an empty string through coalesce, so a
            // statement that was renamed or did not run fails the comparison below.
            const std::string calls = db().query_text(
                Login::Superuser,
                "select coalesce(string_agg(calls::text, ',' order by query), '') from "
                "pg_stat_statements where dbid = (select oid from pg_database where datname = "
                "current_database()) and userid = (select oid from pg_roles where rolname = '" +
                    runtime + "') and query like '" + c.pattern + "'");
            EXPECT_EQ(calls, c.calls) << c.what;
        }
    });
}

}  // namespace
}  // namespace hub::fleet::checks::graphql
