// Issues and comments through the hub's API against the GitHub stand-in's
// issue routes: pages cut out of GitHub's pages with pull requests kept
// out, the records' cuts and caps, one issue, and the three changes with
// their checks, their audit entries, what reached GitHub and their
// read-backs. The pure looks at a reply's body and the read-back pages come
// first.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "support/forge_live.hpp"
#include "work/projects/issues/back.hpp"
#include "work/projects/issues/views.hpp"

namespace hub::work::projects::issues {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using test_support::Answer;
using test_support::Headers;
using test_support::outcome;
using namespace std::chrono_literals;

// A body is a pull request only if it is an object with a "pull_request" member that is not null;
// a repeated key or text that is not JSON counts as no. Entries are the elements of a top-level
// array, whatever their types, so [1,{"a":2},"three"] gives 3, while an object that holds an array
// gives 0.
TEST(IssueBodies, TellPullRequestsAndCountElements) {
    struct Case {
        std::string body;
        bool pull_request;
        std::size_t entries;
    } cases[] = {
        {R"({"number":1,"pull_request":{},"title":"x"})", true, 0},
        {R"({"number":1,"pull_request":null})", false, 0},
        {R"({"number":1})", false, 0},
        {R"({"pull_request":{},"pull_request":{}})", false, 0},
        {"not json", false, 0},
        {R"([1,{"a":2},"three"])", false, 3},
        {"[]", false, 0},
        {R"({"a":[1,2]})", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::is_pull_request(c.body), c.pull_request) << c.body;
        EXPECT_EQ(views::entries(c.body), c.entries) << c.body;
    }
}

// With 100 comments a page, the last page is the count divided by 100 and rounded up, and at least
// 1; the page before it follows if there is one. 250 gives 3 and then 2. The largest 64-bit count
// has to stop at the largest 32-bit page number instead of wrapping round to a small one.
TEST(IssueReadBack, LooksAtTheLastTwoPagesNewestFirst) {
    using Pages = std::vector<std::uint32_t>;
    EXPECT_EQ(back::pages(0), Pages{1});
    EXPECT_EQ(back::pages(100), Pages{1});
    EXPECT_EQ(back::pages(101), (Pages{2, 1}));
    EXPECT_EQ(back::pages(250), (Pages{3, 2}));
    EXPECT_EQ(back::pages(~std::uint64_t{0}), (Pages{4294967295u, 4294967294u}));
}

// GraphQL answers with members in the order they were asked for, and one test compares a whole
// issue as text, so a change to this order also changes that expected text.
constexpr const char* issue_fields =
    "repository number title open closeReason authorLogin labels assignees comments createdAt "
    "updatedAt closedAt url body bodyCut";

class Issues : public test_support::ForgeLiveTest {
  protected:
    // Repositories of the stand-in, each "full name": {spec}, and `extra`
    // more members of the scenario.
    void issues(const std::string& repositories, const std::string& extra = "") {
        // The `extra` text lands after the closing brace of "issues", so it must bring its own
        // leading comma, as in `,"switches":[...]`.
        scenario("", fmt::format(R"(,"issues":{{{}}}{})", repositories, extra));
    }

    // Takes its arguments by value because it is a coroutine: they stay alive across the await
    // inside, whatever the caller passed. `more` goes right behind the repository argument and so
    // has to start with a comma.
    asio::awaitable<Answer> list(std::string repository, Headers who, std::string more = "") {
        const std::string query = fmt::format(
            R"({{ issues(repository: "{}"{}) {{ edges {{ cursor node {{ number }} }} pageInfo {{ hasNextPage endCursor }} read {{ stale }} }} }})",
            repository, more);
        auto answer = co_await ask(query, std::move(who));
        co_return answer;
    }

    // Joins the numbers in the order of the edges with single spaces; no edges give an empty
    // string. The query must select `number` on each node, since `at` throws on a missing member.
    // The comment query does not, so for comments this serves only to show an empty page.
    static std::string numbers(const Answer& a, const char* field = "issues") {
        std::string out;
        for (const auto& e : a.json.at("data").at(field).at("edges").as_array()) {
            out += (out.empty() ? "" : " ") + bj::serialize(e.at("node").at("number"));
        }
        return out;
    }

    static std::string page_end(const Answer& a, const char* field = "issues") {
        return bj::serialize(a.json.at("data").at(field).at("pageInfo"));
    }

