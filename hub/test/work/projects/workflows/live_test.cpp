// The workflows query and mutation through the hub's API against GitHub's
// stand-in (a network-namespace host over TLS with a test authority),
// whose Actions routes keep runs that change as GitHub's do: the workflow
// list, run pages and one run with its jobs, their held replies and
// failures; the run controls and the dispatch with what they send, what
// they answer and the audit rows they leave.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/forge_live.hpp"
#include "support/github_stand_in.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::work::projects::workflows {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using fleet::access::AccessKind;
using test_support::Headers;
using test_support::outcome;

class Workflows : public test_support::ForgeLiveTest {
  protected:
    // The Actions of each full name in scenario.actions, with the switches
    // that replace answers.
    void actions(const std::string& repositories, const std::string& switches = "[]") const {
        // The fragment opens with a comma because it continues a JSON object. The repositories
        // text is the bare list of members, as "o/r":{...}, and gets its braces here, while
        // switches has to be a whole JSON array.
        scenario("",
                 fmt::format(R"(,"actions":{{{}}},"actions_switches":{})", repositories, switches));
    }
};

// Builds the query for the workflow list. The text in more follows the repository directly, so it
// has to bring its own leading comma. Nothing is escaped: a quote in repo would end the GraphQL
// string early.
std::string workflows_query(const std::string& repo, const std::string& more = "") {
    // Doubled braces are fmt's escape for a single one; the same holds for the other query
    // builders.
    return fmt::format(R"({{ workflows(repository: "{}"{}) {{ id name path active url }} }})", repo,
                       more);
}

// The default selection for one run. It leaves out jobs, which take a request of their own to
// GitHub, so a query with these fields does not disturb the counts of job reads.
constexpr const char* run_fields =
    "id name runNumber attempt status conclusion branch headSha rerunnable "
    "failedJobsRerunnable cancellable";

// Builds the query for one page of runs. Whatever node selects, the edges, page info and read
// state are asked for too, so page_of can work on the answer. As above, more starts with a comma.
std::string runs_query(const std::string& repo, const std::string& more = "",
                       const std::string& node = "id") {
    // With node "id" and more ", first: 50" this gives workflowRuns(repository: "...", first: 50)
    // { edges { cursor node { id } } ... }.
    return fmt::format(
        R"({{ workflowRuns(repository: "{}"{}) {{ edges {{ cursor node {{ {} }} }} pageInfo {{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
        repo, more, node);
}

// Builds the query for a single run. The run id is quoted text, which lets tests send values that
// are no number at all, such as "12a" or an empty one.
std::string run_query(const std::string& repo, const std::string& run,
                      const std::string& fields = run_fields, const std::string& more = "") {
    // The format takes more before fields, the reverse of the parameter order.
    return fmt::format(R"({{ workflowRun(repository: "{}", runId: "{}"{}) {{ {} }} }})", repo, run,
                       more, fields);
}

// One page's edge count, last cursor, hasNextPage and endCursor.
std::string page_of(const test_support::Answer& a) {
    // An answer with any error is given as outcome's text instead of a page. A comparison then
    // fails with the hub's message in view, rather than with an exception from a missing member.
    if (!a.json.is_object() || a.json.as_object().contains("errors")) {
        return outcome(a, "workflowRuns");
    }
    const auto& runs = a.json.at("data").at("workflowRuns");
    const auto& edges = runs.at("edges").as_array();
    const auto& end = runs.at("pageInfo");
    return fmt::format(
        "{} {} {} {}", edges.size(),
        edges.empty() ? "-" : std::string(edges.back().at("cursor").as_string()),
        end.at("hasNextPage").as_bool(),
        end.at("endCursor").is_null() ? "null" : std::string(end.at("endCursor").as_string()));
}

