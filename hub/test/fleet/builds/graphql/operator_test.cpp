// The operator's API of the build queue over /graphql: who may read and
// change it, release creation on hubs with and without a release bucket,
// the next version, the release list's pages and cursors, job logs and
// their cost, cancellation, builder enrolment and revocation with their
// audit rows, the job update stream, and one release from creation to a
// builder's hand-over.

#include "fleet/builds/graphql/operator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fleet/access/identity.hpp"
#include "fleet/builds/jobs.hpp"
#include "fleet/builds/page.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "graphql/execution.hpp"
#include "graphql/parser.hpp"
#include "graphql/subscription.hpp"
#include "graphql/validation.hpp"
#include "runtime/blocking.hpp"
#include "scalars.hpp"
#include "schema/schema.hpp"
#include "support/graphql_hub.hpp"
#include "support/scripted_builder.hpp"
#include "testing/async.hpp"
#include "testing/s3_standin.hpp"

namespace hub::fleet::builds {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::Answer;
using test_support::Headers;
using test_support::ScriptedBuilder;

// Forty lower-case hex digits, the form in which a commit is stored; the creation test sends it in
// upper case and expects exactly this text back.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// Names Linux twice and after Darwin, so that one list shows two rules: a repeated target gives
// one job, and the answer's job order does not follow the order sent.
const std::string kBothTargets = "[DARWIN_UNIVERSAL, LINUX_X86_64, LINUX_X86_64]";

// The first error of an answer as "CODE: message", or the messages of its
// field errors joined by " | "; "" when there is none.
std::string refusal(const Answer& a) {
    // A body that is no JSON object is read as having no errors, so "" means that no error was
    // reported and not that the data arrived. Tests that go on to use the data look at it as well.
    const json::value* errors =
        a.json.is_object() ? a.json.as_object().if_contains("errors") : nullptr;
    if (errors == nullptr) {
        return "";
    }
    // Only the first error counts; several bad arguments come as entries in the fields of one
    // error, not as several errors.
    const json::object& e = errors->as_array().at(0).as_object();
    // An error without extensions carries no code. The prefix keeps it from ever equalling an
    // expected "CODE: message", and the serialized error shows in the failure output.
    if (!e.contains("extensions")) {
        return "NO CODE: " + json::serialize(e);
    }
    const json::object& ext = e.at("extensions").as_object();
    std::string out = std::string(ext.at("code").as_string()) + ": ";
    // With field errors the general message is dropped and the fields are joined in the order
    // sent: two of them give "VALIDATION: version Use three ... | commit Use the 40 ...". A test
    // can thus check which fields were refused and in what order.
    if (const json::value* fields = ext.if_contains("fields")) {
        std::string joined;
        for (const json::value& f : fields->as_array()) {
            joined += (joined.empty() ? "" : " | ") + std::string(f.at("field").as_string()) + " " +
                      std::string(f.at("message").as_string());
        }
        return out + joined;
    }
    return out + std::string(e.at("message").as_string());
}

// Returns a reference into the answer, so the Answer must be a named variable that outlives every
// use of the result. When there is no such field the reference is to one static null, which a
// caller cannot tell from a field that was answered as null; tests that expect null print the body
// beside it.
const json::value& data(const Answer& a, std::string_view field) {
    static const json::value none;
    const json::value* d = a.json.is_object() ? a.json.as_object().if_contains("data") : nullptr;
    if (d == nullptr || !d->is_object() || !d->as_object().contains(field)) {
        return none;
    }
    return d->as_object().at(field);
}

// A string comes without its quotes, and anything else as JSON text, so null gives "null" and the
// number 7 gives "7" instead of throwing.
std::string text_of(const json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Common ground of the tests that talk to a whole hub: the hub with its database and clock, a
// release bucket for those that ask for one, and the operator's login. The helpers only build
// request texts; a test calls sign_in first inside its coroutine, because send, create and cancel
// all take their bearer from login_.
class OperatorApi : public ::testing::Test {
  protected:
    // The clock starts at the present, cut to a whole second, and the tests move it with set and
    // advance. Times in answers can therefore be compared exactly with the clock or with each
    // other.
    void SetUp() override {
        hub_.add_operator();
        hub_.clock().set(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }

    // Called before hub_.run, so that the hub has its bucket when the first request comes. The
    // ASSERT leaves only this helper, not the test that called it. The server object is a member
    // because the bucket is used long after this function has returned.
    void with_bucket() {
        standin_.emplace("pelko-releases", "AKIDSTANDIN", "stand-in-secret");
        hub_.release_bucket = test_support::stand_in_bucket(*standin_);
        ASSERT_TRUE(hub_.release_bucket != nullptr);
    }

    // Signs the operator in once, inside `run`.
    asio::awaitable<void> sign_in() { login_ = co_await hub_.issue(); }

    // Not a coroutine itself: the headers are built from login_ at the call, not at the await, so
    // a call made before sign_in has finished would carry no login.
    asio::awaitable<Answer> send(std::string query, json::object variables = {}) {
        return hub_.post(std::move(query), std::move(variables), Headers(login_.bearer()));
    }
    // Sets the address the request appears to come from, which the hub records at enrolment and in
    // the audit row and checks at each claim. A text that is no IP address throws here.
    asio::awaitable<Answer> send_from(std::string query, std::string client) {
        Headers h(login_.bearer());
        h.client = asio::ip::make_address(client);
        return hub_.post(std::move(query), {}, std::move(h));
    }

    // The arguments are pasted into the query unescaped, so they must hold no quote or backslash.
    // Targets is a GraphQL list of bare enum names, brackets included, and therefore gets no
    // quotes around it.
    asio::awaitable<Answer> create(std::string version, std::string targets,
                                   std::string commit = kCommit) {
        return send("mutation { createRelease(version: \"" + version + "\", commit: \"" + commit +
                    "\", targets: " + targets +
                    ") { id version commit createdAt createdBy jobs { id target state "
                    "queuedAt stateChangedAt } } }");
    }
    // Takes the id as text and not as a parsed id, so that tests can also send one in upper case
    // or one that is no id at all.
    asio::awaitable<Answer> cancel(std::string job) {
        return send("mutation { cancelBuildJob(id: \"" + job +
                    "\") { id state cancelledAt stateChangedAt builderId builderName "
                    "leaseEndsAt } }");
    }

    // Asks the database directly, past the API and its access rules, and gives the result as text.
    // The query runs through runtime::blocking, as query_text is an ordinary call that cannot be
    // awaited. The lambda holds its own copy of the query. Updates, deletes and inserts in these
    // tests end in "returning 1" because without it PostgreSQL gives back no row to read.
    asio::awaitable<std::string> sql(std::string query) {
        const auto& db = hub_.database().database();
        auto run = [&db, query]() { return db.query_text(pelko::testing::Login::Owner, query); };
        auto answer = runtime::blocking(std::move(run));
        co_return co_await std::move(answer);
    }

    // The release list's cursors and versions as "version@cursor,...".
    static std::vector<std::string> versions(const Answer& a) {
        // When the answer has no page the list gets one entry with the whole body, so that the
        // comparison in the test fails and shows the hub's reason.
        std::vector<std::string> out;
        const json::value& c = data(a, "releases");
        if (!c.is_object()) {
            out.push_back("no page: " + a.body);
            return out;
        }
        for (const json::value& e : c.at("edges").as_array()) {
            out.push_back(text_of(e.at("node").at("version")));
        }
        return out;
    }

    // The members last for the whole test, across every coroutine that hub_.run drives, which is
    // why the coroutine lambdas may capture by reference.
    test_support::GraphqlHub hub_;
    // Empty unless with_bucket was called; the tests without it run against a hub that cannot
    // publish.
    std::optional<pelko::testing::S3StandIn> standin_;
    // Filled by sign_in and read by each helper that sends a request as the operator.
    test_support::IssuedToken login_;
};

// Sends every query and mutation with a builder token, then the queries with a read key and the
// mutations with a write key. A builder is refused throughout, while keys may read but not change.
TEST_F(OperatorApi, RefusesBuilderTokensEverywhereAndApiKeysTheChanges) {
    hub_.run([&]() -> asio::awaitable<void> {
        const test_support::TokenRequest builder(access::AccessKind::Builder,
                                                 access::AccessScope::Builder);
        const auto builder_token = co_await hub_.issue(builder);
        test_support::TokenRequest read_key(access::AccessKind::ApiKey, access::AccessScope::Read);
        const auto read = co_await hub_.issue(read_key);
        test_support::TokenRequest write_key(access::AccessKind::ApiKey,
                                             access::AccessScope::Write);
        const auto write = co_await hub_.issue(write_key);
        // The log query names a job that does not exist. That is no error but an empty log, so the
        // read key can be expected to pass every query with no refusal at all.
        const std::vector<std::string> queries = {
            "{ releases { edges { cursor } } }", "{ nextReleaseVersion }", "{ releasePublishing }",
            "{ builders { id } }",
            "{ buildJobLog(id: \"01900000-0000-7000-8000-000000000001\") { sequence } }"};
        // Some ids here are not even well formed, yet the expected refusal is FORBIDDEN and not
        // VALIDATION: access is decided before any argument is checked, so a caller without the
        // right learns nothing about its input.
        const std::vector<std::string> mutations = {
            "mutation { createRelease(version: \"1.0.0\", commit: \"" + kCommit +
                "\", targets: [LINUX_X86_64]) { id } }",
            "mutation { cancelBuildJob(id: \"x\") { id } }",
            "mutation { enrolBuilder(name: \"a\", platform: {os: LINUX, arch: X86_64}) { token "
            "} }",
            "mutation { revokeBuilder(id: \"x\") }"};
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            auto by_builder = co_await hub_.post(q, {}, Headers(builder_token.bearer()));
            EXPECT_EQ(refusal(by_builder),
                      "FORBIDDEN: A builder token may only claim and report build jobs.");
            auto by_read = co_await hub_.post(q, {}, Headers(read.bearer()));
            EXPECT_EQ(refusal(by_read), "") << by_read.body;
        }
        for (const std::string& m : mutations) {
            SCOPED_TRACE(m);
            auto by_builder = co_await hub_.post(m, {}, Headers(builder_token.bearer()));
            EXPECT_EQ(refusal(by_builder),
                      "FORBIDDEN: A builder token may only claim and report build jobs.");
            // The key has the widest scope a key is given here, and it is still refused. What
            // counts for these changes is the kind of token, a login, and not its scope.
            auto by_key = co_await hub_.post(m, {}, Headers(write.bearer()));
            EXPECT_EQ(refusal(by_key),
                      "FORBIDDEN: This token cannot do that. Sign in to the hub to do it.");
        }
        // The answers alone would not show whether a refused request had already written
        // something, so the table is counted too.
        EXPECT_AWAITED_EQ(sql("select count(*) from builds.releases"), "0");
    });
}

TEST_F(OperatorApi, AHubWithoutABucketRefusesEveryRelease) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        auto publishing = co_await send("{ releasePublishing }");
        EXPECT_EQ(data(publishing, "releasePublishing"), json::value(false));
        // Version and commit are both wrong, and still the missing bucket is what gets reported:
        // it is checked before the arguments. An operator is not asked to correct a form that
        // could not succeed anyway.
        auto bad = co_await create("bad", "[LINUX_X86_64]", "x");
        EXPECT_EQ(refusal(bad), "CONFLICT: Publishing is not set up on this hub.");
        auto good = co_await create("1.0.0", "[LINUX_X86_64]");
        EXPECT_EQ(refusal(good), "CONFLICT: Publishing is not set up on this hub.");
        EXPECT_AWAITED_EQ(sql("select count(*) from builds.releases"), "0");
    });
}

