// The commit, branch, release, check, workflow run and workflow readers and
// their requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_github/live/checks.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/refs.hpp"
#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"

namespace provider_github::live {
namespace {

using source_exchange::QueryPair;

// With the status fixed at 200, what a parser makes of the reply depends on the body.
SourceReply ok(std::string body) {
    return SourceReply{200, std::nullopt, std::move(body)};
}

// The paging part of every list request below that asks for page 0 or 1: both mean the first page.
// Numbers are sent as decimal text.
const std::vector<QueryPair> first_page{{"per_page", "100"}, {"page", "1"}};

// Builds one commit record. message is pasted as JSON, so it brings its own quotes. more goes into
// the inner "commit" object and must start with a comma. author is the account outside that object
// and may be "null" or "{}"; the name and date of the inner author are fixed.
std::string commit(const std::string& message, const std::string& more = "",
                   const std::string& author = R"({"login":"ana"})") {
    return R"({"sha":"abc","html_url":"u","author":)" + author +
           R"(,"parents":[],"commit":{"message":)" + message +
           R"(,"author":{"name":"Ana","date":"2026-01-02T00:00:00Z"})" + more + "}}";
}

TEST(Commits, RequestsFromARefOrTheDefaultBranch) {
    auto plain = commits::list_request("o/r", std::nullopt, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "/repos/o/r/commits");
    EXPECT_EQ(plain->query, first_page);
    // The ref travels as the query value "sha" with its slash unescaped, and it comes before the
    // paging pairs.
    auto from = commits::list_request("o/r", "feature/x", 2);
    EXPECT_EQ(from->query,
              (std::vector<QueryPair>{{"sha", "feature/x"}, {"per_page", "100"}, {"page", "2"}}));
    // A leading dash and two dots in a row are refused before a request exists. The checks further
    // down put the ref into the path and follow other rules.
    for (std::string_view bad : {"-x", "a..b"}) {
        auto refused = commits::list_request("o/r", bad, 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code + "|" + refused.error().subject, "ref_unusable|commits");
    }
}

TEST(Commits, TakeTitleAuthorAndTime) {
    // The title ends at the first line feed, and one carriage return before it goes too.
    // "two\r\r\nx" therefore keeps one of its two, and "ends\r" keeps its own because no line feed
    // follows. A message that starts with a line feed has an empty title. The literals are raw, so
    // these escapes are decoded by the JSON parser.
    struct Case {
        std::string message;
        std::string title;
    } titles[] = {
        {R"("Fix it\r\n\r\nmore")", "Fix it"},
        {R"("One line")", "One line"},
        {R"("\nrest")", ""},
        {R"("ends\r")", "ends\r"},
        {R"("")", ""},
        {R"("two\r\r\nx")", "two\r"},
    };
    for (const auto& c : titles) {
        auto read = commits::list_parse(ok("[" + commit(c.message) + "]"));
        ASSERT_TRUE(read) << c.message;
        EXPECT_EQ(read->at(0).title, c.title) << c.message;
    }
    // Three commits that differ in committer and account: the first has both, the second has null
    // for both, the third has no committer and an account without a login.
    auto read = commits::list_parse(ok(
        "[" + commit(R"("m")", R"(,"committer":{"date":"2026-01-01T00:00:00Z"})") + "," +
        commit(R"("m")", R"(,"committer":null)", "null") + "," + commit(R"("m")", "", "{}") + "]"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at(0).author_login, "ana");
    EXPECT_EQ(read->at(0).author_name, "Ana");
    // The first commit takes its committer's date, January 1. The second has no committer and
    // falls back to the author's date, January 2.
    EXPECT_LT(read->at(0).committed_at, read->at(1).committed_at);
    EXPECT_EQ(read->at(1).author_login, std::nullopt);
    // An account without a login is treated like no account at all.
    EXPECT_EQ(read->at(2).author_login, std::nullopt);
    // A missing name of the inner author becomes an empty text, whereas a missing account leaves
    // author_login without a value.
    auto nameless = commits::list_parse(ok(
        R"([{"sha":"a","html_url":"u","parents":[{"sha":"p"}],"commit":{"message":"m","author":{"date":"2026-01-01T00:00:00Z"}}}])"));
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->at(0).author_name, "");
    EXPECT_TRUE(commits::list_parse(ok("[]"))->empty());

    // Each body departs from a readable commit in one place: no parents, no inner author, a null
    // html_url, a parent that is not a record, and a date without a time.
    for (
        const std::string& bad :
        {std::string(
             R"([{"sha":"a","html_url":"u","commit":{"message":"m","author":{"date":"2026-01-01T00:00:00Z"}}}])"),
         std::string(
             R"([{"sha":"a","html_url":"u","parents":[],"commit":{"message":"m","author":null}}])"),
         std::string(
             R"([{"sha":"a","html_url":null,"parents":[],"commit":{"message":"m","author":{"date":"2026-01-01T00:00:00Z"}}}])"),
         std::string(
             R"([{"sha":"a","html_url":"u","parents":[1],"commit":{"message":"m","author":{"date":"2026-01-01T00:00:00Z"}}}])"),
         std::string(
             R"([{"sha":"a","html_url":"u","parents":[],"commit":{"message":"m","author":{"date":"2026-01-01"}}}])")}) {
        auto refused = commits::list_parse(ok(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code + "|" + refused.error().subject, "reply_unreadable|commits");
    }
}

TEST(Refs, ReadBranchesAndReleases) {
    EXPECT_EQ(refs::branches_request("o/r", 0)->path, "/repos/o/r/branches");
    EXPECT_EQ(refs::releases_request("o/r", 1)->query, first_page);
    // protected may be null or missing, and both are read as false; the name and the commit's sha
    // are taken from each record as they stand.
    auto branches = refs::branches_parse(ok(
        R"([{"name":"main","commit":{"sha":"a"},"protected":true},{"name":"x","commit":{"sha":"b"},"protected":null},{"name":"y","commit":{"sha":"c"}}])"));
    ASSERT_TRUE(branches);
    EXPECT_EQ(*branches, (std::vector<refs::Branch>{
                             {"main", "a", true}, {"x", "b", false}, {"y", "c", false}}));
    EXPECT_EQ(refs::branches_parse(ok(R"([{"name":"main"}])")).error().subject, "branches");

    // Null is replaced differently by field: a release without an author gets the login "ghost"
    // and a null body becomes an empty text, but a null name or publishing time stays without a
    // value, so that the caller can tell it apart.
    auto releases = refs::releases_parse(ok(
        R"([{"id":3,"tag_name":"v1","name":null,"draft":false,"prerelease":true,"published_at":null,"author":null,"html_url":"u","body":null},)"
        R"({"id":4,"tag_name":"v2","name":"Two","draft":true,"prerelease":false,"published_at":"2026-01-01T00:00:00Z","author":{"login":"ana"},"html_url":"u","body":"notes"}])"));
    ASSERT_TRUE(releases);
    EXPECT_EQ(releases->at(0).author, "ghost");
    EXPECT_EQ(releases->at(0).body, "");
    EXPECT_EQ(releases->at(0).name, std::nullopt);
    EXPECT_EQ(releases->at(0).published_at, std::nullopt);
    EXPECT_TRUE(releases->at(0).prerelease);
    EXPECT_EQ(releases->at(1).author, "ana");
    EXPECT_EQ(releases->at(1).name, "Two");
    // The first body lacks draft, which is not assumed to be false. The other two have an id that
    // is negative or not whole.
    for (const std::string& bad :
         {std::string(R"([{"id":3,"tag_name":"v1","prerelease":true,"html_url":"u"}])"),
          std::string(
              R"([{"id":-3,"tag_name":"v1","draft":false,"prerelease":true,"html_url":"u"}])"),
          std::string(
              R"([{"id":3.5,"tag_name":"v1","draft":false,"prerelease":true,"html_url":"u"}])")}) {
        EXPECT_EQ(refs::releases_parse(ok(bad)).error().code, "reply_unreadable") << bad;
    }
}

TEST(Checks, PutTheRefIntoThePathOrRefuseIt) {
    auto runs = checks::check_runs_request("o/r", "main", 1);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->path, "/repos/o/r/commits/main/check-runs");
    EXPECT_EQ(runs->query, first_page);
    // Forty characters, the length of a full SHA-1 commit id; it goes into the path unchanged.
    const std::string sha(40, 'a');
    EXPECT_EQ(checks::status_request("o/r", sha, 0)->path, "/repos/o/r/commits/" + sha + "/status");
    EXPECT_EQ(checks::status_request("o/r", sha, 0)->query, first_page);
    // Slashes in a ref remain path separators, while a space and '#' are escaped; an unescaped '#'
    // would end the path and begin a fragment.
    EXPECT_EQ(checks::ref_path("a b/c#d", "/status"), "/commits/a%20b/c%23d/status");
    // A leading dash is accepted here, unlike in the request for commits, and three dots are an
    // ordinary segment. Empty segments are kept as they are, which gives the double slash in the
    // two lines that follow.
    EXPECT_EQ(checks::ref_path("-x/.../y", "/status"), "/commits/-x/.../y/status");
    EXPECT_EQ(checks::ref_path("x/", "/status"), "/commits/x//status");
    EXPECT_EQ(checks::ref_path("x//y", "/status"), "/commits/x//y/status");
    // A segment of one or two dots is removed when a URL is normalised: "/commits/a/../b/status"
    // would become "/commits/b/status" and ask about another ref. An empty ref would leave no
    // segment to ask about.
    for (std::string_view bad : {"", ".", "..", "a/./b", "a/../b"}) {
        auto refused = checks::ref_path(bad, "/status");
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(
            refused.error().code + "|" + refused.error().subject + "|" + refused.error().message,
            "ref_unusable|checks|the ref cannot be used to read its checks");
        EXPECT_FALSE(checks::check_runs_request("o/r", bad, 1));
    }
}

// Parses the given runs as a full reply. ASSERT_TRUE needs a function that returns nothing, so
// this one reports a failed read with EXPECT_TRUE and goes on with an empty value. total is what
// the reply claims and need not match the number of items.
checks::CheckRuns runs_of(const std::string& items, std::uint64_t total = 0) {
    auto read = checks::check_runs_parse(
        ok(R"({"total_count":)" + std::to_string(total) + R"(,"check_runs":[)" + items + "]}"));
    EXPECT_TRUE(read) << items;
    return read.value_or(checks::CheckRuns{});
}

// The counterpart for commit statuses. The reply's own state is "x" in every call, so the state
// that count() gives cannot come from it.
checks::CombinedStatus statuses_of(const std::string& items, std::uint64_t total = 0) {
    auto read = checks::status_parse(ok(R"({"state":"x","total_count":)" + std::to_string(total) +
                                        R"(,"statuses":[)" + items + "]}"));
    EXPECT_TRUE(read) << items;
    return read.value_or(checks::CombinedStatus{});
}

TEST(Checks, CountRunsAndStatusesIntoOneState) {
    using S = checks::CountsState;
    // A conclusion counts once the status is "completed": the run that is "in_progress" with
    // "success" adds nothing to passed. The words are matched exactly, so "SUCCESS" is neither
    // passed nor failed but other.
    struct Case {
        std::string runs;
        std::string statuses;
        std::uint32_t passed, failed, pending, other;
        // A failure outweighs everything else, as in the first case with one passed, one failed
        // and one pending. Pending outweighs other. Skipped and neutral runs alone make Passed,
        // and None is kept for a commit with no runs or statuses at all.
        S state;
    } cases[] = {
        {R"({"name":"a","status":"completed","conclusion":"success"},)"
         R"({"name":"b","status":"completed","conclusion":"failure"},{"name":"c","status":"queued"})",
         "", 1, 1, 1, 0, S::Failed},
        {R"({"name":"a","status":null},{"name":"b","status":"completed","conclusion":null})", "", 0,
         0, 1, 1, S::Pending},
        {"",
         R"({"context":"a","state":"success"},{"context":"b","state":"error"},)"
         R"({"context":"c","state":"SUCCESS"})",
         1, 1, 0, 1, S::Failed},
        {R"({"name":"a","status":"completed","conclusion":"skipped"},)"
         R"({"name":"b","status":"completed","conclusion":"neutral"})",
         "", 0, 0, 0, 2, S::Passed},
        {"", "", 0, 0, 0, 0, S::None},
        {R"({"name":"a","status":"completed","conclusion":"timed_out"},)"
         R"({"name":"b","status":"completed","conclusion":"action_required"},)"
         R"({"name":"c","status":"completed","conclusion":"stale"},)"
         R"({"name":"d","status":"in_progress","conclusion":"success"})",
         R"({"context":"e","state":"pending"})", 0, 2, 2, 1, S::Failed},
    };
    for (const auto& c : cases) {
        const auto counts = checks::count(runs_of(c.runs), statuses_of(c.statuses));
        EXPECT_EQ(counts.passed, c.passed) << c.runs << c.statuses;
        EXPECT_EQ(counts.failed, c.failed) << c.runs << c.statuses;
        EXPECT_EQ(counts.pending, c.pending) << c.runs << c.statuses;
        EXPECT_EQ(counts.other, c.other) << c.runs << c.statuses;
        EXPECT_EQ(counts.state, c.state) << c.runs << c.statuses;
        // The totals are left at 0 here, below the number of items in most cases; a total that is
        // too small does not make the counts partial.
        EXPECT_FALSE(counts.partial);
    }
}

// Eight failed runs and four failed statuses make twelve failures, two more than the list of names
// takes.
TEST(Checks, NameTenFailuresRunsFirstAndTellWhenPartial) {
    std::string runs;
    for (int i = 0; i < 8; ++i) {
        // The explicit std::string is needed because two character pointers cannot be added. The
        // first run gets a name of 150 characters to show the cut, the others their number.
        runs += (i ? "," : "") + std::string(R"({"name":")") +
                (i == 0 ? std::string(150, 'x') : "run" + std::to_string(i)) +
                R"(","status":"completed","conclusion":"failure"})";
    }
    std::string statuses;
    for (int i = 0; i < 4; ++i) {
        statuses += (i ? "," : "") + std::string(R"({"context":"ctx)") + std::to_string(i) +
                    R"(","state":"failure"})";
    }
    const auto counts = checks::count(runs_of(runs, 8), statuses_of(statuses, 4));
    // The count covers all twelve failures although the list stops at ten.
    EXPECT_EQ(counts.failed, 12u);
    ASSERT_EQ(counts.failing.size(), 10u);
    // Names are cut to 100 characters. The runs take the places 0 to 7, which leaves room for the
    // first two statuses.
    EXPECT_EQ(counts.failing[0], std::string(100, 'x'));
    EXPECT_EQ(counts.failing[7], "run7");
    EXPECT_EQ(counts.failing[8], "ctx0");
    EXPECT_EQ(counts.failing[9], "ctx1");
    EXPECT_FALSE(counts.partial);
    // Characters, not bytes.
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        accents += "\xC3\xA9";
    }
    const std::string wide =
        R"({"name":")" + accents + R"(","status":"completed","conclusion":"failure"})";
    // The name has 150 characters of two bytes each. Cut to 100 characters it is 200 bytes long; a
    // cut at 100 bytes would leave 50 characters.
    EXPECT_EQ(checks::count(runs_of(wide, 1), {}).failing[0].size(), 200u);

    // A total above the number of items read means that some are on further pages. One of the two
    // replies being incomplete is enough.
    EXPECT_TRUE(checks::count(runs_of("", 130), statuses_of("", 0)).partial);
    EXPECT_TRUE(checks::count(runs_of("", 0), statuses_of("", 101)).partial);
    // The first body lacks total_count, without which partial could not be decided; in the second
    // a run has no name.
    for (const std::string& bad :
         {std::string(R"({"check_runs":[]})"),
          std::string(R"({"total_count":1,"check_runs":[{"status":"queued"}]})")}) {
        EXPECT_EQ(checks::check_runs_parse(ok(bad)).error().subject, "checks") << bad;
    }
    EXPECT_FALSE(checks::status_parse(ok(R"({"total_count":1,"statuses":[{"context":"a"}]})")));
}

