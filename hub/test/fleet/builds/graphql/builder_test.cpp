// The builder API as a build computer meets it over /graphql: the caller
// check, claims and lapsed leases, progress reports and the stored log,
// upload addresses checked by the S3 stand-in, the upload report and the
// hand-over, the updates each change announces, and the lease sweep.

#include "fleet/builds/graphql/builder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/checks/probe/pki.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "scalars.hpp"
#include "support/graphql_hub.hpp"
#include "support/scripted_builder.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"
#include "testing/s3_standin.hpp"
#include "upkeep/builds.hpp"

namespace hub::fleet::builds {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// A braced list of literals in a coroutine's range-for trips GCC 12.
constexpr std::array<const char*, 2> kOnward = {"BUILDING", "UPLOADING"};
using namespace boost::asio::experimental::awaitable_operators;
using test_support::Answer;
using test_support::ScriptedBuilder;
using test_support::ScriptedFile;

constexpr const char* kLinux = "linux-x86_64";
constexpr const char* kDarwin = "darwin-universal";
// The names recur in the grants, the stored rows and the bucket keys. The image name carries
// version 1.4.0, so tests that send it need their builder on the 1.4.0 job; the 1.5.0 job further
// down spells out its own image name.
const std::string kSums = "SHA256SUMS";
const std::string kImage = "Pelko_1.4.0_amd64.AppImage";

// The first error of an answer: its message, or the messages of its field
// errors joined by " | "; its code beside.
std::string refusal(const Answer& a) {
    // Gives "CODE: message", or an empty string when the answer has no errors member. A body that
    // is not a JSON object also gives the empty string, so several tests look at the data as well.
    const json::value* errors =
        a.json.is_object() ? a.json.as_object().if_contains("errors") : nullptr;
    if (errors == nullptr) {
        return "";
    }
    // Only the first error is read. at() throws when a member is missing, so an error without
    // extensions.code or a message fails the test instead of passing as an odd string.
    const json::object& e = errors->as_array().at(0).as_object();
    const json::object& ext = e.at("extensions").as_object();
    std::string out = std::string(ext.at("code").as_string()) + ": ";
    // Field messages take the place of the error's own message. That is why the validation texts
    // expected below are the ones about a single field, such as the file list.
    if (const json::value* fields = ext.if_contains("fields")) {
        for (const json::value& f : fields->as_array()) {
            out += std::string(f.at("message").as_string());
        }
        return out;
    }
    return out + std::string(e.at("message").as_string());
}

// Returns a reference into the answer, so the answer must outlive it; keep the awaited answer in a
// variable when the result is kept. A field that is absent and a field that is null both come back
// as a null value.
const json::value& data(const Answer& a, std::string_view field) {
    static const json::value none;
    const json::value* d = a.json.is_object() ? a.json.as_object().if_contains("data") : nullptr;
    if (d == nullptr || !d->is_object() || !d->as_object().contains(field)) {
        return none;
    }
    return d->as_object().at(field);
}

// Copies the id out, so it may be called on a temporary answer. An empty string means the claim
// found no job or was refused; refusal() tells the two apart.
std::string job_id(const Answer& a, std::string_view field) {
    const json::value& v = data(a, field);
    return v.is_object() ? std::string(v.at("id").as_string()) : std::string();
}

// The digest is lower-case hex. The tests that send an upper-case digest compare the stored one
// with this form.
std::string sum_of(const std::string& content) {
    return publishing::sigv4::sha256_hex(content);
}

json::value file(std::string name, std::string sha, std::int64_t size) {
    return json::object{{"name", std::move(name)}, {"sha256", std::move(sha)}, {"size", size}};
}

// The BuildFileInput list of the files given by `file`. (No braced lists in
// the calls: their arrays inside an await trip GCC 12.)
template <class... F>
json::value files_json(F... files) {
    // The fold over the comma operator pushes from left to right, so the list keeps the order of
    // the arguments. The grant test relies on that when it reads the answer by index.
    json::array out;
    (out.push_back(std::move(files)), ...);
    return out;
}

// The tests act through ScriptedBuilder or hub_.post, as a real caller would, and then read the
// tables through sql() or column() to see what was really stored. A few call the jobs functions
// directly, to pick the caller or the instant themselves.
class BuilderApi : public ::testing::Test {
  protected:
    // The hub's clock starts at the real time and then moves only when a test advances it. Exact
    // comparisons with at() depend on this: two steps with no advance between them share one
    // instant.
    void SetUp() override {
        hub_.add_operator();
        // The stand-in checks expiry by its own clock.
        hub_.clock().set(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }

    // With the stand-in as this hub's release bucket.
    void with_bucket() {
        standin_.emplace("pelko-releases", "AKIDSTANDIN", "stand-in-secret");
        bucket_ = test_support::stand_in_bucket(*standin_);
        ASSERT_TRUE(bucket_ != nullptr);
        hub_.release_bucket = bucket_;
    }

    // One value read as the owner, off the hub's threads. (A plain function
    // in front: a literal handed straight to a coroutine trips GCC 12.)
    asio::awaitable<std::string> sql(std::string query) { return sql_of(std::move(query)); }
    // The query is copied into the lambda because it runs on another thread while this coroutine
    // is suspended; db refers into hub_, which outlives the wait. The helper reads one text value,
    // so the tests' writes end in a returning clause or a second select that supplies one.
    asio::awaitable<std::string> sql_of(std::string query) {
        const auto& db = hub_.database().database();
        auto run = [&db, query]() { return db.query_text(pelko::testing::Login::Owner, query); };
        auto answer = runtime::blocking(std::move(run));
        co_return co_await std::move(answer);
    }

    // The expression is pasted in as SQL, with j as the job's row. The cast makes a boolean read
    // "true" or "false", and coalesce turns an SQL null into the word "null", so an empty lease or
    // reason can be compared like any other value.
    asio::awaitable<std::string> column(std::string job, std::string expression) {
        return sql("select coalesce((" + expression +
                   ")::text, 'null') from builds.jobs j "
                   "where id = '" +
                   job + "'");
    }
    // Cut to microseconds, the finest step a PostgreSQL timestamp keeps, so that equality with a
    // stored column holds. The same text is compared with the expiresAt of an upload address.
    std::string at(std::chrono::seconds later = {}) {
        return scalars::date_time_text(
            std::chrono::floor<std::chrono::microseconds>(hub_.clock().now() + later));
    }

    // Uses the hub's own pool, bus and update channel, so a direct call to claim, report or
    // expire_leases works on the same jobs as the requests and reaches the same subscribers.
    jobs::BuildQueue queue() {
        return jobs::BuildQueue{hub_.pool(), hub_.bus(), hub_.build_updates};
    }

    // Claims, then moves the job to UPLOADING; its id.
    asio::awaitable<std::string> uploading(const ScriptedBuilder& b) {
        // The claim takes the oldest queued job of the builder's platform, so with several
        // releases queued the order of the calls decides which builder gets which. EXPECT does not
        // stop the coroutine: after a failure the id returned may be empty.
        auto claimed = co_await b.claim();
        const std::string job = job_id(claimed, "claimBuildJob");
        EXPECT_FALSE(job.empty()) << claimed.body;
        // BUILDING has to come before UPLOADING, which is the order of kOnward. Both reports must
        // succeed, or the later steps would be refused for the job's state and not for what they
        // test.
        for (const char* state : kOnward) {
            auto r = co_await b.report(job, std::string(state), {});
            EXPECT_EQ(refusal(r), "") << r.body;
        }
        co_return job;
    }

    test_support::GraphqlHub hub_;
    // Empty unless with_bucket() was called. Declared after hub_, so it is destroyed before it.
    std::optional<pelko::testing::S3StandIn> standin_;
    publishing::SharedBucket bucket_;
};

// Takes one builder through the ways the caller check can refuse it: a login in place of a builder
// token, a foreign address, and an enrolment that is gone. The log is captured from before the
// first request and read after the run has ended.
TEST_F(BuilderApi, AdmitsOnlyAnEnrolledBuilderFromItsAddress) {
    events::process_log::Capture log("warn");
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("ci-1"));

