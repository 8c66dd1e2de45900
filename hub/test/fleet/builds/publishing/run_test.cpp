// Publishing jobs against the S3 stand-in: the files read back and checked,
// the updater archive signed (and the signature checked by minisign), the
// stable download copied and each platform's latest.json written; the
// stand-in's faults turned into refusals, retries and removals; and the
// publishing loop's passes (taking, holds, limits, a hub without a bucket).

#include "fleet/builds/publishing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/files.hpp"
#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "fleet/builds/publishing/tries.hpp"
#include "fleet/checks/probe/pki.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/blocking.hpp"
#include "scalars.hpp"
#include "support/graphql_hub.hpp"
#include "support/scripted_builder.hpp"
#include "support/updater_keys.hpp"
#include "testing/netns.hpp"
#include "testing/s3_standin.hpp"
#include "updater_signature/bytes.hpp"

namespace hub::fleet::builds {
namespace {

namespace asio = boost::asio;
using test_support::ScriptedFile;

// Serves both as the target of a job and as the one platform in its feed, so the same word is the
// folder of the release files and of latest.json.
constexpr const char* kLinux = "linux-x86_64";
// A target, not a platform of the feed: its jobs write darwin-aarch64/latest.json and
// darwin-x86_64/latest.json, while the release files lie under darwin-universal.
constexpr const char* kDarwin = "darwin-universal";

// Uses the hub's own SHA-256 helper. The same text goes into the SHA256SUMS lines, the upload
// address and the job_files rows, so the three agree unless a test spoils one on purpose.
std::string sum_of(const std::string& content) {
    return publishing::sigv4::sha256_hex(content);
}

// SHA256SUMS of the files.
std::string sums_of(const std::vector<ScriptedFile>& files) {
    std::string out;
    for (const ScriptedFile& f : files) {
        // Hash, two spaces, name, newline: the line format of sha256sum. The list cannot name
        // SHA256SUMS itself, so callers build it from the other files and append it afterwards.
        out += sum_of(f.content) + "  " + f.name + "\n";
    }
    return out;
}

// A folder removed with the test.
struct Folder {
    std::filesystem::path path;
    Folder() {
        // A writable array, not a literal, because mkdtemp replaces the X characters in place. It
        // returns a pointer into this array, which the path copies before the array goes out of
        // scope.
        char name[] = "/tmp/pelko-publishing-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// A shell command's output and exit status.
std::pair<int, std::string> shell(const std::string& command) {
    // Standard error is joined to the output so that a refusal by the command shows up in the text
    // a failed expectation prints.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Reads until fread gives nothing more, before pclose: a command with much output would
    // otherwise block on a full pipe while the test waits for it to end.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    // This is a wait status, not the bare exit code: a normal exit with 0 gives 0, while an exit
    // with 1 gives 256. Callers should compare it with 0 only.
    const int status = ::pclose(pipe);
    return {status, out};
}

class Publishing : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hub reaches the store only at addresses it may connect to: a
        // test host's, over TLS with the test's own CA.
        PELKO_SKIP_UNLESS_ROOT();
        // Comes after the root check, which ends SetUp early on a skipped test.
        hub_.add_operator();
        // The stand-in judges signing times by its own clock.
        hub_.clock().set(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        host_.emplace();
        pki_.issue("server", "IP:" + host_->address(), "20200101000000Z", "20991231000000Z");
        standin_.emplace("pelko-releases", "AKIDSTANDIN", "stand-in-secret", *host_,
                         pki_.path("server.pem"), pki_.path("server.key"));
        settings_.endpoint = standin_->endpoint();
        settings_.bucket = "pelko-releases";
        // The public address is the endpoint itself, so signed and public reads reach the same
        // log, where is_public tells them apart.
        settings_.public_base = standin_->endpoint();
        settings_.access_key_id_file = standin_->access_key_id_file();
        settings_.secret_access_key_file = standin_->secret_file();
        // Has to run before open_bucket, which takes the settings with the updater key in them.
        // The returned pair keeps the public half for minisign.
        keys_ = test_support::use_updater_key(settings_, folder_.path);
        auto opened = publishing::open_bucket(settings_);
        // Two checks: the first for an error while opening, the second for a bucket that is null.
        // A fatal failure in SetUp keeps the test body from running, so the tests can use bucket_
        // unchecked.
        ASSERT_TRUE(opened && *opened);
        bucket_ = *opened;
        hub_.release_bucket = bucket_;
        std::ifstream der(pki_.path("ca.der"), std::ios::binary);
        client_.extra_roots.emplace_back(std::istreambuf_iterator<char>(der),
                                         std::istreambuf_iterator<char>());
        client_.limits.connect = std::chrono::seconds(5);
        client_.limits.head = std::chrono::seconds(5);
        client_.limits.idle = std::chrono::seconds(2);
        client_.limits.write = std::chrono::seconds(3);
    }

    std::string now_text() {
        // Cut to microseconds, the finest step a PostgreSQL timestamp holds, so that a stored time
        // can be compared with this text for equality.
        const auto now = std::chrono::floor<std::chrono::microseconds>(hub_.clock().now());
        return scalars::date_time_text(now);
    }

    // Plain functions in front of the coroutines: a temporary handed
    // straight to a coroutine inside an await trips GCC 12.
    asio::awaitable<std::string> sql(std::string query) { return sql_of(std::move(query)); }
    // Takes the query by value because the coroutine may run after the caller's string is gone.
    // The inserts and updates passed here end in returning 'ok', which gives the query a text to
    // answer with.
    asio::awaitable<std::string> sql_of(std::string query) {
        const auto& db = hub_.database().database();
        // The lambda owns a copy of the query, and its reference to the database stays good
        // because hub_ lives as long as the fixture. The query blocks, so it goes through
        // runtime::blocking instead of holding up the coroutine's thread.
        auto run = [&db, query]() { return db.query_text(pelko::testing::Login::Owner, query); };
        auto answer = runtime::blocking(std::move(run));
        co_return co_await std::move(answer);
    }

    // The job's state and reason ("failed: <reason>").
    asio::awaitable<std::string> state_of(std::string job) {
        // In SQL, joining text with null gives null, so the coalesce is what makes a job without a
        // reason read as plain "published" or "uploading" and not as null.
        return sql(std::string() +
                   "select state || coalesce(': ' || failure_reason, '') from builds.jobs where "
                   "id = '" +
                   job + "'");
    }

    // minisign's check of the hub's signature string over `bytes`, written to
    // a file named `name`: its exit status and output.
    std::pair<int, std::string> minisign_verifies(const std::string& name, const std::string& bytes,
                                                  const std::string& signature) {
        // The hub's string is base64 around the whole minisign signature file, so it is decoded
        // once and written out as the file that -x names. The base64 lines inside that file stay
        // as they are.
        auto decoded = updater_signature::base64::decode(signature);
        if (!decoded) {
            return {-1, "the signature string is not base64"};
        }
        // Each stream is a temporary that closes at the end of its statement, so the three files
        // are flushed before minisign opens them.
        std::ofstream(folder_.path / name, std::ios::binary) << bytes;
        std::ofstream(folder_.path / "sig", std::ios::binary) << decoded->text();
        std::ofstream(folder_.path / "pub") << keys_.public_file;
        return shell(fmt::format("minisign -V -m {} -x {} -p {}", (folder_.path / name).string(),
                                 (folder_.path / "sig").string(), (folder_.path / "pub").string()));
    }

    // A feed naming `file` for every platform of the target.
    std::string feed_of(const std::string& version, const std::string& target,
                        const std::string& file) {
        // The address follows the bucket's key layout, for example
        // linux-x86_64/1.4.0/Pelko_1.4.0_amd64.AppImage under the endpoint. The feed has no
        // signature yet: that is what the builder proposes, and the hub adds the signature when it
        // writes latest.json.
        const std::string url =
            fmt::format("{}/{}/{}/{}", standin_->endpoint(), target, version, file);
        if (target == kLinux) {
            return fmt::format(
                R"({{"platforms":{{"linux-x86_64":{{"url":"{}"}}}},"version":"{}"}})", url,
                version);
        }
        // Any target but linux gets both darwin platforms. The address is used twice through {0},
        // so both name the same archive.
        return fmt::format(
            R"({{"platforms":{{"darwin-aarch64":{{"url":"{0}"}},"darwin-x86_64":{{"url":"{0}"}}}},"version":"{1}"}})",
            url, version);
    }

    // The release files of a linux job of `version`, SHA256SUMS last.
    static std::vector<ScriptedFile> linux_files(const std::string& version) {
        // The content names the version, so a look at the stable download tells which release it
        // holds. "AppImage of 3.0.0" is 17 bytes, the size a refusal message quotes further down.
        std::vector<ScriptedFile> files{
            {fmt::format("Pelko_{}_amd64.AppImage", version), "AppImage of " + version}};
        // The sums are worked out before the push, so the list covers the AppImage alone. Tests
        // rely on the order: files[0] is the AppImage.
        files.push_back({"SHA256SUMS", sums_of(files)});
        return files;
    }

    // A job of a new release uploaded through presigned addresses and handed
    // to publishing as the builder API leaves it; its id.
    asio::awaitable<std::string> handed(std::string version, std::string target,
                                        std::vector<ScriptedFile> files, std::string feed) {
        return handed_of(std::move(version), std::move(target), std::move(files), std::move(feed));
    }
    asio::awaitable<std::string> handed_of(std::string version, std::string target,
                                           std::vector<ScriptedFile> files, std::string feed) {
        // Queues a release, uploads its files, records them in job_files, moves the job straight
        // to uploading and adds the proposed feed. The states between are skipped, as only the
        // finished row matters to the publishing loop.
        auto queuing = test_support::queued_release(hub_, version, target);
        const std::string release = co_await std::move(queuing);
        const std::string which =
            "select id::text from builds.jobs where release_id = '" + release + "'";
        const std::string job = co_await sql(which);
        // Read once so that the upload addresses of one job are signed for the same moment.
        const Instant now = floor_now(hub_.clock());
        for (const ScriptedFile& f : files) {
            // Name, hash and size as the builder would report them. The same values are signed
            // into the address and stored in the row, and publishing later holds the bucket's
            // bytes against them.
            UploadedFile file{f.name, sum_of(f.content),
                              static_cast<std::int64_t>(f.content.size())};
            const Version v = *version::parse(version);
            // A name for which content_type gives nothing is uploaded as text/plain.
            auto type = publishing::files::content_type(*target_from_stored(target), v, f.name);
            const auto url =
                bucket_->upload_url(target + "/" + version, file, type.value_or("text/plain"), now);
            auto putting = test_support::ScriptedBuilder::put(url.url, url.headers, f.content);
            const int status = co_await std::move(putting);
            // EXPECT and not ASSERT: a fatal assertion uses a plain return, which does not compile
            // in a coroutine. Where going on would be pointless, the tests check again and leave
            // with co_return.
            EXPECT_EQ(status, 200) << f.name;
            const std::string row = fmt::format(
                "insert into builds.job_files (job_id, name, sha256, size_bytes) values ('{}', "
                "'{}', '{}', {}) returning 'ok'",
                job, f.name, file.sha256, file.size);
            co_await sql(row);
        }
        const std::string t = now_text();
        // The time stamps share one moment. A set publishing_since with zero attempts is a job
        // handed over and not yet tried; the same time later becomes the timestamp in the
        // signature's trusted comment.
        const std::string over = fmt::format(
            "update builds.jobs set state = 'uploading', claimed_at = '{0}', building_at = '{0}', "
            "uploading_at = '{0}', state_changed_at = '{0}', publishing_since = '{0}', "
            "publish_attempts = 0 where id = '{1}' returning 'ok'",
            t, job);
        co_await sql(over);
        // The feed goes between $$ marks, PostgreSQL's dollar quoting, so its JSON needs no
        // escaping.
        const std::string proposed = fmt::format(
            "insert into builds.feeds (job_id, feed, reported_at) values ('{}', $${}$$, '{}') "
            "returning 'ok'",
            job, feed, t);
        co_await sql(proposed);
        co_return job;
    }

    asio::awaitable<std::string> linux_job(std::string version) {
        // Not a coroutine itself: it builds the arguments and returns the awaitable of handed_of,
        // which owns them. The feed is made first, while files and version have not been moved
        // from.
        auto files = linux_files(version);
        std::string feed = feed_of(version, kLinux, files[0].name);
        return handed_of(std::move(version), std::string(kLinux), std::move(files),
                         std::move(feed));
    }

    jobs::BuildQueue queue() {
        // Built anew for each call over the hub's own pool, bus and update channel, so a
        // subscriber to hub_.build_updates sees what a pass changes.
        return jobs::BuildQueue{hub_.pool(), hub_.bus(), hub_.build_updates};
    }

    // One pass of the loop; its fault word, or "" when it succeeded.
    asio::awaitable<std::string> pass(
        std::chrono::steady_clock::duration limit = publishing::kRunLimit) {
        return pass_of(limit);
    }
    // An empty result means that the pass itself ran through, not that a job was published: a job
    // that failed or was held for a retry also gives "". Tests therefore read state_of after each
    // pass that matters.
    asio::awaitable<std::string> pass_of(std::chrono::steady_clock::duration limit) {
        auto running =
            publishing::publish_ready(queue(), bucket_, hub_.shared_clock(), client_, limit);
        auto done = co_await std::move(running);
        co_return done ? std::string() : std::string(fault(done.error()));
    }

    // The hold of a retried job has passed.
    void after_retry() { hub_.clock().advance(std::chrono::seconds(61)); }

    // The bucket keys the stand-in saw deleted, in order.
    std::vector<std::string> deleted() const {
        std::vector<std::string> out;
        for (const auto& r : standin_->log()) {
            if (r.method == "DELETE") {
                out.push_back(r.key);
            }
        }
        return out;
    }

    // Needed beside object(), whose empty answer does not tell a missing object from an empty one.
    bool stored(const std::string& key) const {
        for (const auto& o : standin_->objects()) {
            if (o.key == key) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed from the last to the first, so the folder outlives the members below
    // it, such as the settings and keys that refer to files in it.
    Folder folder_;
    test_support::GraphqlHub hub_;
    fleet::checks::probe::testing::TestPki pki_;
    // Optional, so that it is made in SetUp after the root check and a skipped test sets up no
    // network namespace.
    std::optional<pelko::testing::NetnsHost> host_;
    // Gone before the host it runs on.
    std::optional<pelko::testing::S3StandIn> standin_;
    config::ReleaseSettings settings_;
    test_support::TestKeyPair keys_;
    publishing::SharedBucket bucket_;
    // Handed to each pass by the tests, which may change its limits in between.
    publishing::transfer::Client client_;
};

// The undisturbed path from hand-over to published, checked from each side: the job row, the
// event, the update sent to subscribers, the stored objects with their headers, the request log
// and the signature.
TEST_F(Publishing, PublishesALinuxJobWhoseSignatureMinisignVerifies) {
    hub_.run([&]() -> asio::awaitable<void> {
        // Subscribed before the pass, so that its update is already waiting when try_recv looks
        // for it further down.
        auto updates = hub_.build_updates.subscribe();
        const std::string job = co_await linux_job("1.4.0");
        // The hand-over time in whole seconds, read while the job is still waiting. The signature
        // must carry this moment, not the time of signing.
        const std::string since = co_await sql(std::string(
            "select floor(extract(epoch from publishing_since))::bigint::text from builds.jobs"));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(job), "published");
        EXPECT_AWAITED_EQ(sql("select written::text from builds.feeds"), "{linux-x86_64}");
        EXPECT_AWAITED_EQ(sql("select string_agg(message, ' | ' order by at) from "
                              "events.event_log where source = 'hub'"),
                          "Pelko 1.4.0 for linux-x86_64 is published.");
        auto update = updates.try_recv();
        // The first test is for a receive error, the second for no update waiting. The check is
        // repeated below because a failed EXPECT goes on and the next use would read an empty
        // value.
        EXPECT_TRUE(update && *update);
        if (!(update && *update)) {
            co_return;
        }
        EXPECT_EQ((*update)->job.state, JobState::Published);

        const std::string image = "Pelko_1.4.0_amd64.AppImage";
        const std::string sig = standin_->object("linux-x86_64/1.4.0/" + image + ".sig");
        EXPECT_EQ(standin_->object("Pelko-x86_64.AppImage"), "AppImage of 1.4.0");
        const std::string feed = standin_->object("linux-x86_64/latest.json");
        // Compared as a whole string, so the order of the keys and the absence of spaces count
        // too. The signature in the feed must be exactly the content of the .sig object.
        EXPECT_EQ(
            feed,
            fmt::format(
                R"({{"platforms":{{"linux-x86_64":{{"signature":"{}","url":"{}/linux-x86_64/1.4.0/{}"}}}},"version":"1.4.0"}})",
                sig, standin_->endpoint(), image));
        // The feed must not be cached, since its key stays the same while its content moves to the
        // next release. The signature lies under a versioned key and may be kept for an hour.
        for (const auto& o : standin_->objects()) {
            if (o.key == "linux-x86_64/latest.json") {
                EXPECT_EQ(o.content_type, "application/json");
                EXPECT_EQ(o.cache_control, "no-cache");
            }
            if (o.key.ends_with(".sig")) {
                EXPECT_EQ(o.content_type, "text/plain; charset=utf-8");
                EXPECT_EQ(o.cache_control, "public, max-age=3600");
            }
        }
        // Every file was read back and checked at its public address.
        int public_reads = 0;
        for (const auto& r : standin_->log()) {
            public_reads += r.is_public ? 1 : 0;
        }
        // One read for the AppImage and one for SHA256SUMS, the job's two files.
        EXPECT_EQ(public_reads, 2);

        const auto [status, out] = minisign_verifies(image, "AppImage of 1.4.0", sig);
        EXPECT_EQ(status, 0) << out;
        // minisign prints the trusted comment when the signature verifies, and that comment is
        // itself signed. Finding the time, file and version there shows that they are bound to the
        // signature; the parts are separated by tabs.
        EXPECT_NE(out.find(fmt::format("Trusted comment: timestamp:{}\tfile:{}\tversion:1.4.0",
                                       since, image)),
                  std::string::npos)
            << out;
    });
}

// A file of many pieces, the last one short, is checked and signed whole
// while its digests are taken beside the read: it is published only when
// its SHA-256 covers every byte, and minisign takes the signature only when
// the signed digest does, in order.
TEST_F(Publishing, ChecksAndSignsAFileOfManyPieces) {
    std::string bytes;
    // Grows by 8 characters a turn until it reaches 5243003 bytes, so it ends at 5243008, the next
    // multiple of 8: 5 MiB and 128 bytes over, which leaves a short last piece.
    for (std::uint64_t i = 0; bytes.size() < (std::size_t{5} << 20) + 123; ++i) {
        // An odd multiplier taken modulo 2^32 gives each of these counters a different block. The
        // content never repeats, so a piece that is lost, doubled or out of order changes the
        // digest.
        bytes += fmt::format("{:08x}", (i * 2654435761U) & 0xffffffffU);
    }
    hub_.run([&]() -> asio::awaitable<void> {
        const std::string image = "Pelko_1.9.1_amd64.AppImage";
        std::vector<ScriptedFile> files{{image, bytes}};
        files.push_back({"SHA256SUMS", sums_of(files)});
        // Called directly and not through linux_job, because the content has to be the long text
        // in place of the short default.
        const std::string job = co_await handed(std::string("1.9.1"), std::string(kLinux), files,
                                                feed_of("1.9.1", kLinux, image));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(job), "published");
        const std::string sig = standin_->object("linux-x86_64/1.9.1/" + image + ".sig");
        const auto [status, out] = minisign_verifies(image, bytes, sig);
        EXPECT_EQ(status, 0) << out;
    });
}

TEST_F(Publishing, WritesBothDarwinFeedsInOrderWithOneArchive) {
    // Made before the run and read after it, so it must live outside the coroutine.
    events::process_log::Capture log("warn");
    hub_.run([&]() -> asio::awaitable<void> {
        // The look at SHA256SUMS after the feeds finds the store busy: only
        // a warning, the job is published.
        standin_->rule(
            R"({"key":"darwin-universal/2.0.0/SHA256SUMS","method":"HEAD","kind":"status","status":503,"after":2})");
        // The two files have different parts: the feed names the archive, which is signed, while
        // the disk image is what people download and is copied to Pelko.dmg.
        std::vector<ScriptedFile> files{{"Pelko.app.tar.gz", "archive"},
                                        {"Pelko_2.0.0_universal.dmg", "disk image"}};
        files.push_back({"SHA256SUMS", sums_of(files)});
        const std::string feed = feed_of("2.0.0", kDarwin, "Pelko.app.tar.gz");
        const std::string job =
            co_await handed(std::string("2.0.0"), std::string(kDarwin), files, feed);
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(job), "published");
        EXPECT_AWAITED_EQ(sql("select written::text from builds.feeds"),
                          "{darwin-aarch64,darwin-x86_64}");
        EXPECT_EQ(standin_->object("Pelko.dmg"), "disk image");
        std::vector<std::string> feeds;
        for (const auto& r : standin_->log()) {
            if (r.method == "PUT" && r.key.ends_with("latest.json")) {
                feeds.push_back(r.key);
            }
        }
        // The log keeps the order of the requests, so this fixes the order of the writes and also
        // that each feed is written once.
        EXPECT_EQ(feeds, (std::vector<std::string>{"darwin-aarch64/latest.json",
                                                   "darwin-x86_64/latest.json"}));
        // One document naming both platforms is stored under both keys, so they must match byte
        // for byte.
        EXPECT_EQ(standin_->object("darwin-aarch64/latest.json"),
                  standin_->object("darwin-x86_64/latest.json"));
        EXPECT_TRUE(stored("darwin-universal/2.0.0/Pelko.app.tar.gz.sig"));
    });
    int warned = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("publishing could not read a published file's ETag again") !=
            std::string::npos) {
            // Exactly one warning is expected, and its fault field must name the HEAD request that
            // the rule answered with 503.
            ++warned;
            EXPECT_NE(line.find("\"fault\":\"bucket head\""), std::string::npos) << line;
        }
    }
    EXPECT_EQ(warned, 1);
}

