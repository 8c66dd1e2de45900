// The pull request API against the GitHub stand-in on a network-namespace
// host: pages and their cursors, the fields read only when selected, the
// merge methods, single merges with every refusal and GitHub answer, and
// bulk merges with their per-item outcomes, the 90 seconds and the one
// error that fails them whole. The stand-in's log shows what reached GitHub.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fleet/access/listen/slots.hpp"
#include "runtime/task.hpp"
#include "support/forge_live.hpp"
#include "testing/async.hpp"
#include "work/projects/pull_requests/changes.hpp"

namespace hub::work::projects::pull_requests {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using fleet::access::AccessKind;
using test_support::Answer;
using test_support::Headers;
using test_support::outcome;
using test_support::until;

// The stand-in's commits: the number in hex, padded with "0" (a head) or "e"
// (a merge).
std::string head_of(int n) {
    // The width of 40 matches a commit hash and the digits come out in lower case: head_of(10) is
    // 39 zeros and "a". The audit query of the single-merge test rebuilds the same text in SQL, so
    // the two must keep one form.
    return fmt::format("{:0>40x}", n);
}
std::string merge_of(int n) {
    // The "e" padding keeps a merge commit apart from the head of the same number: merge_of(1) is
    // 39 times "e" and then "1", head_of(1) 39 zeros and "1". A hub that handed back the head as
    // the merge commit would be noticed.
    return fmt::format("{:e>40x}", n);
}

class PullRequestsLive : public test_support::ForgeLiveTest {
  protected:
    // The pull requests of scenario.pulls and any scripted routes.
    void pulls(const std::string& pulls, const std::string& routes = "") const {
        // The leading comma makes this a further member of the scenario object, so the argument is
        // the inside of an object without its own braces: "o/r":{"count":45} becomes
        // ,"pulls":{"o/r":{"count":45}}.
        scenario(routes, fmt::format(R"(,"pulls":{{{}}})", pulls));
    }

    // The bodies of the merges sent for the path's pull request.
    std::vector<std::string> puts(const std::string& path) const {
        // The path must match exactly, including the closing /merge. An empty result is the proof
        // that no merge was sent for that pull request, and a size of 1 also rules out a second
        // try.
        std::vector<std::string> out;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == "PUT" && r.at("path").as_string() == path) {
                out.emplace_back(r.at("body").as_string());
            }
        }
        return out;
    }
};

std::string list_query(const std::string& repo, const std::string& more,
                       const std::string& node = "number") {
    // `more` lands directly behind the repository argument, so it has to bring its own ", " or be
    // empty. Doubled braces are literal ones for fmt; `node` is pasted as it stands and decides
    // which fields cost reads.
    return fmt::format(
        R"({{ pullRequests(repository: "{}"{}) {{ edges {{ cursor node {{ {} }} }} pageInfo {{ hasNextPage endCursor }} read {{ stale problem }} }} }})",
        repo, more, node);
}

// The `node` texts of a page, joined by spaces.
std::string nodes(const Answer& a, const std::string& field) {
    // A page that failed as a whole has no edges to walk. Its error text is returned instead, so a
    // comparison shows the reason rather than a JSON lookup that throws.
    std::string out;
    const auto* data = a.json.as_object().if_contains("data");
    if (data == nullptr || data->is_null()) {
        return outcome(a, "pullRequests");
    }
    for (const auto& e : data->at("pullRequests").at("edges").as_array()) {
        // Values are serialized, so a null field reads "null" and keeps its place in the row
        // order, and a string would keep its quotes.
        out += (out.empty() ? "" : " ") + bj::serialize(e.at("node").at(field));
    }
    return out;
}