        auto login = co_await hub_.issue();
        auto by_login = co_await hub_.post(
            std::string(
                R"(mutation { claimBuildJob(platform: {os: LINUX, arch: X86_64}) { id } })"),
            {}, test_support::Headers(login.bearer()));
        EXPECT_EQ(refusal(by_login), "FORBIDDEN: Only a builder token may do this.");

        // Only the address differs from the builder's own headers. The token is still good, so
        // nothing but the address can cause this refusal.
        auto headers = b.headers();
        headers.client = asio::ip::make_address("10.0.0.6");
        auto elsewhere = co_await hub_.post(
            std::string(
                R"(mutation { claimBuildJob(platform: {os: LINUX, arch: X86_64}) { id } })"),
            {}, headers);
        EXPECT_EQ(refusal(elsewhere),
                  "FORBIDDEN: This builder must call from the address it enrolled from.");
        // A refused caller leaves no visit: last_seen_at is still null after the call from the
        // wrong address. The failing report below does set it.
        EXPECT_AWAITED_EQ(sql("select coalesce(last_seen_at::text, 'null') from builds.builders"),
                          "null");

        // Past the check the visit counts, even when the operation fails.
        auto missing = co_await b.report(std::string("01900000-0000-7000-8000-000000000999"),
                                         std::nullopt, {});
        EXPECT_EQ(refusal(missing), "NOT_FOUND: No such build job.");
        EXPECT_AWAITED_EQ(sql("select (last_seen_at = '" + at() + "')::text from builds.builders"),
                          "true");
        // Text that is no id at all is refused as VALIDATION, while the well-formed but unknown id
        // above got NOT_FOUND.
        auto bad_id = co_await b.report(std::string("x"), std::nullopt, {});
        EXPECT_EQ(refusal(bad_id), "VALIDATION: That id is not valid.");