// Each case spoils one request of a fresh job; the job fails with the
// reason and, failed before any feed, its objects are removed.
TEST_F(Publishing, FailsAJobWhoseFilesAreNotWhatTheBuilderReported) {
    // A case's place in the list decides its version: the first runs as 3.0.0, the eighth as
    // 3.0.7. The reasons contain these versions, so a case put in the middle shifts the numbers of
    // those after it; add new ones at the end.
    struct Case {
        std::string name;
        std::string rule;  // {} around it; KEY stands for the AppImage's key
        std::string reason;
    } cases[] = {
        {"one byte more", "",
         "Pelko_3.0.0_amd64.AppImage is not the 17 bytes the builder reported."},
        {"no etag", R"("kind":"noetag","method":"GET")",
         "The release bucket gave no ETag for Pelko_3.0.1_amd64.AppImage."},
        {"129-byte etag", R"("kind":"longetag","method":"GET")",
         "The release bucket gave no ETag for Pelko_3.0.2_amd64.AppImage."},
        {"public redirect", R"("kind":"public301","method":"PUBLIC")",
         "Pelko_3.0.3_amd64.AppImage answered 301 at the public address, not 200."},
        {"replaced while signing", R"("kind":"replace","method":"GET","after":1,"etag":"\"x\"")",
         "Pelko_3.0.4_amd64.AppImage changed in the release bucket while the hub signed it."},
        {"replaced before the copy", R"("kind":"replace","method":"HEAD","etag":"\"x\"")",
         "The file behind Pelko-x86_64.AppImage changed in the release bucket after the hub "
         "checked it."},
        {"sums replaced before the feeds",
         R"("kind":"replace","method":"GET","after":1,"etag":"\"x\"","sums":true)",
         "SHA256SUMS changed in the release bucket after the hub checked it."},
        {"refused read", R"("kind":"status","method":"GET","status":403)",
         "Pelko_3.0.7_amd64.AppImage answered 403 in the release bucket, not 200."},
        {"replaced after signing", R"("kind":"replace","method":"GET","after":2,"etag":"\"x\"")",
         "Pelko_3.0.8_amd64.AppImage changed in the release bucket after the hub checked it."},
    };
    hub_.run([&]() -> asio::awaitable<void> {
        int n = 0;
        for (const Case& c : cases) {
            const std::string version = fmt::format("3.0.{}", n++);
            const std::string job = co_await linux_job(version);
            const std::string image = fmt::format("Pelko_{}_amd64.AppImage", version);
            const std::string key = fmt::format("linux-x86_64/{}/{}", version, image);
            if (c.rule.empty()) {
                // With no rule, the stored object itself is changed: 19 bytes where the builder
                // reported 17, so the size check refuses it.
                standin_->generate(key, 19);
            } else {
                std::string rule = c.rule;
                std::string target = key;
                // The "sums":true text in a rule is the mark by which this loop aims it at
                // SHA256SUMS and not at the AppImage.
                if (rule.find("\"sums\":true") != std::string::npos) {
                    target = fmt::format("linux-x86_64/{}/SHA256SUMS", version);
                }
                // Set after linux_job has uploaded the files, so the rule meets the requests of
                // publishing and not the builder's uploads.
                standin_->rule(fmt::format(R"({{"key":"{}",{}}})", target, rule));
            }
            // The log holds the deletions of earlier cases as well; these are cut off below before
            // the comparison.
            const auto before = deleted().size();
            const std::string fault = co_await pass();
            EXPECT_EQ(fault, "") << c.name;
            const std::string state = co_await state_of(job);
            EXPECT_EQ(state, "failed: " + c.reason) << c.name;
            // The space after the version in the pattern matters: without it 3.0.1 would also
            // match a version such as 3.0.10.
            const std::string event = co_await sql(fmt::format(
                "select message from events.event_log where message like 'The build of {} %'",
                version));
            EXPECT_EQ(event,
                      fmt::format("The build of {} for linux-x86_64 failed: {}", version, c.reason))
                << c.name;
            // No release is published in this test, so nothing may be left under the stable name
            // for the public to fetch.
            EXPECT_FALSE(stored("Pelko-x86_64.AppImage")) << c.name;
            auto gone = deleted();
            gone.erase(gone.begin(), gone.begin() + static_cast<std::ptrdiff_t>(before));
            // An exact list in order: the two uploaded files, then the signature. The signature's
            // key is deleted even where the job failed before signing, as after the refused read,
            // so the removal does not depend on how far the run came.
            EXPECT_EQ(gone,
                      (std::vector<std::string>{
                          key, fmt::format("linux-x86_64/{}/SHA256SUMS", version), key + ".sig"}))
                << c.name;
        }
    });
}