// Covers the workflow list: the cut at 100 rows, the five-minute hold, the sort order, the mapping
// of state and address, and the wording when GitHub refuses or answers badly.
TEST_F(Workflows, ListOneGithubPageInNameOrder) {
    // The two switches replace the answers for o/gone and o/bad. Both repositories still need an
    // entry in the scenario, while o/missing and o/absent have none and so are not found.
    actions(
        R"("o/r":{"workflows":{"count":130}},"o/none":{"workflows":[]},)"
        R"("o/few":{"workflows":[{"id":7,"name":"deploy","path":".github/workflows/a.yml"},)"
        R"({"id":8,"name":"Deploy","path":".github/workflows/B.yml","state":"Active"},)"
        R"({"id":9,"name":"Édition","path":".github/workflows/e.yml","state":"disabled_manually","html_url":"http://github.test/x"},)"
        R"({"id":4294967296,"name":"CI_Build","path":".github/workflows/c.yml"}]},)"
        R"("o/gone":{"workflows":[]},"o/bad":{"workflows":[]})",
        R"([{"path":"/repos/o/gone/actions/workflows","answer":{"status":410,"body":{"message":"Gone"}}},)"
        R"({"path":"/repos/o/bad/actions/workflows","answer":{"status":200,"body":{"workflows":[{"id":"1"}]}}}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        auto many = co_await ask(workflows_query(repo), login);
        const auto& list = many.json.at("data").at("workflows").as_array();
        // Of 130 workflows the list gives the 100 of GitHub's first page, and the one request
        // counted below shows that no second page was asked for.
        EXPECT_EQ(list.size(), 100u);
        EXPECT_EQ(list.front().at("name").as_string(), "Workflow 001");
        EXPECT_EQ(list.back().at("name").as_string(), "Workflow 100");
        // With a query string given, seen counts requests with just that query; without one, as
        // further down, it counts the path whatever its query.
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/workflows", "per_page=100&page=1"), 1u);
        // Held for five minutes: the second read asks GitHub nothing.
        hub->clock().advance(299s);
        auto again = co_await ask(workflows_query(repo), login);
        EXPECT_EQ(again.json.at("data").at("workflows").as_array().size(), 100u);
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/workflows"), 1u);

        auto few = co_await ask(workflows_query(repository("o/few", account)), login);
        // Four rules show here. Letter case does not separate names at first, and Deploy comes
        // before deploy although GitHub lists it later and its id is higher. The state must be
        // exactly "active", so "Active" counts as inactive. An html_url on plain http is not
        // passed on; an address built from the repository and file name takes its place. The id
        // 4294967296 is 2^32, too large for 32 bits, and comes through whole as text.
        EXPECT_EQ(
            outcome(few, "workflows"),
            R"([{"id":"4294967296","name":"CI_Build","path":".github/workflows/c.yml","active":true,"url":"https://github.test/o/few/blob/main/.github/workflows/c.yml"},)"
            R"({"id":"8","name":"Deploy","path":".github/workflows/B.yml","active":false,"url":"https://github.test/o/few/blob/main/.github/workflows/B.yml"},)"
            R"({"id":"7","name":"deploy","path":".github/workflows/a.yml","active":true,"url":"https://github.test/o/few/blob/main/.github/workflows/a.yml"},)"
            R"({"id":"9","name":"Édition","path":".github/workflows/e.yml","active":false,"url":"https://github.test/o/few/actions/workflows/e.yml"}])");
        auto none = co_await ask(workflows_query(repository("o/none", account)), login);
        EXPECT_EQ(outcome(none, "workflows"), "[]");
        // A 410 becomes a conflict. For o/bad the status is 200, but the id is the text "1"
        // instead of a number and the other members are missing, so the whole list is refused
        // rather than shown in part.
        const struct {
            const char* name;
            const char* expected;
        } refused[] = {
            {"o/missing", "GitHub has no such repository, or the App may not read it. (NOT_FOUND)"},
            {"o/gone", "GitHub says it is gone. (CONFLICT)"},
            {"o/bad", "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        };
        for (const auto& r : refused) {
            auto got = co_await ask(workflows_query(repository(r.name, account)), login);
            EXPECT_EQ(outcome(got, "workflows"), r.expected) << r.name;
        }
        // The run pages of a repository GitHub does not have fail alike.
        auto no_runs = co_await ask(runs_query(repository("o/absent", account)), login);
        EXPECT_EQ(outcome(no_runs, "workflowRuns"),
                  "GitHub has no such repository, or the App may not read it. (NOT_FOUND)");
    });
}

// Shows how the hub cuts its own pages out of GitHub pages of 100. A cursor g1.P.N.S holds the
// GitHub page P, the rows N already taken from it and the page size S. One hub page does not join
// rows of two GitHub pages.
TEST_F(Workflows, RunPagesCutGithubPagesWithTheirCursors) {
    actions(R"("o/a":{"runs":{"count":237}},"o/b":{"runs":{"count":140}},)"
            R"("o/c":{"runs":{"count":100}},"o/d":{"runs":{"count":1100}})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        // Each page is asked with the previous endCursor.
        const auto walk = [&](std::string repo,
                              int first) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> pages;
            std::string after;
            // The bound keeps a listing that goes on reporting a next page from hanging the test.
            // The longest walk here takes 12 pages.
            for (int i = 0; i < 20; ++i) {
                // The first request sends no after at all, since an empty cursor is refused as
                // invalid.
                const std::string more =
                    fmt::format(", first: {}{}", first,
                                after.empty() ? "" : fmt::format(R"(, after: "{}")", after));
                auto got = co_await ask(runs_query(repo, more), login);
                pages.push_back(page_of(got));
                const auto& end = got.json.at("data").at("workflowRuns").at("pageInfo");
                if (!end.at("hasNextPage").as_bool()) {
                    break;
                }
                after = std::string(end.at("endCursor").as_string());
            }
            co_return pages;
        };
        const std::string a = repository("o/a", account);
        auto twenties = co_await walk(a, 20);
        EXPECT_EQ(twenties,
                  (std::vector<std::string>{
                      "20 g1.1.20.20 true g1.1.20.20", "20 g1.1.40.20 true g1.1.40.20",
                      "20 g1.1.60.20 true g1.1.60.20", "20 g1.1.80.20 true g1.1.80.20",
                      "20 g1.2.0.20 true g1.2.0.20", "20 g1.2.20.20 true g1.2.20.20",
                      "20 g1.2.40.20 true g1.2.40.20", "20 g1.2.60.20 true g1.2.60.20",
                      "20 g1.2.80.20 true g1.2.80.20", "20 g1.3.0.20 true g1.3.0.20",
                      "20 g1.3.20.20 true g1.3.20.20", "17 g1.3.37.20 false g1.3.37.20"}));
        // Three GitHub pages, each asked once: the others were held.
        EXPECT_EQ(seen("GET", "/repos/o/a/actions/runs"), 3u);
        for (int page = 1; page <= 3; ++page) {
            EXPECT_EQ(
                seen("GET", "/repos/o/a/actions/runs", fmt::format("per_page=100&page={}", page)),
                1u);
        }
        auto thirties = co_await walk(repository("o/b", account), 30);
        // With 30 per page, GitHub page 1 gives 30, 30, 30 and then 10, as the hub page stops at
        // the end of GitHub's. Page 2 holds the other 40 and gives 30 and 10.
        EXPECT_EQ(thirties,
                  (std::vector<std::string>{
                      "30 g1.1.30.30 true g1.1.30.30", "30 g1.1.60.30 true g1.1.60.30",
                      "30 g1.1.90.30 true g1.1.90.30", "10 g1.2.0.30 true g1.2.0.30",
                      "30 g1.2.30.30 true g1.2.30.30", "10 g1.2.40.30 false g1.2.40.30"}));
        auto fifties = co_await walk(repository("o/c", account), 50);
        // Exactly 100 runs fill one GitHub page, and a full page cannot tell whether another
        // follows. The second answer therefore says there is more, and the third finds GitHub page
        // 2 empty. Clients have to accept an empty last page.
        EXPECT_EQ(fifties,
                  (std::vector<std::string>{"50 g1.1.50.50 true g1.1.50.50",
                                            "50 g1.2.0.50 true g1.2.0.50", "0 - false null"}));
        // A filtered listing ends with GitHub page 10; an unfiltered one
        // goes on.
        const std::string d = repository("o/d", account);
        auto filtered = co_await ask(
            runs_query(d, R"(, branch: "main", status: COMPLETED, after: "g1.10.80.20")"), login);
        EXPECT_EQ(page_of(filtered), "20 g1.10.100.20 false g1.10.100.20");
        // The status goes out in lower case, and the filters stand before the paging parameters in
        // the query string.
        EXPECT_EQ(seen("GET", "/repos/o/d/actions/runs",
                       "branch=main&status=completed&per_page=100&page=10"),
                  1u);
        // One filter is enough to end the listing at page 10.
        auto by_branch =
            co_await ask(runs_query(d, R"(, branch: "main", after: "g1.10.80.20")"), login);
        EXPECT_EQ(page_of(by_branch), "20 g1.10.100.20 false g1.10.100.20");
        auto plain = co_await ask(runs_query(d, R"(, after: "g1.10.80.20")"), login);
        EXPECT_EQ(page_of(plain), "20 g1.11.0.20 true g1.11.0.20");
        // Row 100 of a GitHub page is a valid position with nothing after it. Without a filter the
        // answer is empty but leads on to page 11; with a branch, in the next request, the same
        // cursor ends the listing.
        auto past = co_await ask(runs_query(d, R"(, after: "g1.10.100.20")"), login);
        EXPECT_EQ(page_of(past), "0 - true g1.11.0.20");
        auto unfiltered_end =
            co_await ask(runs_query(d, R"(, branch: "main", after: "g1.10.100.20")"), login);
        EXPECT_EQ(page_of(unfiltered_end), "0 - false null");
        // A branch goes to GitHub unchanged and encoded; a null one is none.
        auto spaced =
            co_await ask(runs_query(d, R"(, branch: "feature/a b", status: QUEUED)"), login);
        EXPECT_EQ(page_of(spaced), "0 - false null");
        EXPECT_EQ(seen("GET", "/repos/o/d/actions/runs",
                       "branch=feature%2Fa+b&status=queued&per_page=100&page=1"),
                  1u);
        // An explicit null counts as an argument left out: no filter, and a page size of 20.
        auto everything =
            co_await ask(runs_query(d, R"(, branch: null, status: null, first: null)"), login);
        EXPECT_EQ(page_of(everything), "20 g1.1.20.20 true g1.1.20.20");
    });
}