// Follows one creation through the answer, the stored rows and the audit log, then tries the same
// version again: while its job is queued, after that job is cancelled, and twice at once. The
// order matters, because the audit check needs the table to hold a single release.
TEST_F(OperatorApi, CreatesAReleaseWithOneJobPerTargetAtOneInstant) {
    with_bucket();
    // Subscribed before the first request, since a channel delivers only what is published after
    // that; the updates wait here until they are read at the end of the test.
    auto updates = hub_.build_updates.subscribe();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        auto publishing = co_await send("{ releasePublishing }");
        EXPECT_EQ(data(publishing, "releasePublishing"), json::value(true));

        // All three arguments are wrong, and all three are reported together in the order version,
        // commit, targets. The paging and log queries differ in this: they stop at the first bad
        // argument.
        auto invalid = co_await create("bad", "[]", "xyz");
        EXPECT_EQ(refusal(invalid),
                  "VALIDATION: version Use three numbers with dots between, such as 0.1.12. | "
                  "commit Use the 40 hex digits of a commit of main. | targets Select at least "
                  "one target.");

        std::string upper = kCommit;
        for (char& c : upper) {
            // toupper is undefined for a negative char, hence the way through unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // One request with three untidy inputs: blanks around the version, a commit in upper case
        // and a repeated target. The checks below expect 1.4.0, the lower-case commit and two
        // jobs.
        auto made = co_await create(" 1.4.0 ", kBothTargets, upper);
        // A coroutine cannot hold the plain return that gtest's ASSERT macros end with. The
        // failure is therefore recorded by hand and the coroutine left with co_return; otherwise
        // the next steps would throw on a null value and hide the body.
        if (!(refusal(made).empty())) {
            ADD_FAILURE() << made.body;
            co_return;
        }
        const json::value& r = data(made, "createRelease");
        EXPECT_EQ(r.at("version"), "1.4.0");
        EXPECT_EQ(r.at("commit"), json::value(kCommit));
        EXPECT_EQ(r.at("createdBy"), "alice");
        const json::array& jobs = r.at("jobs").as_array();
        // Checked before indexing, and with the coroutine's own form of ASSERT, because jobs[1]
        // must exist for what follows.
        PELKO_CO_ASSERT(jobs.size() == 2u);
        // Linux comes first although Darwin was sent first, and the audit row below lists the
        // targets in the same order.
        EXPECT_EQ(jobs[0].at("target"), "LINUX_X86_64");
        EXPECT_EQ(jobs[1].at("target"), "DARWIN_UNIVERSAL");
        // Release and jobs carry the very same instant, not merely close ones: the time is taken
        // once for the whole creation.
        for (const json::value& j : jobs) {
            EXPECT_EQ(j.at("state"), "QUEUED");
            EXPECT_EQ(j.at("queuedAt"), r.at("createdAt"));
            EXPECT_EQ(j.at("stateChangedAt"), r.at("createdAt"));
        }
        const std::string release = text_of(r.at("id"));
        // string_agg joins all rows with commas, so the equality also proves that there is exactly
        // one release and that the refused attempt left none.
        EXPECT_AWAITED_EQ(sql("select string_agg(version || ' ' || commit_sha, ',') from "
                              "builds.releases"),
                          "1.4.0 " + kCommit);
        EXPECT_AWAITED_EQ(sql("select count(*) from builds.jobs j join builds.releases r on "
                              "r.id = j.release_id where j.queued_at = r.created_at"),
                          "2");
        // The inner select may yield only one row, so this has to stand before the test creates a
        // second release. The final "true" says that the audit row has the release's own instant.
        EXPECT_AWAITED_EQ(
            sql("select action || ' ' || target_type || ' ' || target_id || ' ' || "
                "(change->'targets')::text || ' ' || (at = (select created_at from "
                "builds.releases))::text from events.audit_log"),
            "create release " + release + " [\"linux-x86_64\", \"darwin-universal\"] true");
        // A creation is recorded in the audit log alone; the event log stays empty.
        EXPECT_AWAITED_EQ(sql("select count(*) from events.event_log"), "0");

        // A queued job holds its version for its target. The refusal names the target, as the same
        // version may still be free for another one.
        auto again = co_await create("1.4.0", "[LINUX_X86_64]");
        EXPECT_EQ(refusal(again), "VALIDATION: version linux-x86_64 already has a build of 1.4.0.");
        // jobs[0] is the Linux job. Its cancellation gives 1.4.0 back for Linux, so the next
        // creation passes, although the Darwin job of the first release is still queued: a version
        // is held per target and not per release.
        auto cancelled = co_await cancel(text_of(jobs[0].at("id")));
        EXPECT_EQ(refusal(cancelled), "");
        auto after_cancel = co_await create("1.4.0", "[LINUX_X86_64]");
        EXPECT_EQ(refusal(after_cancel), "") << after_cancel.body;

        // Two creations of one new version at once: one of them.
        auto [a, b] =
            co_await (create("1.5.0", "[LINUX_X86_64]") && create("1.5.0", "[LINUX_X86_64]"));
        // Either request may win, so both orders are accepted. Two successes would give just "|"
        // and two refusals a message on each side, and neither text matches.
        const std::string both = refusal(a) + "|" + refusal(b);
        EXPECT_TRUE(both == "|VALIDATION: version linux-x86_64 already has a build of 1.5.0." ||
                    both == "VALIDATION: version linux-x86_64 already has a build of 1.5.0.|")
            << both;
    });
    // Only the cancellation was announced; creations announce nothing.
    auto first = updates.try_recv();
    // Here a plain ASSERT works again, since the test body is no coroutine. The outer optional
    // says whether an update was waiting, the inner result whether it could be received.
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->job.state, JobState::Cancelled);
    EXPECT_FALSE(updates.try_recv().has_value());
}