        // The builder keeps its token and address; only its row goes. The returning clause is
        // there to give sql() a value to read.
        co_await sql("delete from builds.builders returning 'gone'");
        auto gone = co_await b.claim();
        EXPECT_EQ(refusal(gone), "FORBIDDEN: This builder is not enrolled.");
    });
    // Three calls above were answered FORBIDDEN, but just two of them are expected to leave this
    // warning. The search for "10.0.0" covers the address of either side, so a warning that named
    // the caller's address would fail here.
    int refused = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("builder request refused") != std::string::npos) {
            ++refused;
            EXPECT_NE(line.find("\"domain\":\"builds\""), std::string::npos) << line;
            EXPECT_EQ(line.find("10.0.0"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(refused, 2);

    Builder enrolled;
    enrolled.client_addr = asio::ip::make_address("10.0.0.5");
    EXPECT_TRUE(graphql::builder::calls_from(enrolled, asio::ip::make_address("10.0.0.5")));
    EXPECT_FALSE(graphql::builder::calls_from(enrolled, asio::ip::make_address("::ffff:10.0.0.5")));
    EXPECT_FALSE(graphql::builder::calls_from(enrolled, std::nullopt));
}

// Loopback is no exception: a call from another loopback address, or from
// the other family's, is another address than the one enrolled from.
TEST_F(BuilderApi, RefusesABuilderCallingFromAnotherLoopbackAddress) {
    struct Case {
        std::string enrolled;
        std::string caller;
    } cases[] = {
        {"10.0.0.5", "127.0.0.2"}, {"10.0.0.5", "::1"},  {"127.0.0.1", "127.0.0.2"},
        {"127.0.0.1", "::1"},      {"::1", "127.0.0.1"},
    };
    hub_.run([&]() -> asio::awaitable<void> {
        int n = 0;
        for (const Case& c : cases) {
            // A builder is enrolled for each pair, named ci-0 to ci-4. No job is queued in this
            // test: the refusal must come from the address, where an admitted caller would just
            // get a null job.
            auto enrolling =
                ScriptedBuilder::enrol(hub_, "ci-" + std::to_string(n++), std::string("linux"),
                                       std::string("x86_64"), c.enrolled);
            auto b = co_await std::move(enrolling);
            auto headers = b.headers();
            headers.client = asio::ip::make_address(c.caller);
            auto answer = co_await hub_.post(
                std::string(
                    R"(mutation { claimBuildJob(platform: {os: LINUX, arch: X86_64}) { id } })"),
                {}, headers);
            EXPECT_EQ(refusal(answer),
                      "FORBIDDEN: This builder must call from the address it enrolled from.")
                << c.enrolled << " called from " << c.caller;
        }
    });
}

// Three jobs stand in the queue: linux and darwin for 1.4.0, linux for 1.5.0. The two linux
// builders and the mac take one each. The intel builder finds nothing to build, so its claims
// serve only to end lapsed leases.
TEST_F(BuilderApi, ClaimsTheOldestJobOfItsPlatformUnderOneLease) {
    hub_.run([&]() -> asio::awaitable<void> {
        const std::string first = co_await test_support::queued_release(
            hub_, std::string("1.4.0"), std::string("linux-x86_64,darwin-universal"));
        const std::string second =
            co_await test_support::queued_release(hub_, std::string("1.5.0"), std::string(kLinux));
        auto linux_a = co_await ScriptedBuilder::enrol(hub_, std::string("linux-a"));
        auto linux_b =
            co_await ScriptedBuilder::enrol(hub_, std::string("linux-b"), std::string("linux"),
                                            std::string("x86_64"), std::string("10.0.0.7"));
        auto mac = co_await ScriptedBuilder::enrol(hub_, std::string("mac"), std::string("macos"),
                                                   std::string("aarch64"), std::string("10.0.0.8"));
        auto intel =
            co_await ScriptedBuilder::enrol(hub_, std::string("intel"), std::string("macos"),
                                            std::string("x86_64"), std::string("10.0.0.9"));

        // The claim names its platform, which must be the one stored at enrolment. A mismatch is a
        // refusal, not an empty answer.
        auto wrong =
            co_await linux_a.claim(std::pair<std::string, std::string>{"MACOS", "AARCH64"});
        EXPECT_EQ(refusal(wrong), "VALIDATION: This builder enrolled with another platform.");

        // Both linux jobs were made at one instant: the smaller id goes first.
        const std::string oldest = co_await sql(
            "select id::text from builds.jobs where target = 'linux-x86_64' order by id limit 1");
        auto a = co_await linux_a.claim();
        EXPECT_EQ(job_id(a, "claimBuildJob"), oldest) << a.body;
        EXPECT_EQ(data(a, "claimBuildJob").at("state"), "CLAIMED");
        // A claim gives a lease of 90 seconds from the hub's present instant.
        EXPECT_AWAITED_EQ(
            column(oldest, "j.lease_ends_at = '" + at(std::chrono::seconds(90)) + "'"), "true");
        // One lease per builder: the second linux job is still queued here, yet linux_a gets null
        // and no error, because it already holds a job.
        auto again = co_await linux_a.claim();
        EXPECT_TRUE(data(again, "claimBuildJob").is_null()) << again.body;

        auto b = co_await linux_b.claim();
        const std::string other = job_id(b, "claimBuildJob");
        EXPECT_FALSE(other.empty());
        EXPECT_NE(other, oldest);
        auto m = co_await mac.claim();
        const std::string darwin = job_id(m, "claimBuildJob");
        EXPECT_EQ(data(m, "claimBuildJob").at("target"), "DARWIN_UNIVERSAL");

        // A builder that builds nothing still ends every lapsed lease.
        hub_.clock().advance(std::chrono::seconds(90));
        auto none = co_await intel.claim();
        EXPECT_TRUE(data(none, "claimBuildJob").is_null()) << none.body;
        // The clock stands exactly at lease_ends_at, and that already counts as lapsed. The
        // aggregate needs no ordering, since the three rows are expected to read the same.
        EXPECT_AWAITED_EQ(sql("select string_agg(state || ' ' || attempts, ',') from builds.jobs"),
                          "queued 1,queued 1,queued 1");

        // Two more lapses of the oldest job fail it for good.
        for (int lapse = 2; lapse <= 3; ++lapse) {
            auto claimed = co_await linux_a.claim();
            EXPECT_EQ(job_id(claimed, "claimBuildJob"), oldest) << claimed.body;
            hub_.clock().advance(std::chrono::seconds(91));
            co_await intel.claim();
        }
        // The final 3 is the attempts column, apart from the "3 times" inside the reason.
        EXPECT_AWAITED_EQ(
            column(oldest, "j.state || ': ' || j.failure_reason || ' ' || j.attempts"),
            "failed: builder stopped 3 times 3");
        // One message in all: string_agg would join a second one with a bar, so the lapses that
        // only queued a job again must have logged nothing.
        EXPECT_AWAITED_EQ(sql("select string_agg(message, '|') from events.event_log"),
                          "The build of 1.4.0 for linux-x86_64 failed: builder stopped 3 times.");
        // The other linux job lapsed once and has waited in the queue since. Its single attempt
        // does not keep it from being claimed, and linux_a is free because its own job has failed.
        auto after = co_await linux_a.claim();
        EXPECT_EQ(job_id(after, "claimBuildJob"), other);
        (void)first;
        (void)second;
        (void)darwin;
    });
}

TEST_F(BuilderApi, GivesOneJobToOneOfTwoBuildersClaimingAtOnce) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto a = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("b"), std::string("linux"),
                                                 std::string("x86_64"), std::string("10.0.0.7"));
        // The && operator runs both claims at the same time and finishes when both have answered,
        // which is what makes them compete for the one job.
        auto [first, second] = co_await (a.claim() && b.claim());
        const bool a_got = data(first, "claimBuildJob").is_object();
        const bool b_got = data(second, "claimBuildJob").is_object();
        // Of two booleans, "not equal" means exactly one is true: not both builders, and not
        // neither. The loser gets a null job and no error.
        EXPECT_NE(a_got, b_got) << first.body << second.body;
        EXPECT_EQ(refusal(first), "");
        EXPECT_EQ(refusal(second), "");
    });
}

