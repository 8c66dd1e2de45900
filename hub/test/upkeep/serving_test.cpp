// The background jobs as the built hub runs them: serving starts the daily
// retention job at once, so a hub started on a database that kept too much
// drops the old day partitions within moments of its start and keeps the
// recent ones; the access pruning audits the builders of expired tokens;
// and the publishing loop publishes a job handed over once its upload
// addresses have expired.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/checks/probe/pki.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "support/updater_keys.hpp"
#include "testing/netns.hpp"
#include "testing/s3_standin.hpp"
#include "updater_signature/bytes.hpp"

namespace hub::upkeep {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using test_support::Login;

// Bounds both the wait for a log line and the polling of the database, so a job that does not run
// fails its test instead of hanging it.
constexpr std::chrono::seconds start_limit{40};
// Bounds the wait for the hub's exit, after SIGTERM or when a failed assertion collects its error
// output.
constexpr std::chrono::seconds stop_limit{20};

// The process id keeps test processes that run side by side apart; within one process, callers
// must pass different names. The stream is a temporary that closes at the end of its statement, so
// the text is written out before the path is returned. The caller removes the file.
std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

// Makes a predicate over one line of the hub's output that matches a JSON object such as
// {"fields":{"message":"hub started"}}. A line that is not JSON, or lacks these members, is no
// match rather than an error, so other output may stand between the log lines.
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
        // The whole text must be equal; a longer message that contains it does not match.
        return m != nullptr && m->is_string() && m->as_string() == text;
    };
}