// Builds up the table step by step: nothing, a failed build, then a published and a queued one,
// and last the highest patch number. Rows are changed by SQL because the test needs states that
// would otherwise take a builder's whole run.
TEST_F(OperatorApi, ProposesTheNextVersionFromTheBuildsThatHoldTheirs) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        auto none = co_await send("{ nextReleaseVersion }");
        EXPECT_TRUE(data(none, "nextReleaseVersion").is_null()) << none.body;
        co_await test_support::queued_release(hub_, std::string("2.0.0"),
                                              std::string("linux-x86_64"));
        // Touches every job, which at this point is the one of 2.0.0. A failed build no longer
        // holds its version, so there is still nothing to count on from.
        co_await sql(
            "update builds.jobs set state = 'failed', failure_reason = 'x', failed_at = "
            "now() returning 1");
        auto only_failed = co_await send("{ nextReleaseVersion }");
        EXPECT_TRUE(data(only_failed, "nextReleaseVersion").is_null()) << only_failed.body;

        co_await test_support::queued_release(hub_, std::string("1.2.3"),
                                              std::string("darwin-universal"));
        co_await sql(
            "update builds.jobs set state = 'published', published_at = now() where "
            "version = '1.2.3' returning 1");
        co_await test_support::queued_release(hub_, std::string("1.4.0"),
                                              std::string("linux-x86_64"));
        auto next = co_await send("{ nextReleaseVersion }");
        // Published 1.2.3 and queued 1.4.0 both hold their versions; the higher one counts, and
        // its last number goes up by one. Had the failed 2.0.0 counted, the answer would be 2.0.1.
        EXPECT_EQ(data(next, "nextReleaseVersion"), "1.4.1") << next.body;

        co_await test_support::queued_release(hub_, std::string("1.0.999999999"),
                                              std::string("darwin-universal"));
        // 1.4.0 is higher than 1.0.999999999 and would still decide the answer, so the other jobs
        // go first. What remains ends in nine nines; no version is proposed after it, and the
        // answer is null, neither a ten-digit number nor 1.1.0.
        co_await sql("delete from builds.jobs where version <> '1.0.999999999' returning 1");
        auto last = co_await send("{ nextReleaseVersion }");
        EXPECT_TRUE(data(last, "nextReleaseVersion").is_null()) << last.body;
    });
}

// Reads four releases in pages of different sizes, with two of them at the same instant, and then
// tries the limits of both arguments. The order is newest first and, at one instant, by larger id
// first.
TEST_F(OperatorApi, PagesThroughReleasesByCursor) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        // Both variables are nullable, so one text serves for an absent, a null and a given value.
        const std::string page_query =
            "query ($first: Int, $after: String) { releases(first: $first, after: $after) { "
            "edges { cursor node { version jobs { target } } } pageInfo { hasNextPage "
            "endCursor } } }";
        auto empty = co_await send(page_query);
        EXPECT_EQ(versions(empty), std::vector<std::string>{});
        EXPECT_TRUE(data(empty, "releases").at("pageInfo").at("endCursor").is_null());
        EXPECT_EQ(data(empty, "releases").at("pageInfo").at("hasNextPage"), json::value(false));

        for (int i = 1; i <= 4; ++i) {
            co_await test_support::queued_release(hub_, "1." + std::to_string(i) + ".0",
                                                  std::string("linux-x86_64,darwin-universal"));
            // Each release gets its own second, which makes the order by creation time definite
            // until the update below gives two of them the same one.
            hub_.clock().advance(std::chrono::seconds(1));
        }
        // Two of them in one microsecond: the larger id first.
        co_await sql(
            "update builds.releases set created_at = (select created_at from "
            "builds.releases where version = '1.3.0') where version = '1.4.0' returning 1");
        // Which of the two has the larger id is read from the database and not assumed from the
        // order of creation.
        const std::string larger = co_await sql(
            "select version from builds.releases where version in ('1.3.0', '1.4.0') order by id "
            "desc limit 1");
        const std::string smaller = larger == "1.4.0" ? "1.3.0" : "1.4.0";

        json::object first_two{{"first", 2}};
        auto one = co_await send(page_query, first_two);
        EXPECT_EQ(versions(one), (std::vector<std::string>{larger, smaller}));
        const json::value& info = data(one, "releases").at("pageInfo");
        EXPECT_EQ(info.at("hasNextPage"), json::value(true));
        const json::array& edges = data(one, "releases").at("edges").as_array();
        // The end cursor is that of the last release on the page, not of the first one beyond it;
        // the next page starts after it.
        EXPECT_EQ(info.at("endCursor"), edges.at(1).at("cursor"));
        // A release's jobs in the stored text's order.
        const json::array& jobs = edges.at(0).at("node").at("jobs").as_array();
        EXPECT_EQ(jobs.at(0).at("target"), "DARWIN_UNIVERSAL");

        // A changed `first` goes on right after the last release seen.
        json::object rest{{"first", 100}, {"after", info.at("endCursor")}};
        auto two = co_await send(page_query, rest);
        EXPECT_EQ(versions(two), (std::vector<std::string>{"1.2.0", "1.1.0"}));
        EXPECT_EQ(data(two, "releases").at("pageInfo").at("hasNextPage"), json::value(false));
        // The cursor belongs to the first of the two releases at one instant, and the other one
        // must follow. A cursor of the time alone would either skip it or return the first again.
        json::object after_first{{"first", 1}, {"after", edges.at(0).at("cursor")}};
        auto tie = co_await send(page_query, after_first);
        EXPECT_EQ(versions(tie), std::vector<std::string>{smaller});

        const json::value& oldest = data(two, "releases").at("pageInfo").at("endCursor");
        json::object beyond{{"after", oldest}};
        // Past the oldest release lies an empty page and no error. It has no last edge, so its end
        // cursor is null as well.
        auto nothing = co_await send(page_query, beyond);
        EXPECT_EQ(versions(nothing), std::vector<std::string>{});
        EXPECT_TRUE(data(nothing, "releases").at("pageInfo").at("endCursor").is_null());

        // Both arguments are bad, but only the page size is reported: it is checked first, and the
        // cursor is then not looked at.
        json::object bad_both{{"first", 0}, {"after", "nope"}};
        auto both = co_await send(page_query, bad_both);
        EXPECT_EQ(refusal(both), "VALIDATION: first Ask for 1 to 100 releases.");
        const std::vector<int> out_of_range = {0, -1, 101};
        for (const int first : out_of_range) {
            json::object v{{"first", first}};
            auto r = co_await send(page_query, v);
            EXPECT_EQ(refusal(r), "VALIDATION: first Ask for 1 to 100 releases.") << first;
        }
        // A null cursor means the same as none and starts at the newest release. This also shows
        // 100 as the largest size accepted, next to the refused 101.
        json::object hundred{{"first", 100}, {"after", nullptr}};
        auto full = co_await send(page_query, hundred);
        EXPECT_EQ(versions(full).size(), 4u);
        // A null size is taken as the default and not refused as zero is.
        json::object null_first{{"first", nullptr}};
        auto defaulted = co_await send(page_query, null_first);
        EXPECT_EQ(versions(defaulted).size(), 4u);
        json::object bad_cursor{{"after", "r1.x"}};
        auto bad = co_await send(page_query, bad_cursor);
        EXPECT_EQ(refusal(bad), "VALIDATION: after That cursor is not valid.");
    });
}

