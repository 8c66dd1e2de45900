// The live read frame (requests, reply reading, labels, paging, paths) and
// the pull request, issue and comment readers.

#include "provider_github/live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "provider_github/live/comments.hpp"
#include "provider_github/live/issues.hpp"
#include "provider_github/live/paging.hpp"
#include "provider_github/live/path.hpp"
#include "provider_github/live/pulls.hpp"

namespace provider_github::live {
namespace {

using source_exchange::QueryPair;

// Wraps a body as a status 200 reply with the middle member unset, so a test built on it can only
// fail on what the body holds.
SourceReply ok(std::string body) {
    return SourceReply{200, std::nullopt, std::move(body)};
}

// The JSON object `base` with the members of `{extra}` laid over its own.
std::string overlay(const std::string& base, const std::string& extra) {
    // `extra` is a bare member list without braces, so an empty string becomes `{}` and leaves
    // `base` as it was. Both `value()` calls rely on the texts being valid JSON objects.
    auto doc = json::parse(base).value();
    auto more = json::parse("{" + extra + "}").value();
    for (auto& m : *more.if_object()) {
        // A key that `base` already has gets its value replaced in place instead of being added
        // again, because the reader refuses an object that names a key twice. Only top-level
        // members are matched: an `extra` with "head" replaces the whole head object, nested
        // members included.
        if (auto* v = doc.if_object()->find(m.key)) {
            *v = m.value;
        } else {
            doc.if_object()->insert(m.key, m.value);
        }
    }
    return json::write(doc);
}

// Joins all three parts of a problem, so one string comparison pins the code, the subject and the
// message together.
std::string code_of(const Problem& p) {
    return p.code + "|" + p.subject + "|" + p.message;
}

TEST(LiveGet, BuildsThePathAndPagingPairsInOrder) {
    // The caller's own pairs come first, then per_page, then page. The comparison is on a vector,
    // so a change of order fails here.
    auto r = get("o/r", "/pulls", {{"state", "open"}}, 3u);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/repos/o/r/pulls");
    EXPECT_EQ(r->query,
              (std::vector<QueryPair>{{"state", "open"}, {"per_page", "100"}, {"page", "3"}}));
    // Page 0 is asked for as page 1.
    EXPECT_EQ(get("o/r", "", {}, 0u)->query,
              (std::vector<QueryPair>{{"per_page", "100"}, {"page", "1"}}));
    // Without a page number no paging pairs are added at all, which is how single objects are
    // requested.
    EXPECT_TRUE(get("o/r", "/x", {}, std::nullopt)->query.empty());
    // A usable name is two pieces around one slash. Refused here are a name with no slash, one
    // with a space, one whose owner is "." and one with three pieces.
    for (std::string_view bad : {"or", "o r/x", "./r", "o/r/x"}) {
        auto refused = get(bad, "/pulls", {}, 1u);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(code_of(refused.error()),
                  "repository_name_unusable|repository|the repository name cannot be used to "
                  "read it");
    }
    // The repository name is good here, so the ".." piece in the tail gets the request's own code
    // and not the one for names.
    EXPECT_EQ(get("o/r", "/a/../b", {}, std::nullopt).error().code, "request_unusable");
    // An empty piece inside the path is GitHub's to judge (a ref ending in "/").
    EXPECT_EQ(get("o/r", "/commits/x//status", {}, std::nullopt)->path,
              "/repos/o/r/commits/x//status");
}

TEST(LiveRead, GivesOneProblemPerWayAReplyFails) {
    // The status is judged before the body: the 404 carries "[]", which would otherwise read as an
    // empty list. A missing body means the reply was too large, while an empty one is merely
    // unreadable. `{}` and `[] []` show that valid JSON of the wrong shape, or with more text
    // after the value, is refused as well.
    struct Case {
        SourceReply reply;
        std::string expected;
    } cases[] = {
        {SourceReply{404, std::nullopt, "[]"},
         "unexpected_status|comments|GitHub answered with status 404"},
        {SourceReply{200, std::nullopt, std::nullopt},
         "reply_too_large|comments|GitHub's reply is larger than the hub reads"},
        {ok(""), "reply_unreadable|comments|GitHub's reply could not be read"},
        {ok("[{\"id\":1"), "reply_unreadable|comments|GitHub's reply could not be read"},
        {ok("{}"), "reply_unreadable|comments|GitHub's reply could not be read"},
        {ok("[] []"), "reply_unreadable|comments|GitHub's reply could not be read"},
    };
    for (const auto& c : cases) {
        auto read = comments::parse(c.reply);
        ASSERT_FALSE(read) << c.expected;
        EXPECT_EQ(code_of(read.error()), c.expected);
    }
    // Whitespace inside and around the single value is allowed, and an empty list is a success,
    // not a problem.
    EXPECT_TRUE(comments::parse(ok(" [ ] \n"))->empty());
}

TEST(LiveRead, TakesLabelsAndUsersByTheSharedRules) {
    // A label may be a plain string or an object with a name. Null and absent names still read,
    // but `label_names` drops them, so four entries give two names.
    auto labels = read<std::vector<Label>>(
        ok(R"(["bug", {"name": "ui"}, {"name": null}, {"color": "f00"}])"), "x");
    ASSERT_TRUE(labels);
    EXPECT_EQ(label_names(*labels), (std::vector<std::string>{"bug", "ui"}));
    // A label that is neither a string nor an object fails the whole read instead of being
    // skipped.
    EXPECT_FALSE((read<std::vector<Label>>(ok("[1]"), "x")));
    // Unlike a label's name, a user's login is required: absent and null both fail.
    EXPECT_FALSE(read<User>(ok("{}"), "x"));
    EXPECT_FALSE(read<User>(ok(R"({"login": null})"), "x"));
    // An object may also arrive as an array, its values taken by position; the first one here is
    // the login.
    EXPECT_EQ(read<User>(ok(R"(["octo"])"), "x")->login, "octo");
    // A repeated key fails the read; neither value wins.
    EXPECT_FALSE(read<User>(ok(R"({"login": "a", "login": "b"})"), "x"));
}

TEST(Paging, FindsThePageOfARelation) {
    // per_page stands before page in both targets, so a search for "page=" that ignored where a
    // parameter name starts would answer 100 instead of 2 or 7.
    const std::string next_last = R"(<https://api.github.test/x?per_page=100&page=2>; rel="next", )"
                                  R"(<https://api.github.test/x?per_page=100&page=7>; rel="last")";
    EXPECT_EQ(paging::related_page(next_last, "last"), 7u);
    EXPECT_EQ(paging::related_page(next_last, "next"), 2u);
    EXPECT_EQ(paging::related_page(next_last, "prev"), std::nullopt);
    // A plus sign before the number and spaces around the equals sign of rel are accepted.
    EXPECT_EQ(paging::related_page(R"(<https://h/x?page=+12>; rel = "last")", "last"), 12u);
    // This is the largest value 32 unsigned bits can hold. One more, in the list below, yields no
    // page instead of wrapping round to 0.
    EXPECT_EQ(paging::related_page(R"(<https://h/x?page=4294967295>; rel="last")", "last"),
              4294967295u);
    // No page is found for page 0, a target with no page parameter, a number too large, an entry
    // without a rel, a target without angle brackets, or an empty header.
    for (std::string_view none :
         {R"(<https://h/x?page=0>; rel="last")", R"(<https://h/x>; rel="last")",
          R"(<https://h/x?per_page=1>; rel="last")", R"(<https://h/x?page=4294967296>; rel="last")",
          R"(<https://h/x?page=3>)", R"(https://h/x?page=3; rel="last")", ""}) {
        EXPECT_EQ(paging::related_page(none, "last"), std::nullopt) << none;
    }
    // An entry that names no page leaves the next one to answer.
    EXPECT_EQ(paging::related_page(R"(<https://h/x>; rel="last", <https://h/x?page=5>; rel="last")",
                                   "last"),
              5u);
}

TEST(Paths, ContentsTailsAreCheckedAndEncodedPieceByPiece) {
    // The empty path names the root of the repository and keeps the trailing slash.
    EXPECT_EQ(path::contents_tail(""), "/contents/");
    EXPECT_EQ(path::contents_tail("docs/read me.md"), "/contents/docs/read%20me.md");
    // The tilde stays as it is, "#" is escaped so that it cannot start a fragment, and the two
    // bytes of the accented letter are escaped one by one.
    EXPECT_EQ(path::contents_tail("a~b/c#d/\xC3\xA9"), "/contents/a~b/c%23d/%C3%A9");
    std::string pieces41;
    // Builds "a/a/.../a" with 41 pieces. At 81 bytes it is far below the length limit, so its
    // refusal below comes from the number of pieces.
    for (int i = 0; i < 41; ++i) {
        pieces41 += i == 0 ? "a" : "/a";
    }
    // 1,024 bytes are looked at piece by piece; 1,025 are refused at once.
    const std::string long_ok = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                                std::string(255, 'c') + "/" + std::string(254, 'd') + "/e";
    // Three pieces of 255 bytes, one of 254, one of 1 and four slashes: 765 + 254 + 1 + 4 = 1024.
    // No piece exceeds 255, so the total length is the only limit being tested.
    EXPECT_EQ(long_ok.size(), 1024u);
    EXPECT_TRUE(path::contents_tail(long_ok));
    // Empty pieces (also from a leading or trailing slash), "." and ".." pieces, too many pieces,
    // a piece of 256 bytes, control characters, a backslash and the 1,025th byte all give the same
    // problem. The bytes C2 85 are the control character U+0085, so the check goes beyond ASCII.
    for (const std::string& bad :
         {std::string("a//b"), std::string("/a"), std::string("a/"), std::string("a/./b"),
          std::string(".."), pieces41, std::string(256, 'a'), std::string("a\tb"),
          std::string("a\\b"), std::string("a\xC2\x85"), long_ok + "f"}) {
        auto refused = path::contents_tail(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(code_of(refused.error()),
                  "path_unusable|code|the path cannot be used to read the repository");
    }
}

TEST(Paths, RefValuesAreRefusedForWhatGitHubCannotTake) {
    // An accepted ref comes back unchanged, its slash not escaped.
    EXPECT_EQ(path::ref_value("feature/x", "commits"), "feature/x");
    EXPECT_EQ(path::ref_value(std::string(255, 'a'), "commits")->size(), 255u);
    // Besides the empty, the dashed and the overlong ref, spaces outside ASCII are refused too: C2
    // A0 is the no-break space U+00A0 and E3 80 80 the ideographic space U+3000.
    for (const std::string& bad :
         {std::string(""), std::string("-x"), std::string("a..b"), std::string("a b"),
          std::string("a\tb"), std::string("a\xC2\xA0z"), std::string("a\xE3\x80\x80z"),
          std::string(256, 'a')}) {
        auto refused = path::ref_value(bad, "commits");
        ASSERT_FALSE(refused) << bad;
        // The subject of the problem is the second argument passed in, here "commits".
        EXPECT_EQ(code_of(refused.error()),
                  "ref_unusable|commits|the ref cannot be used to read the repository");
    }
}

// A pull request of the list with `extra` members laid over the usual ones.
std::string pull(const std::string& extra,
                 const std::string& head_repo = R"({"id":1,"full_name":"o/r"})",
                 const std::string& base_repo = R"({"id":1,"full_name":"o/r"})") {
    // The usual pull request is closed and has no merged, mergeable, draft, labels, comments or
    // body member, so a test that adds nothing sees the defaults. The repositories are parameters
    // because `overlay` cannot reach into head or base.
    const std::string base =
        R"({"number":5,"title":"Fix","state":"closed","user":{"login":"ana"},)"
        R"("head":{"ref":"fix","sha":"abc","repo":)" +
        head_repo + R"(},"base":{"ref":"main","sha":"def","repo":)" + base_repo +
        R"(},"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-03T00:00:00+01:00",)"
        R"("html_url":"https://github.test/o/r/pull/5"})";
    return overlay(base, extra);
}

TEST(Pulls, RequestsListOneAndSettings) {
    auto list = pulls::list_request("o/r", ListState::Closed, 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, "/repos/o/r/pulls");
    EXPECT_EQ(list->query, (std::vector<QueryPair>{{"state", "closed"},
                                                   {"sort", "updated"},
                                                   {"direction", "desc"},
                                                   {"per_page", "100"},
                                                   {"page", "1"}}));
    // Index 4 is the page, the last of the five pairs checked above.
    EXPECT_EQ(pulls::list_request("o/r", ListState::All, 3)->query[4].second, "3");
    EXPECT_EQ(pulls::one_request("o/r", 42)->path, "/repos/o/r/pulls/42");
    EXPECT_EQ(pulls::merge_methods_request("o/r")->path, "/repos/o/r");
    // The name is checked for single requests too, so "o" without a slash is refused.
    EXPECT_FALSE(pulls::one_request("o", 1));
}

TEST(Pulls, ReadStateForkMergeabilityAndDefaults) {
    using pulls::MergeableState;
    using pulls::PullState;
    // An open state wins over a merged_at time, and a closed pull request counts as merged once
    // merged is true. Forks are told by repository id, not by name: id 1 as "x/fork" is no fork,
    // id 2 is one, and a null repository on either side counts as one. The mergeable word is
    // matched without regard to case, and an empty or new word becomes Unknown instead of failing
    // the read.
    struct Case {
        std::string body;
        PullState state;
        bool from_fork;
        MergeableState mergeable_state;
    } cases[] = {
        {pull(R"("state":"open","merged_at":"2026-01-04T00:00:00Z")"), PullState::Open, false,
         MergeableState::Unknown},
        {pull(R"("merged":true)"), PullState::Merged, false, MergeableState::Unknown},
        {pull(R"("merged":false,"merged_at":null)"), PullState::Closed, false,
         MergeableState::Unknown},
        {pull(R"("mergeable_state":"CLEAN")", "null"), PullState::Closed, true,
         MergeableState::Clean},
        {pull(R"("mergeable_state":"")", R"({"id":1,"full_name":"o/r"})", "null"),
         PullState::Closed, true, MergeableState::Unknown},
        {pull(R"("mergeable_state":"has_hooks")", R"({"id":1,"full_name":"x/fork"})"),
         PullState::Closed, false, MergeableState::HasHooks},
        {pull(R"("mergeable_state":"unknown")", R"({"id":2,"full_name":"x/r"})"), PullState::Closed,
         true, MergeableState::Unknown},
        {pull(R"("mergeable_state":"new_word")"), PullState::Closed, false,
         MergeableState::Unknown},
    };
    for (const auto& c : cases) {
        auto d = pulls::one_parse(ok(c.body));
        ASSERT_TRUE(d) << c.body;
        EXPECT_EQ(d->pull.state, c.state) << c.body;
        EXPECT_EQ(d->pull.from_fork, c.from_fork) << c.body;
        EXPECT_EQ(d->mergeable_state, c.mergeable_state) << c.body;
    }
    // The state, unlike the mergeable word, is matched exactly, so "Open" does not count as open.
    auto open_upper = pulls::one_parse(ok(pull(R"("state":"Open")")));
    EXPECT_EQ(open_upper->pull.state, PullState::Closed);

    // A null user is read as "ghost", and a null mergeable stays unset, which is distinct from
    // false.
    auto plain = pulls::one_parse(ok(pull(R"("mergeable":null,"user":null)")));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mergeable, std::nullopt);
    EXPECT_EQ(plain->pull.author, "ghost");
    EXPECT_FALSE(plain->pull.draft);
    EXPECT_TRUE(plain->pull.labels.empty());
    EXPECT_EQ(plain->pull.head_repository, "o/r");
    // The update time carries an offset: midnight at +01:00 is 23:00:00Z on the 2nd. From
    // 03:04:05Z that is 19 h 55 min 55 s, or 71,755 seconds; ignoring the offset would give 3,600
    // more.
    EXPECT_EQ(plain->pull.updated_at - plain->pull.created_at, std::chrono::seconds(71755));
    EXPECT_EQ(pulls::one_parse(ok(pull("", "null")))->pull.head_repository, std::nullopt);

    auto full = pulls::one_parse(ok(pull(
        R"("mergeable":false,"draft":true,"labels":["a",{"name":"b"}],"comments":3,"body":"x")")));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->mergeable, false);
    EXPECT_TRUE(full->pull.draft);
    EXPECT_EQ(full->pull.labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->pull.comments, 3u);
    EXPECT_EQ(full->pull.body, "x");
    EXPECT_EQ(full->pull.author, "ana");
    EXPECT_EQ(full->pull.head_sha, "abc");
    EXPECT_EQ(full->pull.base_ref, "main");