// Pins down the order of checks on a run page: the kind of token, then the repository, then
// branch, first and after. Only the first bad argument is reported, unlike the mutations further
// down, which list several fields at once.
TEST_F(Workflows, RunPagesRefuseTheirArgumentsInOrderBeforeAnyRead) {
    actions(R"("o/r":{"runs":{"count":3}})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        const std::string branch =
            R"(Some input is not valid. (VALIDATION) [{"field":"branch","message":"Give a branch name of 1 to 255 bytes with no control character."}])";
        const std::string first =
            R"(Some input is not valid. (VALIDATION) [{"field":"first","message":"Ask for between 1 and 50 rows per page."}])";
        const std::string after =
            R"(Some input is not valid. (VALIDATION) [{"field":"after","message":"That page cursor is not valid for this page size. Start again from the first page."}])";
        // The first case breaks all three arguments and gets the branch message alone; the third
        // breaks first and after and gets the one for first. The \t stands in a raw string, so
        // GraphQL decodes it and the hub sees a real tab. The remaining cases break one part of
        // the cursor at a time: its page size, number of parts, version, sign, page, row and
        // length.
        const struct {
            std::string more;
            std::string expected;
        } cases[] = {
            {R"(, branch: "", first: 0, after: "x")", branch},
            {R"(, branch: "a\tb")", branch},
            {R"(, first: 51, after: "x")", first},
            {", first: 0", first},
            {", first: -3", first},
            {R"(, after: "")", after},
            {R"(, first: 10, after: "g1.1.20.20")", after},
            {R"(, after: "g1.1.20")", after},
            {R"(, after: "g1.1.20.20.")", after},
            {R"(, after: "g2.1.20.20")", after},
            {R"(, after: "g1.+1.20.20")", after},
            {R"(, after: "g1.0.20.20")", after},
            {R"(, after: "g1.10001.0.20")", after},
            {R"(, after: "g1.1.101.20")", after},
            {R"(, after: "g1.1.0000001.20")", after},
        };
        for (const auto& c : cases) {
            auto got = co_await ask(runs_query(repo, c.more), login);
            EXPECT_EQ(outcome(got, "workflowRuns"), c.expected) << c.more;
        }
        // This has to come before the valid requests below, which do read from GitHub.
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs"), 0u);
        // Leading zeros are a position; 50 is a page size.
        auto zeros = co_await ask(runs_query(repo, R"(, after: "g1.01.002.20")"), login);
        EXPECT_EQ(page_of(zeros), "1 g1.1.3.20 false g1.1.3.20");
        auto fifty = co_await ask(runs_query(repo, ", first: 50"), login);
        EXPECT_EQ(page_of(fifty), "3 g1.1.3.50 false g1.1.3.50");
        // The repository is decided first; a builder is refused before it.
        auto bad_repo = co_await ask(runs_query("nope", ", first: 0"), login);
        EXPECT_EQ(
            outcome(bad_repo, "workflowRuns"),
            R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])");
        // The last argument sets left_out_at on the new repository.
        const std::string left = repository("o/left", account, "left_out_at = now()");
        auto left_out = co_await ask(runs_query(left, ", first: 0"), login);
        EXPECT_EQ(outcome(left_out, "workflowRuns"),
                  "This repository is left out. Restore it to read it. (CONFLICT)");
        auto builder = co_await bearer(AccessKind::Builder, fleet::access::AccessScope::Builder);
        // The queries are valid and the repository readable, so the refusal can come from nothing
        // but the kind of token.
        for (const std::string& q :
             {runs_query(repo), run_query(repo, "1"), workflows_query(repo)}) {
            auto refused = co_await ask(q, builder);
            EXPECT_EQ(refused.json.at("errors").at(0).at("message").as_string(),
                      "A builder token may only claim and report build jobs.")
                << q;
        }
        // Empty headers mean no token at all.
        auto nobody = co_await ask(runs_query(repo), Headers());
        EXPECT_EQ(nobody.json.at("errors").at(0).at("extensions").at("code").as_string(),
                  "UNAUTHENTICATED");
    });
}