// The builder is removed in the gap between the caller check and the claim's own transaction. That
// gap cannot be hit reliably with requests, so the test calls jobs::claim itself with a Builder
// that carries only its id.
TEST_F(BuilderApi, ARevokedBuilderClaimsNothingAndEndsNoLease) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto a = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("b"), std::string("linux"),
                                                 std::string("x86_64"), std::string("10.0.0.7"));
        const std::string job = job_id(co_await a.claim(), "claimBuildJob");
        // One second past the 90 of the lease held by the other builder. A claim by an enrolled
        // builder would now end that lease, so the unchanged row at the end shows that the refused
        // one did nothing.
        hub_.clock().advance(std::chrono::seconds(91));
        // Revoked after the caller check, before the claim's transaction.
        Builder revoked;
        revoked.id = *BuilderId::parse(b.id());
        co_await sql("delete from builds.builders where id = '" + b.id() + "' returning 'gone'");
        const Instant now = floor_now(hub_.clock());
        auto claimed = co_await jobs::claim(queue(), revoked, now);
        // GoogleTest's ASSERT macros expand to a plain return, which a coroutine may not contain,
        // so assertions inside these lambdas use PELKO_CO_ASSERT.
        PELKO_CO_ASSERT(!(claimed.has_value()));
        EXPECT_EQ(claimed.error().kind, Error::Kind::Forbidden);
        EXPECT_EQ(claimed.error().text, "This builder is not enrolled.");
        // "claimed 0" means that the lapsed lease still stands and no attempt was counted.
        EXPECT_AWAITED_EQ(column(job, "j.state || ' ' || j.attempts"), "claimed 0");
    });
}

TEST_F(BuilderApi, NumbersReportedLinesAndKeepsTheLogWithinItsBudget) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::string job = job_id(co_await b.claim(), "claimBuildJob");
        const std::string lines =
            "select string_agg(sequence || '=' || text, ',' order by "
            "sequence) from builds.log_lines";

        const std::vector<std::string> three{"one", "two", "three"};
        const std::vector<std::string> two{"four", "five"};
        // A failure reason sent along with a state other than FAILED is dropped without an error,
        // as the null column below shows.
        auto r1 = co_await b.report(job, std::string("BUILDING"), three, std::string("ignored"));
        EXPECT_EQ(data(r1, "reportBuildJob").at("state"), "BUILDING") << r1.body;
        EXPECT_AWAITED_EQ(column(job, "j.failure_reason"), "null");
        // A report without a state keeps the job's state and only adds lines. The numbering goes
        // on from the stored sequence, so these two become 4 and 5.
        auto r2 = co_await b.report(job, std::nullopt, two);
        EXPECT_EQ(refusal(r2), "");
        EXPECT_AWAITED_EQ(sql(lines), "1=one,2=two,3=three,4=four,5=five");

        auto skipped = co_await b.report(job, std::string("UPLOADING"), {});
        EXPECT_EQ(refusal(skipped), "");
        // The state only moves forward; going back is a conflict.
        auto back = co_await b.report(job, std::string("BUILDING"), {});
        EXPECT_EQ(refusal(back), "CONFLICT: A uploading build job cannot become building.");

        // Too many lines: the whole report is refused, the lease kept.
        const std::string lease = co_await column(job, "j.lease_ends_at");
        hub_.clock().advance(std::chrono::seconds(10));
        auto many = co_await b.report(job, std::nullopt, std::vector<std::string>(1001, "x"));
        EXPECT_EQ(refusal(many), "VALIDATION: Send at most 1000 lines in one report.");
        EXPECT_AWAITED_EQ(column(job, "j.lease_ends_at"), lease);
        // The refused report used up no numbers either: the next accepted line will be number 6.
        EXPECT_AWAITED_EQ(column(job, "j.log_sequence"), "5");

        // Three reports of 1,000 lines of 1,000 bytes overflow 2 MiB.
        Builder caller;
        // Only the id is filled in, enough for jobs::report to match the lease. The direct call
        // also hands back the stored lines, from which the loop checks the last number: 1005,
        // 2005, then 3005.
        caller.id = *BuilderId::parse(b.id());
        for (int i = 0; i < 3; ++i) {
            Report report{*BuildJobId::parse(job), std::nullopt,
                          std::vector<std::string>(1000, std::string(1000, 'a' + i)), std::nullopt};
            auto stored =
                co_await jobs::report(queue(), caller, std::move(report), floor_now(hub_.clock()));
            PELKO_CO_ASSERT(stored.has_value());
            EXPECT_EQ(stored->lines.back().sequence, 5 + 1000 * (i + 1));
        }
        // Each line costs its bytes plus 64 against the budget, so one of these costs 1,064. Three
        // thousand would take 3,192,000, well over the 2,097,152 allowed.
        const std::string kept = co_await sql(
            "select sum(octet_length(text) + 64) || ' ' || min(sequence) from builds.log_lines");
        const auto space = kept.find(' ');
        const long total = std::stol(kept.substr(0, space));
        EXPECT_LE(total, 2097152);
        // Room for one more line would mean that too much was dropped. 1,971 lines take 2,097,144,
        // and a further 1,064 would pass the limit.
        EXPECT_GT(total + 1064, 2097152);
        // The oldest lines go first and the kept ones run on without a gap to 3005. With 1,971
        // kept, the smallest number is 3005 - 1971 + 1 = 1035, so the first five short lines are
        // gone as well.
        EXPECT_EQ(std::stol(kept.substr(space + 1)), 3005 - (total / 1064) + 1);

        const std::vector<std::string> last{"the end"};
        // FAILED is a final state: the last lines and the reason are stored and the lease ends
        // with the report. The builder then counts as any other caller without a lease, hence
        // FORBIDDEN for the late report.
        auto failed = co_await b.report(job, std::string("FAILED"), last, std::string("disk full"));
        EXPECT_EQ(data(failed, "reportBuildJob").at("state"), "FAILED") << failed.body;
        EXPECT_TRUE(data(failed, "reportBuildJob").at("leaseEndsAt").is_null());
        EXPECT_AWAITED_EQ(column(job, "j.failure_reason"), "disk full");
        auto late = co_await b.report(job, std::nullopt, {});
        EXPECT_EQ(refusal(late), "FORBIDDEN: This builder does not hold the job's lease.");
        EXPECT_AWAITED_EQ(sql("select message from events.event_log"),
                          "The build of 1.4.0 for linux-x86_64 failed: disk full.");
    });
}

TEST_F(BuilderApi, WithoutABucketRefusesUploadAddressesFirst) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::string job = job_id(co_await b.claim(), "claimBuildJob");
        // The empty list would be refused on a hub with a bucket, and so would a job that is not
        // yet uploading. Getting the publishing conflict shows that the bucket is looked for
        // before either of those checks.
        auto urls = co_await b.upload_urls(job, json::array{});
        EXPECT_EQ(refusal(urls), "CONFLICT: Publishing is not set up on this hub.");
    });
}