TEST_F(PullRequestsLive, PagesAreCutOutOfOneGithubPage) {
    // In o/r the open ones are 1 to 45 and the two closed ones follow as 46 and 47; the override
    // turns 46 into a merged one. o/big has exactly as many as one GitHub page holds, which is the
    // edge case further down.
    pulls(
        R"("o/r":{"count":45,"closed":2,"pulls":{"46":{"state":"closed","merged":true,"merged_at":"2026-03-02T00:00:00Z"}}},"o/big":{"count":100})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        const std::string big = repository("o/big", account);
        auto login = co_await bearer();

        // 45 open ones, 20 a page: 20, 20, 5, all from one GitHub read.
        std::string after;
        // `after` is still empty for the first round, so that query carries no cursor at all.
        std::vector<std::size_t> sizes;
        std::string last_page;
        for (int page = 0; page < 3; ++page) {
            auto a = co_await ask(list_query(repo, after), login);
            const auto& data = a.json.at("data").at("pullRequests");
            sizes.push_back(data.at("edges").as_array().size());
            last_page = bj::serialize(data.at("pageInfo"));
            if (page == 0) {
                EXPECT_EQ(bj::serialize(data.at("edges").at(0)),
                          R"({"cursor":"g1.1.1.20","node":{"number":45}})");
                EXPECT_EQ(bj::serialize(data.at("read")), R"({"stale":false,"problem":null})");
            }
            // endCursor is null on a page without rows, and as_string would throw on it. The
            // cursor goes back unchanged, as a client would send it.
            if (data.at("pageInfo").at("endCursor").is_string()) {
                after = fmt::format(R"(, after: "{}")",
                                    std::string(data.at("pageInfo").at("endCursor").as_string()));
            }
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
        EXPECT_EQ(last_page, R"({"hasNextPage":false,"endCursor":"g1.1.45.20"})");
        // The count of 1 covers the three rounds above: GitHub is asked for 100 rows, and the
        // later pages are cut from that same answer. Since 45 is less than 100, the hub also knows
        // without another read that nothing follows.
        EXPECT_EQ(seen("GET", "/repos/o/r/pulls",
                       "state=open&sort=updated&direction=desc&per_page=100&page=1"),
                  1u);

        // Closed and merged ones, the record fields alone: one read each.
        auto closed = co_await ask(
            list_query(repo, ", state: CLOSED",
                       "number state title labels headRepository fromFork mergedAt url"),
            login);
        // The highest number comes first. 47 was closed without a merge and stays CLOSED with a
        // null mergedAt, while 46 reads MERGED although the filter asked for CLOSED: GitHub's
        // closed list holds both kinds.
        EXPECT_EQ(
            bj::serialize(closed.json.at("data").at("pullRequests").at("edges")),
            R"([{"cursor":"g1.1.1.20","node":{"number":47,"state":"CLOSED","title":"Pull request 47","labels":[],"headRepository":"o/r","fromFork":false,"mergedAt":null,"url":"https://github.test/o/r/pull/47"}},)"
            R"({"cursor":"g1.1.2.20","node":{"number":46,"state":"MERGED","title":"Pull request 46","labels":[],"headRepository":"o/r","fromFork":false,"mergedAt":"2026-03-02T00:00:00+00:00","url":"https://github.test/o/r/pull/46"}}])");
        // This counts the whole log so far, so a read for a single pull request would show up
        // here. The fields selected above must come from the list answer alone.
        EXPECT_EQ(github->requests().size(), 3u);  // one token mint and two lists

        // 100 open ones, 50 a page: GitHub's page was full, so a third page
        // is asked for, and it is empty.
        auto second = co_await ask(list_query(big, R"(, first: 50, after: "g1.1.50.50")"), login);
        // Rows 51 to 100 use up GitHub's page. A full page does not tell whether more exist, so
        // hasNextPage is true and the cursor points before the first row of GitHub's page 2, as
        // row 0.
        EXPECT_EQ(bj::serialize(second.json.at("data").at("pullRequests").at("pageInfo")),
                  R"({"hasNextPage":true,"endCursor":"g1.2.0.50"})");
        auto third = co_await ask(list_query(big, R"(, first: 50, after: "g1.2.0.50")"), login);
        EXPECT_EQ(
            bj::serialize(third.json.at("data").at("pullRequests")),
            R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null},"read":{"stale":false,"problem":null}})");

        // Taken before the two bad requests and compared after them, so that both refusals are
        // shown to happen without a call to GitHub.
        const auto asked = github->requests().size();
        // One above the limit; the 50 of the requests above is the largest size accepted.
        auto wide = co_await ask(list_query(big, ", first: 51"), login);
        EXPECT_EQ(
            outcome(wide, "pullRequests"),
            R"(Some input is not valid. (VALIDATION) [{"field":"first","message":"Ask for between 1 and 50 rows per page."}])");
        // The last part of the cursor says 20 while the request says 30. Rows counted under one
        // size are not continued under another, so the hub refuses instead of skipping or
        // repeating rows.
        auto odd = co_await ask(list_query(big, R"(, first: 30, after: "g1.1.20.20")"), login);
        EXPECT_EQ(
            outcome(odd, "pullRequests"),
            R"(Some input is not valid. (VALIDATION) [{"field":"after","message":"That page cursor is not valid for this page size. Start again from the first page."}])");
        EXPECT_EQ(github->requests().size(), asked);
    });
}