// Each position has one spelling only. The cursor is "r1", the creation time in microseconds and
// the id in 32 lower-case hex digits, joined by dots; anything else is refused, even where a
// lenient parser would find the same value.
TEST(ReleaseCursor, ReadsOnlyWhatTheHubWrites) {
    // The id is parsed from the form with dashes, while the cursor holds it without them.
    const ReleaseId id = *ReleaseId::parse("0190aaaa-bbbb-7ccc-8ddd-eeeeffff0011");
    const page::Position at{Instant(std::chrono::microseconds(1735689600123456)), id};
    const std::string written = page::cursor(at);
    EXPECT_EQ(written, "r1.1735689600123456.0190aaaabbbb7ccc8dddeeeeffff0011");
    EXPECT_EQ(page::position(written), at);
    // Minus one microsecond lies just before 1970; the sign has to survive the way through the
    // text and back.
    const page::Position before{Instant(std::chrono::microseconds(-1)), id};
    EXPECT_EQ(page::position(page::cursor(before)), before);
    EXPECT_EQ(page::cursor(page::Position{Instant{}, id}).substr(0, 5), "r1.0.");

    const std::string hex = "0190aaaabbbb7ccc8dddeeeeffff0011";
    // The entries break one rule each: the prefix and its case, missing parts, a number with a
    // plus sign, a leading zero or minus zero, a number too large for 64 bits or one too early,
    // and an id with dashes, capitals, braces, an extra digit or something after it.
    for (const std::string& bad : {
             std::string(""),
             std::string("r1"),
             std::string("R1.5." + hex),
             std::string("d1.5." + hex),
             std::string("r1.5"),
             std::string("r1.+5." + hex),
             std::string("r1.05." + hex),
             std::string("r1.-0." + hex),
             std::string("r1.." + hex),
             std::string("r1.-." + hex),
             std::string("r1.99999999999999999999." + hex),
             std::string("r1.-210866803200000001." + hex),
             std::string("r1.5."),
             std::string("r1.5.0190aaaa-bbbb-7ccc-8ddd-eeeeffff0011"),
             std::string("r1.5.0190AAAABBBB7CCC8DDDEEEEFFFF0011"),
             std::string("r1.5.{" + hex + "}"),
             std::string("r1.5." + hex + ".x"),
             std::string("r1.5." + hex + "0"),
         }) {
        auto read = page::position(bad);
        // Asserted, not just expected, because error() may only be read when there is no value.
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_EQ(read.error().field, "after");
        EXPECT_EQ(read.error().message, "That cursor is not valid.");
    }
    // The earliest time that is read. The list above holds the value one microsecond lower, which
    // is refused, so the two together fix the bound exactly.
    EXPECT_TRUE(page::position("r1.-210866803200000000." + hex).has_value());
}

// Stores 1,200 lines and reads them with the default page size, each time after the last sequence
// seen, until a page is empty. Then come the edges of each argument.
TEST_F(OperatorApi, ReadsAJobsLogPageByPage) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        co_await test_support::queued_release(hub_, std::string("1.4.0"),
                                              std::string("linux-x86_64"));
        const std::string job = co_await sql("select id::text from builds.jobs");
        co_await sql("insert into builds.log_lines (job_id, sequence, text) select '" + job +
                     "', s, 'line ' || s from generate_series(1, 1200) s returning 1");
        const std::string log_query =
            "query ($id: ID!, $after: Int, $first: Int) { buildJobLog(id: $id, after: $after, "
            "first: $first) { sequence text } }";
        std::int64_t after = 0;
        std::vector<std::size_t> sizes;
        // Runs on across the pages, so a line lost or repeated between two pages shows up at once.
        std::int64_t expected = 1;
        for (int page = 0; page < 4; ++page) {
            json::object v{{"id", job}, {"after", after}, {"first", nullptr}};
            auto r = co_await send(log_query, v);
            const json::value& lines = data(r, "buildJobLog");
            if (!(lines.is_array())) {
                ADD_FAILURE() << r.body;
                co_return;
            }
            sizes.push_back(lines.as_array().size());
            for (const json::value& l : lines.as_array()) {
                EXPECT_EQ(l.at("sequence").to_number<std::int64_t>(), expected++);
            }
            // An empty page has no last line; "after" then stays where it was, as a client that
            // waits for more lines would leave it.
            if (!lines.as_array().empty()) {
                after = lines.as_array().back().at("sequence").to_number<std::int64_t>();
            }
        }
        // The default page is 500 lines: 1,200 make two full pages, one of 200 and an empty one
        // that marks the end.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200, 0}));

        // A negative "after" is not refused; it lies before the first line, so reading starts at
        // sequence 1.
        json::object negative{{"id", job}, {"after", -5}, {"first", 1}};
        auto from_start = co_await send(log_query, negative);
        EXPECT_EQ(data(from_start, "buildJobLog").at(0).at("sequence"), json::value(1));
        // 2 to the power of 32 does not fit a 32-bit Int, yet it is accepted and simply lies
        // beyond every line. The cast comes before the shift because shifting a 32-bit int by 32
        // is undefined.
        json::object wide{{"id", job}, {"after", std::int64_t(1) << 32}, {"first", 1000}};
        auto beyond = co_await send(log_query, wide);
        EXPECT_EQ(refusal(beyond), "");
        EXPECT_EQ(data(beyond, "buildJobLog"), json::array{});
        // A well-formed id with no job behind it answers an empty list, not NOT_FOUND as a
        // cancellation does.
        json::object unknown{{"id", "01900000-0000-7000-8000-000000000999"}};
        auto none = co_await send(log_query, unknown);
        EXPECT_EQ(data(none, "buildJobLog"), json::array{}) << none.body;
        // Again both arguments are bad and one is reported: the id is checked before the page
        // size.
        json::object both_bad{{"id", "abc"}, {"first", 1001}};
        auto bad_id = co_await send(log_query, both_bad);
        EXPECT_EQ(refusal(bad_id), "VALIDATION: id That id is not valid.");
        const std::vector<int> out_of_range = {0, 1001};
        for (const int first : out_of_range) {
            json::object v{{"id", job}, {"first", first}};
            auto r = co_await send(log_query, v);
            EXPECT_EQ(refusal(r), "VALIDATION: first Ask for 1 to 1000 lines.") << first;
        }
    });
}