// Covers the single run: how GitHub's fields are mapped, which run ids are accepted, what a failed
// jobs read does to the rest of the answer, and how many requests the jobs of a whole page take.
TEST_F(Workflows, OneRunShowsWhatGithubSaysAndReadsItsJobsOnDemand) {
    // Makes runs 3000000001 to 3000000020, the even ones completed and the odd ones in progress.
    // The ids lie above 2147483647, so code that kept an id in a signed 32-bit number would fail
    // here.
    std::string runs;
    for (int i = 1; i <= 20; ++i) {
        runs += fmt::format(R"({}{{"id":{},"status":"{}"}})", i == 1 ? "" : ",", 3000000000 + i,
                            i % 2 == 0 ? "completed" : "in_progress");
    }
    // Run 7 is full of awkward values, run 8 leaves members out, and the generated runs follow as
    // rows 3 to 22 of the page. For run 3000000004 the jobs answer is 8388609 bytes long, one more
    // than 8 MiB.
    actions(
        fmt::format(
            R"("o/r":{{"runs":[{{"id":7,"run_number":3000000000,"run_attempt":2,"head_sha":"0123456789ABCDEF0123456789abcdef01234567",)"
            R"("status":"completed","conclusion":"failure","head_commit":{{"message":"Fix the build\r\n\nMore"}},)"
            R"("created_at":"2026-03-09T12:00:00Z","updated_at":"2026-03-09T12:05:00.5Z","run_started_at":null,"name":null,"display_title":"Shown"}},)"
            R"({{"id":8,"status":"queued","head_repository":null,"omit":["head_commit","actor","run_attempt"]}},{}],)"
            R"("jobs":{{"7":{{"total_count":150,"jobs":[{{"id":1,"name":"lint","status":"completed","conclusion":"failure"}},)"
            R"({{"id":2,"name":"test","status":"completed","conclusion":"success"}}]}}}}}})",
            runs),
        R"([{"path":"/repos/o/r/actions/runs/8/jobs","answer":{"status":404,"body":{"message":"Not Found"}}},)"
        R"({"path":"/repos/o/r/actions/runs/9","answer":{"status":410,"body":{"message":"Gone"}}},)"
        R"({"path":"/repos/o/r/actions/runs/3000000004/jobs","answer":{"status":200,"body_size":8388609}}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        // The id "007" is accepted and asked for as run 7, as the count after this answer shows.
        auto seven = co_await ask(
            run_query(
                repo, "007",
                "repository id workflowId name runNumber attempt event status conclusion "
                "branch headSha commitTitle actorLogin fromFork createdAt updatedAt startedAt "
                "url rerunnable failedJobsRerunnable cancellable jobs { total succeeded failed "
                "running queued other failing partial }"),
            login);
        // The run number 3000000000 does not fit GraphQL's 32-bit Int and is capped at 2147483647.
        // The null name gives way to the display title, the commit title is the first line without
        // its \r, and the commit hash keeps its letter case. GitHub counts 150 jobs but sends two,
        // so total is 150, the other counts cover those two, and partial is true.
        EXPECT_EQ(
            outcome(seven, "workflowRun"),
            fmt::format(
                R"({{"repository":"{}","id":"7","workflowId":"1","name":"Shown","runNumber":2147483647,"attempt":2,"event":"push",)"
                R"("status":"COMPLETED","conclusion":"FAILURE","branch":"main","headSha":"{}","commitTitle":"Fix the build",)"
                R"("actorLogin":"octo","fromFork":false,"createdAt":"2026-03-09T12:00:00+00:00","updatedAt":"2026-03-09T12:05:00.500+00:00","startedAt":null,)"
                R"("url":"https://github.test/o/r/actions/runs/7","rerunnable":true,"failedJobsRerunnable":true,"cancellable":false,)"
                R"("jobs":{{"total":150,"succeeded":1,"failed":1,"running":0,"queued":0,"other":0,"failing":["lint"],"partial":true}}}})",
                repo, "0123456789ABCDEF0123456789abcdef01234567"));
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs/7", ""), 1u);
        auto eight = co_await ask(
            run_query(repo, "8", "attempt commitTitle actorLogin fromFork jobs { total }"), login);
        // What run 8 lacks gets a fallback: attempt becomes 1, and title and actor are null. A
        // null head repository counts as a fork. The 404 for its jobs gives null jobs without an
        // error.
        EXPECT_EQ(
            outcome(eight, "workflowRun"),
            R"({"attempt":1,"commitTitle":null,"actorLogin":null,"fromFork":true,"jobs":null})");
        auto missing = co_await ask(run_query(repo, "6"), login);
        EXPECT_EQ(outcome(missing, "workflowRun"), "null");
        // A run GitHub does not have is a plain null here, not an error. The controls further down
        // answer NOT_FOUND for the same case.
        EXPECT_FALSE(missing.json.as_object().contains("errors"));
        auto gone = co_await ask(run_query(repo, "9"), login);
        EXPECT_EQ(outcome(gone, "workflowRun"), "GitHub says it is gone. (CONFLICT)");
        // Ids run from 1 to 9007199254740992, which is 2^53. The last value here is one above
        // that, and the accepted limit itself is asked for after the loop.
        for (const char* bad : {"0", "", "12a", "+5", "-5", "9007199254740993"}) {
            auto refused = co_await ask(run_query(repo, bad), login);
            EXPECT_EQ(
                outcome(refused, "workflowRun"),
                R"(Some input is not valid. (VALIDATION) [{"field":"runId","message":"Give GitHub's number, as digits."}])")
                << bad;
        }
        auto largest = co_await ask(run_query(repo, "9007199254740992", "id"), login);
        EXPECT_EQ(outcome(largest, "workflowRun"), "null");

        // A jobs read that fails leaves the rest of the run.
        auto too_large = co_await ask(run_query(repo, "3000000004", "id jobs { total }"), login);
        // Data and error are compared apart because this answer has both: the run stays, its jobs
        // are null, and the error's path names the field that failed.
        EXPECT_EQ(bj::serialize(too_large.json.at("data")),
                  R"({"workflowRun":{"id":"3000000004","jobs":null}})");
        EXPECT_EQ(too_large.json.at("errors").at(0).at("message").as_string(),
                  "GitHub's answer is larger than the hub reads.");
        EXPECT_EQ(bj::serialize(too_large.json.at("errors").at(0).at("path")),
                  R"(["workflowRun","jobs"])");

        // Twenty runs with their jobs: one read for the page, one per run.
        const std::size_t before = github->requests().size();
        // The cursor skips runs 7 and 8 and leaves the 20 generated ones.
        auto page = co_await ask(
            runs_query(repo, R"(, after: "g1.1.2.20")", "id jobs { total running succeeded }"),
            login);
        const auto& edges = page.json.at("data").at("workflowRuns").at("edges").as_array();
        EXPECT_EQ(edges.size(), 20u);
        // One page read and 20 job reads make 21. Run 3000000004 is among them although its jobs
        // were asked for just before, so a failed jobs read is not held.
        EXPECT_EQ(github->requests().size() - before, 21u);
        EXPECT_EQ(bj::serialize(edges.at(0).at("node")),
                  R"({"id":"3000000001","jobs":{"total":1,"running":1,"succeeded":0}})");
        EXPECT_EQ(bj::serialize(edges.at(1).at("node")),
                  R"({"id":"3000000002","jobs":{"total":1,"running":0,"succeeded":1}})");
        // Finished jobs are held ten minutes, running ones fifteen seconds.
        hub->clock().advance(31s);
        auto later =
            co_await ask(runs_query(repo, R"(, after: "g1.1.2.20")", "id jobs { total }"), login);
        EXPECT_EQ(later.json.at("data").at("workflowRuns").at("edges").as_array().size(), 20u);
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs/3000000002/jobs"), 1u);
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs/3000000001/jobs"), 2u);
        // In all 31 + 570 = 601 seconds have passed since the finished jobs were read, one more
        // than their ten minutes, so they are asked for a second time.
        hub->clock().advance(570s);
        auto settled = co_await ask(run_query(repo, "3000000002", "jobs { total }"), login);
        EXPECT_EQ(outcome(settled, "workflowRun"), R"({"jobs":{"total":1}})");
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs/3000000002/jobs"), 2u);
    });
}