    // Absent labels are fine but null ones are not, and a null user is fine but a user with a null
    // login is not. The number must be a non-negative integer written as one, so 1.0 fails. A
    // repository object needs its id, and a head needs more than its ref.
    for (const std::string& bad :
         {pull(R"("labels":null)"), pull(R"("number":-1)"), pull(R"("number":1.0)"),
          pull(R"("created_at":"yesterday")"), pull("", R"({"full_name":"o/r"})"),
          pull(R"("head":{"ref":"x"})"), pull(R"("user":{"login":null})")}) {
        EXPECT_EQ(pulls::one_parse(ok(bad)).error().code, "reply_unreadable") << bad;
    }
}

TEST(Pulls, ListPagesReadWholeOrNotAtAll) {
    EXPECT_TRUE(pulls::list_parse(ok("[]"))->empty());
    auto two = pulls::list_parse(ok("[" + pull("") + "," + pull(R"("number":6)") + "]"));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].number, 6u);
    std::string no_title = pull("");
    // `overlay` can add or replace members but not remove one, so the 14 characters of the title
    // member are cut from the text. This relies on the writer putting no spaces between tokens;
    // otherwise `find` gives npos and `replace` throws.
    no_title.replace(no_title.find(R"("title":"Fix",)"), 14, "");
    // The first entry is good, yet one entry without its title fails the whole page, so a caller
    // never gets a silently shortened list.
    auto spoilt = pulls::list_parse(ok("[" + pull("") + "," + no_title + "]"));
    EXPECT_EQ(code_of(spoilt.error()),
              "reply_unreadable|pull requests|GitHub's reply could not be read");
}