// What the public fetches agrees with the job's end: the stable download is
// the release latest.json names, or is gone while none is named. Cases run
// in order, each a new version; KEY stands for the job's SHA256SUMS.
TEST_F(Publishing, LeavesTheStableDownloadToTheReleaseTheFeedNames) {
    // The bucket and database carry over from case to case. The refused 1.4.4 and 1.4.5 expect the
    // bytes of 1.4.0 because that release was published before them, so the order cannot be
    // changed freely.
    struct Case {
        std::string name;
        std::string version;
        std::string rule;    // none: the job publishes undisturbed
        std::string state;   // the job's end
        std::string stable;  // the stable download's bytes; empty: not there
        std::string feed;    // the version latest.json names; empty: no feed
        std::string events;  // the hub's events of the version, " | " between
    } cases[] = {
        {"a feed write refused before any release", "1.3.0",
         R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"status","status":403})",
         "failed: The release bucket refused the write of linux-x86_64/latest.json (403).", "", "",
         "The build of 1.3.0 for linux-x86_64 failed: The release bucket refused the write of "
         "linux-x86_64/latest.json (403)."},
        {"a release", "1.4.0", "", "published", "AppImage of 1.4.0", "1.4.0",
         "Pelko 1.4.0 for linux-x86_64 is published."},
        {"SHA256SUMS replaced after its read", "1.4.4",
         R"({"key":"KEY","method":"GET","kind":"replace","etag":"\"x\""})",
         "failed: SHA256SUMS changed in the release bucket after the hub checked it.",
         "AppImage of 1.4.0", "1.4.0",
         "The build of 1.4.4 for linux-x86_64 failed: SHA256SUMS changed in the release bucket "
         "after the hub checked it."},
        {"a feed write refused after a release", "1.4.5",
         R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"status","status":403})",
         "failed: The release bucket refused the write of linux-x86_64/latest.json (403).",
         "AppImage of 1.4.0", "1.4.0",
         "The build of 1.4.5 for linux-x86_64 failed: The release bucket refused the write of "
         "linux-x86_64/latest.json (403)."},
        {"SHA256SUMS rewritten while latest.json is written", "1.5.0",
         R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"slowanswer","seconds":0,"replaces":"KEY","body":"rewritten\n"})",
         "published", "AppImage of 1.5.0", "1.5.0",
         "Pelko 1.5.0 for linux-x86_64 is published, but SHA256SUMS changed in the release "
         "bucket after the hub checked it. Check that the hub's clock keeps time (NTP). | Pelko "
         "1.5.0 for linux-x86_64 is published."},
    };
    hub_.run([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            const std::string job = co_await linux_job(c.version);
            if (!c.rule.empty()) {
                std::string rule = c.rule;
                // Replaces the first KEY only; the 3 is the length of that word. A rule without it
                // is used as it stands.
                if (const auto at = rule.find("KEY"); at != std::string::npos) {
                    rule.replace(at, 3, fmt::format("linux-x86_64/{}/SHA256SUMS", c.version));
                }
                standin_->rule(rule);
            }
            const std::string fault = co_await pass();
            EXPECT_EQ(fault, "") << c.name;
            const std::string state = co_await state_of(job);
            EXPECT_EQ(state, c.state) << c.name;
            EXPECT_EQ(stored("Pelko-x86_64.AppImage"), !c.stable.empty()) << c.name;
            EXPECT_EQ(standin_->object("Pelko-x86_64.AppImage"), c.stable) << c.name;
            const std::string feed = standin_->object("linux-x86_64/latest.json");
            EXPECT_EQ(feed.empty(), c.feed.empty()) << c.name;
            if (!c.feed.empty()) {
                EXPECT_NE(feed.find(fmt::format("\"version\":\"{}\"", c.feed)), std::string::npos)
                    << c.name << ": " << feed;
            }
            // The C collation sorts by bytes and so does not depend on the database's locale. The
            // two 1.5.0 events differ first after "published", where a comma (0x2C) sorts before a
            // full stop (0x2E), so the longer message comes first.
            const std::string events = co_await sql(
                fmt::format("select string_agg(message, ' | ' order by message collate \"C\") from "
                            "events.event_log where source = 'hub' and message like '% {} %'",
                            c.version));
            EXPECT_EQ(events, c.events) << c.name;
        }
    });
}