// Follows one repository through its hold times and then into a rate limit. The run page falls
// back on its last good reply, while the run, the workflow list and the jobs give the limit as an
// error.
TEST_F(Workflows, HeldRepliesAnswerUntilFreshAsksAgain) {
    // A switch takes effect from the numbered request to its path, so the first two reads of the
    // run page and the first read of the run are real. The reset 1700000700 is 22:25 UTC, 700
    // seconds after the hub's clock starts.
    actions(
        R"("o/r":{"runs":{"count":5}})",
        R"([{"path":"/repos/o/r/actions/runs","from":3,"answer":{"status":429,"headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":"1700000700"}}},)"
        R"({"path":"/repos/o/r/actions/runs/9000000005","from":2,"answer":{"status":429,"headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":"1700000700"}}}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        co_await ask(runs_query(repo), login);
        auto listed = co_await ask(workflows_query(repo), login);
        EXPECT_EQ(outcome(listed, "workflows"), "[]");
        auto with_jobs = co_await ask(run_query(repo, "9000000005", "jobs { total }"), login);
        EXPECT_EQ(outcome(with_jobs, "workflowRun"), R"({"jobs":{"total":1}})");
        // Asking for fresh right after a read does not reach GitHub: the count stays at 1. Five
        // seconds later the same request does, and the read time moves to second 5.
        auto held = co_await ask(runs_query(repo, ", fresh: true"), login);
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs"), 1u);
        hub->clock().advance(5s);
        auto fresh = co_await ask(runs_query(repo, ", fresh: true"), login);
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs"), 2u);
        EXPECT_EQ(bj::serialize(fresh.json.at("data").at("workflowRuns").at("read")),
                  R"({"at":")" + at_text(5) + R"(","stale":false,"problem":null})");
        // GitHub limits the account: the page shows its last good reply as
        // stale, the run read fails with the limit.
        co_await ask(run_query(repo, "9000000005"), login);
        // At second 36 the page read at second 5 is no longer held, so the hub asks a third time
        // and meets the 429. The answer keeps the time of the last good read.
        hub->clock().advance(31s);
        auto stale = co_await ask(runs_query(repo), login);
        EXPECT_EQ(bj::serialize(stale.json.at("data").at("workflowRuns").at("read")),
                  R"({"at":")" + at_text(5) +
                      R"(","stale":true,"problem":"GitHub limits requests until 22:25."})");
        EXPECT_EQ(page_of(stale), "5 g1.1.5.20 false g1.1.5.20");
        auto limited = co_await ask(run_query(repo, "9000000005"), login);
        EXPECT_EQ(outcome(limited, "workflowRun"),
                  "GitHub limits requests until 22:25. (UNAVAILABLE)");
        // Nor do the workflow list and a run's jobs show an old answer.
        hub->clock().advance(300s);
        auto workflows = co_await ask(workflows_query(repo), login);
        EXPECT_EQ(outcome(workflows, "workflows"),
                  "GitHub limits requests until 22:25. (UNAVAILABLE)");
        // This brings the clock to 5 + 31 + 300 + 314 = 650 seconds. That is past the ten minutes
        // for finished jobs but still 50 seconds short of the reset, so the limit holds. The page
        // itself is shown from its old reply, with null jobs.
        hub->clock().advance(314s);
        auto jobs = co_await ask(runs_query(repo, "", "id jobs { total }"), login);
        EXPECT_EQ(bj::serialize(jobs.json.at("data").at("workflowRuns").at("edges").at(0)),
                  R"({"cursor":"g1.1.1.20","node":{"id":"9000000005","jobs":null}})");
        EXPECT_EQ(jobs.json.at("errors").at(0).at("message").as_string(),
                  "GitHub limits requests until 22:25.");
    });
}

// ------------------------------------------------------------ controls

std::string control(const std::string& field, const std::string& repo, const std::string& run,
                    const std::string& sha,
                    const std::string& fields = "id attempt status conclusion") {
    return fmt::format(
        R"(mutation {{ {}(repository: "{}", runId: "{}", expectedHeadSha: "{}") {{ {} }} }})",
        field, repo, run, sha, fields);
}

// A run of the scenario: its id, state and creation, and its commit.
std::string scripted_run(std::int64_t id, const std::string& more) {
    return fmt::format(R"({{"id":{},"head_sha":"{}"{}{}}})", id, std::string(40, 'c'),
                       more.empty() ? "" : ",", more);
}

// The commit a caller claims to have seen. The capital form names the same commit and must be
// accepted too.
const std::string sha(40, 'c');
const std::string upper_sha(40, 'C');
// The hub's clock starts at 2023-11-14T22:13:20Z, so this is the oldest creation time that may
// still run again. The next constant is one second older and is refused.
constexpr const char* thirty_days_ago = "2023-10-15T22:13:20Z";
constexpr const char* a_second_more = "2023-10-15T22:13:19Z";

// Takes a rerun that sits on both limits, 30 days and the 49th attempt, through to its audit row.
// The test after this one covers the values just past them.
TEST_F(Workflows, ARerunIsDecidedOnGithubsRunSentAndAudited) {
    actions(
        "\"o/hello\":{\"runs\":[" +
        scripted_run(
            5,
            fmt::format(
                R"("status":"completed","conclusion":"failure","run_attempt":49,"created_at":"{}")",
                thirty_days_ago)) +
        "]}");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/hello", account);
        // Puts the run into the hub's held replies first. The count of three below then proves
        // that the control did not decide on the held copy.
        auto held = co_await ask(run_query(repo, "5", "attempt status"), login);
        EXPECT_EQ(outcome(held, "workflowRun"), R"({"attempt":49,"status":"COMPLETED"})");
        // Created exactly 30 days ago, at its 49th attempt, the commit given
        // in capitals: the run goes again, read first from GitHub itself.
        auto again = co_await ask(control("rerunWorkflowRun", repo, "5", upper_sha), login);
        EXPECT_EQ(outcome(again, "rerunWorkflowRun"),
                  R"({"id":"5","attempt":50,"status":"QUEUED","conclusion":null})");
        // The three reads are the query above, the one the decision rests on and the one after the
        // POST that yields attempt 50 and the queued status.
        EXPECT_EQ(seen("GET", "/repos/o/hello/actions/runs/5"), 3u);
        EXPECT_EQ(seen("POST", "/repos/o/hello/actions/runs/5/rerun"), 1u);
        // Waits for the audit row while the hub is still running; the rows themselves are compared
        // after the coroutine has ended.
        const bool recorded = co_await counted("SELECT count(*) FROM events.audit_log", 1);
        EXPECT_TRUE(recorded);
        // The answer was read back fresh and is held for a later read.
        auto after = co_await ask(run_query(repo, "5", "attempt"), login);
        EXPECT_EQ(outcome(after, "workflowRun"), R"({"attempt":50})");
        EXPECT_EQ(seen("GET", "/repos/o/hello/actions/runs/5"), 3u);
    });
    // In SQL a null operand makes the whole || result null, so a missing member of change fails
    // the comparison. The run is stored as a JSON number, not as text.
    EXPECT_EQ(sql("SELECT action || ' ' || target_type || ' ' || (change->>'function') || ' ' || "
                  "(change->>'target') || ' ' || (change->>'outcome') || ' ' || "
                  "jsonb_typeof(change->'run') || ' ' || (change->>'run') FROM events.audit_log"),
              "start repository rerun_workflow_run run#5 done number 5");
    EXPECT_EQ(sql("SELECT message FROM events.event_log WHERE message LIKE 'Project %'"),
              "Project hello: rerun_workflow_run on run#5, done.");
}