TEST_F(BuilderApi, GrantsUploadAddressesTheBucketAccepts) {
    with_bucket();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::string job = job_id(co_await b.claim(), "claimBuildJob");
        const std::string sums = "sums\n";
        const std::string image = "an image";
        const std::string sha = sum_of(sums);

        // One more than the limit of 8. The entries also repeat a name, so the answer shows that
        // the count is checked before the names.
        json::array nine;
        for (int i = 0; i < 9; ++i) {
            nine.push_back(file(kSums, sha, 5));
        }
        struct Refused {
            json::value files;
            const char* answer;
        };
        // The job is only claimed at this point, so every one of these requests is also too early.
        // That the first three get their own message shows the order: the number of files, then
        // their names, then the job's state. Names that differ only in case count as the same
        // name.
        const Refused before_uploading[] = {
            {json::array{}, "VALIDATION: Report 1 to 8 files."},
            {nine, "VALIDATION: Report 1 to 8 files."},
            {files_json(file(kSums, sha, 5), file("sha256sums", sha, 5)),
             "VALIDATION: Each file needs one plain file name, used once."},
            {files_json(file(kSums, sha, 5)),
             "CONFLICT: Upload the files while the job is uploading."},
        };
        for (const Refused& r : before_uploading) {
            auto answer = co_await b.upload_urls(job, r.files);
            EXPECT_EQ(refusal(answer), r.answer) << json::serialize(r.files);
        }
        for (const char* state : kOnward) {
            co_await b.report(job, std::string(state), {});
        }
        const std::string lease = co_await column(job, "j.lease_ends_at");
        hub_.clock().advance(std::chrono::seconds(5));
        // The name is plain and used once, but it belongs to a darwin release. The clock was moved
        // by 5 seconds so that a renewed lease would show; the refusal must neither renew it nor
        // store a file.
        auto foreign = co_await b.upload_urls(job, files_json(file("Pelko.app.tar.gz", sha, 5)));
        EXPECT_EQ(refusal(foreign),
                  "VALIDATION: A linux-x86_64 job uploads only its release files.");
        EXPECT_AWAITED_EQ(column(job, "j.lease_ends_at"), lease);
        EXPECT_AWAITED_EQ(sql("select count(*) from builds.job_files"), "0");

        // Digests are accepted in either case and stored in lower case, as the job_files check
        // below shows. The cast to unsigned char is needed because toupper is undefined for
        // negative values.
        std::string upper = sum_of(image);
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        auto granted =
            co_await b.upload_urls(job, files_json(file(kSums, sha, 5), file(kImage, upper, 8)));
        PELKO_CO_ASSERT((refusal(granted)) == (""));
        const json::array& urls = data(granted, "buildUploadUrls").as_array();
        PELKO_CO_ASSERT((urls.size()) == (2U));
        EXPECT_EQ(urls[0].at("name").as_string(), kSums);
        EXPECT_EQ(urls[1].at("name").as_string(), kImage);
        // The addresses last 900 seconds, far longer than the 90 seconds of the lease that the
        // same grant renews.
        EXPECT_EQ(urls[0].at("expiresAt").as_string(), at(std::chrono::seconds(900)));
        // The order of the headers is fixed: length, cache control, type. The altered copies below
        // pick the one to change by its index.
        EXPECT_EQ(
            json::serialize(urls[1].at("headers")),
            R"([{"name":"content-length","value":"8"},{"name":"cache-control","value":)"
            R"("public, max-age=3600"},{"name":"content-type","value":"application/vnd.appimage"}])");
        // Position 0 means that the address starts with this text. The question mark closes the
        // path, so nothing can follow the file name but the signed query.
        EXPECT_EQ(urls[0].at("url").as_string().find(
                      standin_->endpoint() + "/pelko-releases/linux-x86_64/1.4.0/SHA256SUMS?"),
                  0U);
        EXPECT_AWAITED_EQ(column(job, "j.lease_ends_at = '" + at(std::chrono::seconds(90)) + "'"),
                          "true");
        EXPECT_AWAITED_EQ(sql("select string_agg(name || ' ' || sha256, ',' order by name) from "
                              "builds.job_files"),
                          kImage + " " + sum_of(image) + "," + kSums + " " + sha);
        const std::string first_expiry = at(std::chrono::seconds(900));

        // The bucket takes the PUT with the three headers as given, and
        // nothing else.
        auto headers_of = [](const json::value& url) {
            // Makes a fresh copy for each use, so that changing one header for a refused PUT
            // leaves the later good one as it was granted.
            std::vector<std::pair<std::string, std::string>> out;
            for (const json::value& h : url.at("headers").as_array()) {
                out.emplace_back(std::string(h.at("name").as_string()),
                                 std::string(h.at("value").as_string()));
            }
            return out;
        };
        const std::string sums_url(urls[0].at("url").as_string());
        auto other_type = headers_of(urls[0]);
        other_type[2].second = "application/octet-stream";
        EXPECT_AWAITED_EQ(ScriptedBuilder::put(sums_url, other_type, sums), 403);
        // The header and the body agree with each other at 4 bytes. Only the signed length of 5 is
        // at odds with them, so the signature has to cover it.
        auto other_length = headers_of(urls[0]);
        other_length[0].second = "4";
        EXPECT_AWAITED_EQ(ScriptedBuilder::put(sums_url, other_length, "sums"), 403);
        const publishing::UploadUrl stale = bucket_->upload_url(
            "linux-x86_64/1.4.0", UploadedFile{kSums, sha, 5}, "text/plain; charset=utf-8",
            floor_now(hub_.clock()) - std::chrono::seconds(920));
        EXPECT_AWAITED_EQ(ScriptedBuilder::put(stale.url, stale.headers, sums), 403);
        // None of the three refused PUTs may leave an object behind. This has to be read before
        // the good PUT stores one.
        EXPECT_TRUE(standin_->objects().empty());
        EXPECT_AWAITED_EQ(ScriptedBuilder::put(sums_url, headers_of(urls[0]), sums), 200);
        const auto stored = standin_->objects();
        PELKO_CO_ASSERT((stored.size()) == (1U));
        EXPECT_EQ(stored[0].key, "linux-x86_64/1.4.0/SHA256SUMS");
        EXPECT_EQ(stored[0].size, 5);
        EXPECT_EQ(stored[0].content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(stored[0].cache_control, "public, max-age=3600");

        // A second grant of a subset replaces the first; the later expiry stays.
        hub_.clock().advance(std::chrono::seconds(30));
        // Only the sums are asked for again, so the image's row must go: the later upload report
        // is matched against the last grant. at() is read after the 30 seconds have passed, so the
        // expected expiry is that of the second grant.
        auto subset = co_await b.upload_urls(job, files_json(file(kSums, sha, 5)));
        PELKO_CO_ASSERT((refusal(subset)) == (""));
        EXPECT_AWAITED_EQ(sql("select string_agg(name, ',') from builds.job_files"), kSums);
        EXPECT_AWAITED_EQ(
            column(job, "j.upload_urls_expire_at = '" + at(std::chrono::seconds(900)) + "'"),
            "true");
        (void)first_expiry;
    });
}