// The partition of `parent` for the day `offset` days from the database's
// today, made by the owner with one row at its noon.
std::string day_with_row(std::string_view parent, int offset, std::string_view row) {
    // The name must be qualified by its schema: checks.heartbeats splits at the dot into checks
    // and heartbeats, which the SQL quotes as two separate identifiers.
    const auto dot = parent.find('.');
    // The bounds are put in as literals through execute, because create table takes no variables
    // there. The day begins at midnight UTC whatever the session's time zone: with offset -32 on
    // 2024-03-05, d is 2024-02-02 00:00 UTC and the partition is heartbeats_20240202. The row's
    // statement runs inside the same block after the partition exists, so it may use d.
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

// Puts one day on either side of each table's retention limit, starts the hub, and waits for its
// log to tell that the job ran before looking at which partitions are left.
TEST(RetentionWhileServing, DropsTheOldDaysSoonAfterStartAndKeepsTheRest) {
    test_support::MigratedDatabase db;
    // A heartbeat names a check, a check its device and a device its site, so these rows come
    // first.
    const auto site = inv::add_site(db.database(), "lab", "10.1.0.0/16");
    const auto check =
        inv::add_check(db.database(), inv::add_device(db.database(), site, "nas"), "ping");
    // Here d is the variable that the block of day_with_row declares; twelve hours after it lies
    // well inside the partition's one day.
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
        // The owner's login makes the partitions, while the hub below gets the runtime login's
        // address.
        db.run_sql(Login::Owner, day_with_row(parent, offset, row));
    }

    const std::string url = file_with("pelko-retention-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-retention-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    // Port 0 lets the kernel choose a free port, so hubs of tests that run at the same time do not
    // collide.
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    // The job may finish before or after the start's last line.
    ASSERT_TRUE(hub.wait_for_line(message_is("old event partitions dropped"), start_limit))
        << "the retention job runs at start: " << hub.wait(stop_limit).err;
    const auto& lines = hub.out_lines();
    // The lines read while waiting for the job are searched first; only if the start line is not
    // among them is it waited for.
    if (std::none_of(lines.begin(), lines.end(), message_is("hub started"))) {
        ASSERT_TRUE(hub.wait_for_line(message_is("hub started"), start_limit));
    }

    // Lists a table's partitions before today as day offsets, oldest first. The last eight
    // characters of the name are read as a date and today is subtracted: heartbeats_20240203 on
    // 2024-03-05 gives -31. Comparing names leaves out today's and later partitions, which works
    // because the fixed-width digits sort as the dates do.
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
    // The heartbeats have no wait of their own: this relies on their old partition being gone by
    // the time the line about events is logged.
    EXPECT_EQ(days("checks.heartbeats"), "-31");
    EXPECT_EQ(days("events.event_log"), "-91");
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from checks.heartbeats"), "1");
    // Counting by message leaves out events that the running hub may log itself.
    EXPECT_EQ(
        db.query_text(Login::Owner, "select count(*) from events.event_log where message = 'old'"),
        "1");

    // A status of 0 shows that the hub handles the signal and ends by itself; a process killed by
    // SIGTERM would not report it. The two files are removed only after it has gone.
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

TEST(AccessPruningWhileServing, AuditsTheBuildersOfExpiredTokens) {
    test_support::MigratedDatabase db;
    // Each insert selects from the table filled just before it, which holds a single row, so the
    // builder ends up tied to the token and the token to the operator. The token's expiry lies one
    // second back, so it has expired before the hub starts.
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
    // Joins the parts of an entry with spaces and the entries with semicolons, so a second entry
    // would show up in the comparison. Without entries the result is an empty string rather than
    // null, and the loop below keeps waiting on that.
    const std::string audited =
        "select coalesce(string_agg(operator_name || ' ' || action || ' ' || host(client_addr) "
        "|| ' ' || (change->>'name') || ' ' || (change->>'reason'), ';'), '') from "
        "events.audit_log where target_type = 'builder'";
    // The daily job runs once at start; its entry is there once it has run.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    std::string entries;
    // The query runs before the clock is looked at, so it is made at least once. When time runs
    // out, entries stays empty and the comparison below fails.
    while ((entries = db.query_text(Login::Owner, audited)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The parts are actor, action, address, builder name and reason. The actor is the hub itself
    // at the loopback address, not the operator op or the address the builder enrolled from.
    EXPECT_EQ(entries, "Pelko delete 127.0.0.1 linux-ci token expired");
    // Read as soon as the entry is seen, so the builder's row must be gone no later than its entry
    // appears.
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from builds.builders"), "0");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

// A shell command's output, or "" when it failed.
std::string output_of(const std::string& command) {
    // The command goes through the shell, so callers do their own quoting. The output is read to
    // its end before pclose, which waits for the command to exit.
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    // Output from a command that then failed is dropped. A command that succeeds silently gives an
    // empty string too, so callers that test for success make it print something, such as ok.
    return ::pclose(pipe) == 0 ? out : std::string();
}

TEST(PublishingWhileServing, PublishesAJobOnceItsUploadAddressesHaveExpired) {
    PELKO_SKIP_UNLESS_ROOT();
    test_support::MigratedDatabase db;
    pelko::testing::NetnsHost host;
    fleet::checks::probe::testing::TestPki pki;
    // The store is reached by its IP address, so the certificate has to name that address. Its
    // long validity also covers the hub's clock, which is moved forward below.
    pki.issue("server", "IP:" + host.address(), "20200101000000Z", "20991231000000Z");
    pelko::testing::S3StandIn standin("pelko-releases", "AKIDSTANDIN", "stand-in-secret", host,
                                      pki.path("server.pem"), pki.path("server.key"));
    const std::string folder =
        ::testing::TempDir() + "pelko-publishing-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    // These settings serve twice: the test opens the bucket with them to sign the uploads, and the
    // hub gets the same values through its environment.
    config::ReleaseSettings settings;
    settings.endpoint = standin.endpoint();
    settings.bucket = "pelko-releases";
    settings.public_base = standin.endpoint();
    settings.access_key_id_file = standin.access_key_id_file();
    settings.secret_access_key_file = standin.secret_file();
    // This has to come before the hub's environment is put together, which reads the updater key
    // and password paths from settings.
    const auto keys = test_support::use_updater_key(settings, folder);

    // The builder's uploads through presigned addresses, as the builder API
    // hands them out, and the job handed over to publishing just now.
    const std::string image = "Pelko_1.4.0_amd64.AppImage";
    const std::string content(300000, 'p');
    // One line as sha256sum writes it: the digest in hex, two spaces, the file name.
    const std::string sums =
        fleet::builds::publishing::sigv4::sha256_hex(content) + "  " + image + "\n";
    auto bucket = fleet::builds::publishing::Bucket::open(settings);
    ASSERT_TRUE(bucket);
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (const auto& [name, body, type] :
         {std::tuple{image, content, "application/vnd.appimage"},
          std::tuple{std::string("SHA256SUMS"), sums, "text/plain; charset=utf-8"}}) {
        const fleet::builds::UploadedFile file{name,
                                               fleet::builds::publishing::sigv4::sha256_hex(body),
                                               static_cast<std::int64_t>(body.size())};
        // The folder is target and version; the feed's address and the job's row below must name
        // the same two.
        const auto url = bucket->upload_url("linux-x86_64/1.4.0", file, type, now);
        const std::string body_file = folder + "/" + name;
        std::ofstream(body_file, std::ios::binary) << body;
        // The option -k accepts the test's own certificate authority, --fail turns an HTTP error
        // into a failing exit status, and --data-binary sends the bytes unchanged.
        std::string command = "curl -sS -k --fail -X PUT --data-binary @" + body_file;
        // Under SigV4 a signed header must reach the store with the value that was signed, so the
        // headers that came with the address are sent as given.
        for (const auto& [header, value] : url.headers) {
            command += " -H '" + header + ": " + value + "'";
        }
        // A successful upload prints nothing by itself; -w ok makes it differ from a failed one,
        // for which output_of gives an empty string.
        ASSERT_FALSE(output_of(command + " -o /dev/null -w ok '" + url.url + "'").empty()) << name;
    }
    // The feed as reported has no signature; the published one read at the end must have gained
    // it. The doubled braces are fmt's escape for single ones.
    const std::string feed = fmt::format(
        R"({{"platforms":{{"linux-x86_64":{{"url":"{}/linux-x86_64/1.4.0/{}"}}}},"version":"1.4.0"}})",
        standin.endpoint(), image);
    // Fixed ids let the rows refer to each other. The job is still uploading but has
    // publishing_since set, and its addresses run out 900 seconds from now. The digests and sizes
    // are those of the uploaded files, and the dollar quotes carry the feed's JSON without
    // escaping.
    db.run_sql(
        Login::Owner,
        fmt::format(R"sql(
insert into access.operators (id, username, password_hash, created_at)
    values ('01900000-0000-7000-8000-0000000000a1', 'op', 'x', now());
insert into builds.releases (id, version, commit_sha, created_by, created_by_name, created_at)
    values ('01900000-0000-7000-8000-0000000000b1', '1.4.0', repeat('c', 40),
            '01900000-0000-7000-8000-0000000000a1', 'op', now());
insert into builds.jobs (id, release_id, target, version, state, created_at, queued_at,
        claimed_at, building_at, uploading_at, state_changed_at, publishing_since,
        upload_urls_expire_at)
    values ('01900000-0000-7000-8000-0000000000c1', '01900000-0000-7000-8000-0000000000b1',
            'linux-x86_64', '1.4.0', 'uploading', now(), now(), now(), now(), now(), now(), now(),
            now() + interval '900 seconds');
insert into builds.job_files (job_id, name, sha256, size_bytes) values
    ('01900000-0000-7000-8000-0000000000c1', '{0}', '{1}', {2}),
    ('01900000-0000-7000-8000-0000000000c1', 'SHA256SUMS', '{3}', {4});
insert into builds.feeds (job_id, feed, reported_at)
    values ('01900000-0000-7000-8000-0000000000c1', $${5}$$, now());
)sql",
                    image, fleet::builds::publishing::sigv4::sha256_hex(content), content.size(),
                    fleet::builds::publishing::sigv4::sha256_hex(sums), sums.size(), feed));

    // The hub's clock, and the store's, 1021 s on: the addresses expired
    // 121 s ago.
    standin.clock_offset(1021);
    const std::string url = file_with("pelko-publishing-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-publishing-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    // The preloaded library moves the wall clock of the hub alone and leaves the monotonic clock
    // as it is. The store's clock moves by the same amount because SigV4 requests carry their
    // signing time. SSL_CERT_FILE makes the hub accept the store's certificate.
    test_support::Running hub(
        test_support::hub_binary, {},
        {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
         "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key,
         "PELKO_RELEASES_ENDPOINT=" + settings.endpoint,
         "PELKO_RELEASES_PUBLIC_BASE=" + settings.public_base,
         "PELKO_RELEASES_ACCESS_KEY_ID_FILE=" + settings.access_key_id_file.string(),
         "PELKO_RELEASES_SECRET_ACCESS_KEY_FILE=" + settings.secret_access_key_file.string(),
         "PELKO_UPDATER_PUBLIC_KEY=" + keys.public_file,
         "PELKO_UPDATER_KEY_FILE=" + settings.updater_key_file.string(),
         "PELKO_UPDATER_KEY_PASSWORD_FILE=" + settings.updater_key_password_file.string(),
         "SSL_CERT_FILE=" + pki.path("ca.pem"),
         "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "FAKETIME=+1021",
         "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_NO_CACHE=1"});
    ASSERT_TRUE(hub.wait_for_line(message_is("hub started"), start_limit))
        << hub.wait(stop_limit).err;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    std::string state;
    // Only the state published ends the loop early; a job that fails is polled until the deadline,
    // and its failure reason is then printed.
    while ((state = db.query_text(Login::Owner, "select state from builds.jobs")) != "published" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state, "published") << db.query_text(
        Login::Owner, "select coalesce(failure_reason, '') from builds.jobs");

    // What a desktop reads: the public feed, whose signature minisign checks
    // against the archive at its public address, and the stable download.
    const std::string latest =
        output_of("curl -sS -k --fail " + standin.endpoint() + "/linux-x86_64/latest.json");
    // This parse throws on an empty or broken feed, which fails the test here.
    const auto document = json::parse(latest);
    const std::string signature(
        document.at("platforms").at("linux-x86_64").at("signature").as_string());
    // The feed carries the signature file's text in base64; minisign wants the decoded text in a
    // file.
    auto text = updater_signature::base64::decode(signature);
    ASSERT_TRUE(text);
    std::ofstream(folder + "/sig", std::ios::binary) << text->text();
    // Despite its name, public_file holds the key file's text and not a path, so it is written out
    // for minisign.
    std::ofstream(folder + "/pub") << keys.public_file;
    // The commands are chained, so ok is printed only if the download succeeded and the signature
    // fits it.
    EXPECT_FALSE(output_of("curl -sS -k --fail -o " + folder + "/download " + standin.endpoint() +
                           "/linux-x86_64/1.4.0/" + image + " && minisign -V -q -m " + folder +
                           "/download -x " + folder + "/sig -p " + folder + "/pub && echo ok")
                     .empty());
    // The address without a version must give the very bytes that were uploaded under the
    // version's folder.
    EXPECT_EQ(output_of("curl -sS -k --fail " + standin.endpoint() + "/Pelko-x86_64.AppImage"),
              content);

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace hub::upkeep