// Covers the rules the hub applies by itself, before any request that changes something. Such a
// refusal sends no POST and leaves no audit row, unlike a refusal that comes from GitHub.
TEST_F(Workflows, ControlsAreRefusedByTheirRulesBeforeAnythingIsSent) {
    const std::string old_failure = fmt::format(
        R"("status":"completed","conclusion":"failure","created_at":"{}")", a_second_more);
    // Run 12 breaks two rules: it comes from a fork and is too old. The fork message is expected,
    // so that rule is checked before the age.
    actions("\"o/r\":{\"runs\":[" + scripted_run(10, old_failure) + "," +
            scripted_run(11, R"("status":"completed","conclusion":"failure","run_attempt":50)") +
            "," + scripted_run(12, old_failure + R"(,"head_repository":{"id":2})") + "," +
            scripted_run(13, R"("status":"completed","conclusion":"success")") + "," +
            scripted_run(14, R"("status":"completed","conclusion":"action_required")") + "," +
            scripted_run(15, R"("status":"in_progress","conclusion":null)") + "," +
            scripted_run(16, R"("status":"completed","conclusion":"cancelled")") + "," +
            scripted_run(17, R"("status":"waiting","conclusion":null)") + "," +
            scripted_run(18, R"("status":"startup","conclusion":null)") + "]}");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        // Differs from the run's commit in the last digit alone, so a comparison of a shortened
        // hash would not notice it.
        const std::string other = std::string(39, 'c') + "d";
        // The last case has two bad inputs and gets both messages. Its "00123" shows that a
        // control refuses leading zeros in a run id, while the query accepted "007".
        const struct {
            const char* field;
            const char* run;
            std::string sha;
            std::string expected;
        } cases[] = {
            {"rerunWorkflowRun", "10", sha,
             "The run started more than 30 days ago. GitHub runs it again only within 30 days. "
             "(CONFLICT)"},
            {"rerunWorkflowRun", "11", sha,
             "The run has run 50 times. GitHub runs it again at most 50 times. (CONFLICT)"},
            {"rerunFailedWorkflowJobs", "12", sha,
             "The run is from a fork. Pelko does not run it again. (CONFLICT)"},
            {"rerunFailedWorkflowJobs", "13", sha,
             "The run has no failed, cancelled or timed out jobs to run again. (CONFLICT)"},
            {"rerunFailedWorkflowJobs", "14", sha,
             "The run has no failed, cancelled or timed out jobs to run again. (CONFLICT)"},
            {"rerunFailedWorkflowJobs", "15", sha,
             "The run has not finished. Only a finished run can run again. (CONFLICT)"},
            {"cancelWorkflowRun", "16", sha,
             "The run has finished. There is nothing to cancel. (CONFLICT)"},
            {"cancelWorkflowRun", "17", other,
             "The run's commit is not the one you saw. Read the run again. (CONFLICT)"},
            {"rerunWorkflowRun", "99", sha,
             "GitHub has no such run, or the App may not read it. (NOT_FOUND)"},
            {"rerunWorkflowRun", "00123", "nope",
             R"(Some input is not valid. (VALIDATION) [{"field":"runId","message":"Give GitHub's number, as digits."},{"field":"expectedHeadSha","message":"Give the run's head commit as 40 hexadecimal digits."}])"},
        };
        for (const auto& c : cases) {
            auto got = co_await ask(control(c.field, repo, c.run, c.sha), login);
            EXPECT_EQ(outcome(got, c.field), c.expected) << c.field << " " << c.run;
        }
        // The run's input comes before the repository; an API key before all.
        auto both = co_await ask(control("cancelWorkflowRun", "nope", "0", sha), login);
        EXPECT_EQ(
            outcome(both, "cancelWorkflowRun"),
            R"(Some input is not valid. (VALIDATION) [{"field":"runId","message":"Give GitHub's number, as digits."}])");
        auto key = co_await bearer(AccessKind::ApiKey);
        for (const char* field :
             {"rerunWorkflowRun", "rerunFailedWorkflowJobs", "cancelWorkflowRun"}) {
            // Repository, run and commit are all invalid, and still the answer is about the token.
            // A caller without the right learns nothing about its input.
            auto refused = co_await ask(control(field, "nope", "0", "x"), key);
            EXPECT_EQ(outcome(refused, field),
                      "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");
        }
        // Counts POSTs under /repos/ alone, so requests to other paths do not matter. It has to
        // stay ahead of the two cancels below, which do send one each.
        std::size_t posts = 0;
        for (const auto& r : github->requests()) {
            posts += r.at("method").as_string() == "POST" &&
                     r.at("path").as_string().starts_with("/repos/");
        }
        EXPECT_EQ(posts, 0u);
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log"), "0");
        // A cancel looks at nothing but the status: a waiting run and one of
        // a status GitHub never named are both cancelled.
        for (const char* run : {"17", "18"}) {
            auto cancelled =
                co_await ask(control("cancelWorkflowRun", repo, run, upper_sha), login);
            EXPECT_EQ(
                outcome(cancelled, "cancelWorkflowRun"),
                fmt::format(
                    R"({{"id":"{}","attempt":1,"status":"COMPLETED","conclusion":"CANCELLED"}})",
                    run));
        }
    });
    EXPECT_EQ(sql("SELECT string_agg(action || ' ' || (change->>'target'), ', ' ORDER BY at) FROM "
                  "events.audit_log"),
              "cancel run#17, cancel run#18");
}