// The smallest run these cases build on, without a title, status, conclusion or repositories.
// extra is pasted in as whole members without a leading comma.
std::string run(const std::string& extra) {
    std::string base =
        R"("id":5,"workflow_id":9,"run_number":12,"event":"push","head_sha":"abc",)"
        R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:01:00Z","html_url":"u")";
    return "{" + base + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(Runs, RequestTheListOneRunAndItsJobs) {
    runs::RunFilter filter{"main", runs::RunFilterStatus::Completed};
    auto list = runs::list_request("o/r", filter, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, "/repos/o/r/actions/runs");
    // The filter's pairs come first, the paging pairs last. The status is sent as GitHub's
    // lower-case word.
    EXPECT_EQ(
        list->query,
        (std::vector<QueryPair>{
            {"branch", "main"}, {"status", "completed"}, {"per_page", "100"}, {"page", "1"}}));
    EXPECT_EQ(runs::list_request("o/r", {}, 1)->query, first_page);
    // A missing branch leaves out its pair instead of sending an empty one, so status moves to the
    // front.
    EXPECT_EQ(
        runs::list_request("o/r", {std::nullopt, runs::RunFilterStatus::Waiting}, 1)->query.front(),
        (QueryPair{"status", "waiting"}));
    EXPECT_EQ(runs::one_request("o/r", 42)->path, "/repos/o/r/actions/runs/42");
    // A single run has no pages, so nothing is added to the query.
    EXPECT_TRUE(runs::one_request("o/r", 42)->query.empty());
    auto jobs = runs::jobs_request("o/r", 42, 2);
    EXPECT_EQ(jobs->path, "/repos/o/r/actions/runs/42/jobs");
    EXPECT_EQ(jobs->query, (std::vector<QueryPair>{{"per_page", "100"}, {"page", "2"}}));
}

TEST(Runs, ConvertTitlesAttemptsWordsMessagesAndForks) {
    struct Case {
        std::string extra;
        // The name is used whenever it is a text, even an empty one; display_title steps in when
        // the name is null. With neither the title is empty.
        std::string title;
        // A null or missing attempt counts as the first.
        std::uint32_t attempt;
        // Matched letter by letter, so "IN_PROGRESS" is Other, as are an empty, null or missing
        // status.
        RunStatus status;
        // Null or missing means that there is no conclusion yet, while a word that is not known,
        // even an empty one, is kept as Other.
        std::optional<Conclusion> conclusion;
        // The first line of the message, cut as for commit titles: "First\r\n\nrest" gives
        // "First", and the lone carriage return in "a\rb" does not end the line. A commit without
        // a message gives no value, an empty message an empty text.
        std::optional<std::string> head_message;
        // False takes proof: both repositories must be there with the same id. If either is null
        // or missing, the run is treated as coming from a fork.
        bool from_fork;
    } cases[] = {
        {R"("name":"CI","display_title":"Fix","run_attempt":3,"status":"in_progress",)"
         R"("repository":{"id":1},"head_repository":{"id":1})",
         "CI", 3, RunStatus::InProgress, std::nullopt, std::nullopt, false},
        {R"("name":null,"display_title":"Fix","run_attempt":null,"status":"IN_PROGRESS",)"
         R"("conclusion":"timed_out","head_commit":{"message":"First\r\n\nrest"},)"
         R"("repository":{"id":1},"head_repository":{"id":2})",
         "Fix", 1, RunStatus::Other, Conclusion::TimedOut, "First", true},
        {R"("status":"","conclusion":"","head_commit":{"message":"one"},"repository":null)", "", 1,
         RunStatus::Other, Conclusion::Other, "one", true},
        {R"("name":"","display_title":"Fix","conclusion":"new","head_commit":{"message":""})", "",
         1, RunStatus::Other, Conclusion::Other, "", true},
        {R"("status":null,"conclusion":null,"head_commit":{"message":"\nx"})", "", 1,
         RunStatus::Other, std::nullopt, "", true},
        {R"("head_commit":{"message":"a\rb"},"head_repository":{"id":1})", "", 1, RunStatus::Other,
         std::nullopt, "a\rb", true},
        {R"("head_commit":null)", "", 1, RunStatus::Other, std::nullopt, std::nullopt, true},
        {R"("head_commit":{})", "", 1, RunStatus::Other, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = runs::one_parse(ok(run(c.extra)));
        ASSERT_TRUE(r) << c.extra;
        EXPECT_EQ(r->title, c.title) << c.extra;
        EXPECT_EQ(r->run_attempt, c.attempt) << c.extra;
        EXPECT_EQ(r->status, c.status) << c.extra;
        EXPECT_EQ(r->conclusion, c.conclusion) << c.extra;
        EXPECT_EQ(r->head_message, c.head_message) << c.extra;
        EXPECT_EQ(r->from_fork, c.from_fork) << c.extra;
    }
    // 4294967296 is one more than 32 bits hold and is refused, not wrapped to 0. A repository may
    // be null, as above, but one that is present needs its id. The last body lacks nearly all
    // required keys.
    for (const std::string& bad : {run(R"("run_attempt":4294967296)"), run(R"("repository":{})"),
                                   run(R"("created_at":"soon")"), std::string(R"({"id":5})")}) {
        auto refused = runs::one_parse(ok(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code + "|" + refused.error().subject,
                  "reply_unreadable|workflow runs");
    }
}

TEST(Runs, ReadListsAndJobsWhole) {
    EXPECT_TRUE(runs::list_parse(ok(R"({"workflow_runs":[],"total_count":0})"))->empty());
    // The list itself is required; its total_count is not, as the next body shows.
    EXPECT_FALSE(runs::list_parse(ok(R"({"total_count":0})")));
    auto two = runs::list_parse(ok(R"({"workflow_runs":[)" + run("") + "," + run("") + "]}"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    std::string no_created = run("");
    // The 36 characters are the key, its value and the comma after it, so what remains is valid
    // JSON and the refusal is due to the missing key. A change to the date in run() has to keep
    // this length in step.
    no_created.replace(no_created.find(R"("created_at")"), 36, "");
    // One run that cannot be read refuses the whole list, even after a good one.
    EXPECT_FALSE(runs::list_parse(ok(R"({"workflow_runs":[)" + run("") + "," + no_created + "]}")));

    std::string jobs;
    for (int i = 0; i < 100; ++i) {
        jobs += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i + 1) +
                R"(,"name":"j","status":"completed","conclusion":"success"})";
    }
    // The total is passed on as the reply gives it and not set to the jobs read: 100 of 250 tells
    // the caller that more pages follow.
    auto page = runs::jobs_parse(ok(R"({"total_count":250,"jobs":[)" + jobs + "]}"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->jobs.size(), 100u);
    EXPECT_EQ(page->total_count, 250u);
    auto odd =
        runs::jobs_parse(ok(R"({"total_count":1,"jobs":[{"id":1,"name":"j","status":null}]})"));
    ASSERT_TRUE(odd);
    // A null status does not spoil the job; it becomes Other, and the absent conclusion stays
    // without a value.
    EXPECT_EQ(odd->jobs[0].status, RunStatus::Other);
    EXPECT_EQ(odd->jobs[0].conclusion, std::nullopt);
    // Unlike the list of runs, a page of jobs needs its total_count.
    auto unread = runs::jobs_parse(ok(R"({"jobs":[]})"));
    EXPECT_EQ(unread.error().code + "|" + unread.error().subject, "reply_unreadable|workflow jobs");
}

TEST(Workflows, ReadStatesAndRefuseMissingKeys) {
    auto request = workflows::list_request("o/r", 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/repos/o/r/actions/workflows");
    EXPECT_EQ(request->query, first_page);
    using W = workflows::WorkflowState;
    // States are matched exactly. "Active" with a capital, an empty word and a word not known all
    // become Other, so a new state at GitHub does not make the list unreadable.
    struct Case {
        std::string state;
        W expected;
    } cases[] = {{"active", W::Active},
                 {"disabled_manually", W::DisabledManually},
                 {"disabled_fork", W::DisabledFork},
                 {"Active", W::Other},
                 {"", W::Other},
                 {"paused", W::Other}};
    for (const auto& c : cases) {
        auto read = workflows::list_parse(ok(
            R"({"total_count":1,"workflows":[{"id":1,"name":"CI","path":".github/workflows/ci.yml","state":")" +
            c.state + R"(","html_url":"u"}]})"));
        ASSERT_TRUE(read) << c.state;
        EXPECT_EQ(read->at(0).state, c.expected) << c.state;
        EXPECT_EQ(read->at(0).path, ".github/workflows/ci.yml");
    }
    EXPECT_TRUE(workflows::list_parse(ok(R"({"workflows":[]})"))->empty());
    // An unknown state is accepted, but a null or missing one is refused. The other bodies lack
    // the list or html_url, or have a negative id.
    for (
        const std::string& bad :
        {std::string(R"({"total_count":0})"),
         std::string(
             R"({"workflows":[{"id":1,"name":"CI","path":"p","state":null,"html_url":"u"}]})"),
         std::string(R"({"workflows":[{"id":1,"name":"CI","path":"p","html_url":"u"}]})"),
         std::string(R"({"workflows":[{"id":1,"name":"CI","path":"p","state":"active"}]})"),
         std::string(
             R"({"workflows":[{"id":-1,"name":"CI","path":"p","state":"active","html_url":"u"}]})")}) {
        EXPECT_EQ(workflows::list_parse(ok(bad)).error().code, "reply_unreadable") << bad;
    }
    // "{}" would be unreadable as a list, yet the code names the status: the status is judged
    // before the body.
    auto missing = workflows::list_parse(SourceReply{404, std::nullopt, "{}"});
    EXPECT_EQ(missing.error().code + "|" + missing.error().subject, "unexpected_status|workflows");
}

}  // namespace
}  // namespace provider_github::live