// Three kinds of trouble in a row, a 503, a stalled body and a dropped connection, count towards
// the same limit. The job stays in uploading after the first two and fails for good with the
// third.
TEST_F(Publishing, RetriesABusyBucketTwiceThenFailsAndRemovesTheFiles) {
    events::process_log::Capture log("warn");
    hub_.run([&]() -> asio::awaitable<void> {
        const std::string job = co_await linux_job("1.5.0");
        const std::string key = "linux-x86_64/1.5.0/Pelko_1.5.0_amd64.AppImage";
        // Busy, a body that stops, then busy again.
        standin_->rule(
            fmt::format(R"({{"key":"{}","method":"GET","kind":"status","status":503}})", key));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(job), "uploading");
        // The equality can be exact because the hub's clock stands still during the pass. The
        // expected "1 true" means one try counted and a hold of 60 seconds from that moment.
        const std::string held =
            "select publish_attempts || ' ' || (publish_held_until = "
            "timestamptz '" +
            now_text() + "' + interval '60 seconds')::text from builds.jobs";
        EXPECT_AWAITED_EQ(sql(held), "1 true");
        // Held: a pass before the hold ends takes nothing.
        EXPECT_AWAITED_EQ(pass(), "");
        // While tries are left the files must stay, since the next try reads them again.
        EXPECT_TRUE(deleted().empty());
        after_retry();
        standin_->rule(
            fmt::format(R"({{"key":"{}","method":"GET","kind":"stall","seconds":30}})", key));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(sql("select publish_attempts::text from builds.jobs"), "2");
        after_retry();
        standin_->rule(fmt::format(R"({{"key":"{}","method":"GET","kind":"drop"}})", key));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(job),
                          "failed: The release bucket could not be reached 3 times.");
        // The last failed try also clears the bucket. No feed write had begun, so no feed can name
        // these files and they may go.
        EXPECT_EQ(deleted(),
                  (std::vector<std::string>{key, "linux-x86_64/1.5.0/SHA256SUMS", key + ".sig"}));
    });
    int warned = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("publishing could not reach the bucket") != std::string::npos) {
            ++warned;
            // The log has the same fault word for the three kinds of trouble, and the attempt
            // number must rise 1, 2, 3 in the order of the lines.
            EXPECT_NE(line.find("\"fault\":\"bucket read\""), std::string::npos) << line;
            EXPECT_NE(line.find(fmt::format("\"attempt\":{}", warned)), std::string::npos) << line;
        }
    }
    EXPECT_EQ(warned, 3);
}