// Maps GitHub's replies to a control onto the hub's wording and audit outcome. The outcomes are
// done, refused, unknown and limited; unknown is for cases where the change may have happened
// without a usable answer.
TEST_F(Workflows, GithubsAnswersToAControlAreWorded) {
    std::string runs;
    // Runs 20 to 29, one for each case. Run 20 is in progress because it gets a cancel; the others
    // are finished failures, which both kinds of rerun accept.
    for (int id = 20; id <= 29; ++id) {
        runs += (runs.empty() ? "" : ",") +
                scripted_run(id, id == 20 ? R"("status":"in_progress","conclusion":null)"
                                          : R"("status":"completed","conclusion":"failure")");
    }
    // Builds a switch that replaces the answer to one control. The optional more adds further
    // members before the answer and brings its own leading comma.
    const auto post = [](int id, const char* what, const std::string& answer,
                         const char* more = "") {
        return fmt::format(
            R"({{"method":"POST","path":"/repos/o/r/actions/runs/{}/{}"{},"answer":{}}})", id, what,
            more, answer);
    };
    // For run 23 the switch is on the GET and starts with the second one: the read for the
    // decision succeeds, the rerun goes through, and the read back gets the 404.
    actions(
        "\"o/r\":{\"runs\":[" + runs + "]}",
        "[" + post(20, "cancel", R"({"status":409,"body":{"message":"Cannot cancel"}})") + "," +
            post(21, "rerun", R"({"status":409,"body":{"message":"Conflict"}})") + "," +
            post(22, "rerun", R"({"status":200,"body":{}})", R"(,"apply":true)") + "," +
            R"({"path":"/repos/o/r/actions/runs/23","from":2,"answer":{"status":404,"body":{"message":"Not Found"}}},)" +
            post(24, "rerun-failed-jobs", R"({"status":404,"body":{"message":"Not Found"}})") +
            "," + post(25, "rerun", R"({"status":410,"body":{"message":"Gone"}})") + "," +
            post(26, "rerun", R"({"status":422,"body":{"message":"Invalid"}})") + "," +
            post(27, "rerun", R"({"status":403,"body":{"message":"Resource not accessible"}})") +
            "," + post(28, "rerun", R"({"status":502,"body":{"message":"Bad gateway"}})") + "," +
            post(
                29, "rerun",
                R"({"status":429,"headers":{"x-ratelimit-remaining":"0","x-ratelimit-reset":"1700000700"}})") +
            "]");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        // The same 409 is worded differently by control: for a cancel it means the run's state,
        // for a rerun it stays unexplained. Run 22 gets a 200 with an empty body, which is not
        // taken as success, so its result is as uncertain as after the 502. Run 29 comes last
        // because a rate limit applies to the account and would reach any control after it.
        const struct {
            const char* field;
            const char* run;
            const char* expected;
        } cases[] = {
            {"cancelWorkflowRun", "20",
             "GitHub refused it: the run is not in a state that allows this. Read it again. "
             "(CONFLICT)"},
            {"rerunWorkflowRun", "21",
             "GitHub refused the change. Nothing was changed. (UNAVAILABLE)"},
            {"rerunWorkflowRun", "22",
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"rerunWorkflowRun", "23",
             "GitHub made the change, but the hub could not read it back. Read it again. "
             "(UNAVAILABLE)"},
            {"rerunFailedWorkflowJobs", "24",
             "GitHub has no such run, or the App may not change it. (NOT_FOUND)"},
            {"rerunWorkflowRun", "25", "GitHub says it is gone. Nothing was changed. (CONFLICT)"},
            {"rerunWorkflowRun", "26",
             "GitHub refused a value of the change. Nothing was changed. (VALIDATION)"},
            {"rerunWorkflowRun", "27",
             "The GitHub App is not permitted to do that. Check its permissions on GitHub. "
             "(FORBIDDEN)"},
            {"rerunWorkflowRun", "28",
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"rerunWorkflowRun", "29", "GitHub limits requests until 22:25. (UNAVAILABLE)"},
        };
        for (const auto& c : cases) {
            auto got = co_await ask(control(c.field, repo, c.run, sha), login);
            EXPECT_EQ(outcome(got, c.field), c.expected) << c.run;
        }
        // All ten controls reached GitHub, so each has its row, the refused ones too.
        const bool recorded = co_await counted("SELECT count(*) FROM events.audit_log", 10);
        EXPECT_TRUE(recorded);
    });
    // Refusal and until are absent from some rows, and string_agg skips nulls, so without coalesce
    // those rows would vanish from the text. Rows with equal times are ordered by target, which
    // sorts properly as text because all the run numbers have two digits.
    EXPECT_EQ(
        sql("SELECT string_agg((change->>'target') || ' ' || (change->>'outcome') || "
            "coalesce(' ' || (change->>'refusal'), '') || coalesce(' ' || (change->>'until'), ''), "
            "', ' ORDER BY at, change->>'target') FROM events.audit_log"),
        "run#20 refused conflict, run#21 refused unexplained, run#22 unknown, run#23 done, "
        "run#24 refused not_found, run#25 refused gone, run#26 refused invalid, "
        "run#27 refused not_permitted, run#28 unknown, run#29 limited 2023-11-14T22:25:00+00:00");
    // A 422 carries no field list.
    EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE change::text LIKE '%Invalid%'"),
              "0");
}

// ------------------------------------------------------------ dispatch

std::string dispatch(const std::string& input,
                     const std::string& fields = "repository workflowId branch acceptedAt") {
    return fmt::format(R"(mutation {{ dispatchWorkflow(input: {{{}}}) {{ {} }} }})", input, fields);
}

// The workflow is put in without quotes. A number is passed as 7, and a file name has to bring its
// quotes, as in "ci.yml".
std::string dispatch_input(const std::string& repo, const std::string& workflow,
                           const std::string& branch, const std::string& more = "") {
    return fmt::format(R"(repository: "{}", workflowId: {}, branch: "{}"{})", repo, workflow,
                       branch, more);
}