// `comments` and `mergeability` need a read of the single pull request, and `checks` needs the two
// routes of its head commit. The test counts those reads and shows how far an error spreads: a
// nullable field takes it alone, a field that may not be null passes it up to the whole answer.
TEST_F(PullRequestsLive, FieldsThatCostReadsReadOnlyWhenSelected) {
    const std::string sha = head_of(1);
    // "pulls" is what lists and single reads show, and "reads" replaces the single read of one
    // number. So 7 is open on the list but closed when read alone, and the only one in o/v is
    // listed but answers 404. The scripted check routes belong to the head of number 1.
    pulls(
        R"("o/d":{"pulls":{"1":{"comments":3},"2":{"mergeable_state":"has_hooks"},"3":{"draft":true},"4":{"mergeable_state":"CLEAN"},"5":{"state":"closed"},"6":{"mergeable":null},"7":{}},)"
        R"("reads":{"7":[{"state":"closed"}]},"settings":{"allow_rebase_merge":true,"allow_merge_commit":true,"allow_squash_merge":true}},)"
        R"("o/v":{"pulls":{"1":{}},"reads":{"1":[{"status":404,"body":{"message":"Not Found"}}]}},)"
        R"("o/f":{"pulls":{"1":{}},"reads":{"1":[{"status":502,"body":{"message":"x"}}]}},)"
        R"("o/h":{"settings":{}},"o/n":{"settings_status":404})",
        fmt::format(
            R"({{"path":"/repos/o/d/commits/{0}/check-runs","answers":[{{"body":{{"total_count":1,"check_runs":[{{"name":"build","status":"completed","conclusion":"failure"}}]}}}}]}},)"
            R"({{"path":"/repos/o/d/commits/{0}/status","answers":[{{"body":{{"total_count":1,"statuses":[{{"context":"ci","state":"success"}}]}}}}]}})",
            sha));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/d", account);
        auto login = co_await bearer();

        // One read: the single pull request knows its count and mergeability.
        auto one = co_await ask(
            fmt::format(
                R"({{ pullRequest(repository: "{}", number: 1) {{ number comments mergeability {{ state canMerge }} checks {{ state passed failed failing }} }} }})",
                repo),
            login);
        // Checks come from two GitHub sources added together: the check run "build" failed and the
        // commit status "ci" succeeded, which makes 1 passed and 1 failed. One failure is enough
        // for FAILED, and only its name is listed.
        EXPECT_EQ(
            outcome(one, "pullRequest"),
            R"({"number":1,"comments":3,"mergeability":{"state":"CLEAN","canMerge":true},"checks":{"state":"FAILED","passed":1,"failed":1,"failing":["build"]}})");
        EXPECT_EQ(seen("GET", "/repos/o/d/pulls/1"), 1u);
        auto none = co_await ask(
            fmt::format(R"({{ pullRequest(repository: "{}", number: 99) {{ number }} }})", repo),
            login);
        // A number GitHub does not have is a null result without an error, unlike the zero below,
        // which is refused as input.
        EXPECT_EQ(outcome(none, "pullRequest"), "null");
        auto zero = co_await ask(
            fmt::format(R"({{ pullRequest(repository: "{}", number: 0) {{ number }} }})", repo),
            login);
        EXPECT_EQ(
            outcome(zero, "pullRequest"),
            R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"Give a number of 1 or more."}])");

        // On a page: a read for each open one, none for a closed one; one
        // found closed meanwhile shows none.
        auto page = co_await ask(
            list_query(repo, ", state: ALL", "number mergeability { state canMerge }"), login);
        // The rows run from 7 down to 1. 7 turned out closed and 5 was closed on the list, so both
        // are null. 6 has no mergeable value yet and 3 is a draft: their state is CLEAN but
        // canMerge is false. 4 and 2 show that "CLEAN" in capitals and "has_hooks" both count as
        // CLEAN.
        EXPECT_EQ(
            nodes(page, "mergeability"),
            R"(null {"state":"CLEAN","canMerge":false} null {"state":"CLEAN","canMerge":true} )"
            R"({"state":"CLEAN","canMerge":false} {"state":"CLEAN","canMerge":true} )"
            R"({"state":"CLEAN","canMerge":true})");
        // It starts at 2 because the single query above has already read number 1. Number 7 was
        // read once although it ended as null; only 5, known as closed from the list, cost
        // nothing.
        for (int n = 2; n <= 7; ++n) {
            EXPECT_EQ(seen("GET", fmt::format("/repos/o/d/pulls/{}", n)), n == 5 ? 0u : 1u) << n;
        }
        // The merge methods in their order whatever GitHub's key order, kept
        // ten minutes.
        for (int i = 0; i < 2; ++i) {
            // The first round fills the cache and the second asks 599 seconds later, one second
            // before the ten minutes are over.
            if (i == 1) {
                hub->clock().advance(599s);
            }
            auto methods = co_await ask(
                fmt::format(R"({{ pullRequests(repository: "{}") {{ mergeMethods }} }})", repo),
                login);
            EXPECT_EQ(outcome(methods, "pullRequests"),
                      R"({"mergeMethods":["MERGE","SQUASH","REBASE"]})");
        }
        // One read of the repository for both rounds: the second answer came from the cache.
        EXPECT_EQ(seen("GET", "/repos/o/d"), 1u);

        const std::string hidden = repository("o/h", account);
        auto empty = co_await ask(
            fmt::format(R"({{ pullRequests(repository: "{}") {{ mergeMethods }} }})", hidden),
            login);
        // Settings that allow no method give an empty list, which is an answer and not an error.
        EXPECT_EQ(outcome(empty, "pullRequests"), R"({"mergeMethods":[]})");
        const std::string absent = repository("o/n", account);
        auto missing = co_await ask(
            fmt::format(R"({{ pullRequests(repository: "{}") {{ mergeMethods }} }})", absent),
            login);
        EXPECT_EQ(outcome(missing, "pullRequests"),
                  "GitHub has no such repository, or the App may not read it. (NOT_FOUND)");
        // mergeMethods may not be null, so its error empties the whole data, as GraphQL
        // prescribes. The error's path still names the field where it began.
        EXPECT_TRUE(missing.json.at("data").is_null());
        EXPECT_EQ(bj::serialize(missing.json.at("errors").at(0).at("path")),
                  R"(["pullRequests","mergeMethods"])");

        // `comments` of one GitHub no longer has fails, and takes the page.
        const std::string vanished = repository("o/v", account);
        // The list shows number 1, but its own read answers 404. The comment count has no null to
        // fall back on, so the error takes the page with it, other fields included.
        auto gone = co_await ask(list_query(vanished, "", "number comments"), login);
        EXPECT_EQ(outcome(gone, "pullRequests"),
                  "GitHub has no such pull request, or the App may not read it. (NOT_FOUND)");
        EXPECT_TRUE(gone.json.at("data").is_null());
        // `mergeability` of it is null, without an error.
        auto quiet = co_await ask(list_query(vanished, "", "number mergeability { state }"), login);
        EXPECT_EQ(nodes(quiet, "mergeability"), "null");
        // A failed read makes the nullable field null with its error; the
        // page stands.
        const std::string failing = repository("o/f", account);
        auto failed = co_await ask(list_query(failing, "", "number mergeability { state }"), login);
        // Without "errors" this null would look the same as the one of the vanished pull request
        // above, so both the value and the error are checked.
        EXPECT_EQ(nodes(failed, "mergeability"), "null");
        EXPECT_EQ(nodes(failed, "number"), "1");
        // The next lines look "errors" up and would throw without it. gtest's own ASSERT macros
        // contain a plain return, which a coroutine may not have.
        PELKO_CO_ASSERT(failed.json.as_object().contains("errors"));
        // The 0 is the index of the row among the edges, so a client can tell which row lost its
        // field.
        EXPECT_EQ(bj::serialize(failed.json.at("errors").at(0).at("path")),
                  R"(["pullRequests","edges",0,"node","mergeability"])");
        EXPECT_EQ(std::string(failed.json.at("errors").at(0).at("message").as_string()),
                  "GitHub's answer could not be used. Try again.");
    });
}