TEST_F(BuilderApi, TheStandInChecksBotocoresSignatureAndServesTheAwsClient) {
    with_bucket();
    // The signature is the last query parameter, so changing the address's last character spoils
    // just that. Content-length is signed but taken out of the headers sent, because urllib sets
    // it from the 3-byte body. Python evaluates the arguments from left to right: the spoiled PUT
    // goes first.
    const std::string script = R"(
import subprocess, sys, urllib.request, urllib.error
from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
endpoint = sys.argv[1]
url = endpoint + "/pelko-releases/darwin-universal/1.4.0/Pelko.app.tar.gz"
headers = {"content-length": "3", "cache-control": "public, max-age=3600",
           "content-type": "application/gzip"}
r = AWSRequest(method="PUT", url=url, headers=headers)
S3SigV4QueryAuth(Credentials("AKIDSTANDIN", "stand-in-secret"), "s3", "auto",
                 expires=900).add_auth(r)
def put(address):
    h = dict(headers); del h["content-length"]
    try:
        return urllib.request.urlopen(urllib.request.Request(
            address, data=b"tar", method="PUT", headers=h)).status
    except urllib.error.HTTPError as e:
        return e.code
last = r.url[-1]
flipped = r.url[:-1] + ("0" if last != "0" else "1")
print(put(flipped), put(r.url))
)";
    const std::string file = ::testing::TempDir() + "/botocore_put.py";
    // The stream is a temporary, closed and flushed at the end of this statement, so the script is
    // complete before Python opens it.
    std::ofstream(file) << script;
    // Returns what the command printed and ignores its exit status, so a failed command shows only
    // through its output. If the pipe cannot be opened, the result is empty.
    auto run = [](const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            ::pclose(pipe);
        }
        return out;
    };
    // The redirect brings a Python error into the compared text, so a failing run shows its
    // traceback in the test's message.
    EXPECT_EQ(run("/usr/bin/python3 " + file + " " + standin_->endpoint() + " 2>&1"), "403 200\n");
    const std::string read = ::testing::TempDir() + "/read.bin";
    // The object goes into the file and the client's own output is thrown away. The && prints the
    // file only if the download succeeded, so a failure gives an empty string and never the
    // content of an older file. It reads the object that the PUT above has just stored.
    const std::string aws =
        "AWS_ACCESS_KEY_ID=AKIDSTANDIN AWS_SECRET_ACCESS_KEY=stand-in-secret "
        "AWS_CONFIG_FILE=/dev/null "
        "/usr/bin/aws --endpoint-url " +
        standin_->endpoint() +
        " --region auto s3api get-object --bucket pelko-releases --key "
        "darwin-universal/1.4.0/Pelko.app.tar.gz " +
        read + " > /dev/null 2>&1 && cat " + read;
    EXPECT_EQ(run(aws), "tar");
}