    // What the stand-in was sent for the method and path, bodies in order.
    std::vector<std::string> sent(const std::string& method, const std::string& path) const {
        // Matches the path without its query. A request without a body is listed as "-", so the
        // size of the result is the number of requests and not just of those with a body.
        std::vector<std::string> out;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == method && r.at("path").as_string() == path) {
                out.push_back(r.at("body").is_null() ? std::string("-")
                                                     : std::string(r.at("body").as_string()));
            }
        }
        return out;
    }
};

TEST_F(Issues, PagesAreCutOutOfOneGithubPageWithPullRequestsLeftOut) {
    // In "o/r" the numbers whose remainder by 5 is below 2 are pull requests, so each run of five
    // holds three issues. "o/p" has nothing but pull requests, "o/s" has 2 and 5 closed, and "o/e"
    // is empty.
    issues(
        R"("o/r":{"count":150,"pulls":{"mod":5,"below":2}},"o/p":{"count":100,"pulls":{"mod":1}},)"
        R"("o/s":{"count":7,"closed":[2,5]},"o/e":{})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string mixed = repository("o/r", account);
        const std::string pulls = repository("o/p", account);
        const std::string seven = repository("o/s", account);
        const std::string empty = repository("o/e", account);
        auto login = co_await bearer();

        auto first = co_await list(mixed, login);
        std::string expected;
        // Builds the expected page by the same rule: from 150 down, keeping remainders 2, 3 and 4.
        // That gives 149 148 147 144 and so on, and the thirtieth is 102.
        for (int n = 150, shown = 0; shown < 30; --n) {
            if (n % 5 >= 2) {
                expected += (expected.empty() ? "" : " ") + std::to_string(n);
                ++shown;
            }
        }
        EXPECT_EQ(numbers(first), expected);
        // After its first part the cursor reads GitHub page, issues already shown from that page,
        // page size. The offset counts issues and not GitHub's entries: 30 issues are shown here,
        // though 49 entries, 150 to 102, were passed to find them.
        EXPECT_EQ(page_end(first), R"({"hasNextPage":true,"endCursor":"g1.1.30.30"})");
        auto second = co_await list(mixed, login, R"(, after: "g1.1.30.30")");
        EXPECT_EQ(second.json.at("data").at("issues").at("edges").as_array().size(), 30u);
        // GitHub's page 1 runs from 150 to 51 and holds 60 issues, the last of them 52, as 51 is a
        // pull request. With all 60 shown, the next cursor moves to page 2 at offset 0 instead of
        // staying on page 1 at 60.
        EXPECT_EQ(numbers(second).substr(numbers(second).rfind(' ') + 1), "52");
        EXPECT_EQ(page_end(second), R"({"hasNextPage":true,"endCursor":"g1.2.0.30"})");
        // Two hub pages of 30 came out of one GitHub page, so GitHub was asked once.
        EXPECT_EQ(seen("GET", "/repos/o/r/issues",
                       "state=open&sort=updated&direction=desc&per_page=100&page=1"),
                  1u);
        // The next GitHub page; the cursor holds for its page size only.
        auto third = co_await list(mixed, login, R"(, after: "g1.2.0.30")");
        EXPECT_EQ(numbers(third).substr(0, 6), "49 48 ");
        // The cursor was made for 30 rows and is refused for 50, with the error on `after`.
        auto wrong = co_await list(mixed, login, R"(, first: 50, after: "g1.1.30.30")");
        EXPECT_EQ(
            outcome(wrong, "issues"),
            R"(Some input is not valid. (VALIDATION) [{"field":"after","message":"That page cursor is not valid for this page size. Start again from the first page."}])");
        // The page size is checked before the cursor: with both wrong, only `first` is named, and
        // "nonsense" is not complained about.
        for (const std::string& bad : {std::string("first: 0"), std::string("first: 101")}) {
            auto refused = co_await list(mixed, login, ", " + bad + R"(, after: "nonsense")");
            EXPECT_EQ(
                outcome(refused, "issues"),
                R"(Some input is not valid. (VALIDATION) [{"field":"first","message":"Ask for between 1 and 100 rows per page."}])")
                << bad;
        }
        // A GitHub page of pull requests only still promises more.
        auto none = co_await list(pulls, login);
        // No rows, and yet a next page: a client has to go by `hasNextPage` and not stop at an
        // empty list. The repository has exactly 100 entries, so the promise says only that there
        // may be more.
        EXPECT_EQ(numbers(none), "");
        EXPECT_EQ(page_end(none), R"({"hasNextPage":true,"endCursor":"g1.2.0.30"})");
        // A last page, the closed ones, and a repository without issues.
        auto last = co_await list(seven, login);
        EXPECT_EQ(numbers(last), "7 6 4 3 1");
        // A last page still carries an end cursor, here after the 5 open issues of page 1. Only a
        // page without rows and without a next one has null, as the empty repository shows below.
        EXPECT_EQ(page_end(last), R"({"hasNextPage":false,"endCursor":"g1.1.5.30"})");
        auto closed = co_await list(seven, login, ", state: CLOSED");
        EXPECT_EQ(numbers(closed), "5 2");
        auto all = co_await list(seven, login, ", state: ALL, first: 3");
        // Asking for 3 rows does not shrink what GitHub is asked for: the request counted below
        // still has per_page=100, and the three are cut from its answer.
        EXPECT_EQ(numbers(all), "7 6 5");
        EXPECT_EQ(seen("GET", "/repos/o/s/issues",
                       "state=all&sort=updated&direction=desc&per_page=100&page=1"),
                  1u);
        auto nothing = co_await list(empty, login);
        EXPECT_EQ(numbers(nothing), "");
        EXPECT_EQ(page_end(nothing), R"({"hasNextPage":false,"endCursor":null})");
        // Two asks within 30 seconds are one GitHub read; fresh asks again
        // past 5 seconds.
        co_await list(seven, login);
        // Six seconds are past the 5 that `fresh` waits for but well within the 30 a read is kept,
        // so the second read comes from `fresh` and not from age. Of the three asks for open
        // issues of this repository, the middle one was answered without GitHub, which leaves 2
        // reads.
        hub->clock().advance(6s);
        co_await list(seven, login, ", fresh: true");
        EXPECT_EQ(seen("GET", "/repos/o/s/issues",
                       "state=open&sort=updated&direction=desc&per_page=100&page=1"),
                  2u);
    });
}