// ---------------------------------------------------------------- merges

std::string merge_query(const std::string& repo, int number, const std::string& sha,
                        const std::string& more = "", const std::string& method = "SQUASH") {
    // `more` goes inside the input object behind the method and must begin with ", " when it is
    // not empty. The method is written without quotes because it is an enum value in GraphQL.
    return fmt::format(
        R"(mutation {{ mergePullRequest(input: {{repository: "{}", number: {}, expectedHeadSha: "{}", method: {}{}}}) {{ number state mergedAt mergeability {{ state }} }} }})",
        repo, number, sha, method, more);
}

// The checks run in a fixed order, and several cases break more than one rule to show which answer
// wins. Only a merge that was sent to GitHub leaves an audit row; what the hub refuses by itself
// leaves neither a PUT nor a row.
TEST_F(PullRequestsLive, OneMergeIsDecidedSentAndAudited) {
    const std::string from_fork = R"("fork":"them/r")";
    // "merges" scripts GitHub's answer to the PUT of a number; those not named there merge
    // normally. 2 and 3 get the fork through {0}. 9 and 10 are equally unstable, so that
    // allowFailingChecks is the difference between their cases.
    pulls(fmt::format(
        R"("o/m":{{"pulls":{{"1":{{}},"2":{{{0},"state":"closed","merged":true,"merged_at":"2026-03-02T00:00:00Z"}},"3":{{{0}}},)"
        R"("4":{{"mergeable":null}},"5":{{}},"6":{{}},"7":{{}},"8":{{}},"9":{{"mergeable_state":"unstable"}},"10":{{"mergeable_state":"unstable"}},"11":{{}},"12":{{}}}},)"
        R"("merges":{{"5":[{{"status":502,"body":{{"message":"Server Error"}}}}],"6":[{{"status":200,"body":{{"merged":false,"message":"x"}}}}],)"
        R"("7":[{{"status":409,"body":{{"message":"Head branch was modified"}}}}],"8":[{{"status":405,"body":{{"message":"not mergeable"}}}}],)"
        R"("11":[{{"status":422,"body":{{"message":"x"}}}}],"12":[{{"close":"before_head"}}]}}}})",
        from_fork));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/m", account);
        auto login = co_await bearer();

        auto merged = co_await ask(merge_query(repo, 1, head_of(1)), login);
        EXPECT_EQ(
            outcome(merged, "mergePullRequest"),
            R"({"number":1,"state":"MERGED","mergedAt":"2026-03-02T12:00:00+00:00","mergeability":null})");
        // The enum SQUASH goes out in lower case, as GitHub spells it. The head is sent along so
        // that GitHub itself refuses the merge if a commit arrived after the hub's own check.
        EXPECT_EQ(puts("/repos/o/m/pulls/1/merge"),
                  std::vector<std::string>{
                      fmt::format(R"({{"merge_method":"squash","sha":"{}"}})", head_of(1))});

        struct Case {
            const char* what;
            int number;
            std::string sha;
            std::string more;
            Headers headers;
            std::string expected;
        };
        // The same login with another actor, so a different answer can come only from who asks and
        // not from the token.
        Headers agent = login;
        agent.actor = "agent";
        // Well formed, 40 hex digits, but the head of none of the pull requests. It passes the
        // input check and fails only where heads are compared.
        const std::string stale(40, 'c');
        // Being merged already wins over a stale head, a missing fork confirmation and an agent
        // asking. The confirmation is compared letter by letter, so "Them/r" does not match. 409,
        // 405 and 422 are clear refusals; a 5xx, a 200 without merged and a dropped connection
        // leave open whether GitHub merged, so they ask the user to look first. The order of the
        // cases is also the order of the audit rows below.
        const Case cases[] = {
            {"merged first, a fork asked by an agent", 2, stale, "", agent,
             R"({"number":2,"state":"MERGED","mergedAt":"2026-03-02T00:00:00+00:00","mergeability":null})"},
            {"a fork confirmed in another case", 3, head_of(3), R"(, forkConfirmed: "Them/r")",
             login,
             "It is from a fork: set forkConfirmed to its head repository to merge it. "
             "(FORBIDDEN)"},
            {"a fork confirmed by an agent", 3, head_of(3), R"(, forkConfirmed: "them/r")", agent,
             "An AI agent cannot merge a pull request from a fork. The operator merges it. "
             "(FORBIDDEN)"},
            {"merged by this test, with a stale head", 1, stale, "", login,
             R"({"number":1,"state":"MERGED","mergedAt":"2026-03-02T12:00:00+00:00","mergeability":null})"},
            {"an unstable one without failing checks allowed", 9, head_of(9), "", login,
             "It cannot merge now: a check failed or still runs. Merge it alone with "
             "allowFailingChecks. (CONFLICT)"},
            {"GitHub answers 5xx", 5, head_of(5), "", login,
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"GitHub answers 200 without merged", 6, head_of(6), "", login,
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"GitHub answers 409", 7, head_of(7), "", login,
             "The pull request changed since you looked. Read it again. (CONFLICT)"},
            {"GitHub answers 405", 8, head_of(8), "", login,
             "GitHub refused the merge. (CONFLICT)"},
            {"an upper-case head, unstable with failing checks allowed", 10,
             std::string(39, '0') + "A", ", allowFailingChecks: true", login,
             R"({"number":10,"state":"MERGED","mergedAt":"2026-03-02T12:00:00+00:00","mergeability":null})"},
            {"GitHub answers 422", 11, head_of(11), "", login,
             "GitHub refused the merge. (CONFLICT)"},
            {"GitHub gives no answer", 12, head_of(12), "", login,
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"no such pull request", 99, head_of(99), "", login,
             "GitHub has no such pull request, or the App may not read it. (NOT_FOUND)"},
        };
        for (const auto& c : cases) {
            auto a = co_await ask(merge_query(repo, c.number, c.sha, c.more), c.headers);
            EXPECT_EQ(outcome(a, "mergePullRequest"), c.expected) << c.what;
        }
        // A stale head of an open one is refused by the hub, unsent.
        auto moved = co_await ask(merge_query(repo, 5, stale), login);
        EXPECT_EQ(outcome(moved, "mergePullRequest"),
                  "The pull request changed since you looked. Read it again. (CONFLICT)");

        // Not worked out three reads in a row: refused, nothing sent.
        auto unknown = co_await ask(merge_query(repo, 4, head_of(4)), login);
        EXPECT_EQ(outcome(unknown, "mergePullRequest"),
                  "GitHub has not worked out whether it can merge. Try again. (CONFLICT)");
        EXPECT_EQ(seen("GET", "/repos/o/m/pulls/4"), 3u);

        // Input and rights are refused before anything is read.
        const auto asked = github->requests().size();
        // Both faults come back in one answer, so a client can mark both fields at once.
        auto bad = co_await ask(merge_query(repo, 0, "abc"), login);
        EXPECT_EQ(
            outcome(bad, "mergePullRequest"),
            R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"Give a number of 1 or more."},{"field":"expectedHeadSha","message":"Give the head commit you saw: 40 hex digits."}])");
        // Number 1 is merged by now and would answer MERGED to a login. The API key is still
        // refused, so rights are checked before the state of the pull request.
        auto key = co_await bearer(AccessKind::ApiKey);
        auto keyed = co_await ask(merge_query(repo, 1, head_of(1)), key);
        EXPECT_EQ(outcome(keyed, "mergePullRequest"),
                  "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");
        EXPECT_EQ(github->requests().size(), asked);
    });
    // Refused by the hub itself, already merged or absent: none of these may reach the PUT.
    for (int n : {2, 3, 4, 9, 99}) {
        EXPECT_TRUE(puts(fmt::format("/repos/o/m/pulls/{}/merge", n)).empty()) << n;
    }
    // The number starts at character 14 of the target, behind the 13 of "pull_request#". For 10
    // the query builds 39 zeros and "a", so its true also shows that the upper-case head was
    // recorded in lower case. Outcomes are done, refused, or unknown where GitHub's answer left it
    // open.
    EXPECT_EQ(sql("SELECT string_agg((change->>'target') || ' ' || (change->>'outcome') || ' ' || "
                  "(change->>'method') || ' ' || (change->>'head' = lpad(to_hex(substr(change->>"
                  "'target', 14)::int), 40, '0'))::text, ' | ' ORDER BY at, id) FROM "
                  "events.audit_log WHERE change->>'function' = 'merge_pull_request'"),
              "pull_request#1 done squash true | pull_request#5 unknown squash true | "
              "pull_request#6 unknown squash true | pull_request#7 refused squash true | "
              "pull_request#8 refused squash true | pull_request#10 done squash true | "
              "pull_request#11 refused squash true | pull_request#12 unknown squash true");
}