TEST_F(BuilderApi, UploadsOverHttpsToTheStandInOnATestHost) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    fleet::checks::probe::testing::TestPki pki;
    // The address is put into the certificate as an IP name because the endpoint is reached by
    // address; a client that checks the host would turn down a certificate without it.
    pki.issue("server", "IP:" + host.address(), "20200101000000Z", "20991231000000Z");
    // Gone before the host it runs on.
    const pelko::testing::S3StandIn standin("pelko-releases", "AKIDSTANDIN", "stand-in-secret",
                                            host, pki.path("server.pem"), pki.path("server.key"));
    // Opens the bucket from settings, the keys being read from files, where the other tests take a
    // ready-made one from stand_in_bucket.
    config::ReleaseSettings s;
    s.endpoint = standin.endpoint();
    s.bucket = "pelko-releases";
    s.public_base = "https://releases.example";
    s.access_key_id_file = standin.access_key_id_file();
    s.secret_access_key_file = standin.secret_file();
    auto bucket = publishing::Bucket::open(s);
    ASSERT_TRUE(bucket.has_value());
    hub_.release_bucket = std::make_shared<const publishing::Bucket>(std::move(*bucket));
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::vector<ScriptedFile> files{{kSums, "sums\n"}};
        // run_job plays the whole of a builder's part. A good run ends in UPLOADING and not in a
        // later state, because after the hand-over the rest is up to the hub.
        auto run = co_await b.run_job(files);
        EXPECT_EQ(run.state, "UPLOADING") << run.failure;
    });
    // Back in the plain test body, where the ordinary ASSERT is allowed again.
    ASSERT_EQ(standin.objects().size(), 1U);
    // The AWS client reads it back over TLS, checking the host's certificate.
    const std::string read = ::testing::TempDir() + "/sums.bin";
    // The CA bundle is the test's own, which signed the server certificate; the system's list
    // would not know it. As above, cat runs only after a successful download.
    const std::string aws =
        "AWS_ACCESS_KEY_ID=AKIDSTANDIN AWS_SECRET_ACCESS_KEY=stand-in-secret "
        "AWS_CONFIG_FILE=/dev/null /usr/bin/aws --ca-bundle " +
        pki.path("ca.pem") + " --endpoint-url " + standin.endpoint() +
        " --region auto s3api get-object --bucket pelko-releases --key "
        "linux-x86_64/1.4.0/SHA256SUMS " +
        read + " > /dev/null 2>&1 && cat " + read;
    std::string out;
    if (FILE* pipe = ::popen(aws.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    EXPECT_EQ(out, "sums\n");
}

TEST_F(BuilderApi, HandsTheReportedUploadToThePublisher) {
    with_bucket();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        // The second between the two releases makes 1.4.0 the older one for certain. Without it
        // both jobs would share one instant and their ids would decide, and the first builder
        // needs the 1.4.0 job for kImage to be a file of its release.
        hub_.clock().advance(std::chrono::seconds(1));
        co_await test_support::queued_release(hub_, std::string("1.5.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        auto other =
            co_await ScriptedBuilder::enrol(hub_, std::string("b"), std::string("linux"),
                                            std::string("x86_64"), std::string("10.0.0.7"));
        const std::string job = co_await uploading(b);
        // This job reaches UPLOADING but never asks for upload addresses, which the report without
        // a grant needs further down.
        const std::string ungranted = co_await uploading(other);
        const std::string sha = sum_of("sums\n");
        const std::string image_sha = sum_of("an image");
        auto granted = co_await b.upload_urls(
            job, files_json(file(kSums, sha, 5), file(kImage, image_sha, 8)));
        PELKO_CO_ASSERT((refusal(granted)) == (""));

        const std::string not_granted =
            "VALIDATION: Report the files the upload URLs were given for.";
        const std::string bad_feed = "VALIDATION: The feed is a JSON object of at most 64 KiB.";
        struct Case {
            const char* name;
            json::value files;
            std::string feed;
            std::string answer;
        };
        // The reported files must equal the granted ones in name, digest and size. The three bad
        // feeds come with a list that would be refused as well, so their answer shows that the
        // feed is checked first. In the last one the wrapping takes 8 bytes, which makes 65,537 in
        // all, one over 64 KiB.
        const Case refused[] = {
            {"subset", files_json(file(kSums, sha, 5)), "{}", not_granted},
            {"superset",
             files_json(file(kSums, sha, 5), file(kImage, image_sha, 8),
                        file("Pelko_1.4.0_amd64.zip", sha, 1)),
             "{}", not_granted},
            {"other size", files_json(file(kSums, sha, 5), file(kImage, image_sha, 9)), "{}",
             not_granted},
            {"array", files_json(file(kSums, sha, 5)), "[]", bad_feed},
            {"string", files_json(file(kSums, sha, 5)), "\"feed\"", bad_feed},
            {"65,537 bytes", files_json(file(kSums, sha, 5)),
             "{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}", bad_feed},
        };
        // Refused reports must not renew the lease; the 5 seconds make a renewal visible.
        const std::string lease = co_await column(job, "j.lease_ends_at");
        hub_.clock().advance(std::chrono::seconds(5));
        for (const Case& c : refused) {
            auto answer = co_await b.report_uploaded(job, c.files, c.feed);
            EXPECT_EQ(refusal(answer), c.answer) << c.name;
        }
        EXPECT_AWAITED_EQ(column(job, "j.lease_ends_at"), lease);
        // A job without any grant gets the same answer as one whose files differ from the grant.
        auto no_grant =
            co_await other.report_uploaded(ungranted, files_json(file(kSums, sha, 5)), "{}");
        EXPECT_EQ(refusal(no_grant), not_granted);

        std::string upper = image_sha;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The files come in another order than they were granted, and one digest is in upper case;
        // both still match. The feed is spread over two lines with its keys out of order, to be
        // compared with the stored text below.
        auto handed =
            co_await b.report_uploaded(job, files_json(file(kImage, upper, 8), file(kSums, sha, 5)),
                                       "{ \"b\": 1,\n \"a\": [true] }");
        PELKO_CO_ASSERT((refusal(handed)) == (""));
        EXPECT_EQ(data(handed, "reportBuildUploaded").at("state"), "UPLOADING");
        // The state stays UPLOADING after the hand-over. What marks it is the ended lease together
        // with publishing_since.
        EXPECT_TRUE(data(handed, "reportBuildUploaded").at("leaseEndsAt").is_null());
        EXPECT_AWAITED_EQ(column(job, "(j.publishing_since = '" + at() +
                                          "') || ' ' || "
                                          "j.publish_attempts || ' ' || (j.lease_ends_at is null)"),
                          "true 0 true");
        // The feed is stored in a normal form, with sorted keys and no spaces, and not as the
        // bytes that were sent.
        EXPECT_AWAITED_EQ(
            sql("select feed || ' ' || (reported_at = '" + at() + "') from builds.feeds"),
            R"({"a":[true],"b":1} true)");

        // Once handed over, the job answers each of the three builder calls with this conflict,
        // even where the files would not match the grant. A failed job, by contrast, answers that
        // the lease is not held.
        const std::string publishing = "CONFLICT: The hub is publishing this job.";
        EXPECT_EQ(refusal(co_await b.report(job, std::nullopt, {})), publishing);
        EXPECT_EQ(refusal(co_await b.upload_urls(job, files_json(file(kSums, sha, 5)))),
                  publishing);
        EXPECT_EQ(refusal(co_await b.report_uploaded(job, files_json(file(kSums, sha, 5)), "{}")),
                  publishing);
        // The lease is the hub's now: the builder may claim again.
        auto next = co_await b.claim();
        // Only the lack of a refusal is checked. No job is left to hand out: the 1.5.0 one is
        // still under the other builder's lease.
        EXPECT_EQ(refusal(next), "");
    });
}

TEST_F(BuilderApi, AnnouncesEveryCommittedChangeOfARunJob) {
    with_bucket();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        hub_.clock().advance(std::chrono::seconds(1));
        co_await test_support::queued_release(hub_, std::string("1.5.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        // Subscribed after the set-up and before the run, so the first update to arrive is the
        // claim.
        auto updates = hub_.build_updates.subscribe();
        const std::vector<ScriptedFile> files{{kSums, "sums\n"}, {kImage, "an image"}};
        auto run = co_await b.run_job(files);
        EXPECT_EQ(run.state, "UPLOADING") << run.failure;
        EXPECT_EQ(run.failure, "");
        std::vector<std::string> seen;
        // The outer value is empty once nothing is waiting, which ends the loop; the inner one
        // must hold an update.
        while (auto got = updates.try_recv()) {
            PELKO_CO_ASSERT(got->has_value());
            const JobUpdate& u = **got;
            std::string line(stored(u.job.state));
            for (const LogLine& l : u.log_lines) {
                line += " " + std::to_string(l.sequence) + ":" + l.text;
            }
            // The update of the hand-over has the same state as the one before it. Only the
            // missing lease tells them apart, so it is spelled out in the line.
            if (u.job.state == JobState::Uploading && !u.job.lease_ends_at) {
                line += " handed over";
            }
            seen.push_back(line);
        }
        // Four updates for the whole run. Granting the upload addresses renews the lease but is
        // not among them, and a line travels with the state change that it was reported with.
        EXPECT_EQ(seen, (std::vector<std::string>{"claimed", "building 1:entering BUILDING",
                                                  "uploading 2:entering UPLOADING",
                                                  "uploading handed over"}));
        EXPECT_EQ(standin_->objects().size(), 2U);

        // A refused report is rolled back and announces nothing.
        const std::vector<std::string> late{"late"};
        // The line sent along must not be announced either, since the report fails as a whole.
        auto refused = co_await b.report(run.job, std::string("BUILDING"), late);
        EXPECT_EQ(refusal(refused), "CONFLICT: The hub is publishing this job.");
        EXPECT_FALSE(updates.try_recv().has_value());

        // An upload the bucket refuses ends the job with the builder's reason.
        standin_->faults(1, "500");
        const std::vector<ScriptedFile> next{{kSums, "sums\n"},
                                             {"Pelko_1.5.0_amd64.AppImage", "x"}};
        auto broken = co_await b.run_job(next);
        EXPECT_EQ(broken.state, "FAILED");
        EXPECT_EQ(broken.failure, "the upload of SHA256SUMS got 500");
        // The event log holds this one message, so handing over the 1.4.0 job wrote none.
        EXPECT_AWAITED_EQ(
            sql("select message from events.event_log"),
            "The build of 1.5.0 for linux-x86_64 failed: the upload of SHA256SUMS got 500.");
    });
}

TEST_F(BuilderApi, TheSweepQueuesALapsedJobAgainInOnePass) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::string job = job_id(co_await b.claim(), "claimBuildJob");
        auto updates = hub_.build_updates.subscribe();
        // The instant is passed in, so the hub's clock need not move. At 89 seconds the lease of
        // 90 still stands; at exactly 90 it has lapsed.
        auto early = co_await jobs::expire_leases(
            queue(), floor_now(hub_.clock()) + std::chrono::seconds(89));
        PELKO_CO_ASSERT(early.has_value());
        EXPECT_AWAITED_EQ(column(job, "j.state"), "claimed");
        auto swept = co_await jobs::expire_leases(
            queue(), floor_now(hub_.clock()) + std::chrono::seconds(90));
        PELKO_CO_ASSERT(swept.has_value());
        // The job loses its link to the builder but keeps the name, which still tells who had it
        // last.
        EXPECT_AWAITED_EQ(column(job,
                                 "j.state || ' ' || j.attempts || ' ' || "
                                 "(j.builder_id is null) || ' ' || j.builder_name"),
                          "queued 1 true a");
        // Subscribed before both passes, so this also shows that the early pass announced nothing:
        // the only update is the one for the job queued again.
        auto got = updates.try_recv();
        PELKO_CO_ASSERT(got.has_value() && got->has_value());
        EXPECT_EQ((*got)->job.state, JobState::Queued);
        EXPECT_FALSE(updates.try_recv().has_value());
    });
}