TEST_F(Issues, RecordsAreCutAndCappedWhenTheyAreMade) {
    // Exactly at the limit of 300 characters: 299 letters and one emoji. The emoji is four bytes
    // in UTF-8 and two units in UTF-16, so counting either of those would put the text over the
    // limit and cut it. The body below does the same at 20,000.
    const std::string title300 = std::string(299, 'a') + "\U0001F600";
    const std::string body20000 = std::string(19999, 'b') + "\U0001F600";
    std::string labels21 = "[";
    // Builds one label more than the 20 that are kept; the assignees below are likewise 11 for a
    // limit of 10.
    for (int i = 1; i <= 21; ++i) {
        labels21 += fmt::format(R"({}{{"name":"l{}"}})", i == 1 ? "" : ",", i);
    }
    labels21 += "]";
    std::string assignees11 = "[";
    for (int i = 1; i <= 11; ++i) {
        assignees11 += fmt::format(R"({}{{"login":"u{}"}})", i == 1 ? "" : ",", i);
    }
    assignees11 += "]";
    // The first literal needs the `x` delimiter because its text contains `alert(1)"`, and a plain
    // raw string would end at that bracket and quote. Issues 1 and 2 are at and just over the text
    // limits, 3 has nulls and long lists, 4 has numbers past 32 bits, and 5 is closed as a
    // duplicate.
    const std::string items = fmt::format(
        R"x({{"1":{{"title":{},"body":{}}},"2":{{"title":{},"body":{}}},"3":{{"body":null,"user":null,"labels":{},"assignees":{},"state":"closed","state_reason":"not_planned","html_url":"javascript:alert(1)"}},)x"
        R"("4":{{"number":4294967296,"comments":4294967296,"state":"open","state_reason":"reopened"}},"5":{{"state":"closed","state_reason":"duplicate","closed_at":"2026-03-02T10:20:30.250Z"}}}})",
        test_support::json_text(title300), test_support::json_text(body20000),
        test_support::json_text(title300 + "c"), test_support::json_text(body20000 + "d"), labels21,
        assignees11);
    issues(
        fmt::format(R"("o/r":{{"count":6,"pulls":[6],"comments":{{"3":2}},"items":{}}})", items));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        // Reads one issue and also expects that the answer has no errors, so a null returned
        // further down is an ordinary answer and not a failed query. The coroutine uses the
        // lambda's captures, so the lambda is kept in a local that outlives each await.
        auto one = [&](int number) -> asio::awaitable<bj::value> {
            const std::string query =
                fmt::format(R"({{ issue(repository: "{}", number: {}) {{ {} }} }})", repo, number,
                            issue_fields);
            auto answer = co_await ask(query, login);
            EXPECT_FALSE(answer.json.as_object().contains("errors")) << answer.body;
            co_return answer.json.at("data").at("issue");
        };
        auto whole = co_await one(1);
        EXPECT_EQ(whole.at("title").as_string(), title300);
        EXPECT_EQ(whole.at("body").as_string(), body20000);
        // Text exactly as long as the limit is kept whole and not marked as cut.
        EXPECT_FALSE(whole.at("bodyCut").as_bool());
        auto cut = co_await one(2);
        // One character more is cut back to the same 300 and 20,000 characters, emoji included.
        // Only the body has a flag that says so.
        EXPECT_EQ(cut.at("title").as_string(), title300);
        EXPECT_EQ(cut.at("body").as_string(), body20000);
        EXPECT_TRUE(cut.at("bodyCut").as_bool());
        auto capped = co_await one(3);
        // The whole record of issue 3: a missing user becomes "ghost", the lists stop at 20 and
        // 10, and the script address is replaced by one built from the repository's address and
        // the number. A null body stays null, and `closedAt` stays null although the issue is
        // closed.
        EXPECT_EQ(
            bj::serialize(capped),
            fmt::format(
                R"({{"repository":"{}","number":3,"title":"Issue 3","open":false,"closeReason":"NOT_PLANNED","authorLogin":"ghost","labels":["l1","l2","l3","l4","l5","l6","l7","l8","l9","l10","l11","l12","l13","l14","l15","l16","l17","l18","l19","l20"],"assignees":["u1","u2","u3","u4","u5","u6","u7","u8","u9","u10"],"comments":2,"createdAt":"2026-03-01T00:00:03+00:00","updatedAt":"2026-03-01T00:16:43+00:00","closedAt":null,"url":"https://github.test/o/r/issues/3","body":null,"bodyCut":false}})",
                repo));
        auto large = co_await one(4);
        // GraphQL's Int is a signed 32-bit number. 4294967296 is 2^32, which plain truncation
        // would turn into 0; it is held at the largest Int instead.
        EXPECT_EQ(large.at("number").as_int64(), 2147483647);
        EXPECT_EQ(large.at("comments").as_int64(), 2147483647);
        // "reopened" on an open issue is no reason for closing, so the field is null.
        EXPECT_TRUE(large.at("closeReason").is_null());
        auto duplicate = co_await one(5);
        EXPECT_FALSE(duplicate.at("open").as_bool());
        // A duplicate has no close reason of its own in the answer: the issue shows as closed with
        // null, so a client must not take null to mean open.
        EXPECT_TRUE(duplicate.at("closeReason").is_null());
        EXPECT_EQ(duplicate.at("closedAt").as_string(), "2026-03-02T10:20:30.250+00:00");
        // A pull request's number, or one GitHub does not have: null, no error.
        EXPECT_TRUE((co_await one(6)).is_null());
        EXPECT_TRUE((co_await one(99)).is_null());
        // Unlike an unknown number, which gives a plain null, 0 is refused as input with the field
        // named, and the data is null as well.
        const std::string zero =
            fmt::format(R"({{ issue(repository: "{}", number: 0) {{ number }} }})", repo);
        auto bad = co_await ask(zero, login);
        EXPECT_EQ(
            outcome(bad, "issue"),
            R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"Give a number of 1 or more."}])");
        EXPECT_TRUE(bad.json.at("data").at("issue").is_null());
        // Rights first: a builder token reads no issue.
        auto builder = co_await bearer(fleet::access::AccessKind::Builder,
                                       fleet::access::AccessScope::Builder);
        // Taken just before the refused query: an unchanged count afterwards shows that the token
        // was turned away before GitHub was asked.
        const std::string asked_before = std::to_string(github->requests().size());
        const std::string by_builder =
            fmt::format(R"({{ issue(repository: "{}", number: 1) {{ number }} }})", repo);
        auto refused = co_await ask(by_builder, builder);
        EXPECT_TRUE(outcome(refused, "issue").ends_with("(FORBIDDEN)")) << refused.body;
        EXPECT_EQ(std::to_string(github->requests().size()), asked_before);

        // Comments: the id in full, the stand-in's address kept, a
        // pull request's conversation, a number GitHub does not have.
        auto comments = [&](int number) -> asio::awaitable<Answer> {
            const std::string query = fmt::format(
                R"({{ issueComments(repository: "{}", number: {}) {{ edges {{ cursor node {{ id authorLogin body bodyCut createdAt updatedAt url }} }} pageInfo {{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
                repo, number);
            auto answer = co_await ask(query, login);
            co_return answer;
        };
        auto two = co_await comments(3);
        // The second of two comments. Its edge cursor, two shown from page 1, is the same as the
        // page's end cursor checked below, so a client can go on from either.
        EXPECT_EQ(
            bj::serialize(two.json.at("data").at("issueComments").at("edges").at(1)),
            R"({"cursor":"g1.1.2.30","node":{"id":"30002","authorLogin":"octo","body":"comment 2","bodyCut":false,"createdAt":"2026-03-01T00:50:02+00:00","updatedAt":"2026-03-01T00:50:02+00:00","url":"https://github.test/o/r/issues/3#issuecomment-30002"}})");
        EXPECT_EQ(page_end(two, "issueComments"),
                  R"({"hasNextPage":false,"endCursor":"g1.1.2.30"})");
        // Number 6 is a pull request: `issue` answers null for it, but its comments can be read
        // and are simply none.
        auto of_pull = co_await comments(6);
        EXPECT_EQ(numbers(of_pull, "issueComments"), "");
        auto unknown = co_await comments(99);
        // For comments an unknown number is an error, where `issue` gives null; an empty list
        // would look like an issue nobody has commented on.
        EXPECT_EQ(outcome(unknown, "issueComments"),
                  "GitHub has no such issue or pull request, or the App may not read it. "
                  "(NOT_FOUND)");
    });
}