// No items give an empty list, pullRequests: [], which the test of the lower limit uses. The one
// method applies to the whole request.
std::string bulk_query(const std::vector<std::string>& items, const std::string& method = "MERGE") {
    std::string list;
    for (const auto& i : items) {
        list += (list.empty() ? "" : ", ") + i;
    }
    return fmt::format(
        R"(mutation {{ mergePullRequests(pullRequests: [{}], method: {}) {{ repository number outcome message mergeSha }} }})",
        list, method);
}

std::string item(const std::string& repo, int number, const std::string& sha) {
    // The id is written as given, without changing its case; the bulk test relies on this to send
    // one in capitals.
    return fmt::format(R"({{repository: "{}", number: {}, expectedHeadSha: "{}"}})", repo, number,
                       sha);
}

// "NUMBER OUTCOME message" of each result, one a line.
std::string results(const Answer& a) {
    // A bulk merge either has a result for each item or no data at all. In the second case the
    // error text is returned in place of the lines.
    const auto* data = a.json.as_object().if_contains("data");
    if (data == nullptr || data->is_null()) {
        return outcome(a, "mergePullRequests");
    }
    std::string out;
    for (const auto& r : data->at("mergePullRequests").as_array()) {
        out += fmt::format("{} {} {}\n", r.at("number").as_int64(),
                           std::string(r.at("outcome").as_string()),
                           std::string(r.at("message").as_string()));
    }
    return out;
}