TEST(Pulls, MergeMethodsFollowTheFlagsInTheirOrder) {
    using M = pulls::MergeMethod;
    // The result is in the order merge, squash, rebase, whatever the order of the members in the
    // reply. Null and absent flags count as off, and no flags give an empty list, not a problem.
    // The array form is id, merge, squash, rebase, so `[1,true,false,true]` leaves out squash.
    struct Case {
        std::string body;
        std::vector<M> methods;
    } cases[] = {
        {R"({"allow_rebase_merge":true,"allow_squash_merge":true,"allow_merge_commit":true,"id":1})",
         {M::Merge, M::Squash, M::Rebase}},
        {R"({"id":1,"allow_rebase_merge":true,"allow_merge_commit":false,"allow_squash_merge":null})",
         {M::Rebase}},
        {R"({"id":1})", {}},
        {R"([1,true,false,true])", {M::Merge, M::Rebase}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pulls::merge_methods_parse(ok(c.body)), c.methods) << c.body;
    }
    // The id is required even though it is not part of the result; a reply without it is
    // unreadable despite a good flag.
    EXPECT_EQ(code_of(pulls::merge_methods_parse(ok(R"({"allow_merge_commit":true})")).error()),
              "reply_unreadable|repository|GitHub's reply could not be read");
}