// The four jobs share one bucket, and the feed left by one is what the next finds. What they have
// in common is that files a feed might name are never deleted.
TEST_F(Publishing, TellsFeedWritesThatFailedFromOnesThatLanded) {
    hub_.run([&]() -> asio::awaitable<void> {
        // An error document in a 200, three times: the feed state is unknown
        // and every file stays.
        const std::string unknown = co_await linux_job("1.6.0");
        standin_->rule(
            R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"error200","count":3})");
        // The clock is moved after each pass, so the next one finds the hold over. The third pass
        // uses up the tries.
        for (int i = 0; i < 3; ++i) {
            EXPECT_AWAITED_EQ(pass(), "");
            after_retry();
        }
        // After an error in place of a plain answer the feed may or may not have been written.
        // Removing the files could break a feed that did land, so the job fails and they stay.
        EXPECT_AWAITED_EQ(state_of(unknown), "failed: Feed state unknown, check latest.json.");
        EXPECT_TRUE(deleted().empty());
        EXPECT_TRUE(stored("linux-x86_64/1.6.0/Pelko_1.6.0_amd64.AppImage.sig"));

        // A write answered too late that landed all the same counts.
        const std::string late = co_await linux_job("1.7.0");
        standin_->rule(
            R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"slowanswer","seconds":6})");
        // The answer takes 6 seconds and the client gives up after 5, so the write looks failed.
        // The job still ends as published in this same pass, with no retry.
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(late), "published");

        // A first feed write that failed is written again by the next try,
        // which finds no feed or an older one.
        const std::string again = co_await linux_job("1.8.0");
        standin_->rule(R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"error200"})");
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(again), "uploading");
        after_retry();
        // The rule spoiled a single write, so this second try goes through and replaces the 1.7.0
        // feed.
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(again), "published");
        EXPECT_NE(standin_->object("linux-x86_64/latest.json").find("\"version\":\"1.8.0\""),
                  std::string::npos);

        // A newer feed written meanwhile is not this job's to replace.
        const std::string other = co_await linux_job("1.9.0");
        standin_->rule(R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"error200"})");
        EXPECT_AWAITED_EQ(pass(), "");
        const std::string newer = R"({"version":"2.0.0"})";
        // The folder and the name join to linux-x86_64/latest.json, so the builder's kind of
        // upload address serves here to play another writer of the feed.
        const auto url = bucket_->upload_url(
            "linux-x86_64",
            UploadedFile{"latest.json", sum_of(newer), static_cast<std::int64_t>(newer.size())},
            "application/json", floor_now(hub_.clock()));
        auto putting = test_support::ScriptedBuilder::put(url.url, url.headers, newer);
        EXPECT_AWAITED_EQ(std::move(putting), 200);
        after_retry();
        EXPECT_AWAITED_EQ(pass(), "");
        // The second try finds 2.0.0 where it expected its own feed or an older one. It fails and
        // does not put 1.9.0 over the newer release.
        EXPECT_AWAITED_EQ(
            state_of(other),
            "failed: linux-x86_64/latest.json holds another feed than this job's; its "
            "files are kept.");
        // Covers the whole test: none of the four jobs, failed or published, had an object
        // removed.
        EXPECT_EQ(deleted(), std::vector<std::string>{});
    });
}