// A failure belongs to its item: the request goes on and answers in the order asked. The ten items
// mix three connected repositories and one without an account, so a hub that grouped its answers
// by repository would fail the comparison.
TEST_F(PullRequestsLive, ABulkMergeGivesOneOutcomeEachInOrder) {
    // The settings of o/b3 answer 502 first and 200 after that, which makes its first item fail
    // and its second merge. o/b2 has no number 2, and its merge of 1 ends in a 503.
    pulls(
        R"("o/b1":{"pulls":{"1":{},"2":{"fork":"them/r"},"3":{"mergeable_state":"unstable"},"4":{"state":"closed","merged":true}}},)"
        R"("o/b2":{"pulls":{"1":{},"3":{}},"merges":{"1":[{"status":503}]}},)"
        R"("o/b3":{"pulls":{"1":{},"2":{}},"settings_status":[502,200]})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string b1 = repository("o/b1", account);
        const std::string b2 = repository("o/b2", account);
        const std::string b3 = repository("o/b3", account);
        const std::string unconnected = repository("o/gone", std::nullopt);
        std::string upper = b2;
        for (char& c : upper) {
            // toupper is undefined for a negative char, hence the cast to unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        auto login = co_await bearer();
        const std::vector<std::string> items{
            item(b1, 1, head_of(1)), item(b1, 2, head_of(2)),    item(unconnected, 1, head_of(1)),
            item(b1, 3, head_of(3)), item(b2, 1, head_of(1)),    item(b1, 4, head_of(4)),
            item(b2, 2, head_of(2)), item(upper, 3, head_of(3)), item(b3, 1, head_of(1)),
            item(b3, 2, head_of(2))};
        const std::string query = bulk_query(items);
        auto a = co_await ask(query, login);
        EXPECT_EQ(results(a),
                  "1 MERGED Merged.\n"
                  "2 FORK_REFUSED It is from a fork: merge it alone, after you type its head "
                  "repository.\n"
                  "1 FAILED This repository is not connected: no source account holds it.\n"
                  "3 NOT_MERGEABLE It cannot merge now: a check failed or still runs. Merge it "
                  "alone with allowFailingChecks.\n"
                  "1 UNKNOWN GitHub did not answer. The change may have been made: look before "
                  "you try again.\n"
                  "4 ALREADY_MERGED It was merged before this request. Nothing was changed.\n"
                  "2 NOT_FOUND GitHub has no such pull request, or the App may not read it.\n"
                  "3 MERGED Merged.\n"
                  "1 FAILED GitHub's answer could not be used. Try again.\n"
                  "2 MERGED Merged.\n");
        // Only a merge known to be made has a merge commit: item 0 does, item 4 with its UNKNOWN
        // outcome has null. Item 7 gives the id back in the capitals it was sent in, so a client
        // can match results to its own input.
        const auto& list = a.json.at("data").at("mergePullRequests").as_array();
        EXPECT_EQ(std::string(list.at(0).at("mergeSha").as_string()), merge_of(1));
        EXPECT_TRUE(list.at(4).at("mergeSha").is_null());
        EXPECT_EQ(std::string(list.at(7).at("repository").as_string()), upper);
        // The methods once per repository, again after a failed read.
        EXPECT_EQ(seen("GET", "/repos/o/b1"), 1u);
        // The id in capitals is the same repository to the hub: items 5, 7 and 8 of the list share
        // one read.
        EXPECT_EQ(seen("GET", "/repos/o/b2"), 1u);
        EXPECT_EQ(seen("GET", "/repos/o/b3"), 2u);
        // A fork, an unstable one and one already merged: each got its outcome without a PUT.
        for (int n : {2, 3, 4}) {
            EXPECT_TRUE(puts(fmt::format("/repos/o/b1/pulls/{}/merge", n)).empty()) << n;
        }

        const std::string empty = bulk_query({});
        auto none = co_await ask(empty, login);
        EXPECT_EQ(
            outcome(none, "mergePullRequests"),
            R"(Some input is not valid. (VALIDATION) [{"field":"pullRequests","message":"Give 1 to 20 pull requests."}])");
    });
    // Four rows for ten items: three merges made and one of unknown end. The first item of o/b3
    // failed on the settings, before anything was sent, and so has no row.
    EXPECT_EQ(sql("SELECT string_agg((change->>'repository') || ' ' || (change->>'target') || ' ' "
                  "|| (change->>'outcome'), ' | ' ORDER BY at, id) FROM events.audit_log WHERE "
                  "change->>'function' = 'merge_pull_request'"),
              "o/b1 pull_request#1 done | o/b2 pull_request#1 unknown | o/b2 pull_request#3 done "
              "| o/b3 pull_request#2 done");
}

