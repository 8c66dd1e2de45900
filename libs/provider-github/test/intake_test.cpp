// The repository intake as pure functions: its stored state, the listing
// pages, the inspection steps, the signs and the four entry points.

#include "provider_github/intake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "json/read.hpp"
#include "json/write.hpp"
#include "provider_github/inspection.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/repositories.hpp"
#include "provider_github/signs.hpp"

namespace provider_github {
namespace {

using source_exchange::Problem;
using source_exchange::SourceReply;
using state::Phase;
using state::Slice;
using state::Step;

// The parse result is unwrapped without a check, so a literal passed here has to be valid JSON.
// Bodies that are meant to be malformed go in as raw text through ok() instead.
json::Value J(std::string_view text) {
    return json::parse(text).value();
}

// Expectations compare written text, which makes the order of keys and the filling in of absent
// ones part of what is tested.
std::string text_of(const json::Value& v) {
    return json::write(v);
}

// The form in which a state with nothing in it is written. It has "branches" although a stored
// state may lack that key, so it doubles as the expected text for rejected input and for begin()
// on an empty object.
constexpr std::string_view kFresh =
    R"({"v":1,"phase":"list","page":1,"listed":[],"pending":[],"seen":{},"branches":{}})";

// Each rejected case breaks one thing, and the whole state is then dropped, not just the bad
// field. The page 4294967296 is 2^32, one more than 32 bits can hold; cut down to them it would
// turn into page 0. The cases without "branches" do not fail for that reason, as the accepted ones
// further down show.
TEST(IntakeState, ReadsOnlyItsOwnVersionAndElseStartsAfresh) {
    const std::string fresh(kFresh);
    struct Case {
        std::string stored;
        std::string want;
    } cases[] = {
        {"{}", fresh},
        {"null", fresh},
        {"[1,2]", fresh},
        {R"({"v":2,"phase":"list","page":1,"listed":[],"pending":[],"seen":{}})", fresh},
        {R"({"v":1,"phase":"list","page":1,"listed":[],"pending":[]})", fresh},
        {R"({"v":1,"phase":"later","page":1,"listed":[],"pending":[],"seen":{}})", fresh},
        {R"({"v":1,"phase":"list","page":4294967296,"listed":[],"pending":[],"seen":{}})", fresh},
        {R"({"v":1,"phase":"list","page":1,"listed":[1],"pending":[],"seen":{}})", fresh},
        {R"({"v":1,"phase":"signs","page":1,"listed":[],"pending":[{"id":"1","name":"o/r","branch":"m","step":"soon"}],"seen":{}})",
         fresh},
        {R"({"v":1,"phase":"list","page":1,"listed":[],"pending":[],"seen":{"1":3}})", fresh},
        // No branches reads as none; an extra key is read past and not written back.
        {R"({"v":1,"phase":"done","page":7,"listed":["1"],"pending":[],"seen":{"1":null},"extra":true})",
         R"({"v":1,"phase":"done","page":7,"listed":["1"],"pending":[],"seen":{"1":null},"branches":{}})"},
        {R"({"v":1,"phase":"signs","page":1,"listed":[],"pending":[{"id":"1","name":"o/r","branch":"m","step":"history"}],"seen":{},"branches":{"1":"m"}})",
         R"({"v":1,"phase":"signs","page":1,"listed":[],"pending":[{"id":"1","name":"o/r","branch":"m","pushed_at":null,"step":"history"}],"seen":{},"branches":{"1":"m"}})"},
    };
    for (const auto& c : cases) {
        // Reading and writing back to back also shows what the writer fills in: a queue entry
        // stored without pushed_at comes back with null there.
        EXPECT_EQ(text_of(Slice::read(J(c.stored)).write()), c.want) << c.stored;
    }
}

// The page, the listed ids and a mark are all set away from their defaults, so that a refusal
// which lost one of them or moved on would show in the final comparison.
TEST(IntakeState, ARefusedAnswerGivesTheStateBackAsItWas) {
    Slice s;
    s.page = 3;
    s.listed = {"1", "2"};
    s.seen["9"] = "2026-01-01T00:00:00Z";
    const auto out = problem::refuse(s, "c", "s", "m");
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(out.problems, (std::vector<Problem>{{"c", "s", "m"}}));
    EXPECT_EQ(Slice::read(out.state), s);
}

std::string entry(int id, std::string_view extra = "", std::string_view name = "") {
    return fmt::format(
        R"({{"id":{},"full_name":"{}","html_url":"https://github.test/o/r{}","default_branch":"main","private":false,"archived":false,"fork":false,"description":null,"pushed_at":"2026-03-09T12:00:00Z"{}}})",
        id, name.empty() ? fmt::format("o/r{}", id) : std::string(name), id, extra);
}

// Makes entries with the ids from, from + 1 and so on up to from + count - 1. The total is raw
// text put in front of the list and has to bring its own trailing comma, as in "total_count":100,
// with the comma included.
std::string page_of(int from, int count, std::string_view total = "") {
    std::string entries;
    for (int i = 0; i < count; ++i) {
        entries += (i ? "," : "") + entry(from + i);
    }
    return fmt::format(R"({{{}"repositories":[{}]}})", total, entries);
}

// A reply always has a body here. Tests for an oversized answer build the SourceReply by hand with
// no body, which is how the intake is told that the text was too large to read.
SourceReply ok(std::string body, std::optional<std::string> link = std::nullopt) {
    return SourceReply{200, std::move(link), std::move(body)};
}

std::size_t count_of(const state::Normalised& n) {
    return n.records.size();
}

TEST(Listing, EndsOnAShortPageOrTheTotalCount) {
    // An empty list ends at once.
    Slice marked;
    // A mark for a repository that the empty list does not hold. The pass covers the whole list,
    // so the mark has to be gone from both maps afterwards.
    marked.seen["5"] = std::nullopt;
    marked.branches["5"] = "main";
    auto out = repositories::normalise(ok(R"({"repositories":[]})"), marked);
    ASSERT_EQ(out.records.size(), 1u);
    // The end of a pass is told by a Listed record, even when it has no ids to carry.
    EXPECT_EQ(std::get<record::Listed>(out.records[0]).ids.size(), 0u);
    // With nothing queued the phase goes from list straight to done, without passing through
    // signs.
    EXPECT_EQ(
        text_of(out.state),
        std::string(
            R"({"v":1,"phase":"done","page":1,"listed":[],"pending":[],"seen":{},"branches":{}})"));

    // 100 entries with a total of 100 end the pass; without a total the next page follows.
    out = repositories::normalise(ok(page_of(1, 100, R"("total_count":100,)")), Slice{});
    // 100 repositories plus the Listed record that closes the pass make 101.
    EXPECT_EQ(count_of(out), 101u);
    EXPECT_EQ(Slice::read(out.state).phase, Phase::Signs);
    out = repositories::normalise(ok(page_of(1, 100)), Slice{});
    // No Listed record this time, since the pass is still open; the ids and the queue are carried
    // to page 2 in the state instead.
    EXPECT_EQ(count_of(out), 100u);
    const auto next = Slice::read(out.state);
    EXPECT_EQ(next.page, 2u);
    EXPECT_EQ(next.listed.size(), 100u);
    EXPECT_EQ(next.pending.size(), 100u);

    // Page 3 of 250 ends it even when full.
    Slice third;
    // The state starts with no listed ids, so the end cannot come from counting them: there are
    // just 100 after this page. It comes from the page number, as three pages of 100 cover a total
    // of 250.
    third.page = 3;
    out = repositories::normalise(ok(page_of(201, 100, R"("total_count":250,)")), third);
    // The Listed record follows the repositories of its page, which is why it is looked up at the
    // back.
    EXPECT_EQ(std::get<record::Listed>(out.records.back()).ids.size(), 100u);

    // A full page 1000 gives the pass up.
    Slice last;
    // The last page a pass may read. A full one means there may be more, so the list cannot be
    // called complete.
    last.page = 1000;
    last.seen["1"] = std::nullopt;
    out = repositories::normalise(ok(page_of(1, 100)), last);
    // The repositories of the page are still reported, but there is no Listed record, as it would
    // pass off an incomplete list as the whole one.
    EXPECT_EQ(count_of(out), 100u);
    EXPECT_EQ(out.problems.size(), 1u);
    EXPECT_EQ(out.problems[0].code, "listing_too_long");
    const auto given_up = Slice::read(out.state);
    // Giving up empties the queue and goes back to page 1, so the next pass starts over. The
    // existing mark stays, and the 100 repositories just read get none.
    EXPECT_EQ(given_up.phase, Phase::Done);
    EXPECT_EQ(given_up.page, 1u);
    EXPECT_TRUE(given_up.pending.empty());
    EXPECT_EQ(given_up.seen.size(), 1u);
}

// A repository is queued when its push time or its branch differs from its marks, or when it has
// no mark, provided that its name and branch can be used in a request. The ten entries below each
// try one way in or out of the queue.
TEST(Listing, QueuesOnlyWhatIsNewOrChanged) {
    Slice s;
    s.seen["1"] = "2026-03-09T12:00:00Z";
    s.branches["1"] = "main";
    s.seen["2"] = "2026-03-09T12:00:00Z";
    s.branches["2"] = "main";
    // A mark without a time says that the repository had no push time when it was last looked at.
    // Entry 3 now has one, which counts as a change.
    s.seen["3"] = std::nullopt;
    s.branches["3"] = "main";
    // Entry 1 is only renamed and stays out. Entry 2 was pushed at 14:00:00.5+02:00, which is
    // 12:00:00.5 in UTC and matches its mark to the second. Entries 4 and 5 have no branch, 6 has
    // a ".." segment in its branch, and 7 and 9 have unusable names. Entry 8 is new, and its "..."
    // segment is allowed. The second entry with id 1 comes with another branch and is queued for
    // that.
    std::string entries =
        entry(1, "", "o/renamed") + "," +
        // Same whole second, written with a fraction and an offset.
        fmt::format(
            R"({{"id":2,"full_name":"o/r2","html_url":"u","default_branch":"main","private":true,"archived":true,"fork":true,"pushed_at":"2026-03-09T14:00:00.5+02:00"}})") +
        "," + entry(3) + "," + entry(4, R"(,"default_branch":"")") + "," +
        entry(5, R"(,"default_branch":null)") + "," +
        entry(6, R"(,"default_branch":"release/../x")") + "," + entry(7, "", "o/..") + "," +
        entry(8, R"(,"default_branch":"feature/...","description":"a\u0000b")") + "," +
        entry(9, "", R"(o/r\u0000z)") + "," + entry(1, R"(,"default_branch":"next")");
    const auto out = repositories::normalise(ok(R"({"repositories":[)" + entries + "]}"), s);
    // Ten repositories and the closing Listed record; the repeated id 1 gives a record of its own
    // both times.
    ASSERT_EQ(out.records.size(), 11u);
    // A name is usable as GitHub sent it: without its NUL, "o/rz" could be
    // another repository.
    std::vector<bool> usable;
    // The Listed record at the end has no name and is passed over by the get_if.
    for (const auto& r : out.records) {
        if (const auto* repo = std::get_if<record::Repository>(&r)) {
            usable.push_back(repo->name_usable);
        }
    }
    // The two false values are at positions 6 and 8, for ids 7 and 9. Id 6 stays true, since it is
    // the branch that cannot be used there, not the name.
    EXPECT_EQ(usable,
              (std::vector<bool>{true, true, true, true, true, true, false, true, false, true}));
    // The name is stored without its NUL even though it is marked unusable, so what is shown and
    // what may be asked for are kept apart.
    EXPECT_EQ(std::get<record::Repository>(out.records[8]).full_name, "o/rz");
    EXPECT_EQ(std::get<record::Repository>(out.records[0]).full_name, "o/renamed");
    // An empty branch reads as no branch at all, and so raises no problem further down.
    EXPECT_FALSE(std::get<record::Repository>(out.records[3]).default_branch);
    const auto& eight = std::get<record::Repository>(out.records[7]);
    EXPECT_EQ(eight.description, "ab");
    // The NUL is taken out of the kept original as well as out of the field read from it.
    EXPECT_EQ(text_of(*eight.original.if_object()->find("description")), R"("ab")");
    // A problem with a branch is named by the repository's full name. When the name itself is the
    // trouble, the id stands in: "repository 7".
    EXPECT_EQ(out.problems,
              (std::vector<Problem>{{"branch_unusable", "o/r6",
                                     "the default branch name cannot be used to read its files"},
                                    {"repository_name_unusable", "repository 7",
                                     "the repository name cannot be used to read its files"},
                                    {"repository_name_unusable", "repository 9",
                                     "the repository name cannot be used to read its files"}}));
    const auto next = Slice::read(out.state);
    std::vector<std::string> queued;
    for (const auto& p : next.pending) {
        queued.push_back(p.id + ":" + p.branch + ":" + p.pushed_at.value_or("-"));
    }
    // The queue follows the order of the page. Id 1 comes last because its first entry, with the
    // old branch, was not queued and its second one was.
    EXPECT_EQ(queued, (std::vector<std::string>{"3:main:2026-03-09T12:00:00Z",
                                                "8:feature/...:2026-03-09T12:00:00Z",
                                                "1:next:2026-03-09T12:00:00Z"}));
}

// Whatever GitHub sends for a name, a branch or a push time, each problem
// names its subject by a text that is there, through the whole intake from a
// fresh state, as the sources' screens read it.
TEST(Listing, NamesEveryProblemByATextThatIsAlwaysThere) {
    const std::string kName = "the repository name cannot be used to read its files";
    const std::string kBranch = "the default branch name cannot be used to read its files";
    const std::string kUnreadable = "GitHub's list of repositories could not be read";
    // The problems are compared as a whole list, so an empty one means that none may be raised. A
    // bad push time makes the whole page unreadable, while a bad name or branch concerns just its
    // own repository; with both bad, the name alone is reported. Range is judged in UTC:
    // 1678-01-01T00:00:00.999999999+23:59 is 1677-12-31T00:01:00.999999999 and still reads, while
    // 9999-12-31T23:59:59-23:59 falls into the year 10000 and does not.
    struct Case {
        std::string what;
        std::string entries;
        std::vector<Problem> problems;
    } cases[] = {
        {"an empty name after a usable one",
         entry(1) + "," + entry(2, R"(,"full_name":"")"),
         {{"repository_name_unusable", "repository 2", kName}}},
        {"an empty name alone",
         entry(3, R"(,"full_name":"")"),
         {{"repository_name_unusable", "repository 3", kName}}},
        {"a blank name",
         entry(4, R"(,"full_name":"  ")"),
         {{"repository_name_unusable", "repository 4", kName}}},
        {"a name of NULs only",
         entry(5, R"(,"full_name":"\u0000\u0000")"),
         {{"repository_name_unusable", "repository 5", kName}}},
        {"a name of a lone slash",
         entry(6, R"(,"full_name":"/")"),
         {{"repository_name_unusable", "repository 6", kName}}},
        {"a name with a line break",
         entry(7, R"(,"full_name":"o/\n")"),
         {{"repository_name_unusable", "repository 7", kName}}},
        {"the largest id",
         entry(0, R"(,"id":18446744073709551615,"full_name":"")"),
         {{"repository_name_unusable", "repository 18446744073709551615", kName}}},
        {"an empty name and an unusable branch",
         entry(8, R"(,"full_name":"","default_branch":"..")"),
         {{"repository_name_unusable", "repository 8", kName}}},
        {"a branch of one dot",
         entry(9, R"(,"default_branch":".")"),
         {{"branch_unusable", "o/r9", kBranch}}},
        {"a branch ending in two dots",
         entry(10, R"(,"default_branch":"x/..")"),
         {{"branch_unusable", "o/r10", kBranch}}},
        {"a branch of slash and two dots",
         entry(11, R"(,"default_branch":"/..")"),
         {{"branch_unusable", "o/r11", kBranch}}},
        {"a branch that is two dots once its NUL goes",
         entry(12, R"(,"default_branch":".\u0000.")"),
         {{"branch_unusable", "o/r12", kBranch}}},
        {"a branch of NULs only: an empty repository",
         entry(13, R"(,"default_branch":"\u0000")"),
         {}},
        {"a branch of a slash", entry(14, R"(,"default_branch":"/")"), {}},
        {"an empty push time",
         entry(15, R"(,"pushed_at":"")"),
         {{"listing_unreadable", "repositories", kUnreadable}}},
        {"a push time that is not one",
         entry(16, R"(,"pushed_at":"now")"),
         {{"listing_unreadable", "repositories", kUnreadable}}},
        {"a push time as a number",
         entry(17, R"(,"pushed_at":1)"),
         {{"listing_unreadable", "repositories", kUnreadable}}},
        // Beyond the clock's range a push time does not read.
        {"a push time before the clock's range",
         entry(18, R"(,"pushed_at":"0000-01-01T00:00:00Z")"),
         {{"listing_unreadable", "repositories", kUnreadable}}},
        {"a push time after the clock's range",
         entry(19, R"(,"pushed_at":"9999-12-31T23:59:59-23:59")"),
         {{"listing_unreadable", "repositories", kUnreadable}}},
        {"an early push time ahead of UTC",
         entry(21, R"(,"pushed_at":"1678-01-01T00:00:00.999999999+23:59")"),
         {}},
        {"a late push time behind UTC",
         entry(22, R"(,"pushed_at":"2262-01-01T00:00:00-23:59")"),
         {}},
        {"no push time and an empty name",
         entry(20, R"(,"pushed_at":null,"full_name":"")"),
         {{"repository_name_unusable", "repository 20", kName}}},
    };
    const json::Value fresh = begin(J("{}"));
    // The entry point takes an answer only together with the request it belongs to, so the request
    // is taken from the same fresh state that every case starts from.
    const auto asked = next_request(fresh).value();
    for (const auto& c : cases) {
        const auto out =
            provider_github::normalise(asked, ok(R"({"repositories":[)" + c.entries + "]}"), fresh);
        // This check does not depend on the table: an empty text would fail here even if a case
        // had been written to expect it.
        for (const auto& p : out.problems) {
            EXPECT_FALSE(p.code.empty() || p.subject.empty() || p.message.empty()) << c.what;
        }
        EXPECT_EQ(out.problems, c.problems) << c.what;
        // The state given reads back as itself, whatever the page held.
        EXPECT_EQ(Slice::read(out.state).write(), out.state) << c.what;
    }
}

// The state is on page 2 with one id listed, so a refusal that moved the page or touched the list
// would be noticed. The 404 comes with a well-formed list and is refused all the same, as the
// status counts before the body. One bad entry, {"id":"2"}, takes the good entry beside it down
// with it, so that no half-read page is recorded.
TEST(Listing, RefusesAPageItCannotUseWholeAndKeepsTheState) {
    Slice s;
    s.page = 2;
    s.listed = {"1"};
    struct Case {
        SourceReply reply;
        std::string code;
        std::string message;
    } cases[] = {
        {{304, {}, ""}, "unexpected_status", "GitHub answered with status 304"},
        {{404, {}, R"({"repositories":[]})"},
         "unexpected_status",
         "GitHub answered with status 404"},
        {{500, {}, ""}, "unexpected_status", "GitHub answered with status 500"},
        {{200, {}, std::nullopt},
         "listing_too_large",
         "GitHub's list of repositories is larger than the hub reads"},
        {ok(R"({"repositories":[)" + entry(1) + R"(,{"id":"2"}]})"), "listing_unreadable",
         "GitHub's list of repositories could not be read"},
        {ok(R"({"repositories":[)" + entry(-1) + "]}"), "listing_unreadable",
         "GitHub's list of repositories could not be read"},
        {ok(R"({"repositories":[],"repositories":[]})"), "listing_unreadable",
         "GitHub's list of repositories could not be read"},
        {ok(R"({"total_count":-1,"repositories":[]})"), "listing_unreadable",
         "GitHub's list of repositories could not be read"},
        {ok(R"({"repositories":[]} [])"), "listing_unreadable",
         "GitHub's list of repositories could not be read"},
    };
    for (const auto& c : cases) {
        const auto out = repositories::normalise(c.reply, s);
        EXPECT_TRUE(out.records.empty()) << c.code;
        EXPECT_EQ(out.problems, (std::vector<Problem>{{c.code, "repositories", c.message}}));
        // Keeping the state means that the same page is asked for again next time.
        EXPECT_EQ(Slice::read(out.state), s);
    }
    // Within one entry the later of a repeated key counts.
    const auto out = repositories::normalise(
        ok(R"({"repositories":[)" + entry(1, R"(,"id":2)") + "]}"), Slice{});
    // The entry holds "id":1 and then "id":2. This differs from the top level of the page, where a
    // second "repositories" key makes the page unreadable.
    EXPECT_EQ(std::get<record::Repository>(out.records[0]).id, "2");
}

// Repository 1 waits in front at the given step, with a slash and a space in its branch to try the
// encoding of requests. Repository 2 waits behind it at its tree, so a front of "2:tree" after an
// answer tells that repository 1 has left the queue.
Slice inspecting(Step step, std::optional<std::string> pushed = "2026-01-01T00:00:00Z") {
    Slice s;
    s.phase = Phase::Signs;
    s.pending = {{"1", "o/r", "feat/x y", pushed, step},
                 {"2", "o/s", "main", std::nullopt, Step::Tree}};
    return s;
}

TEST(Inspection, AsksTreeDeploymentsAndHistoryInTurn) {
    // The auto makes a copy of the front entry, which therefore outlives the temporary state it
    // came from.
    const auto front = inspecting(Step::Tree).pending.front();
    auto tree = inspection::request(front).value();
    // In the path the slash of the branch is kept and the space becomes %20. In the history query
    // further down the same branch is given as it is, unencoded.
    EXPECT_EQ(tree.path, "/repos/o/r/git/trees/feat/x%20y");
    EXPECT_EQ(tree.query, (std::vector<source_exchange::QueryPair>{{"recursive", "1"}}));
    auto p = front;
    p.step = Step::Deployments;
    EXPECT_EQ(inspection::request(p)->path, "/repos/o/r/deployments");
    p.step = Step::History;
    EXPECT_EQ(inspection::request(p)->query,
              (std::vector<source_exchange::QueryPair>{{"sha", "feat/x y"}, {"per_page", "1"}}));
    // A ".." segment in the name would change which path is asked for, so there is no request at
    // all.
    p.name = "o/..";
    EXPECT_FALSE(inspection::request(p));
}

// An answer has one of three effects on the front entry. It moves on a step, as with a tree of
// status 409 or 404, which counts as a tree without signs. It skips ahead, as with an oversized
// tree, which goes directly to history. Or it leaves the queue, as with an unreadable tree or a
// status 500. In the history step the commits are counted by the last page in the link header,
// since one commit fills a page: page=1234 means 1234 commits. A last page of 3000000000 gives no
// count but keeps the date.
TEST(Inspection, ReadsEachStepByItsTable) {
    struct Case {
        const char* what;
        Step step;
        SourceReply reply;
        std::vector<std::string> records;   // short forms
        std::vector<std::string> problems;  // codes
        std::string front;                  // "id:step" of the next front, or "-"
    } cases[] = {
        {"tree 409", Step::Tree, {409, {}, ""}, {"tree 1 []"}, {}, "1:deployments"},
        {"tree 404", Step::Tree, {404, {}, ""}, {"tree 1 []"}, {"tree_not_found"}, "1:deployments"},
        {"tree",
         Step::Tree,
         ok(R"({"tree":[{"path":"Dockerfile","type":"blob"},{"path":"a/Dockerfile","type":"tree"},{"path":"x/compose.yml","type":"commit"}],"truncated":false})"),
         {"tree 1 [dockerfile:Dockerfile]"},
         {},
         "1:deployments"},
        {"tree truncated",
         Step::Tree,
         ok(R"({"tree":[{"path":"vercel.json","type":"blob"}],"truncated":true})"),
         {"tree 1 [vercel_json:vercel.json]"},
         {"tree_truncated"},
         "1:deployments"},
        {"tree too large",
         Step::Tree,
         {200, {}, std::nullopt},
         {},
         {"tree_too_large"},
         "1:history"},
        {"tree unreadable", Step::Tree, ok(R"({"tree":[]})"), {}, {"tree_unreadable"}, "2:tree"},
        {"tree 500", Step::Tree, {500, {}, ""}, {}, {"unexpected_status"}, "2:tree"},
        {"deployments",
         Step::Deployments,
         ok(R"([{"creator":null},{},{"creator":{"login":"Vercel[bot]"}},{"creator":{"login":"vercel[bot]"}},{"creator":{"login":"vercel[bot]"}}])"),
         {"deployments 1 [vercel_deployment:-]"},
         {},
         "1:history"},
        {"deployments none",
         Step::Deployments,
         ok(R"([{"creator":{"login":"x"}}])"),
         {"deployments 1 []"},
         {},
         "1:history"},
        {"deployments 403",
         Step::Deployments,
         {403, {}, ""},
         {"deployments 1 []"},
         {"deployments_unavailable"},
         "1:history"},
        {"deployments too large",
         Step::Deployments,
         {200, {}, std::nullopt},
         {},
         {"deployments_too_large"},
         "1:history"},
        {"deployments unreadable",
         Step::Deployments,
         ok(R"([{"creator":{}}])"),
         {},
         {"deployments_unreadable"},
         "2:tree"},
        {"history 409", Step::History, {409, {}, ""}, {"history 1 feat/x y 0 -"}, {}, "2:tree"},
        {"history empty", Step::History, ok("[]"), {"history 1 feat/x y 0 -"}, {}, "2:tree"},
        {"history one",
         Step::History,
         ok(R"([{"commit":{"committer":{"date":"2026-03-09T12:00:00+01:00"}}}])"),
         {"history 1 feat/x y 1 at"},
         {},
         "2:tree"},
        {"history counted",
         Step::History,
         ok(R"([{"commit":{"committer":{"date":"2026-03-09T12:00:00Z"}}}])",
            R"(<https://api.github.test/x?sha=m&page=2>; rel="next", <https://api.github.test/x?per_page=1&page=1234>; rel="last")"),
         {"history 1 feat/x y 1234 at"},
         {},
         "2:tree"},
        {"history beyond",
         Step::History,
         ok(R"([{"commit":{"committer":{"date":"2026-03-09T12:00:00Z"}}}])",
            R"(<https://api.github.test/x?page=3000000000>; rel="last")"),
         {"history 1 feat/x y - at"},
         {},
         "2:tree"},
        {"history unreadable",
         Step::History,
         ok(R"([{"commit":{}}])"),
         {},
         {"history_unreadable"},
         "2:tree"},
        {"history 404", Step::History, {404, {}, ""}, {}, {"history_unavailable"}, "2:tree"},
        // GitHub not answering about one repository drops it from the queue
        // unmarked, so that the next pass looks at it again.
        {"history 500", Step::History, {500, {}, ""}, {}, {"unexpected_status"}, "2:tree"},
    };
    // Indexed by the numeric value of Step, so the words must stay in the order of that enum;
    // otherwise the expected fronts would be labelled wrongly.
    const char* kSteps[] = {"tree", "deployments", "history"};
    for (const auto& c : cases) {
        const Slice given = inspecting(c.step);
        const auto out = inspection::normalise(c.reply, given);
        std::vector<std::string> records;
        // Records are boiled down to short texts to keep the table readable. Those that are
        // neither signs nor history add nothing to the list.
        for (const auto& r : out.records) {
            if (const auto* s = std::get_if<record::Signs>(&r)) {
                std::string list;
                // A sign without a path shows as "-", as for a deployment: "vercel_deployment:-".
                // Three deployments in the table by that login, in either spelling, come out as a
                // single sign.
                for (const auto& sign : s->signs) {
                    list += (list.empty() ? "" : ",") + std::string(record::word(sign.kind)) + ":" +
                            sign.path.value_or("-");
                }
                records.push_back(
                    fmt::format("{} {} [{}]", record::word(s->origin), s->repository, list));
            } else if (const auto* h = std::get_if<record::History>(&r)) {
                records.push_back(
                    fmt::format("history {} {} {} {}", h->repository, h->branch,
                                h->commit_count ? std::to_string(*h->commit_count) : "-",
                                h->last_commit_at ? "at" : "-"));
            }
        }
        std::vector<std::string> codes;
        for (const auto& p : out.problems) {
            codes.push_back(p.code);
            // The subject is the name of the repository that the answer was about, also when that
            // repository has just left the queue.
            EXPECT_EQ(p.subject, "o/r") << c.what;
        }
        const auto next = Slice::read(out.state);
        // Taken from the state as read back from its stored form, so the step has to survive being
        // written too.
        const std::string front = next.pending.empty()
                                      ? "-"
                                      : next.pending.front().id + ":" +
                                            kSteps[static_cast<int>(next.pending.front().step)];
        EXPECT_EQ(records, c.records) << c.what;
        EXPECT_EQ(codes, c.problems) << c.what;
        EXPECT_EQ(front, c.front) << c.what;
        // Marks are written only when a history step takes the entry off the queue.
        const bool finished = c.step == Step::History && c.front == "2:tree" &&
                              codes != std::vector<std::string>{"unexpected_status"};
        // The step is part of the condition because an unreadable tree also leads to "2:tree" yet
        // must leave no mark. Without a mark the next listing queues the repository again. A
        // history answer of 404 does mark it, so it waits for a new push or another branch.
        EXPECT_EQ(next.seen.contains("1"), finished) << c.what;
        EXPECT_EQ(next.branches.contains("1"), finished) << c.what;
    }
}

TEST(Inspection, FinishesThePassWithTheLastEntry) {
    // No push time here, to check that such a repository is still marked: its key is present in
    // seen with no time, which is not the same as the key being absent.
    Slice s = inspecting(Step::History, std::nullopt);
    // With repository 2 gone, the history answer empties the queue, and that is what ends the
    // pass.
    s.pending.pop_back();
    const auto out = inspection::normalise({409, {}, ""}, s);
    const auto next = Slice::read(out.state);
    EXPECT_EQ(next.phase, Phase::Done);
    EXPECT_EQ(next.seen.at("1"), std::nullopt);
    EXPECT_EQ(next.branches.at("1"), "feat/x y");
    // A state with an empty queue has no front entry to apply an answer to, so a problem is given
    // instead.
    const auto empty = inspection::normalise({200, {}, "[]"}, Slice{});
    EXPECT_EQ(empty.problems,
              (std::vector<Problem>{{"nothing_queued", "signs", "no repository is waiting"}}));
}

TEST(Signs, FindsConfigurationFilesOutsideSkippedFolders) {
    // Gives each sign as "kind:path" in the order returned, so the expectations below check the
    // sorting as well as the finding.
    auto of = [](std::vector<std::string_view> paths) {
        std::vector<std::string> out;
        for (const auto& s : signs::from_paths(paths)) {
            out.push_back(std::string(record::word(s.kind)) + ":" + s.path.value_or("-"));
        }
        return out;
    };
    // The file name must match exactly and in its case: "dockerfile", "Dockerfile.dev" and
    // "x.Dockerfile" are not signs.
    EXPECT_EQ(of({"a/Dockerfile", "Dockerfile", "dockerfile", "Dockerfile.dev", "x.Dockerfile"}),
              (std::vector<std::string>{"dockerfile:Dockerfile", "dockerfile:a/Dockerfile"}));
    // Folder names are compared whole and without regard to case: "Node_Modules" and "TESTS" are
    // skipped, while "documentation" is not taken for "docs". The folder .github is skipped as
    // well. A doubled slash does no harm, and the path is reported as it came.
    EXPECT_EQ(of({"docs/Dockerfile", "a/Node_Modules/b/Dockerfile", "x/TESTS/vercel.json",
                  "third_party/wrangler.toml", ".github/compose.yml", "a/.hidden",
                  "documentation/Dockerfile", "a//b/Dockerfile"}),
              (std::vector<std::string>{"dockerfile:a//b/Dockerfile",
                                        "dockerfile:documentation/Dockerfile"}));
    // The three compose paths in the root folder, one of them given twice, end up as one sign.
    // Shallower folders come first and equal depths go by name: f and g, then e/e, then a/b/c. The
    // path under a/b/c/d is not among the five that remain.
    EXPECT_EQ(
        of({"g/compose.yml", "f/compose.yml", "e/e/compose.yml", "compose.yaml",
            "docker-compose.yml", "a/b/c/compose.yml", "a/b/c/d/compose.yml", "compose.yaml"}),
        (std::vector<std::string>{"compose_file:compose.yaml", "compose_file:f/compose.yml",
                                  "compose_file:g/compose.yml", "compose_file:e/e/compose.yml",
                                  "compose_file:a/b/c/compose.yml"}));
    // Different kinds come in an order of their own, not in that of the input, where the
    // Dockerfile was first.
    EXPECT_EQ(of({"Dockerfile", "app/src-tauri/tauri.conf.json", "wrangler.jsonc"}),
              (std::vector<std::string>{"wrangler_config:wrangler.jsonc", "dockerfile:Dockerfile",
                                        "shell_conf:app/src-tauri/tauri.conf.json"}));
    EXPECT_TRUE(of({}).empty());
    EXPECT_TRUE(of({"README.md", "src/main.rs"}).empty());
}

// The pending text is pasted between brackets, so it is either empty or entries joined by commas.
// Repositories 1 and 9 are marked in every state made here. The push time "t" is no time at all,
// yet the state reads, because marks are kept as text.
json::Value state_of(std::string_view phase, std::string_view pending, std::uint32_t page = 1,
                     std::string_view listed = "[]") {
    return J(fmt::format(
        R"({{"v":1,"phase":"{}","page":{},"listed":{},"pending":[{}],"seen":{{"1":null,"9":"t"}},"branches":{{"1":"m","9":"m"}}}})",
        phase, page, listed, pending));
}

// The entry has no pushed_at, which reads as no push time.
constexpr std::string_view kQueued1 =
    R"({"id":"1","name":"o/r","branch":"m","step":"deployments"})";
// No request can be made for the name "o/..", so begin() has to drop this entry from a queue.
constexpr std::string_view kQueuedBad = R"({"id":"3","name":"o/..","branch":"m","step":"tree"})";

TEST(IntakeEntryPoints, BeginStartsOrContinuesAPass) {
    EXPECT_EQ(text_of(begin(J("{}"))), kFresh);
    // A finished pass is followed by a new one from page 1 with an empty list. The marks must
    // survive this, as they are what the new listing is compared with.
    auto done = Slice::read(begin(state_of("done", "", 4, R"(["1"])")));
    EXPECT_EQ(done.phase, Phase::List);
    EXPECT_EQ(done.page, 1u);
    EXPECT_TRUE(done.listed.empty());
    EXPECT_EQ(done.seen.size(), 2u);
    // Dropping the bad entry leaves nothing to inspect, so the pass cannot go on in the signs
    // phase and a new listing starts.
    EXPECT_EQ(Slice::read(begin(state_of("signs", kQueuedBad))).phase, Phase::List);
    // A listing under way goes on from page 7 with the ids gathered so far; of the two queued
    // entries just the one that can be asked about is kept.
    auto listing = Slice::read(begin(state_of(
        "list", std::string(kQueuedBad) + "," + std::string(kQueued1), 7, R"(["5","6"])")));
    EXPECT_EQ(listing.page, 7u);
    EXPECT_EQ(listing.listed, (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(listing.pending.size(), 1u);
    auto signs = Slice::read(begin(state_of("signs", kQueued1)));
    EXPECT_EQ(signs.phase, Phase::Signs);
}

TEST(IntakeEntryPoints, AnswersOnlyTheAwaitedRequest) {
    EXPECT_FALSE(next_request(state_of("done", "")));
    // The signs phase with an empty queue has nothing to ask for, the same as a finished pass.
    EXPECT_FALSE(next_request(state_of("signs", "")));
    EXPECT_EQ(next_request(state_of("list", "", 4))->query,
              (std::vector<source_exchange::QueryPair>{{"per_page", "100"}, {"page", "4"}}));
    // The path comes from the step of the front entry, here its deployments.
    EXPECT_EQ(next_request(state_of("signs", kQueued1))->path, "/repos/o/r/deployments");

    const Problem out_of_step{
        "response_out_of_step", "github",
        "the response is not the answer to the request the run was waiting for"};
    const auto waiting_4 = state_of("list", "", 4);
    const auto page_3 = repositories::request(3);
    auto swapped = repositories::request(4);
    // The same two parameters in another order make a different request: the comparison with the
    // awaited one is exact.
    std::swap(swapped.query[0], swapped.query[1]);
    for (const auto& [performed, stored] :
         {std::pair{page_3, waiting_4}, std::pair{swapped, waiting_4},
          std::pair{repositories::request(1), state_of("done", "")}}) {
        // The body would be a good end of a list, so it is the request alone that has the answer
        // turned away. In the third pair nothing is awaited at all, since the pass is done.
        const auto out = normalise(performed, ok(R"({"repositories":[]})"), stored);
        EXPECT_EQ(out.problems, std::vector<Problem>{out_of_step});
        // Both sides are read into slices first, so differences in the stored text, such as a
        // missing pushed_at, do not matter.
        EXPECT_EQ(Slice::read(out.state), Slice::read(stored));
    }
    // The same body in answer to the right request is taken, and being empty it ends the pass.
    const auto out = normalise(repositories::request(4), ok(R"({"repositories":[]})"), waiting_4);
    EXPECT_TRUE(out.problems.empty());
    EXPECT_EQ(Slice::read(out.state).phase, Phase::Done);
}

TEST(IntakeEntryPoints, ForgettingARepositoryDropsItsQueueEntryAndMarks) {
    // Repository 1 was the whole queue, so forgetting it also ends the pass; otherwise the state
    // would wait in the signs phase with nothing to ask for.
    auto only = Slice::read(forget_repository(state_of("signs", kQueued1), "1"));
    EXPECT_EQ(only.phase, Phase::Done);
    EXPECT_FALSE(only.seen.contains("1"));
    EXPECT_FALSE(only.branches.contains("1"));
    const auto other = state_of("signs", kQueued1);
    // Repository 4 is neither queued nor marked, so the state stays as it is.
    EXPECT_EQ(Slice::read(forget_repository(other, "4")), Slice::read(other));
    auto listing = Slice::read(forget_repository(state_of("list", kQueued1, 2, R"(["1"])"), "1"));
    // An empty queue does not end a pass that is still listing, since later pages may add to it.
    // The id also stays among those listed.
    EXPECT_EQ(listing.phase, Phase::List);
    EXPECT_TRUE(listing.pending.empty());
    EXPECT_EQ(listing.listed, (std::vector<std::string>{"1"}));
}

// JSON Patch as a keeper of the stored form applies it: add, remove and
// replace at pointers, "-" appending to an array.
bool apply_edit(json::Value& doc, const json::Value& edit) {
    // The edit is taken to be well formed, with op and path as strings. The value may be absent,
    // as for a remove, and is dereferenced just where an operation needs it.
    const auto* o = edit.if_object();
    const std::string op = *o->find("op")->if_string();
    const std::string path = *o->find("path")->if_string();
    const json::Value* value = o->find("value");
    // The empty pointer means the whole document.
    if (path.empty()) {
        doc = *value;
        return true;
    }
    std::vector<std::string> tokens;
    // Starts behind the leading slash and leaves at the token that no slash follows. A trailing
    // slash therefore gives a last token that is empty, which is a valid key.
    for (std::size_t at = 1;;) {
        const auto slash = path.find('/', at);
        std::string t = path.substr(at, slash == std::string::npos ? slash : slash - at);
        std::string u;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Undoes the escapes in one pass from the left: "x~0~1" becomes "x~/". Replacing "~0"
            // and then "~1" in two passes would turn "~01" into "/" instead of "~1".
            u += t[i] == '~' ? (t[++i] == '0' ? '~' : '/') : t[i];
        }
        tokens.push_back(u);
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    json::Value* parent = &doc;
    // Walks to the container that holds the last token. A missing key or an index past the end
    // gives a null parent, and the edit is reported as not applicable.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (auto* a = parent->if_array()) {
            const auto at = std::stoul(tokens[i]);
            parent = at < a->size() ? &(*a)[at] : nullptr;
        } else {
            parent = parent->if_object()->find(tokens[i]);
        }
        if (parent == nullptr) {
            return false;
        }
    }
    const std::string& last = tokens.back();
    if (auto* a = parent->if_array()) {
        if (last == "-") {
            a->push_back(*value);
            return true;
        }
        const auto i = std::stoul(last);
        if (i >= a->size()) {
            return false;
        }
        // Erasing moves the later elements down by one, so the edits have to be applied in the
        // order in which they were given.
        if (op == "remove") {
            a->erase(a->begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            (*a)[i] = *value;
        }
        return true;
    }
    auto& object = *parent->if_object();
    // A new key goes in directly; an add for a key that exists falls through and replaces its
    // value below.
    if (op == "add" && !object.contains(last)) {
        object.insert(last, *value);
        return true;
    }
    // Replacing or removing a key that is not there means that the document and the edits have
    // drifted apart, so it counts as a failure.
    if (!object.contains(last)) {
        return false;
    }
    // The object is rebuilt member by member, so a replaced value keeps its place among the keys.
    // The keys come from an object and stay distinct, which is why the result of from_members is
    // used without a check.
    std::vector<json::Member> kept;
    for (const auto& m : object) {
        if (m.key != last) {
            kept.push_back(m);
        } else if (op != "remove") {
            kept.push_back({m.key, *value});
        }
    }
    object = *json::Object::from_members(std::move(kept));
    return true;
}

// A keeper who applies the edits to its own copy must arrive at the same state as Working, after
// every act and not just at the end.
TEST(IntakeWorking, ItsEditsTakeTheStoredStateToItsOwn) {
    using Act = std::function<void(Working&)>;
    // The reply is captured by value because the act runs long after this call. The request is
    // taken from Working itself, so the answer is always the awaited one. A failed ASSERT_TRUE
    // leaves only the inner lambda, not the test.
    const auto answer = [](SourceReply reply) -> Act {
        return [reply](Working& w) {
            const auto asked = w.next_request();
            ASSERT_TRUE(asked);
            w.normalise(*asked, reply);
        };
    };
    const auto forget = [](std::string id) -> Act {
        return [id](Working& w) { w.forget_repository(id); };
    };
    const std::string tree = R"({"tree":[{"path":"Dockerfile","type":"blob"}],"truncated":false})";
    // One case has this entry both before and after repository 1. The status 500 drops the first
    // of them, so the oversized answer then falls to repository 1, which waits at its deployments.
    const std::string queued9 = R"({"id":"9","name":"o/r9","branch":"m","step":"tree"})";
    // The names with "/" and "~" are there for the pointer escapes: the key "a/b~c" has to appear
    // in a path as "a~1b~0c".
    struct Case {
        std::string name;
        json::Value stored;
        std::vector<Act> acts;
    } cases[] = {
        {"a first pass from nothing stored",
         J("{}"),
         {answer(ok(page_of(1, 100))), answer(ok(page_of(101, 30))), answer(ok(tree)),
          answer({404, {}, ""}), answer({409, {}, ""})}},
        {"the end of a list unmarks what left it",
         state_of("list", kQueued1, 2, R"(["1"])"),
         {answer(ok(page_of(500, 5)))}},
        {"begin drops what cannot be asked and starts a pass",
         state_of("done", std::string(kQueuedBad) + "," + std::string(kQueued1), 4, R"(["1"])"),
         {answer(ok(page_of(1, 2)))}},
        {"forgetting queued and marked repositories",
         state_of("signs", std::string(kQueued1) + "," + queued9),
         {forget("1"), forget("9"), forget("4")}},
        {"a tree GitHub will not give, then one too large",
         state_of("signs", queued9 + "," + std::string(kQueued1) + "," + queued9),
         {answer({500, {}, ""}), answer({200, {}, std::nullopt}), answer({200, {}, "[]"})}},
        {"a listing given up",
         state_of("list", kQueued1, 1000, R"(["1"])"),
         {answer(ok(page_of(1, 100)))}},
        {"keys that a pointer escapes",
         J(R"({"v":1,"phase":"signs","page":1,"listed":[],"pending":[{"id":"a/b~c","name":"o/r","branch":"m","pushed_at":null,"step":"history"}],"seen":{"x~/":"t"},"branches":{"x~/":"m"}})"),
         {answer({409, {}, ""}), forget("x~/")}},
        {"a stored value the writer would not write",
         J(R"({"v":1,"phase":"list","page":3,"listed":["1"],"pending":[],"seen":{},"extra":1})"),
         {answer(ok(page_of(201, 1)))}},
    };
    for (auto& c : cases) {
        Working w(c.stored);
        // The copy starts from what was stored, not from w.stored(). Creating Working may already
        // change the state, by starting a pass or dropping entries, and the first batch of edits
        // has to carry that change too.
        json::Value doc = c.stored;
        for (const auto& act : c.acts) {
            act(w);
            // Taking the edits also clears them, so each round applies just what the latest act
            // brought about.
            for (const auto& edit : w.take_edits()) {
                // Stops the test at the first edit that does not apply, as the comparisons after
                // it would mean nothing.
                ASSERT_TRUE(apply_edit(doc, edit)) << c.name << ": " << text_of(edit);
            }
            EXPECT_TRUE(state::same_json(doc, w.stored())) << c.name << "\n"
                                                           << text_of(doc) << "\n"
                                                           << text_of(w.stored());
        }
    }
}

TEST(IntakeWorking, AnAnswerThatDoesNotMoveTheStateHasNoEdits) {
    // A listing on page 4 with an empty queue is continued as it is, so not even the start gives
    // an edit.
    Working w(state_of("list", "", 4));
    EXPECT_TRUE(w.take_edits().empty());
    const auto asked = w.next_request();
    ASSERT_TRUE(asked);
    // The refusal is reported as a problem while the state stays on page 4; the problem itself is
    // not part of the stored form.
    const auto refused = w.normalise(*asked, {500, {}, ""});
    EXPECT_EQ(refused.problems.size(), 1u);
    EXPECT_TRUE(w.take_edits().empty());
    // An answer for page 9 while page 4 is awaited is out of step and leaves no trace in the
    // state.
    w.normalise(repositories::request(9), ok(R"({"repositories":[]})"));
    EXPECT_TRUE(w.take_edits().empty());
    // No such id is queued or marked, so there is nothing to remove and no edit that would fail at
    // a missing key.
    w.forget_repository("77");
    EXPECT_TRUE(w.take_edits().empty());
    EXPECT_EQ(w.slice(), Slice::read(state_of("list", "", 4)));
}

}  // namespace
}  // namespace provider_github