// The stand-in answers a new comment with an id above 2^32, an empty body
// and an address that is not https.
TEST_F(Issues, CommentRecordsKeepTheWholeIdAndAShownAddress) {
    issues(
        R"("o/r":{"count":1})",
        R"(,"switches":[{"method":"GET","path":"/repos/o/r/issues/1/comments","status":200,"body":[{"id":4294967297,"user":null,"body":null,"created_at":"2026-03-05T10:20:30Z","updated_at":"2026-03-05T10:20:30.5Z","html_url":"http://github.test/x"}]}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        const std::string query = fmt::format(
            R"({{ issueComments(repository: "{}", number: 1) {{ edges {{ node {{ id authorLogin body bodyCut createdAt updatedAt url }} }} }} }})",
            repo);
        auto answer = co_await ask(query, login);
        // The id is 2^32 + 1 and travels as text, so nothing is lost. A null user becomes "ghost",
        // and a null body becomes an empty string, whereas an issue's null body stays null. The
        // plain http address is replaced by the issue's address with the comment's id behind it.
        EXPECT_EQ(
            bj::serialize(answer.json.at("data").at("issueComments").at("edges").at(0).at("node")),
            R"({"id":"4294967297","authorLogin":"ghost","body":"","bodyCut":false,"createdAt":"2026-03-05T10:20:30+00:00","updatedAt":"2026-03-05T10:20:30.500+00:00","url":"https://github.test/o/r/issues/1#issuecomment-4294967297"})");
    });
}