// No turn starts after 90 seconds, nor once the listener's limit for an
// answer is too close to leave room for a turn and the answer: the request
// answers in time, what it did not reach NOT_ATTEMPTED.
TEST_F(PullRequestsLive, ABulkMergeStartsNoTurnPastItsLimit) {
    struct Case {
        const char* repository;
        const char* hold;
        std::chrono::milliseconds passed;
    };
    // The second time is worked out from the listener's own limit and the room kept for the
    // answer, so it moves with those constants. Both cases expect the same message.
    const Case cases[] = {
        {"o/t", "t", std::chrono::seconds(90)},
        {"o/u", "u", fleet::access::listen::serving_limits.response - changes::answer_room},
    };
    // The read of number 2 is held, which stops the request in the middle of its second turn. The
    // two hold names differ so that a release frees only its own case.
    pulls(R"("o/t":{"count":5,"reads":{"2":[{"hold":"t"}]}},)"
          R"("o/u":{"count":5,"reads":{"2":[{"hold":"u"}]}})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.repository);
            const std::string name = c.repository;
            const std::string repo = repository(name, account);
            std::vector<std::string> items;
            for (int n = 1; n <= 5; ++n) {
                items.push_back(item(repo, n, head_of(n)));
            }
            auto ex = co_await asio::this_coro::executor;
            // The request has to run beside the test, which must move the clock and release the
            // hold while the answer is still pending. Awaiting it here would wait for a release
            // that comes only later.
            auto pending = runtime::spawn(ex, ask(bulk_query(items), login));
            const std::string second = "/repos/" + name + "/pulls/2";
            // The clock may move only once the second turn has begun. Moved earlier, it could stop
            // number 2 as well, and the test would no longer show that a started turn is finished.
            const bool held = co_await until([&] { return seen("GET", second) == 1; });
            EXPECT_TRUE(held);
            hub->shared_clock()->advance(c.passed);
            github->release(c.hold);
            auto a = co_await pending.join();
            PELKO_CO_ASSERT(a.has_value());
            const std::string stopped =
                "NOT_ATTEMPTED The hub stopped before it reached this one: 90 seconds passed. "
                "Nothing was changed.\n";
            // The limit is looked at between turns: 2 was under way when the time ran out and is
            // still merged, while 3 to 5 are reported one by one instead of being left out.
            EXPECT_EQ(results(*a), "1 MERGED Merged.\n2 MERGED Merged.\n3 " + stopped + "4 " +
                                       stopped + "5 " + stopped);
            // Not attempted means that not even the read that opens a turn was made.
            for (int n = 3; n <= 5; ++n) {
                EXPECT_EQ(seen("GET", fmt::format("/repos/{}/pulls/{}", name, n)), 0u) << n;
            }
        }
    });
}