// A try that only confirms what an earlier try wrote (that try copied the
// download to the stable name and marked the feed write begun) and is
// refused gives the stable name back to the release latest.json names.
TEST_F(Publishing, ARefusedConfirmingTryPutsTheStableDownloadBack) {
    hub_.run([&]() -> asio::awaitable<void> {
        // A first release is needed so that there is something for the stable name to go back to.
        const std::string first = co_await linux_job("3.1.0");
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(first), "published");

        const std::string job = co_await linux_job("3.2.0");
        standin_->rule(R"({"key":"linux-x86_64/latest.json","method":"PUT","kind":"error200"})");
        EXPECT_AWAITED_EQ(pass(), "");
        // The feed write failed, so latest.json still names 3.1.0, while the stable download
        // already holds 3.2.0. This gap is what the refused try has to close.
        EXPECT_AWAITED_EQ(state_of(job), "uploading");
        EXPECT_EQ(standin_->object("Pelko-x86_64.AppImage"), "AppImage of 3.2.0")
            << "the copy stays for the try that confirms";

        standin_->rule(
            R"({"key":"linux-x86_64/3.2.0/Pelko_3.2.0_amd64.AppImage.sig","method":"GET",)"
            R"("kind":"status","status":403,"count":3})");
        after_retry();
        EXPECT_AWAITED_EQ(pass(), "");
        const std::string state = co_await state_of(job);
        // Only the start of the state is checked; which reason the refusal gives is not the point
        // here.
        EXPECT_TRUE(state.starts_with("failed: ")) << state;
        EXPECT_EQ(standin_->object("Pelko-x86_64.AppImage"), "AppImage of 3.1.0");
        EXPECT_NE(standin_->object("linux-x86_64/latest.json").find("\"version\":\"3.1.0\""),
                  std::string::npos);
    });
}