std::string issue(const std::string& extra) {
    // Labels, assignees, comments and state_reason are left out, so an unchanged issue shows the
    // defaults for them.
    const std::string base =
        R"({"number":7,"title":"Crash","state":"open","user":{"login":"bo"},)"
        R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z",)"
        R"("html_url":"https://github.test/o/r/issues/7"})";
    return overlay(base, extra);
}

TEST(Issues, ListsLeaveOutPullRequestsWithoutReadingThem) {
    auto list = issues::list_request("o/r", ListState::Open, 1);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, "/repos/o/r/issues");
    EXPECT_EQ(list->query, (std::vector<QueryPair>{{"state", "open"},
                                                   {"sort", "updated"},
                                                   {"direction", "desc"},
                                                   {"per_page", "100"},
                                                   {"page", "1"}}));
    EXPECT_EQ(issues::one_request("o/r", 7)->path, "/repos/o/r/issues/7");
    auto comments_request = comments::request("o/r", 7, 0);
    EXPECT_EQ(comments_request->path, "/repos/o/r/issues/7/comments");
    EXPECT_EQ(comments_request->query,
              (std::vector<QueryPair>{{"per_page", "100"}, {"page", "1"}}));

    // The mere presence of the pull_request key drops an entry, even when its value is null.
    // Neither entry has the members an issue needs, so the empty result shows they are dropped
    // before those are demanded.
    EXPECT_TRUE(
        issues::list_parse(ok(R"([{"pull_request":{}},{"pull_request":null,"x":1}])"))->empty());
    // Three entries go in and the middle one is dropped, so the issue numbered 9 comes second.
    auto mixed =
        issues::list_parse(ok("[" + issue("") + R"(,{"number":8,"pull_request":{"url":"u"}},)" +
                              issue(R"("number":9)") + "]"));
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 2u);
    EXPECT_EQ((*mixed)[1].number, 9u);
    // The same sort of incomplete entry without the pull_request key is taken for an issue and
    // fails the page.
    auto spoilt = issues::list_parse(ok(R"([{"number":8,"state":"open"}])"));
    EXPECT_EQ(code_of(spoilt.error()), "reply_unreadable|issues|GitHub's reply could not be read");
}