// An item whose merge GitHub made but the hub could not record is not one more outcome in the
// list. It fails the request, and the nine results before it are not returned, although those
// merges stand and are recorded.
TEST_F(PullRequestsLive, AnInternalErrorFailsTheWholeBulkMerge) {
    pulls(R"("o/i":{"count":10,"reads":{"10":[{"hold":"tenth"}]}})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/i", account);
        auto login = co_await bearer();
        std::vector<std::string> items;
        for (int n = 1; n <= 10; ++n) {
            items.push_back(item(repo, n, head_of(n)));
        }
        auto ex = co_await asio::this_coro::executor;
        auto pending = runtime::spawn(ex, ask(bulk_query(items), login));
        // Turns run one after another, so once the tenth read is held the nine merges before it
        // are made and their audit rows written. Taking the right away sooner would make an
        // earlier item fail instead.
        const bool held = co_await until([&] { return seen("GET", "/repos/o/i/pulls/10") == 1; });
        EXPECT_TRUE(held);
        // The tenth merge is made but cannot be recorded.
        exec("REVOKE INSERT ON events.audit_log FROM pelko_runtime");
        github->release("tenth");
        auto a = co_await pending.join();
        PELKO_CO_ASSERT(a.has_value());
        EXPECT_EQ(outcome(*a, "mergePullRequests"),
                  "GitHub made the change, but the hub could not record it. (INTERNAL)");
        EXPECT_TRUE(a->json.at("data").is_null());
        // Given back so that later writes to the audit log by this role work again.
        exec("GRANT INSERT ON events.audit_log TO pelko_runtime");
    });
    // The merge was sent exactly once: failing to record it does not lead to a second PUT.
    EXPECT_EQ(puts("/repos/o/i/pulls/10/merge").size(), 1u);
    EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE change->>'function' = "
                  "'merge_pull_request'"),
              "9");
}

}  // namespace
}  // namespace hub::work::projects::pull_requests