TEST_F(Publishing, TakesJobsInTurnWithinTheLoopsLimits) {
    hub_.run([&]() -> asio::awaitable<void> {
        // Upload addresses that expired at 12:00:00 wait until 12:02:00.
        const std::string waiting = co_await linux_job("4.0.0");
        // No where clause is needed, as this is the only job in the table.
        co_await sql(
            std::string("update builds.jobs set upload_urls_expire_at = '2030-01-02 "
                        "12:00:00+00' returning 'ok'"));
        const auto real_now = hub_.clock().now();
        // Two minutes after the addresses expire. One second earlier take must find nothing; at
        // this exact second the job is free, so the bound itself counts as past.
        const clock::Instant noon_two(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) +
                                      std::chrono::hours(12) + std::chrono::minutes(2));
        hub_.clock().set(noon_two - std::chrono::seconds(1));
        auto taking = publishing::tries::take(hub_.pool(), hub_.shared_clock());
        auto early = co_await std::move(taking);
        EXPECT_TRUE(early);
        if (!(early)) {
            co_return;
        }
        EXPECT_TRUE(std::holds_alternative<publishing::tries::Nothing>(*early));
        hub_.clock().advance(std::chrono::seconds(1));
        auto retaking = publishing::tries::take(hub_.pool(), hub_.shared_clock());
        auto taken = co_await std::move(retaking);
        EXPECT_TRUE(taken && std::holds_alternative<publishing::tries::Taken>(*taken));
        if (!(taken && std::holds_alternative<publishing::tries::Taken>(*taken))) {
            co_return;
        }
        const auto& work = std::get<publishing::tries::Taken>(*taken);
        // Taking the job already counts the try, so a run that never reports back still uses one
        // up.
        EXPECT_EQ(work.attempt, 1);
        EXPECT_EQ(work.work.files.size(), 2U);
        EXPECT_FALSE(work.work.published);

        // A try that no longer holds its job writes nothing.
        const publishing::tries::Services services{
            hub_.pool(), hub_.bus(), hub_.build_updates, hub_.shared_clock(), bucket_, client_};
        // The try in hand is number 1, but this names number 2, so it does not match the job row.
        // The outcome is dropped without an error and the job stays in uploading, which keeps a
        // late run from overwriting the work of a newer one.
        auto finishing = publishing::tries::finish(
            services, publishing::run::Outcome::refused("no"), work.job.id, 2);
        auto lost = co_await std::move(finishing);
        EXPECT_TRUE(lost);
        EXPECT_AWAITED_EQ(state_of(waiting), "uploading");

        // Out of tries: failed without a run, its files removed.
        hub_.clock().set(real_now);
        // Clears the hold and the expiry as well, so that the used-up count alone decides what the
        // pass does with the job.
        co_await sql(
            std::string("update builds.jobs set publish_attempts = 3, publish_held_until "
                        "= null, upload_urls_expire_at = null returning 'ok'"));
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(state_of(waiting), "failed: Publishing stopped 3 times without an end.");
        // The two uploaded files and the signature.
        EXPECT_EQ(deleted().size(), 3U);
    });
}

// A rebuild of the same version uploads under the same keys: a failed job's
// files stay while another job of its target and version may use them.
TEST_F(Publishing, KeepsTheFilesOfAFailedJobThatAnotherJobOfItsVersionShares) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await linux_job("8.0.0");
        // Taken through the loop's own function to get a BuildJob as remove_objects expects it.
        auto taking = publishing::tries::take(hub_.pool(), hub_.shared_clock());
        auto taken = co_await std::move(taking);
        EXPECT_TRUE(taken && std::holds_alternative<publishing::tries::Taken>(*taken));
        if (!taken || !std::holds_alternative<publishing::tries::Taken>(*taken)) {
            co_return;
        }
        const BuildJob failed = std::get<publishing::tries::Taken>(*taken).job;
        // Set by hand and not through finish, so the job is failed while its files still lie in
        // the bucket.
        co_await sql(std::string(
            "update builds.jobs set state = 'failed', failure_reason = 'x', publishing_since = "
            "null, publish_held_until = null returning 'ok'"));
        // A second release of the same version and target. Its job is only queued, which is
        // already enough to keep the shared files.
        co_await test_support::queued_release(hub_, std::string("8.0.0"), std::string(kLinux));
        const publishing::tries::Services services{
            hub_.pool(), hub_.bus(), hub_.build_updates, hub_.shared_clock(), bucket_, client_};
        auto keeping = publishing::tries::remove_objects(services, failed);
        const auto kept = co_await std::move(keeping);
        // Keeping the files is a success, not an error: the call does nothing and reports no
        // fault.
        EXPECT_TRUE(kept);
        EXPECT_TRUE(deleted().empty());
        // A cancelled job will not use the keys, so the same call with the same failed job now
        // removes them.
        co_await sql(std::string(
            "update builds.jobs set state = 'cancelled' where state = 'queued' returning 'ok'"));
        auto removing = publishing::tries::remove_objects(services, failed);
        const auto removed = co_await std::move(removing);
        EXPECT_TRUE(removed);
        EXPECT_EQ(deleted().size(), 3U);
    });
}