TEST_F(Issues, CreateIssueChecksEverythingAtOnceAndReadsTheIssueBack) {
    issues(R"("o/r":{"count":3},"o/gone":{"count":1},"o/silent":{"count":1},"o/nonum":{"count":1})",
           R"(,"switches":[{"method":"POST","path":"/repos/o/gone/issues","status":410},)"
           R"({"method":"POST","path":"/repos/o/silent/issues","status":502},)"
           R"({"method":"POST","path":"/repos/o/nonum/issues","effect":true,"drop":["number"]}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        // Sends the input as a GraphQL variable instead of writing it into the document, so titles
        // with control characters or emoji need no escaping for the query text.
        auto create = [&](bj::object input) -> asio::awaitable<Answer> {
            bj::object variables;
            variables["input"] = std::move(input);
            const std::string query = fmt::format(
                "mutation($input: NewIssueInput!) {{ createIssue(input: $input) {{ {} }} }}",
                issue_fields);
            auto answer = co_await ask(query, login, std::move(variables));
            co_return answer;
        };
        auto input = [&](std::string repository, std::string title) {
            bj::object o;
            o["repository"] = std::move(repository);
            o["title"] = std::move(title);
            return o;
        };
        // Every fault at once, in order, and nothing sent.
        auto faulty = input(repo, std::string(257, 't'));
        // An empty body is not a fault: the refusal below names only the title of 257 characters
        // and the 21 labels. It counts as no body.
        faulty["body"] = "";
        bj::array many;
        for (int i = 0; i < 21; ++i) {
            many.emplace_back("l");
        }
        faulty["labels"] = many;
        auto refused = co_await create(faulty);
        EXPECT_EQ(
            outcome(refused, "createIssue"),
            R"(Some input is not valid. (VALIDATION) [{"field":"title","message":"Give a title of 1 to 256 characters on one line."},{"field":"labels","message":"Give at most 20 labels, each 1 to 50 characters on one line."}])");
        // The first row has a bad repository id and a bad title, and only the title is named: the
        // id is looked at after the other fields, as the last row shows. U+0085 is a control
        // character outside ASCII and is refused in a body. A null among the labels fails earlier,
        // on the shape of the argument, and a variable is then named only as "input".
        struct Case {
            bj::object input;
            std::string expected;
        } cases[] = {
            {input("not an id", "a\tb"),
             R"(Some input is not valid. (VALIDATION) [{"field":"title","message":"Give a title of 1 to 256 characters on one line."}])"},
            {input(repo, ""),
             R"(Some input is not valid. (VALIDATION) [{"field":"title","message":"Give a title of 1 to 256 characters on one line."}])"},
            {[&] {
                 auto o = input(repo, "ok");
                 o["body"] = "line\u0085break";
                 return o;
             }(),
             R"(Some input is not valid. (VALIDATION) [{"field":"body","message":"Give 1 to 65,536 characters with no NUL or control character but tab and line breaks."}])"},
            {[&] {
                 auto o = input(repo, "ok");
                 o["labels"] = bj::array{"a", nullptr};
                 return o;
             }(),
             R"(An argument has the wrong type or shape. (VALIDATION) [{"field":"input","message":"An argument has the wrong type or shape."}])"},
            {input("not an id", "ok"),
             R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])"},
        };
        for (auto& c : cases) {
            auto answer = co_await create(c.input);
            EXPECT_EQ(outcome(answer, "createIssue"), c.expected) << bj::serialize(c.input);
        }
        // Written in the document, the refusal names the place, never the value.
        const std::string literal = fmt::format(
            R"(mutation {{ createIssue(input: {{repository: "{}", title: "ok", labels: ["a", null]}}) {{ number }} }})",
            repo);
        auto shaped = co_await ask(literal, login);
        EXPECT_TRUE(outcome(shaped, "createIssue")
                        .starts_with("An argument has the wrong type or shape. (VALIDATION) "
                                     R"([{"field":"input.labels)"))
            << shaped.body;
        // Not one of the refusals above reached GitHub.
        EXPECT_EQ(sent("POST", "/repos/o/r/issues").size(), 0u);

        // No labels and no body send the title alone; the issue comes back.
        auto plain = input(repo, std::string(255, 'x') + "\U0001F600");
        // An empty list of labels is left out of the request just like a missing one, as the body
        // compared below shows. The title is 255 letters and an emoji, 256 characters and so the
        // longest allowed.
        plain["labels"] = bj::array{};
        auto made = co_await create(plain);
        const auto& issue = made.json.at("data").at("createIssue");
        EXPECT_EQ(issue.at("number").as_int64(), 4) << made.body;
        EXPECT_EQ(issue.at("title").as_string(), std::string(255, 'x') + "\U0001F600");
        EXPECT_TRUE(issue.at("body").is_null());
        EXPECT_EQ(sent("POST", "/repos/o/r/issues"),
                  std::vector<std::string>{R"({"title":")" + std::string(255, 'x') + "\U0001F600" +
                                           R"("})"});
        auto labelled = input(repo, "With labels");
        labelled["body"] = "Some\ttext\r\n";
        // A single string where a list is expected: GraphQL turns it into a list of one, so GitHub
        // is sent ["urgent"].
        labelled["labels"] = "urgent";
        auto second = co_await create(labelled);
        EXPECT_EQ(bj::serialize(second.json.at("data").at("createIssue").at("labels")),
                  R"(["urgent"])");
        // The tab and the CRLF in the body go to GitHub unchanged.
        EXPECT_EQ(sent("POST", "/repos/o/r/issues").at(1),
                  R"({"body":"Some\ttext\r\n","labels":["urgent"],"title":"With labels"})");
        // Two entries for the two issues made; the refused inputs before them left none.
        EXPECT_TRUE(co_await counted("SELECT count(*) FROM events.audit_log", 2));
        // The entry holds the number of labels, 0 and then 1, and not their names, and the last
        // column shows that it has no title. The `?` operator asks whether a jsonb object has a
        // key.
        EXPECT_EQ(sql("SELECT string_agg((change->>'function') || ' ' || (change->>'target') || ' "
                      "' || (change->>'outcome') || ' ' || (change->>'labels') || ' ' || "
                      "(change ? 'title')::text, ' | ' ORDER BY at, id) FROM events.audit_log"),
                  "create_issue issue#4 done 0 false | create_issue issue#5 done 1 false");

        // GitHub's answers the hub cannot take as made.
        struct Failed {
            std::string full_name;
            std::string expected;
        } failed[] = {
            {"o/gone", "Issues are off for this repository. (CONFLICT)"},
            {"o/silent",
             "GitHub did not answer. The change may have been made: look before you try again. "
             "(UNAVAILABLE)"},
            {"o/nonum",
             "GitHub made the change, but the hub could not read it back. Read it again. "
             "(UNAVAILABLE)"},
        };
        for (const auto& f : failed) {
            const std::string id = repository(f.full_name, account);
            auto answer = co_await create(input(id, "Some title"));
            EXPECT_EQ(outcome(answer, "createIssue"), f.expected) << f.full_name;
        }
        // The issue GitHub made without saying its number is there.
        EXPECT_EQ(seen("GET", "/repos/o/nonum/issues/2"), 0u);
        // The 2 successes and the 3 failures: once a change has been sent to GitHub it is
        // recorded, even when GitHub refused it or did not answer.
        EXPECT_TRUE(co_await counted("SELECT count(*) FROM events.audit_log", 5));
    });
}