// Computes the cost of a request without running it, then sends the same requests to the hub, so
// that both the formula and its enforcement are checked.
TEST_F(OperatorApi, ALogPageCostsItsSizeAgainstTheLimit) {
    // 480 cheap fields beside one log page: 10 lines add nothing and pass,
    // 1000 lines add 20 and pass the limit of 500.
    const gql::Schema schema = [] {
        // A clock and a default configuration are enough, since costing a query calls no resolver
        // and needs no database.
        schema::Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        deps.clock = clock::system_clock();
        return schema::build_schema(std::move(deps));
    }();
    auto cost = [&](const std::string& first) {
        std::string text = "{ ";
        // Each copy has an alias of its own, p0 to p479. Without them GraphQL would merge the
        // repeated field into a single one in the answer.
        for (int i = 0; i < 480; ++i) {
            text += "p" + std::to_string(i) + ": releasePublishing ";
        }
        text += "buildJobLog(id: \"x\"" + first + ") { sequence text } }";
        auto doc = gql::parse(text);
        // ASSERT is not possible here, because the lambda returns a number.
        EXPECT_TRUE(doc.has_value());
        return gql::complexity(schema, *doc);
    };
    // The expected numbers fit 480 fields, 2 for the selected sequence and text, and one for each
    // full 50 lines asked for: 10 lines add 0, and 1,000 add 20, which makes 502.
    EXPECT_EQ(cost(", first: 10"), 482u);
    EXPECT_EQ(cost(", first: 1000"), 502u);
    // Without a size the query costs what its default of 500 lines does: 482 + 10 = 492. An
    // explicit null costs the same, so it is no way to a cheaper page.
    EXPECT_EQ(cost(""), 492u);
    EXPECT_EQ(cost(", first: null"), 492u);
    // A negative size adds nothing; it must not lower the cost of the rest of the query.
    EXPECT_EQ(cost(", first: -5"), 482u);
    EXPECT_GT(cost(", first: 1000"), schema::kComplexityLimit);
    EXPECT_LE(cost(", first: 10"), schema::kComplexityLimit);

    // The same requests sent: the hub refuses only the larger page.
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        std::string fields;
        for (int i = 0; i < 480; ++i) {
            fields += "p" + std::to_string(i) + ": releasePublishing ";
        }
        // This time the query is executed, so the id has to be well formed; it names no job, and
        // the log is empty.
        const std::string id = "01900000-0000-7000-8000-000000000001";
        auto small = co_await send("{ " + fields + "buildJobLog(id: \"" + id +
                                   "\", first: 10) { sequence text } }");
        // The body holds 480 fields, so only its start goes into a failure message.
        EXPECT_EQ(data(small, "buildJobLog"), json::array{}) << small.body.substr(0, 300);
        auto large = co_await send("{ " + fields + "buildJobLog(id: \"" + id +
                                   "\", first: 1000) { sequence text } }");
        EXPECT_NE(large.body.find("Query is too complex."), std::string::npos)
            << large.body.substr(0, 300);
    });
}

// Uses one release with two jobs: the Linux job is cancelled, the Darwin job is claimed by a
// builder and can then no longer be cancelled. Only what really changed may appear in the audit
// log and on the channel.
TEST_F(OperatorApi, CancelsOnlyAQueuedJob) {
    auto updates = hub_.build_updates.subscribe();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        const std::string release = co_await test_support::queued_release(
            hub_, std::string("1.4.0"), std::string("linux-x86_64,darwin-universal"));
        const std::string linux_job =
            co_await sql("select id::text from builds.jobs where target = 'linux-x86_64'");
        std::string upper = linux_job;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The id is sent in upper case and must still find its job; the audit row checked at the
        // end has it in lower case.
        auto done = co_await cancel(upper);
        if (!(refusal(done).empty())) {
            ADD_FAILURE() << done.body;
            co_return;
        }
        const json::value& j = data(done, "cancelBuildJob");
        EXPECT_EQ(j.at("state"), "CANCELLED");
        // The cancellation and the change of state are one instant, the hub's own clock at the
        // time of the request and not the database's.
        EXPECT_EQ(j.at("cancelledAt"), j.at("stateChangedAt"));
        EXPECT_EQ(j.at("cancelledAt"),
                  json::value(scalars::date_time_text(floor_now(hub_.clock()))));
        // A job that exists but has left the queue is a CONFLICT, which keeps it apart from the
        // unknown id and the malformed one that follow.
        auto again = co_await cancel(linux_job);
        EXPECT_EQ(refusal(again), "CONFLICT: Only a queued build job can be cancelled.");
        auto unknown = co_await cancel("01900000-0000-7000-8000-000000000999");
        EXPECT_EQ(refusal(unknown), "NOT_FOUND: No such build job.");
        auto bad = co_await cancel("abc");
        EXPECT_EQ(refusal(bad), "VALIDATION: id That id is not valid.");

        // Platform and remaining target fit together: the Linux job is already cancelled, so this
        // builder's claim gets the Darwin job.
        auto mac = co_await ScriptedBuilder::enrol(hub_, std::string("mac"), std::string("macos"),
                                                   std::string("aarch64"), std::string("10.0.0.8"));
        auto claimed = co_await mac.claim();
        const std::string darwin = text_of(data(claimed, "claimBuildJob").at("id"));
        auto taken = co_await cancel(darwin);
        EXPECT_EQ(refusal(taken), "CONFLICT: Only a queued build job can be cancelled.");

        EXPECT_AWAITED_EQ(sql("select action || ' ' || target_type || ' ' || target_id || ' ' "
                              "|| (change->>'releaseId') || ' ' || (change->>'version') || ' ' "
                              "|| (change->>'target') from events.audit_log"),
                          "cancel build_job " + linux_job + " " + release + " 1.4.0 linux-x86_64");
    });
    // The updates come in the order of the requests: first the cancellation, which has no log
    // lines, then the claim. The four refused cancellations announced nothing, as the last check
    // shows.
    auto first = updates.try_recv();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->job.state, JobState::Cancelled);
    EXPECT_TRUE((*first)->log_lines.empty());
    auto second = updates.try_recv();  // the claim
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->job.state, JobState::Claimed);
    EXPECT_FALSE(updates.try_recv().has_value());
}

// A new builder token, served over a real connection: once the client has
// it, no copy of it is left in the hub's memory, in the engine's result,
// the answer's text or the connection.
TEST_F(OperatorApi, LeavesNoCopyOfANewBuilderTokenOnceAnswered) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        std::string query(
            "mutation { enrolBuilder(name: \"ci\", platform: {os: LINUX, arch: X86_64}) { token "
            "expiresAt } }");
        // The text that stands directly before the token in the answer; together with the length
        // of 43 it lets the helper find the token in the body.
        std::string before(R"("token":")");
        auto asking = hub_.copies_left(std::move(query), json::object(), Headers(login_.bearer()),
                                       std::move(before), 43);
        auto left = co_await std::move(asking);
        // Comes first because the two zero counts below say nothing unless the client really
        // received the answer.
        EXPECT_TRUE(left.served);
        EXPECT_EQ(left.whole, 0u);
        EXPECT_EQ(left.tail, 0u);
    });
}