TEST_F(Publishing, PublishesFourJobsAPassAndStopsARunAtItsLimit) {
    hub_.run([&]() -> asio::awaitable<void> {
        // Jobs whose feed names another version fail at once, bucket unread.
        std::vector<std::string> jobs;
        for (int i = 0; i < 6; ++i) {
            const std::string version = fmt::format("5.0.{}", i);
            auto files = linux_files(version);
            // The version in the feed differs from the job's, which is refused before the bucket
            // is read. That keeps six jobs quick to run.
            const std::string feed = feed_of("9.9.9", kLinux, files[0].name);
            auto handing = handed(version, std::string(kLinux), files, feed);
            jobs.push_back(co_await std::move(handing));
        }
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(sql("select count(*)::text from builds.jobs where state = 'failed'"),
                          "4");
        // The fourth job handed over is among the first four taken, and the next pass takes the
        // remaining two.
        EXPECT_AWAITED_EQ(state_of(jobs[3]), "failed: The feed is not for version 5.0.3.");
        EXPECT_AWAITED_EQ(pass(), "");
        EXPECT_AWAITED_EQ(sql("select count(*)::text from builds.jobs where state = 'failed'"),
                          "6");

        // A run still reading when its limit passes ends as "time limit".
        events::process_log::Capture log("warn");
        const std::string slow = co_await linux_job("6.0.0");
        standin_->rule(
            R"({"key":"linux-x86_64/6.0.0/SHA256SUMS","method":"GET","kind":"stall","seconds":30})");
        // Raised from 2 to 60 seconds so that the idle limit cannot end the stalled read first.
        // With a stall of 30 seconds, only the run limit of 2 seconds given to the pass can stop
        // it.
        client_.limits.idle = std::chrono::seconds(60);
        EXPECT_AWAITED_EQ(pass(std::chrono::seconds(2)), "");
        // Running out of time is a fault that may pass, so the job waits for another try and does
        // not fail.
        EXPECT_AWAITED_EQ(state_of(slow), "uploading");
        bool warned = false;
        for (const std::string& line : log.lines()) {
            warned = warned || line.find("\"fault\":\"time limit\"") != std::string::npos;
        }
        EXPECT_TRUE(warned);
    });
}

// A bucket address the hub may not reach (loopback here, where a stand-in
// would log any request) turns publishing off at start with the reason the
// handed-over jobs fail with, and fails a job at its try with that reason
// instead of counting tries that never reached the bucket.
TEST_F(Publishing, TurnsPublishingOffForABucketAddressTheHubMayNotReach) {
    // Built without a host, so it listens on loopback. It is there to be refused, and its log
    // shows whether a request was sent all the same.
    pelko::testing::S3StandIn loopback("pelko-releases", "AKIDSTANDIN", "stand-in-secret");
    struct Case {
        std::string which;
        std::string config::ReleaseSettings::*setting;
    } cases[] = {{"endpoint", &config::ReleaseSettings::endpoint},
                 {"public address", &config::ReleaseSettings::public_base}};
    events::process_log::Capture log("warn");
    hub_.run([&]() -> asio::awaitable<void> {
        int n = 0;
        for (const Case& c : cases) {
            // A fresh copy for each case, so that exactly one of the two addresses is wrong while
            // the other stays good.
            config::ReleaseSettings settings = settings_;
            settings.*c.setting = loopback.endpoint();
            auto opened = publishing::open_bucket(settings);
            // Opening succeeds even with the bad address; it is judged later, by publisher at the
            // start and by publish_ready at a try.
            EXPECT_TRUE(opened && *opened) << c.which;
            if (!(opened && *opened)) {
                co_return;
            }
            const std::string reason = fmt::format(
                "The release bucket's {} {} resolves to an address the hub may not reach.", c.which,
                loopback.endpoint());
            auto starting = publishing::publisher(*opened, client_);
            const publishing::Publisher started = co_await std::move(starting);
            // A null bucket together with a reason is how publisher says that publishing is off.
            // The reason is passed on to publishing_off below, so the jobs fail with the same
            // words.
            EXPECT_TRUE(started.bucket == nullptr) << c.which;
            EXPECT_EQ(started.off, "Publishing is off on this hub. " + reason);
            const std::string handed_over = co_await linux_job(fmt::format("9.{}.0", n));
            auto passing =
                publishing::publishing_off(queue(), floor_now(hub_.clock()), started.off);
            auto off = co_await std::move(passing);
            EXPECT_TRUE(off) << c.which;
            EXPECT_AWAITED_EQ(state_of(handed_over),
                              "failed: Publishing is off on this hub. " + reason);

            // A name that moved after the start is found at the try.
            const std::string tried = co_await linux_job(fmt::format("9.{}.1", n));
            // Uses the opened bucket and not started.bucket, which is null here, so the try itself
            // has to find the bad address. The job fails on this first try, with the reason but
            // without the words that publishing is off.
            auto trying = publishing::publish_ready(queue(), *opened, hub_.shared_clock(), client_);
            auto done = co_await std::move(trying);
            EXPECT_TRUE(done) << c.which;
            EXPECT_AWAITED_EQ(state_of(tried), "failed: " + reason);
            ++n;
        }
    });
    // Neither the start nor the tries sent a request: the address was refused before any
    // connection was made.
    EXPECT_TRUE(loopback.log().empty());
    int off = 0;
    for (const std::string& line : log.lines()) {
        off += line.find(
                   "publishing is off: the release bucket resolves to an address the hub "
                   "may not reach") != std::string::npos
                   ? 1
                   : 0;
        // The other warning belongs to counted tries. Its absence shows that these jobs failed
        // outright and did not use up retries.
        EXPECT_EQ(line.find("publishing could not reach the bucket"), std::string::npos) << line;
    }
    // One line for each of the two cases, written at the start; the tries that came later add
    // none.
    EXPECT_EQ(off, 2);
}

TEST_F(Publishing, FailsEveryHandedOverJobOnAHubWithoutABucket) {
    hub_.run([&]() -> asio::awaitable<void> {
        auto updates = hub_.build_updates.subscribe();
        const std::string job = co_await linux_job("7.0.0");
        // Called without a reason, so the job gets the general text that names both possible
        // causes. The case above passes the reason found at the start instead.
        auto passing = publishing::publishing_off(queue(), floor_now(hub_.clock()));
        auto off = co_await std::move(passing);
        EXPECT_TRUE(off);
        EXPECT_AWAITED_EQ(
            state_of(job),
            "failed: Publishing is off on this hub: no release bucket, or no usable updater "
            "key (the hub log says which).");
        auto update = updates.try_recv();
        EXPECT_TRUE(update && *update);
        if (!(update && *update)) {
            co_return;
        }
        // Subscribers hear of this failure as they do of a published job, so a view that follows
        // the updates does not keep showing the job as uploading.
        EXPECT_EQ((*update)->job.state, JobState::Failed);
    });
}

}  // namespace
}  // namespace hub::fleet::builds