TEST_F(BuilderApi, TheLeaseSweepLoopPassesAtOnceAndWarnsOfAFailedPass) {
    events::process_log::Capture log("warn");
    hub_.run([&]() -> asio::awaitable<void> {
        co_await test_support::queued_release(hub_, std::string("1.4.0"), std::string(kLinux));
        auto b = co_await ScriptedBuilder::enrol(hub_, std::string("a"));
        const std::string job = job_id(co_await b.claim(), "claimBuildJob");
        // The lease has lapsed before the loop starts, so its very first pass has something to do.
        hub_.clock().advance(std::chrono::seconds(90));
        const auto executor = co_await asio::this_coro::executor;
        const upkeep::Builds services{hub_.pool(), hub_.bus(), hub_.build_updates,
                                      hub_.shared_clock()};
        // Each state waited for with a deadline, read again every 10 ms.
        auto waited = [&](std::string expression, std::string wanted) -> asio::awaitable<bool> {
            // The deadline is in real time, because the hub's clock stands still while the test
            // waits. Sleeping between reads gives the sweep its turn to run.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                if (co_await column(job, expression) == wanted) {
                    co_return true;
                }
                co_await runtime::sleep_for(std::chrono::milliseconds(10));
            }
            co_return false;
        };
        auto sweep = upkeep::spawn_build_leases(executor, services);
        const bool requeued =
            co_await waited(std::string("j.state || ' ' || j.attempts"), std::string("queued 1"));
        EXPECT_TRUE(requeued);
        // The first loop is stopped before the next part, so that it cannot act on the job claimed
        // again below.
        sweep.abort();

        // A lapsed lease the sweep cannot end.
        co_await b.claim();
        hub_.clock().advance(std::chrono::seconds(90));
        // Comes after the claim, which must itself update the job. The owner takes the right from
        // the hub's runtime role, so the sweep's update fails in the database; the second
        // statement gives sql() a value to read.
        co_await sql("revoke update on builds.jobs from pelko_runtime; select 'revoked'");
        auto failing = upkeep::spawn_build_leases(executor, services);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool warned = false;
        while (!warned && std::chrono::steady_clock::now() < until) {
            for (const std::string& line : log.lines()) {
                // All three parts must stand in the same log line: the message, the job's name and
                // the kind of fault. Matches spread over several lines do not count.
                warned = warned || (line.find("scheduled job failed") != std::string::npos &&
                                    line.find("\"job\":\"build_leases\"") != std::string::npos &&
                                    line.find("\"fault\":\"database\"") != std::string::npos);
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
        }
        failing.abort();
        EXPECT_TRUE(warned);
    });
}

}  // namespace
}  // namespace hub::fleet::builds