// Follows one builder from refused names through enrolment to revocation. The token is shown once,
// in the answer to the enrolment; the audit rows hold the address and the name but never the
// token.
TEST_F(OperatorApi, EnrolsABuilderFromItsAddressAndRevokesIt) {
    // A fixed midnight lets the expected times be written out. 180 days after 1 January 2025 is 30
    // June 2025, the expiry checked below.
    hub_.clock().set(std::chrono::sys_days{std::chrono::year{2025} / 1 / 1});
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        const std::string enrol_query =
            "mutation ($name: String!, $platform: BuilderPlatformInput!) { enrolBuilder(name: "
            "$name, platform: $platform) { token expiresAt builder { id name clientAddr "
            "enrolledAt lastSeenAt platform { os arch } } } }";
        // One character too many, a control character, an invisible soft hyphen, and blanks that
        // leave nothing once trimmed; all four get the same message.
        const std::vector<std::string> bad_names = {std::string(65, 'a'), std::string("a\tb"),
                                                    std::string("soft\u00adhyphen"),
                                                    std::string("   ")};
        for (const std::string& bad : bad_names) {
            json::object v{{"name", bad},
                           {"platform", json::object{{"os", "LINUX"}, {"arch", "X86_64"}}}};
            auto r = co_await send(enrol_query, v);
            EXPECT_EQ(refusal(r),
                      "VALIDATION: name Use 1 to 64 characters with no control or hidden "
                      "characters.")
                << bad;
        }
        // 67 characters as sent, but 64 after the blanks at both ends are removed. It passes, so
        // the length is measured after trimming.
        json::object v{{"name", "  " + std::string(64, 'n') + " "},
                       {"platform", json::object{{"os", "MACOS"}, {"arch", "AARCH64"}}}};
        Headers from_v6(login_.bearer());
        // Written in the long form on purpose: the answer and the audit row must both have the
        // short form, 2001:db8::7. The address comes from the connection; the mutation has no
        // argument for it.
        from_v6.client = asio::ip::make_address("2001:db8:0:0:0:0:0:7");
        auto enrolled = co_await hub_.post(enrol_query, v, from_v6);
        if (!(refusal(enrolled).empty())) {
            ADD_FAILURE() << enrolled.body;
            co_return;
        }
        const json::value& e = data(enrolled, "enrolBuilder");
        const std::string token = text_of(e.at("token"));
        EXPECT_EQ(token.size(), 43u);
        // The alphabet is that of URL-safe base64 without padding. None of its characters needs
        // escaping in a header, a query or an SQL string, which the steps below rely on when they
        // paste the token.
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(e.at("expiresAt"), "2025-06-30T00:00:00+00:00");
        EXPECT_EQ(e.at("builder").at("enrolledAt"), "2025-01-01T00:00:00+00:00");
        EXPECT_EQ(e.at("builder").at("name"), json::value(std::string(64, 'n')));
        EXPECT_EQ(e.at("builder").at("clientAddr"), "2001:db8::7");
        // Enrolment does not count as having been seen; the time stays null until the builder
        // itself calls.
        EXPECT_TRUE(e.at("builder").at("lastSeenAt").is_null());
        EXPECT_EQ(e.at("builder").at("platform").at("os"), "MACOS");
        const std::string builder = text_of(e.at("builder").at("id"));
        // The difference of the two stored times is taken by the database, so the lifetime is
        // checked apart from how the answer formats its dates.
        EXPECT_AWAITED_EQ(
            sql("select kind || ' ' || scope || ' ' || (expires_at - created_at)::text from "
                "access.api_tokens where kind = 'builder'"),
            "builder builder 180 days");
        // The keys do not stand in the order of the mutation but in the one jsonb prints, shorter
        // keys first and equal lengths by their bytes: os, arch, name, clientAddr.
        EXPECT_AWAITED_EQ(sql("select action || ' ' || target_type || ' ' || target_id || ' ' || "
                              "change::text || ' ' || (at = '2025-01-01T00:00:00Z')::text from "
                              "events.audit_log"),
                          "create builder " + builder +
                              " {\"os\": \"macos\", \"arch\": \"aarch64\", \"name\": \"" +
                              std::string(64, 'n') + "\", \"clientAddr\": \"2001:db8::7\"} true");
        EXPECT_AWAITED_EQ(sql("select count(*) from events.event_log"), "0");
        // The text is nowhere but in the answer.
        EXPECT_AWAITED_EQ(
            sql("select count(*) from events.audit_log where change::text like '%" + token + "%'"),
            "0");

        // Revocation answers the id as sent and ends the token.
        std::string upper = builder;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Sent from an address of its own, so that the audit row can be shown to keep two apart:
        // who revoked, and where the builder had enrolled.
        auto revoked = co_await send_from("mutation { revokeBuilder(id: \"" + upper + "\") }",
                                          std::string("127.0.0.9"));
        EXPECT_EQ(data(revoked, "revokeBuilder"), json::value(upper)) << revoked.body;
        // Calls from the address it enrolled from. The refusal can then only be due to its token,
        // not to the address check.
        auto gone =
            ScriptedBuilder::from_enrolment(hub_, builder, token, std::string("macos"),
                                            std::string("aarch64"), std::string("2001:db8::7"));
        auto refused = co_await gone.claim();
        EXPECT_EQ(refusal(refused), "UNAUTHENTICATED: Sign in to continue.");
        // Revocation deletes the builder, so a second one finds nothing. The first was sent in
        // upper case and this one in lower case, and both mean the same builder.
        auto twice = co_await send("mutation { revokeBuilder(id: \"" + builder + "\") }");
        EXPECT_EQ(refusal(twice), "NOT_FOUND: No such builder.");
        EXPECT_AWAITED_EQ(sql("select count(*) from builds.builders"), "0");
        EXPECT_AWAITED_EQ(sql("select count(*) from access.api_tokens where kind = 'builder'"),
                          "0");
        // host() strips the network mask from the stored address, which leaves the bare text to
        // compare.
        EXPECT_AWAITED_EQ(sql("select host(client_addr) || ' ' || (change->>'clientAddr') from "
                              "events.audit_log where action = 'delete'"),
                          "127.0.0.9 2001:db8::7");
    });
}

// Revoking a builder does not touch the job it holds. The job stays claimed until its lease has
// run out and the sweep returns it to the queue.
TEST_F(OperatorApi, ARevokedBuildersClaimedJobWaitsForTheSweep) {
    with_bucket();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        auto made = co_await create("1.4.0", "[LINUX_X86_64]");
        if (!(refusal(made).empty())) {
            ADD_FAILURE() << made.body;
            co_return;
        }
        auto enrolled = co_await send_from(
            "mutation { enrolBuilder(name: \"ci\", platform: {os: LINUX, arch: X86_64}) { token "
            "builder { id } } }",
            std::string("10.0.0.5"));
        // References into the answer, from which id and token are copied below; the answer has to
        // stay in scope until then.
        const json::value& e = data(enrolled, "enrolBuilder");
        if (!(e.is_object())) {
            ADD_FAILURE() << enrolled.body;
            co_return;
        }
        auto b = ScriptedBuilder::from_enrolment(hub_, text_of(e.at("builder").at("id")),
                                                 text_of(e.at("token")), std::string("linux"),
                                                 std::string("x86_64"), std::string("10.0.0.5"));
        // The same builder and token from another address. It tries first, while the job is still
        // queued, so its refusal cannot come from an empty queue.
        auto elsewhere =
            ScriptedBuilder::from_enrolment(hub_, b.id(), b.token(), std::string("linux"),
                                            std::string("x86_64"), std::string("10.0.0.6"));
        auto refused = co_await elsewhere.claim();
        EXPECT_EQ(refusal(refused),
                  "FORBIDDEN: This builder must call from the address it enrolled from.");
        auto claimed = co_await b.claim();
        if (!(refusal(claimed).empty())) {
            ADD_FAILURE() << claimed.body;
            co_return;
        }
        auto revoked = co_await send("mutation { revokeBuilder(id: \"" + b.id() + "\") }");
        EXPECT_EQ(refusal(revoked), "");
        // The link to the builder is gone, but its name and the lease remain: the name still tells
        // who had the job, and the lease is what the sweep goes by.
        EXPECT_AWAITED_EQ(sql("select state || ' ' || builder_name || ' ' || (builder_id is "
                              "null)::text || ' ' || (lease_ends_at is not null)::text from "
                              "builds.jobs"),
                          "claimed ci true true");
        // Takes the clock past the end of the lease. The time for the sweep must be read after
        // this step, or the lease would still be running.
        hub_.clock().advance(std::chrono::seconds(91));
        // Named first: an aggregate made inside an await trips GCC 12.
        const jobs::BuildQueue queue{hub_.pool(), hub_.bus(), hub_.build_updates};
        const Instant now = floor_now(hub_.clock());
        auto swept = co_await jobs::expire_leases(queue, now);
        EXPECT_TRUE(swept.has_value());
        // Back in the queue with one attempt on its count, ready for another builder.
        EXPECT_AWAITED_EQ(sql("select state || ' ' || attempts from builds.jobs"), "queued 1");
    });
}