TEST(Issues, ReadStateReasonAuthorAndCounts) {
    using R = issues::IssueStateReason;
    // State and reason are read independently, so an open issue can carry a reason. A null or
    // absent reason is unset, while an empty or differently cased word is Other. The state is
    // matched exactly, so "Open" is not open.
    struct Case {
        std::string extra;
        bool is_open;
        std::optional<R> reason;
    } cases[] = {
        {"", true, std::nullopt},
        {R"("state":"closed","state_reason":null)", false, std::nullopt},
        {R"("state":"Open","state_reason":"not_planned")", false, R::NotPlanned},
        {R"("state_reason":"NOT_PLANNED")", true, R::Other},
        {R"("state_reason":"")", true, R::Other},
        {R"("state_reason":"duplicate")", true, R::Duplicate},
    };
    for (const auto& c : cases) {
        auto i = issues::one_parse(ok(issue(c.extra)));
        ASSERT_TRUE(i) << c.extra;
        EXPECT_EQ(i->is_open, c.is_open) << c.extra;
        EXPECT_EQ(i->state_reason, c.reason) << c.extra;
    }
    auto plain = issues::one_parse(ok(issue(R"("user":null,"assignees":null)")));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->author, "ghost");
    EXPECT_TRUE(plain->assignees.empty());
    EXPECT_EQ(plain->comments, 0u);
    // A pull_request member filters entries only in lists; read singly, the same object is
    // accepted as an issue.
    auto full = issues::one_parse(ok(
        issue(R"("assignees":[{"login":"a"},{"login":"b"}],"comments":4,"labels":[{"name":"x"}],)"
              R"("closed_at":"2026-02-01T00:00:00Z","pull_request":{})")));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->assignees, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->comments, 4u);
    EXPECT_EQ(full->labels, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(full->closed_at.has_value());
    // Comments and labels may be absent but not null, whereas assignees above may be null and then
    // read as empty.
    EXPECT_FALSE(issues::one_parse(ok(issue(R"("comments":null)"))));
    EXPECT_FALSE(issues::one_parse(ok(issue(R"("labels":null)"))));
}

TEST(Comments, ReadBodiesAuthorsAndIds) {
    // The first comment is an object, the second an array in the order id, user, body, created,
    // updated, address. A null body becomes an empty string, and a null user "ghost".
    auto read = comments::parse(
        ok(R"([{"id":1,"user":null,"body":null,"created_at":"2026-01-01T00:00:00Z",)"
           R"("updated_at":"2026-01-01T00:00:00Z","html_url":"u1"},)"
           R"([2,{"login":"cy"},"hi","2026-01-01T00:00:00Z","2026-01-01T00:00:01Z","u2"]])"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].author, "ghost");
    EXPECT_EQ((*read)[0].body, "");
    EXPECT_EQ((*read)[1].author, "cy");
    EXPECT_EQ((*read)[1].body, "hi");
    EXPECT_EQ((*read)[1].html_url, "u2");
    // The missing body would be no obstacle by itself if treated like a null one, but this entry
    // has no id either and the list is refused.
    EXPECT_FALSE(comments::parse(ok(
        R"([{"user":null,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","html_url":"u"}])")));
}

}  // namespace
}  // namespace provider_github::live