// Covers the dispatch from finding the workflow to the body sent, then what it does to the held
// replies, its refusals, and what the audit keeps of the inputs.
TEST_F(Workflows, ADispatchFindsTheWorkflowAndSendsItsInputs) {
    actions(
        R"("o/r":{"workflows":[{"id":7,"name":"CI","path":".github/workflows/ci.yml","inputs":["env","Debug"]},)"
        R"({"id":8,"name":"Old","path":".github/workflows/old.yml","state":"disabled_manually"},)"
        R"({"id":9,"name":"Deploy","path":".github/workflows/deploy.yaml"}],"runs":{"count":2},"branches":["main","feature/x"]},)"
        R"("o/many":{"workflows":{"count":130}})",
        R"([{"method":"POST","path":"/repos/o/r/actions/workflows/9/dispatches","from":2,"apply":true,"answer":{"status":200,"body":{}}}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        const std::string repo = repository("o/r", account);
        std::string upper = repo;
        // The id in capitals must find the same repository, and the answer gives it back in its
        // usual form. The cast to unsigned char is needed because toupper is undefined for
        // negative values.
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // This read puts the run page into the held replies. Without it, the second request
        // counted after the dispatch would prove nothing.
        auto before = co_await ask(runs_query(repo), login);
        EXPECT_EQ(page_of(before), "2 g1.1.2.20 false g1.1.2.20");
        auto started = co_await ask(
            dispatch(dispatch_input(
                upper, R"("ci.yml")", "feature/x",
                R"(, inputs: [{name: "env", value: "prod"}, {name: "Debug", value: "1\tyes"}])")),
            login);
        EXPECT_EQ(
            outcome(started, "dispatchWorkflow"),
            fmt::format(
                R"({{"repository":"{}","workflowId":"7","branch":"feature/x","acceptedAt":"{}"}})",
                repo, at_text(0)));
        std::vector<std::string> bodies;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == "POST" &&
                r.at("path").as_string().ends_with("/dispatches")) {
                bodies.push_back(std::string(r.at("path").as_string()) + " " +
                                 std::string(r.at("body").as_string()));
            }
        }
        // The file name has become workflow 7 in the path. The inputs were given as env, Debug and
        // are sent as Debug, env, in byte order, and the tab inside a value survives.
        EXPECT_EQ(
            bodies,
            (std::vector<std::string>{
                R"(/repos/o/r/actions/workflows/7/dispatches {"inputs":{"Debug":"1\tyes","env":"prod"},"ref":"feature/x"})"}));
        // The runs are read again; the workflow list stays held.
        auto after = co_await ask(runs_query(repo, "", "id branch status"), login);
        EXPECT_EQ(page_of(after), "3 g1.1.3.20 false g1.1.3.20");
        EXPECT_EQ(
            bj::serialize(after.json.at("data").at("workflowRuns").at("edges").at(0).at("node")),
            R"({"id":"9000000003","branch":"feature/x","status":"QUEUED"})");
        // The clock has not moved in this test, so the second read comes from the dispatch
        // dropping the held page, not from its hold time running out.
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/runs"), 2u);
        // By number, and without inputs in any of the three ways; 204 and 200
        // both answer.
        for (const std::string more : {"", ", inputs: null", ", inputs: []"}) {
            auto plain = co_await ask(
                dispatch(dispatch_input(repo, "9", "main", more), "workflowId"), login);
            EXPECT_EQ(outcome(plain, "dispatchWorkflow"), R"({"workflowId":"9"})") << more;
        }
        EXPECT_EQ(seen("POST", "/repos/o/r/actions/workflows/9/dispatches"), 3u);
        // One list read has served four dispatches, whether the workflow was named by file or by
        // number.
        EXPECT_EQ(seen("GET", "/repos/o/r/actions/workflows"), 1u);
        // File names are matched with their letter case, so CI.yml is not ci.yml. In the fifth
        // case inputs is a single object, which GraphQL accepts as a list of one. The sixth has
        // four bad values: workflow, branch and inputs are reported together, and the repository
        // is looked at only once those are right, as the last case shows.
        const struct {
            std::string input;
            std::string expected;
        } refused[] = {
            {dispatch_input(repo, R"("CI.yml")", "main"),
             "GitHub has no such workflow, or the App may not read it. (NOT_FOUND)"},
            {dispatch_input(repo, R"("old.yml")", "main"),
             "The workflow is not active on GitHub. Enable it there first. (CONFLICT)"},
            {dispatch_input(repository("o/many", account), R"("w230.yml")", "main"),
             "GitHub has no such workflow, or the App may not read it. (NOT_FOUND)"},
            {dispatch_input(repo, "7", "nowhere"),
             "GitHub refused a value of the change. Nothing was changed. (VALIDATION)"},
            {dispatch_input(repo, "7", "main", R"(, inputs: {name: "other", value: ""})"),
             "GitHub refused a value of the change. Nothing was changed. (VALIDATION)"},
            {dispatch_input("nope", R"("0123")", "a..b", R"(, inputs: [{name: "a b", value: ""}])"),
             R"(Some input is not valid. (VALIDATION) [{"field":"workflowId","message":"Give the workflow's number, or its file name ending .yml or .yaml."},{"field":"branch","message":"Give a branch name git allows, of 1 to 255 bytes."},{"field":"inputs","message":"Give each input a name of 1 to 100 letters, digits, - and _."}])"},
            {dispatch_input("nope", "7", "main"),
             R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])"},
        };
        for (const auto& r : refused) {
            auto got = co_await ask(dispatch(r.input), login);
            EXPECT_EQ(outcome(got, "dispatchWorkflow"), r.expected) << r.input;
        }
        // The inactive workflow was refused on the list's word alone, without trying it on GitHub.
        EXPECT_EQ(seen("POST", "/repos/o/r/actions/workflows/8/dispatches"), 0u);
        auto key = co_await bearer(AccessKind::ApiKey);
        auto by_key = co_await ask(dispatch(dispatch_input("nope", "0", "")), key);
        EXPECT_EQ(outcome(by_key, "dispatchWorkflow"),
                  "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");
        // Six rows: four dispatches that were done and the two that GitHub itself refused. Those
        // the hub turned down leave none.
        const bool recorded = co_await counted("SELECT count(*) FROM events.audit_log", 6);
        EXPECT_TRUE(recorded);
    });
    // The last figure of each entry is the number of inputs, 2 for the first dispatch, which is
    // all the audit keeps of them.
    EXPECT_EQ(sql("SELECT string_agg(action || ' ' || (change->>'target') || ' ' || "
                  "(change->>'outcome') || ' ' || "
                  "(change->>'workflow') || ' ' || (change->>'branch') || ' ' || "
                  "(change->'inputs')::text, ', ' "
                  "ORDER BY at) FROM events.audit_log"),
              "start workflow#7 done 7 feature/x 2, start workflow#9 done 9 main 0, "
              "start workflow#9 done 9 main 0, start workflow#9 done 9 main 0, "
              "start workflow#7 refused 7 nowhere 0, start workflow#7 refused 7 main 1");
    // No input's value reaches the audit or the event log.
    EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE change::text LIKE '%prod%' OR "
                  "change::text LIKE '%Debug%'"),
              "0");
    EXPECT_EQ(sql("SELECT count(*) FROM events.event_log WHERE message LIKE '%prod%'"), "0");
    EXPECT_EQ(sql("SELECT message FROM events.event_log WHERE message LIKE 'Project %' ORDER BY at "
                  "LIMIT 1"),
              "Project r: dispatch_workflow on workflow#7, done.");
}

}  // namespace
}  // namespace hub::work::projects::workflows