// The stream of job updates, read in-process from the hub's schema.
class JobUpdates : public OperatorApi {
  protected:
    gql::ResponseStream open(std::string query, access::AccessKind kind,
                             access::AccessScope scope) {
        // Built at the first call and kept for all later ones. The schema is never replaced, so
        // streams opened earlier in a test can go on using it.
        if (!schema_) {
            schema_.emplace(schema::build_schema(hub_.dependencies()));
        }
        // The identity is put together by hand and given to the engine directly, so these streams
        // need neither a token nor a sign-in. Its expiry is counted on the hub's clock, which need
        // not agree with the real one.
        access::identity::Identity who;
        who.kind = kind;
        who.scope = scope;
        who.operator_name = "alice";
        who.expires_at = hub_.clock().now() + std::chrono::hours(1);
        gql::Request request;
        request.query = std::move(query);
        return gql::execute_stream(*schema_, std::move(request),
                                   access::identity::Identity::into_connection_data(who));
    }
    // The usual case, the operator's own login; tests of refusals and of API keys name kind and
    // scope themselves.
    gql::ResponseStream open(std::string query) {
        return open(std::move(query), access::AccessKind::Login, access::AccessScope::Write);
    }

    // Takes pointers because it runs detached beside its caller, so both objects must live until
    // it is done. The outer optional is filled once the poll has finished; the inner one is empty
    // if the stream ended instead of giving a response.
    static asio::awaitable<void> poll_into(gql::ResponseStream* stream,
                                           std::optional<std::optional<gql::Response>>* out) {
        auto got = co_await stream->next();
        out->emplace(std::move(got));
    }

    // A job update with that many log lines of the job `id`.
    static JobUpdate update_of(const std::string& id, JobState state, int lines = 0) {
        // The id must be well formed, as the result of parsing is used unchecked, but no such job
        // has to exist in the database. Lines are numbered from 1; with the default of 0 there are
        // none.
        JobUpdate u;
        u.job.id = *BuildJobId::parse(id);
        u.job.state = state;
        for (int i = 1; i <= lines; ++i) {
            u.log_lines.push_back(LogLine{i, "line " + std::to_string(i)});
        }
        return u;
    }

    // Polls once and publishes marker updates (QUEUED, of the job) until one
    // reaches the stream: the subscription is then on the channel.
    asio::awaitable<void> attach(gql::ResponseStream& stream, const std::string& job) {
        std::optional<std::optional<gql::Response>> first;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, poll_into(&stream, &first), asio::detached);
        int sent = 0;
        // A single marker might go out before the subscription exists and be lost, so they are
        // repeated until one arrives. The cap of 1,000 turns a stream that never answers into a
        // failed test and not an endless one.
        while (!first && sent < 1000) {
            hub_.build_updates.publish(update_of(job, JobState::Queued));
            ++sent;
            // Gives up the thread for one turn; without it the spawned poll would never run and
            // the loop would only fill the channel.
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(first.has_value() && first->has_value());
        // Drain the markers sent after the first one arrived.
        for (int i = 1; i < sent; ++i) {
            co_await stream.next();
        }
    }

    // Puts the three outcomes of a poll into one text: a state, "end" for a finished stream, or
    // "error: " with the whole response. A failed comparison then shows what came.
    static std::string state_of(const std::optional<gql::Response>& r) {
        if (!r) {
            return "end";
        }
        if (!r->errors.empty()) {
            return "error: " + json::serialize(gql::to_json(*r));
        }
        return text_of(r->data->at("buildJobUpdated").at("job").at("state"));
    }

    // Shared by all streams of a test and filled by the first open.
    std::optional<gql::Schema> schema_;
};

// The two ids differ in their last digit only, so a filter that compared just a part of the id
// would let the wrong job through.
constexpr const char* kJobA = "01900000-0000-7000-8000-00000000000a";
constexpr const char* kJobB = "01900000-0000-7000-8000-00000000000b";

// The next update that is no marker of `attach`.
asio::awaitable<std::optional<gql::Response>> next_change(gql::ResponseStream& stream) {
    // Skipping is needed because attaching one stream publishes markers that reach the streams
    // attached before it. An error or the end of the stream is returned and not skipped. For the
    // same reason a real change to QUEUED cannot be seen through this function.
    std::optional<gql::Response> r;
    do {
        r = co_await stream.next();
    } while (r && r->errors.empty() &&
             text_of(r->data->at("buildJobUpdated").at("job").at("state")) == "QUEUED");
    co_return r;
}

// "none" means that there was no usable update, while "" stands for an update without lines; two
// lines give "1,2".
std::string lines_of(const std::optional<gql::Response>& r) {
    if (!r || !r->errors.empty()) {
        return "none";
    }
    std::string out;
    for (const json::value& l : r->data->at("buildJobUpdated").at("logLines").as_array()) {
        out += (out.empty() ? "" : ",") + json::serialize(l.at("sequence"));
    }
    return out;
}

// Four streams on one channel, two for every job and two for job A alone. Each must receive its
// full share, whatever the others have read.
TEST_F(JobUpdates, StreamsTheChangesOfOneJobOrOfEvery) {
    hub_.run([&]() -> asio::awaitable<void> {
        // Ends with one brace more than it opens; that one closes the subscription, which each
        // query below begins.
        const std::string selection = "{ job { id state } logLines { sequence } } }";
        // Before anyone subscribed: never delivered.
        hub_.build_updates.publish(update_of(kJobA, JobState::Cancelled));
        auto all = open("subscription { buildJobUpdated " + selection);
        // An explicit null filters nothing, just like leaving the argument out.
        auto all_null = open("subscription { buildJobUpdated(jobId: null) " + selection);
        auto only_a = open(std::string("subscription { buildJobUpdated(jobId: \"") + kJobA +
                           "\") " + selection);
        auto also_a = open(std::string("subscription { buildJobUpdated(jobId: \"") + kJobA +
                           "\") " + selection);
        co_await attach(all, kJobA);
        co_await attach(all_null, kJobA);
        co_await attach(only_a, kJobA);
        co_await attach(also_a, kJobA);
        // The update of job B goes first. The streams for job A must pass over it, so the first
        // change they show is BUILDING.
        hub_.build_updates.publish(update_of(kJobB, JobState::Claimed));
        hub_.build_updates.publish(update_of(kJobA, JobState::Building, 2));
        hub_.build_updates.publish(update_of(kJobA, JobState::Uploading));
        const std::vector<gql::ResponseStream*> every_job = {&all, &all_null};
        for (gql::ResponseStream* every : every_job) {
            // CLAIMED has to be the first change seen. The cancellation published before the
            // streams were opened would otherwise come here.
            auto claimed = co_await next_change(*every);
            EXPECT_EQ(state_of(claimed), "CLAIMED");
            auto building = co_await next_change(*every);
            EXPECT_EQ(state_of(building), "BUILDING");
            EXPECT_EQ(lines_of(building), "1,2");
            auto uploading = co_await next_change(*every);
            EXPECT_EQ(state_of(uploading), "UPLOADING");
        }
        // Two subscriptions with the same filter; reading from one must take nothing away from the
        // other.
        const std::vector<gql::ResponseStream*> job_a = {&only_a, &also_a};
        for (gql::ResponseStream* one : job_a) {
            auto building = co_await next_change(*one);
            EXPECT_EQ(state_of(building), "BUILDING");
            auto uploading = co_await next_change(*one);
            EXPECT_EQ(state_of(uploading), "UPLOADING");
        }
    });
}