TEST_F(Issues, SetIssueOpenChangesOnlyWhatIsNotSoAndCommentsAreReadBack) {
    // Issues 7 and 8 start with 100 comments each, so a new one falls on page 2. For issue 8 the
    // switch makes that page come back empty, which is how the read-back is made to miss.
    issues(
        R"("o/r":{"count":8,"pulls":[6],"closed":[2],"comments":{"7":100,"8":100},)"
        R"("items":{"3":{"state":"closed","state_reason":"not_planned"}}})",
        R"(,"switches":[{"method":"GET","path":"/repos/o/r/issues/8/comments","query":"per_page=100&page=2","status":200,"body":[]}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        auto set = [&](int number, bool open, std::string reason) -> asio::awaitable<Answer> {
            // The flag prints as true or false, and the reason goes in without quotes because it
            // is an enum value. An empty reason leaves the argument out, which is not the same as
            // asking for a particular one.
            const std::string query = fmt::format(
                R"(mutation {{ setIssueOpen(repository: "{}", number: {}, open: {}{}) {{ number open closeReason }} }})",
                repo, number, open, reason.empty() ? "" : ", reason: " + reason);
            auto answer = co_await ask(query, login);
            co_return answer;
        };
        struct Case {
            int number;
            bool open;
            std::string reason;
            std::string expected;
            std::size_t patches;  // on the stand-in after it, for the number
            std::string patch;    // the last body sent
        } cases[] = {
            // Already so: nothing sent, nothing recorded.
            {1, true, "", R"({"number":1,"open":true,"closeReason":null})", 0, ""},
            {3, false, "", R"({"number":3,"open":false,"closeReason":"NOT_PLANNED"})", 0, ""},
            {3, false, "NOT_PLANNED", R"({"number":3,"open":false,"closeReason":"NOT_PLANNED"})", 0,
             ""},
            // Closed as not planned, asked closed as completed: changed.
            {3, false, "COMPLETED", R"({"number":3,"open":false,"closeReason":"COMPLETED"})", 1,
             R"({"state":"closed","state_reason":"completed"})"},
            {2, true, "", R"({"number":2,"open":true,"closeReason":null})", 1,
             R"({"state":"open"})"},
            {1, false, "", R"({"number":1,"open":false,"closeReason":"COMPLETED"})", 1,
             R"({"state":"closed"})"},
            {6, false, "",
             R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"This number is a pull request, not an issue."}])",
             0, ""},
            {0, true, "COMPLETED",
             R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"Give a number of 1 or more."},{"field":"reason","message":"Give a reason only to close an issue."}])",
             0, ""},
            {99, false, "", "GitHub has no such issue, or the App may not read it. (NOT_FOUND)", 0,
             ""},
        };
        for (const auto& c : cases) {
            auto answer = co_await set(c.number, c.open, c.reason);
            EXPECT_EQ(outcome(answer, "setIssueOpen"), c.expected) << c.number << " " << c.reason;
            const auto patches = sent("PATCH", fmt::format("/repos/o/r/issues/{}", c.number));
            EXPECT_EQ(patches.size(), c.patches) << c.number << " " << c.reason;
            // The size check above does not stop the test, so an empty list has to be kept away
            // from `back()`.
            if (!c.patch.empty() && !patches.empty()) {
                EXPECT_EQ(patches.back(), c.patch);
            }
        }
        // One entry for each of the three requests that changed something; rows that were already
        // so, or were refused, have none.
        EXPECT_TRUE(co_await counted("SELECT count(*) FROM events.audit_log", 3));
        // A JSON null read with `->>` is an SQL null, which would make the whole joined text null
        // and drop the row from `string_agg`; `coalesce` keeps it visible. The entry holds the
        // reason that was asked for, so issue 1 has null although it ended up closed as completed.
        EXPECT_EQ(sql("SELECT string_agg((change->>'target') || ' ' || (change->>'open') || ' ' || "
                      "coalesce(change->>'reason', 'null'), ' | ' ORDER BY at, id) FROM "
                      "events.audit_log"),
                  "issue#3 false completed | issue#2 true null | issue#1 false null");

        // A comment on the 101st place is found on page 2.
        auto comment = [&](int number, std::string body) -> asio::awaitable<Answer> {
            // The text is written into the document itself, so it is first made a quoted and
            // escaped string.
            const std::string query = fmt::format(
                R"(mutation {{ addIssueComment(repository: "{}", number: {}, body: {}) {{ id body url }} }})",
                repo, number, test_support::json_text(body));
            auto answer = co_await ask(query, login);
            co_return answer;
        };
        auto added = co_await comment(7, "Thanks!");
        EXPECT_EQ(
            outcome(added, "addIssueComment"),
            R"({"id":"4294967297","body":"Thanks!","url":"https://github.test/o/r/issues/7#issuecomment-4294967297"})");
        // 100 comments and the new one make 101, so the read-back starts on page 2. It finds the
        // comment there and does not ask for page 1.
        EXPECT_EQ(seen("GET", "/repos/o/r/issues/7/comments", "per_page=100&page=2"), 1u);
        EXPECT_EQ(seen("GET", "/repos/o/r/issues/7/comments", "per_page=100&page=1"), 0u);
        // Not on page 2: page 1, then the read-back failure; the comment stands.
        auto lost = co_await comment(8, "Lost?");
        EXPECT_EQ(outcome(lost, "addIssueComment"),
                  "GitHub made the change, but the hub could not read it back. Read it again. "
                  "(UNAVAILABLE)");
        // Gathers the queries in the order they arrived, because `seen` gives only counts and the
        // point is that the newest page is read first.
        std::vector<std::string> pages;
        for (const auto& r : github->requests()) {
            if (r.at("path").as_string() == "/repos/o/r/issues/8/comments" &&
                r.at("method").as_string() == "GET") {
                pages.emplace_back(r.at("query").as_string());
            }
        }
        EXPECT_EQ(pages, (std::vector<std::string>{"per_page=100&page=2", "per_page=100&page=1"}));
        // A pull request takes comments; bad arguments are refused together.
        auto on_pull = co_await comment(6, "On the pull request");
        // The third id given out, not the second: the comment on issue 8 was made and took
        // 4294967298 even though its read-back failed.
        EXPECT_EQ(on_pull.json.at("data").at("addIssueComment").at("id").as_string(), "4294967299");
        auto both = co_await comment(0, "");
        EXPECT_EQ(
            outcome(both, "addIssueComment"),
            R"(Some input is not valid. (VALIDATION) [{"field":"number","message":"Give a number of 1 or more."},{"field":"body","message":"Give 1 to 65,536 characters with no NUL or control character but tab and line breaks."}])");
        // The three changes to issues and three comments, the one that could not be read back
        // included; the refused one added none.
        EXPECT_TRUE(co_await counted("SELECT count(*) FROM events.audit_log", 6));
        // The entry for issue 8 has the new comment's id although no page showed it, so the id
        // recorded is the one from GitHub's answer to the POST and does not depend on the
        // read-back.
        EXPECT_EQ(
            sql("SELECT string_agg((change->>'function') || ' ' || (change->>'number') || ' ' "
                "|| (change->>'created'), ' | ' ORDER BY at, id) FROM events.audit_log "
                "WHERE change->>'function' = 'add_issue_comment'"),
            "add_issue_comment 7 4294967297 | add_issue_comment 8 4294967298 | "
            "add_issue_comment 6 4294967299");
    });
}

}  // namespace
}  // namespace hub::work::projects::issues