// A refused subscription gives a single response with the error and then ends; it does not stay
// open in silence. A read key, on the other hand, may listen.
TEST_F(JobUpdates, RefusesABadIdOrABuilderAndThenEnds) {
    hub_.run([&]() -> asio::awaitable<void> {
        auto bad = open("subscription { buildJobUpdated(jobId: \"abc\") { job { id } } }");
        auto refused = co_await bad.next();
        PELKO_CO_ASSERT(refused.has_value());
        const json::value sent = gql::to_json(*refused);
        EXPECT_EQ(refused->errors.size(), 1u) << json::serialize(sent);
        // The error is looked for in the serialized response, in the form a client would get it,
        // with the field named jobId as in the query.
        EXPECT_NE(json::serialize(sent).find(
                      R"("fields":[{"field":"jobId","message":"That id is not valid."}])"),
                  std::string::npos)
            << json::serialize(sent);
        EXPECT_NE(json::serialize(sent).find(R"("code":"VALIDATION")"), std::string::npos);
        // An empty optional is the end of the stream, so a client is told once and not at every
        // poll.
        EXPECT_AWAITED_EQ(bad.next(), std::nullopt);

        auto builder = open("subscription { buildJobUpdated { job { id } } }",
                            access::AccessKind::Builder, access::AccessScope::Builder);
        auto forbidden = co_await builder.next();
        PELKO_CO_ASSERT(forbidden.has_value());
        EXPECT_NE(json::serialize(gql::to_json(*forbidden))
                      .find("A builder token may only claim and report build jobs."),
                  std::string::npos);

        auto read = open("subscription { buildJobUpdated { job { id state } } }",
                         access::AccessKind::ApiKey, access::AccessScope::Read);
        // This is the check itself: attach fails the test unless an update reaches the stream.
        co_await attach(read, kJobA);
    });
}

// Covers two limits and an ending: the number of updates the channel holds for a reader that falls
// behind, the size of the log lines in one response, and a stream whose channel goes away.
TEST_F(JobUpdates, ASlowSubscriberResumesAtTheOldestHeldAndALongReportKeepsItsNewestLines) {
    hub_.run([&]() -> asio::awaitable<void> {
        auto slow = open(
            "subscription { buildJobUpdated { job { id state } logLines { sequence text } } }");
        co_await attach(slow, kJobA);
        // Nothing is read while these are published, so the reader falls behind by more than the
        // channel holds. Each update has one line with its own number, which later tells which
        // update arrived.
        for (int i = 1; i <= 300; ++i) {
            JobUpdate u = update_of(kJobA, JobState::Building);
            u.log_lines.push_back(LogLine{i, "n"});
            hub_.build_updates.publish(std::move(u));
        }
        auto resumed = co_await slow.next();
        EXPECT_EQ(state_of(resumed), "BUILDING");
        // With K slots the updates 300 - K + 1 to 300 are still held. The reader goes on at the
        // oldest of them, without an error for those it missed.
        EXPECT_EQ(lines_of(resumed), std::to_string(300 - updates::kSlots + 1));
        // Reads the other held updates, one fewer than there are slots, so that the next one to
        // arrive is the large report.
        for (std::size_t i = 1; i < updates::kSlots; ++i) {
            co_await slow.next();
        }
        // 20 lines of 3,500 bytes: the newest 18 fit in 65,536.
        JobUpdate big = update_of(kJobA, JobState::Building);
        for (int i = 1; i <= 20; ++i) {
            big.log_lines.push_back(LogLine{i, std::string(3500, 'x')});
        }
        hub_.build_updates.publish(std::move(big));
        auto trimmed = co_await slow.next();
        EXPECT_EQ(lines_of(trimmed), "3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20");

        // The stream ends with its channel.
        std::optional<updates::Updates> own = updates::Updates::make();
        auto stream = graphql::changes(own->subscribe(), std::nullopt);
        // Destroys the sending side while the stream still holds its subscription. The next poll
        // must then end and not wait for ever.
        own.reset();
        auto end = co_await stream.next();
        EXPECT_FALSE(end.has_value());
    });
}

// The whole road through the public API: create, enrol, claim, build and upload, with a live
// stream watching and the lists read afterwards.
TEST_F(JobUpdates, OneReleaseFromCreationToTheHandOver) {
    with_bucket();
    hub_.run([&]() -> asio::awaitable<void> {
        co_await sign_in();
        auto live = open("subscription { buildJobUpdated { job { id state } logLines { text } } }");
        // Attached before the release exists, so no change can be missed. The markers carry
        // another job's id, which does not matter to a stream without a filter.
        co_await attach(live, kJobA);
        auto made = co_await create("1.4.0", "[LINUX_X86_64]");
        if (!(refusal(made).empty())) {
            ADD_FAILURE() << made.body;
            co_return;
        }
        const std::string job = text_of(data(made, "createRelease").at("jobs").at(0).at("id"));
        auto enrolled = co_await send_from(
            "mutation { enrolBuilder(name: \"ci-1\", platform: {os: LINUX, arch: X86_64}) { "
            "token builder { id } } }",
            std::string("10.0.0.5"));
        const json::value& e = data(enrolled, "enrolBuilder");
        if (!(e.is_object())) {
            ADD_FAILURE() << enrolled.body;
            co_return;
        }
        // The address must be the one the enrolment was sent from, or every call of this builder
        // would be refused.
        auto b = ScriptedBuilder::from_enrolment(hub_, text_of(e.at("builder").at("id")),
                                                 text_of(e.at("token")), std::string("linux"),
                                                 std::string("x86_64"), std::string("10.0.0.5"));
        std::vector<test_support::ScriptedFile> files{{"SHA256SUMS", "sums\n"}};
        auto run = co_await b.run_job(std::move(files));
        // The queue held a single job, so the builder must have been given exactly the one just
        // created.
        EXPECT_EQ(run.job, job);
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.state, "UPLOADING");
        // Creation is not announced, so CLAIMED comes first. UPLOADING stands twice because
        // updates are also sent while the state remains the same.
        const std::vector<std::string> road = {"CLAIMED", "BUILDING", "UPLOADING", "UPLOADING"};
        for (const std::string& state : road) {
            auto change = co_await next_change(live);
            EXPECT_EQ(state_of(change), state);
        }
        auto listed = co_await send(
            "{ releases { edges { node { version jobs { state builderName } } } } builders { "
            "name lastSeenAt } }");
        const json::value& node = data(listed, "releases").at("edges").at(0).at("node");
        EXPECT_EQ(node.at("jobs").at(0).at("state"), "UPLOADING");
        EXPECT_EQ(node.at("jobs").at(0).at("builderName"), "ci-1");
        // Null at enrolment, and set now that the builder has made calls of its own.
        EXPECT_FALSE(data(listed, "builders").at(0).at("lastSeenAt").is_null());
        auto log = co_await send("{ buildJobLog(id: \"" + job + "\") { text } }");
        // Compared as one serialized text, which checks the number of lines, their order and their
        // words at once.
        EXPECT_EQ(json::serialize(data(log, "buildJobLog")),
                  R"([{"text":"entering BUILDING"},{"text":"entering UPLOADING"}])");
    });
}

}  // namespace
}  // namespace hub::fleet::builds
