// The forge layer's pure parts: its failure words and codes, the live list
// cursors and their cut, the argument checks and the text cut, the pace of
// API keys' changes, the audit entries of changes and the paths they make
// stale, and the shown web address of a repository.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "source_exchange/change.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/pace.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/forge/stamp.hpp"
#include "work/projects/forge/trail.hpp"

namespace hub::work::projects::forge {
namespace {

using namespace std::chrono_literals;
using failure::LiveFailure;
using K = LiveFailure::Kind;
namespace kinds = source_exchange::change;
namespace settled = source_exchange::change::settled;
using kinds::ChangeRefusal;

// A missing or non-string code gives an empty string instead of throwing, so a comparison with an
// expected code fails as an ordinary mismatch and the rest of the test still runs.
std::string code_of(const api_errors::ApiError& e) {
    const auto* code = e.extensions.if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : "";
}

// "field: message" of a VALIDATION error with one field entry.
std::string field_of(const api_errors::ApiError& e) {
    // The order of this check matters: the null test has to come before fields is dereferenced for
    // its size. The text returned on a mismatch starts with a parenthesis and carries the real
    // message, so it equals none of the expected "field: message" strings and shows in the test
    // output what came instead.
    const auto* fields = e.extensions.if_contains("fields");
    if (e.message != "Some input is not valid." || fields == nullptr ||
        fields->as_array().size() != 1) {
        return "(not one field error: " + e.message + ")";
    }
    // The entry must hold both "field" and "message" as strings. at() and as_string() throw
    // otherwise, which gtest reports as a failure of the running test.
    const auto& f = fields->as_array()[0].as_object();
    return std::string(f.at("field").as_string()) + ": " + std::string(f.at("message").as_string());
}

// Every time in these tests falls on one fixed UTC day, 9 March 2026, so the expected sentences
// and the "until" value in the audit entry can be written out as literals.
clock::Instant at(int hour, int minute, int second) {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 9} + hours(hour) + minutes(minute) + seconds(second);
}

// Checks two wordings of the same failure: words() for a read, and unsent() for a change that did
// not go out. The limit time is shown as hours and minutes with the seconds dropped and leading
// zeros kept, so 14:05:59 reads 14:05 and 9:00:00 reads 09:00.
TEST(ForgeWords, EachFailureHasItsSentenceAndCode) {
    struct Case {
        LiveFailure failure;
        std::string words;
        // Left empty when it is the same sentence as words. Two rows differ: Unreachable, where
        // the change adds that nothing was changed, and Store, where a general sentence replaces
        // the one about the account.
        std::string unsent;  // the message of the unsent change
        std::string unsent_code;
    } cases[] = {
        {LiveFailure::of(K::NotFound),
         "This repository is not connected: no source account holds it.", "", "CONFLICT"},
        {LiveFailure::of(K::Paused), "Its account is paused. Resume it to read the repository.", "",
         "CONFLICT"},
        {LiveFailure::of(K::KeyRefused), "GitHub refused the key. Connect the account again.", "",
         "CONFLICT"},
        {LiveFailure::limited(at(14, 5, 59)), "GitHub limits requests until 14:05.", "",
         "UNAVAILABLE"},
        {LiveFailure::limited(at(9, 0, 0)), "GitHub limits requests until 09:00.", "",
         "UNAVAILABLE"},
        {LiveFailure::of(K::Unreachable), "GitHub could not be reached. Try again.",
         "GitHub could not be reached. Nothing was changed.", "UNAVAILABLE"},
        {LiveFailure::of(K::Unusable), "GitHub's answer could not be used. Try again.", "",
         "UNAVAILABLE"},
        {LiveFailure::of(K::Refused), "The hub does not send this request to GitHub.", "",
         "CONFLICT"},
        {LiveFailure::of(K::NoChanges), "The hub does not send this request to GitHub.", "",
         "CONFLICT"},
        {LiveFailure::of(K::Busy), "The hub is still busy with this account's requests. Try again.",
         "", "UNAVAILABLE"},
        {LiveFailure::of(K::Store), "The hub could not read the account.",
         "Something went wrong on the hub. Try again.", "INTERNAL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure::words(c.failure), c.words);
        const auto e = failure::unsent(c.failure);
        // The row's sentence is streamed because several rows share a code or leave unsent empty,
        // so the compared values alone would not tell which row failed.
        EXPECT_EQ(e.message, c.unsent.empty() ? c.words : c.unsent) << c.words;
        EXPECT_EQ(code_of(e), c.unsent_code) << c.words;
    }
    // The store's failure stays behind the internal error, for the log.
    EXPECT_NE(failure::unsent(LiveFailure::of(K::Store)).source, nullptr);
}

// A 404 is a successful verdict here, Absent, not an error: the caller still has to word it, and
// missing() does that with the noun of what was asked for. Other 2xx answers such as 201 and 204
// count as unusable, because a read expects 200.
TEST(ForgeWords, AnsweredUsesOnly200AndTakes404ForMissing) {
    EXPECT_EQ(failure::answered(200), failure::Answered::Use);
    EXPECT_EQ(failure::answered(404), failure::Answered::Absent);
    const std::pair<std::uint16_t, std::string> refused[] = {
        {403, "The GitHub App is not permitted to do that. Check its permissions on GitHub."},
        {410, "Issues are off for this repository."},
        {201, "GitHub's answer could not be used. Try again."},
        {204, "GitHub's answer could not be used. Try again."},
        {301, "GitHub's answer could not be used. Try again."},
        {422, "GitHub's answer could not be used. Try again."},
        {503, "GitHub's answer could not be used. Try again."},
    };
    for (const auto& [status, message] : refused) {
        // The ASSERT must come before error() is read, since calling error() on an expected that
        // holds a value is undefined behaviour. It ends the whole test, so later rows are not
        // checked after such a failure.
        auto verdict = failure::answered(status);
        ASSERT_FALSE(verdict) << status;
        EXPECT_EQ(verdict.error().message, message) << status;
        // Of the refused statuses listed, 403 and 410 have codes of their own, because trying
        // again does not help there. The rest share UNAVAILABLE, including 422 and the redirect
        // 301.
        EXPECT_EQ(code_of(verdict.error()),
                  status == 403 ? "FORBIDDEN" : (status == 410 ? "CONFLICT" : "UNAVAILABLE"));
    }
    // The noun goes into the sentence as given, without an article, so it must read well after "no
    // such".
    EXPECT_EQ(failure::missing("pull request").message,
              "GitHub has no such pull request, or the App may not read it.");
    EXPECT_EQ(code_of(failure::missing("issue")), "NOT_FOUND");
    EXPECT_EQ(failure::unnamed().message,
              "The hub cannot read a repository with this name on GitHub.");
    EXPECT_EQ(code_of(failure::unnamed()), "CONFLICT");
    EXPECT_EQ(failure::too_large().message, "GitHub's answer is larger than the hub reads.");
    EXPECT_EQ(failure::unread().message,
              "GitHub made the change, but the hub could not read it back. Read it again.");
}

// The noun matters most for Gone: for an issue, or for an issue or pull request, it means issues
// are off; for a pull request it reads as a refused merge; for a run it gets a general sentence.
// The other refusals keep their sentence and at most fit the noun into it, as NotFound does with
// "commit".
TEST(ForgeWords, SettledOutcomesAreWordedByRefusalAndNoun) {
    using failure::Noun;
    struct Case {
        kinds::Settled outcome;
        Noun noun;
        std::string message;
        std::string code;
    } cases[] = {
        {settled::Refused{ChangeRefusal::Unauthorized}, Noun::Issue,
         "GitHub refused the key. Connect the account again.", "CONFLICT"},
        {settled::Refused{ChangeRefusal::Forbidden}, Noun::Run,
         "The GitHub App is not permitted to do that. Check its permissions on GitHub.",
         "FORBIDDEN"},
        {settled::Refused{ChangeRefusal::NotFound}, Noun::Commit,
         "GitHub has no such commit, or the App may not change it.", "NOT_FOUND"},
        {settled::Refused{ChangeRefusal::NotFound}, Noun::IssueOrPullRequest,
         "GitHub has no such issue or pull request, or the App may not change it.", "NOT_FOUND"},
        {settled::Refused{ChangeRefusal::HeadMoved}, Noun::PullRequest,
         "The pull request changed since you looked. Read it again.", "CONFLICT"},
        {settled::Refused{ChangeRefusal::MergeRefused}, Noun::PullRequest,
         "GitHub refused the merge.", "CONFLICT"},
        {settled::Refused{ChangeRefusal::ValueRefused}, Noun::Workflow,
         "GitHub refused a value of the change. Nothing was changed.", "VALIDATION"},
        {settled::Refused{ChangeRefusal::Gone}, Noun::Issue, "Issues are off for this repository.",
         "CONFLICT"},
        {settled::Refused{ChangeRefusal::Gone}, Noun::IssueOrPullRequest,
         "Issues are off for this repository.", "CONFLICT"},
        {settled::Refused{ChangeRefusal::Gone}, Noun::Run,
         "GitHub says it is gone. Nothing was changed.", "CONFLICT"},
        {settled::Refused{ChangeRefusal::Gone}, Noun::PullRequest, "GitHub refused the merge.",
         "CONFLICT"},
        {settled::Refused{ChangeRefusal::WrongState}, Noun::Run,
         "GitHub refused it: the run is not in a state that allows this. Read it again.",
         "CONFLICT"},
        {settled::Refused{ChangeRefusal::Other}, Noun::Issue,
         "GitHub refused the change. Nothing was changed.", "UNAVAILABLE"},
        {settled::Limited{at(23, 59, 1)}, Noun::Issue, "GitHub limits requests until 23:59.",
         "UNAVAILABLE"},
        {settled::Unclear{}, Noun::Issue,
         "GitHub did not answer. The change may have been made: look before you try again.",
         "UNAVAILABLE"},
    };
    // Each outcome in the table ends as an error, the unclear one too: its sentence warns that the
    // change may have been made, so a blind retry could make it twice.
    for (const auto& c : cases) {
        auto worded = failure::settled(c.outcome, c.noun);
        ASSERT_FALSE(worded) << c.message;
        EXPECT_EQ(worded.error().message, c.message);
        EXPECT_EQ(code_of(worded.error()), c.code) << c.message;
        // The code is the sole extension. So even a refused value, which has the code VALIDATION,
        // carries no "fields" entry, and field_of() would not accept it.
        EXPECT_EQ(worded.error().extensions.size(), 1u) << c.message;
    }
    // Outcomes that succeeded come back as values with their data intact. std::get throws if the
    // variant holds another alternative, so this also proves that Created is still Created and
    // that its number 7 survives.
    auto created = failure::settled(settled::Created{7}, Noun::Issue);
    ASSERT_TRUE(created);
    EXPECT_EQ(std::get<settled::Created>(*created).number, 7u);
    EXPECT_TRUE(failure::settled(settled::Done{}, Noun::Run));
}

// A stale read keeps the time at which its data was fetched. Here the data is from 10:00 and the
// 11:30 in the problem is when GitHub's limit ends; mixing the two up would make old data look
// newer than it is.
TEST(ForgeStamp, AFreshReadHasNoProblemAndAKeptOneNamesItsFailure) {
    Outcome fresh;
    fresh.at = at(10, 0, 0);
    const ForgeRead now = stamp(fresh);
    EXPECT_EQ(now.at, fresh.at);
    EXPECT_FALSE(now.stale);
    EXPECT_FALSE(now.problem);
    Outcome kept = fresh;
    // Setting a failure in stale is what marks the outcome as kept: stamp() turns its presence
    // into the stale flag and its words into the problem.
    kept.stale = LiveFailure::limited(at(11, 30, 0));
    const ForgeRead old = stamp(kept);
    EXPECT_EQ(old.at, fresh.at);
    EXPECT_TRUE(old.stale);
    EXPECT_EQ(old.problem, "GitHub limits requests until 11:30.");
    // No argument at all, passed as a null pointer, means open items. A given value is passed by
    // address, which is why "ALL" below needs a named variable.
    EXPECT_EQ(open_or_closed(nullptr), OpenOrClosed::Open);
    const boost::json::value all = "ALL";
    EXPECT_EQ(open_or_closed(&all), OpenOrClosed::All);
}

struct CutCase {
    const char* what;
    // No value starts at the first item of GitHub page 1.
    std::optional<std::string> after;
    std::uint32_t first;
    std::size_t count;                 // items of the GitHub page read
    std::vector<std::string> cursors;  // first and last edge cursors, or none
    // May be smaller than first, since a cut does not reach over into the next GitHub page: after
    // item 90 of 100 with first 30, just items 91 to 100 come back.
    std::size_t edges;
    bool has_next;
    std::optional<std::string> end;
};

TEST(ForgeCursors, CutThePageOutOfOneGithubPage) {
    const CutCase cases[] = {
        {"first page of a full page",
         std::nullopt,
         30,
         100,
         {"g1.1.1.30", "g1.1.30.30"},
         30,
         true,
         "g1.1.30.30"},
        {"the rest of a full page",
         "g1.1.90.30",
         30,
         100,
         {"g1.1.91.30", "g1.2.0.30"},
         10,
         true,
         "g1.2.0.30"},
        {"one API page per GitHub page",
         std::nullopt,
         100,
         100,
         {"g1.1.1.100", "g1.2.0.100"},
         100,
         true,
         "g1.2.0.100"},
        {"the end of a short page",
         "g1.1.30.30",
         30,
         42,
         {"g1.1.31.30", "g1.1.42.30"},
         12,
         false,
         "g1.1.42.30"},
        {"beyond a short page", "g1.1.50.30", 30, 42, {}, 0, false, std::nullopt},
        {"at the end of a full page", "g1.1.100.30", 30, 100, {}, 0, true, "g1.2.0.30"},
        {"the last GitHub page",
         "g1.10000.70.30",
         30,
         100,
         {"g1.10000.71.30", "g1.10000.100.30"},
         30,
         false,
         "g1.10000.100.30"},
        {"an empty page", std::nullopt, 30, 0, {}, 0, false, std::nullopt},
        {"leading zeros",
         "g1.01.000.30",
         30,
         100,
         {"g1.1.1.30", "g1.1.30.30"},
         30,
         true,
         "g1.1.30.30"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> after;
        // The view points into the row's own string, which outlives its use in this round of the
        // loop.
        if (c.after) {
            after = *c.after;
        }
        auto ask = paging(c.first, after, 100);
        ASSERT_TRUE(ask) << c.what;
        // The last argument says whether the GitHub page was full. A full page is taken to have a
        // successor, as the page itself holds no total; a short one, such as 42 of 100, is the
        // end.
        const auto cut =
            cursor::cut(ask->skip, ask->page_number, ask->first, c.count, c.count == 100);
        EXPECT_EQ(cut.cursors.size(), c.edges) << c.what;
        // from and to are a half-open range of positions in the GitHub page, so their difference
        // must match the number of cursors: page() pairs the two one by one.
        EXPECT_EQ(cut.to - cut.from, c.edges) << c.what;
        // front() and back() are undefined on an empty vector. Nothing is lost by skipping them,
        // because a wrong number of cursors was already reported above.
        if (!c.cursors.empty() && !cut.cursors.empty()) {
            EXPECT_EQ(cut.cursors.front(), c.cursors.front()) << c.what;
            EXPECT_EQ(cut.cursors.back(), c.cursors.back()) << c.what;
            // Going on from the last edge and going on from the end cursor must lead to the same
            // place.
            EXPECT_EQ(cut.cursors.back(), cut.end_cursor) << c.what;
        }
        EXPECT_EQ(cut.has_next, c.has_next) << c.what;
        EXPECT_EQ(cut.end_cursor, c.end) << c.what;
    }
}

// The first cursor in the list is well formed but was made for pages of 30 while 20 are asked for,
// so the size inside must match. The others break the prefix, a range (page 0 or 10001, position
// 101), the number of parts, or the digits. Seven zeros are refused although the cutting test
// accepts 000, so the length of a number is limited as well as its value.
TEST(ForgeCursors, RefuseEveryBadCursorAndPageSizeOnTheirField) {
    const std::string bad_after =
        "after: That page cursor is not valid for this page size. Start again from the first "
        "page.";
    for (const char* after : {"g1.1.30.30", "", "g1", "g2.1.0.20", "g1.0.0.20", "g1.10001.0.20",
                              "g1.1.101.20", "g1.1.0.20.", "g1.+1.0.20", "g1.1000000.0.20",
                              "g1.1.0000000.20", "g1..0.20", "g1.1.0.20.5", "g1.1.0.020x"}) {
        auto ask = paging(20, std::string_view(after), 100);
        ASSERT_FALSE(ask) << after;
        EXPECT_EQ(field_of(ask.error()), bad_after) << after;
    }
    // The cursor passed along is nonsense on purpose: the error must still name "first", which
    // shows that the page size is checked before the cursor is read.
    for (std::int64_t first : {0, -1, 101}) {
        auto ask = paging(first, std::string_view("nonsense"), 100);
        ASSERT_FALSE(ask) << first;
        EXPECT_EQ(field_of(ask.error()), "first: Ask for between 1 and 100 rows per page.");
    }
    // The limit in the message is the one passed in, so a list with a maximum of 50 must not tell
    // its caller that 100 are allowed.
    auto fifty = paging(51, std::nullopt, 50);
    ASSERT_FALSE(fifty);
    EXPECT_EQ(field_of(fifty.error()), "first: Ask for between 1 and 50 rows per page.");
}

// page() takes the items of the whole GitHub page and keeps those in the cut's range, giving each
// one its cursor through the callback.
TEST(ForgePage, PairsTheCutsCursorsWithItsItemsAndDropsTheRest) {
    std::vector<int> items(100);
    for (int i = 0; i < 100; ++i) {
        items[i] = i + 1;
    }
    // The size has to be read here, before the items are moved into page() below.
    auto cut = cursor::cut(90, 1, 30, items.size(), true);
    auto paged = page(std::move(items), cut, [](std::string cursor, int item) {
        return std::to_string(item) + "@" + cursor;
    });
    // Skipping 90 of 100 leaves 10, though 30 were asked for. Item 100 closes the full page, so
    // its cursor already points to page 2.
    ASSERT_EQ(paged.edges.size(), 10u);
    EXPECT_EQ(paged.edges.front(), "91@g1.1.91.30");
    EXPECT_EQ(paged.edges.back(), "100@g1.2.0.30");
    EXPECT_TRUE(paged.end.has_next_page);
    EXPECT_EQ(paged.end.end_cursor, "g1.2.0.30");
}

// 9007199254740992 is 2 to the power of 53, up to which a double holds every whole number exactly.
// It is the largest number accepted and one more is refused. The 23-digit entry would not fit in
// 64 bits, so overflow must end in the same field error and not in a wrapped number.
TEST(ForgeArguments, DigitsNumbersRefsAndPaths) {
    EXPECT_EQ(digits("007", "runId").value(), 7u);
    EXPECT_EQ(digits("9007199254740992", "runId").value(), 9007199254740992u);
    for (const char* bad :
         {"", "0", " 1", "1 ", "1.5", "-1", "+1", "9007199254740993", "99999999999999999999999"}) {
        auto n = digits(bad, "runId");
        ASSERT_FALSE(n) << bad;
        EXPECT_EQ(field_of(n.error()), "runId: Give GitHub's number, as digits.") << bad;
    }
    EXPECT_EQ(number(1).value(), 1u);
    // Zero and negative numbers are refused before any conversion to unsigned could turn -1 into a
    // huge number.
    for (std::int32_t bad : {0, -1}) {
        EXPECT_EQ(field_of(number(bad).error()), "number: Give a number of 1 or more.");
    }
    using source_exchange::Problem;
    // checked() sorts the problems of building a request. A ref or path problem becomes a field
    // error for the caller, in the hub's own sentence, and the problem's own text, "x" here, does
    // not appear.
    auto ref = argument::checked(std::unexpected(Problem{"ref_unusable", "ref", "x"}));
    ASSERT_FALSE(ref);
    EXPECT_EQ(field_of(ref.error()),
              "ref: Give a branch name or a 40-digit commit of at most 255 bytes: no space, no "
              "control character, no .. and no leading dash.");
    auto path = argument::checked(std::unexpected(Problem{"path_unusable", "path", "x"}));
    ASSERT_FALSE(path);
    EXPECT_EQ(field_of(path.error()),
              "path: Give a path from the repository root of at most 1,024 bytes and 40 parts: "
              "no leading slash, no empty, . or .. part, no backslash and no control character.");
    // A problem of another kind, and a request, go on to the read.
    auto name = argument::checked(std::unexpected(Problem{"repository_name_unusable", "r", "x"}));
    ASSERT_TRUE(name);
    // Two results are nested: the outer one succeeds because the arguments are not at fault, and
    // the inner one still holds the problem. Whoever uses the result has to check both.
    EXPECT_EQ(name->error().code, "repository_name_unusable");
    auto built = argument::checked(source_exchange::Request::get("/repos/o/r", {}).value());
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->path, "/repos/o/r");
}

TEST(ForgeArguments, TextIsCutByCharacters) {
    // Exactly at the limit, so the text must come back whole and without the cut mark. One more
    // character, below, sets the mark and is dropped.
    const std::string title(300, 't');
    EXPECT_EQ(text::cut(title, 300).text, title);
    EXPECT_FALSE(text::cut(title, 300).cut);
    const auto longer = text::cut(title + "u", 300);
    EXPECT_EQ(longer.text, title);
    EXPECT_TRUE(longer.cut);
    // Multi-byte characters count once each: 300 of them fit, the 301st goes.
    std::string wide;
    // Even rounds add 2 bytes and odd ones 4, so the 301 characters take 302 + 600 = 902 bytes. A
    // cut counted in bytes would stop far too early and could split a character.
    for (int i = 0; i < 301; ++i) {
        wide += i % 2 == 0 ? "\xC3\xA9" : "\xF0\x9F\x98\x80";  // é and an emoji
    }
    const auto kept = text::cut(wide, 300);
    EXPECT_TRUE(kept.cut);
    // The dropped 301st character has index 300, which is even, so it is the 2-byte one: 900 bytes
    // stay.
    EXPECT_EQ(kept.text, wide.substr(0, wide.size() - 2));
    // The same 900 bytes are exactly 300 characters, so nothing is cut although the byte count is
    // three times the limit.
    EXPECT_FALSE(text::cut(wide.substr(0, wide.size() - 2), 300).cut);
    EXPECT_EQ(text::cut("", 0).cut, false);
}

TEST(ForgeParsed, ReadsTheBodyOrWordsWhatItCannotRead) {
    // Counts the reader's runs, to prove further down that a reply without a body does not reach
    // it.
    int calls = 0;
    auto reader = [&](const source_exchange::SourceReply& reply)
        -> std::expected<std::size_t, source_exchange::Problem> {
        ++calls;
        if (reply.body && *reply.body == "[1,2]" && reply.status == 200) {
            return 2;
        }
        // Stands for a problem that quotes GitHub's reply. None of this text may show up in the
        // error given to the caller.
        return std::unexpected(source_exchange::Problem{"unreadable", "x", "GitHub said: secret"});
    };
    // Status 200 with no body is how an oversized answer arrives, so parsed() has to test for the
    // body first and word that case itself.
    Outcome none;
    none.status = 200;
    auto large = parsed(none, reader);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "GitHub's answer is larger than the hub reads.");
    EXPECT_EQ(code_of(large.error()), "UNAVAILABLE");
    EXPECT_EQ(calls, 0);
    Outcome two = none;
    two.body = std::make_shared<const fleet::credentials::secret::Secret>(std::string("[1,2]"));
    EXPECT_EQ(parsed(two, reader).value(), 2u);
    Outcome odd = none;
    odd.body = std::make_shared<const fleet::credentials::secret::Secret>(std::string("{}"));
    auto refused = parsed(odd, reader);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "GitHub's answer could not be used. Try again.");
    // Comparing the whole serialized object, not just the code, shows that the reader's problem
    // did not slip into the extensions.
    EXPECT_EQ(boost::json::serialize(refused.error().extensions), R"({"code":"UNAVAILABLE"})");
}

// The first change of a key opens its window, which lasts 60 seconds and admits 20 changes.
// Windows are fixed, not sliding: the changes made at 0 to 19 seconds all expire together at
// second 60.
TEST(ForgePace, TwentyChangesAMinutePerKeyInFixedWindows) {
    pace::KeyChanges changes;
    const fleet::access::TokenId a{pg::Uuid{{1}}};
    const fleet::access::TokenId b{pg::Uuid{{2}}};
    const clock::Instant t0 = at(12, 0, 0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(changes.take(a, t0 + std::chrono::seconds(i))) << i;
    }
    EXPECT_FALSE(changes.take(a, t0 + 59s));
    // The window's end is exclusive: one millisecond before the 60 seconds are up the key is still
    // refused, and at exactly 60 a new window opens.
    EXPECT_FALSE(changes.take(a, t0 + 59s + 999ms));
    // Another key has its own window.
    EXPECT_TRUE(changes.take(b, t0 + 59s));
    // The window frees up 60 seconds after its first change, not after the
    // last refused one, and the next change opens a new window of one.
    EXPECT_TRUE(changes.take(a, t0 + 60s));
    // With the take just before, these 19 fill the new window to 20, so the take at second 61 is
    // refused again.
    for (int i = 1; i < 20; ++i) {
        EXPECT_TRUE(changes.take(a, t0 + 60s)) << i;
    }
    EXPECT_FALSE(changes.take(a, t0 + 61s));
    // A later take of any key prunes every ended window.
    EXPECT_EQ(changes.size(), 2u);
    // At second 130 both windows have ended, a's at 120 and b's at 119. This take removes both and
    // opens a new one for b, hence the size of 1. Without the pruning, keys no longer in use would
    // pile up.
    EXPECT_TRUE(changes.take(b, t0 + 130s));
    EXPECT_EQ(changes.size(), 1u);
    // Copies share the windows.
    pace::KeyChanges copy = changes;
    // Taken through the copy, yet the original's size grows from 1 to 2. Were the windows copied
    // as well, each copy would grant a key its own 20 changes.
    EXPECT_TRUE(copy.take(a, t0 + 130s));
    EXPECT_EQ(changes.size(), 2u);
}

// value() throws if the name does not parse, so a broken fixture fails the test at once.
source_exchange::parts::RepositoryName hello() {
    return source_exchange::parts::RepositoryName::parse("octo/hello-world").value();
}

// Joins the five parts of an audit entry with " | " so that one comparison covers them all:
// message, change as JSON, severity, action and target id. The JSON is compared as text, which
// makes the order of its keys part of the expectation.
std::string entry_text(const source_exchange::Change& c, const kinds::Settled& outcome) {
    const auto e =
        trail::entry(c, ids::RepositoryId::parse("01900000-0000-7000-8000-0000000000c1").value(),
                     "hello-world", outcome);
    return e.message + " | " + boost::json::serialize(e.change) + " | " +
           (e.severity == fleet::events::Severity::Info ? "info" : "warning") + " | " +
           std::string(fleet::events::stored(e.action)) + " | " + e.target.id();
}

// A change that was made is logged as info; the refused, limited and unclear ones here are
// warnings. Free texts stay out of the entry, and labels appear just as a count, so "bug" and "p1"
// become "labels":2.
TEST(ForgeTrail, EntriesNameTheChangeAndItsOutcomeWithoutItsTexts) {
    using source_exchange::parts::Number;
    const auto sha = source_exchange::parts::CommitSha::parse(std::string(40, 'a')).value();
    // The word "Secret" in the title, the body and, further down, the status description is the
    // marker that the loop at the end of the test searches for.
    const auto title = source_exchange::parts::Title::parse("Secret title").value();
    const auto body = source_exchange::parts::Text::parse("Secret body").value();
    const auto labels = source_exchange::parts::labels_of({"bug", "p1"}).value();
    const source_exchange::Change create{kinds::CreateIssue{hello(), title, labels, body}};
    const std::string id = "01900000-0000-7000-8000-0000000000c1";
    // A new issue has no number until GitHub gives it one. On success the target takes it from the
    // outcome, issue#7; when the change is refused, as in the next check, it stays issue#new.
    EXPECT_EQ(
        entry_text(create, settled::Created{7}),
        "Project hello-world: create_issue on issue#7, done. | "
        R"({"function":"create_issue","repository":"octo/hello-world","target":"issue#7","outcome":"done","created":7,"labels":2})"
        " | info | create | " +
            id);
    EXPECT_EQ(
        entry_text(create, settled::Refused{ChangeRefusal::ValueRefused}),
        "Project hello-world: create_issue on issue#new, refused by GitHub. | "
        R"({"function":"create_issue","repository":"octo/hello-world","target":"issue#new","outcome":"refused","refusal":"invalid","labels":2})"
        " | warning | create | " +
            id);
    // One state splits into two fields of the entry: ClosedNotPlanned becomes open false with the
    // reason not_planned, while reopening gives open true with a null reason.
    const source_exchange::Change close{
        kinds::SetIssueOpen{hello(), Number{3}, source_exchange::IssueState::ClosedNotPlanned}};
    EXPECT_EQ(
        entry_text(close, settled::Limited{at(10, 0, 0)}),
        "Project hello-world: set_issue_open on issue#3, refused: GitHub limits requests. | "
        R"({"function":"set_issue_open","repository":"octo/hello-world","target":"issue#3","outcome":"limited","until":"2026-03-09T10:00:00+00:00","number":3,"open":false,"reason":"not_planned"})"
        " | warning | update | " +
            id);
    const source_exchange::Change reopen{
        kinds::SetIssueOpen{hello(), Number{3}, source_exchange::IssueState::Open}};
    EXPECT_NE(entry_text(reopen, settled::Done{}).find(R"("open":true,"reason":null)"),
              std::string::npos);
    const source_exchange::Change merge{
        kinds::MergePullRequest{hello(), Number{9}, sha, source_exchange::MergeStyle::Squash}};
    // mergeSha comes from the outcome and head from the change. Both hold the same commit here, so
    // this check would not notice the two being swapped.
    EXPECT_EQ(
        entry_text(merge, settled::Merged{sha}),
        "Project hello-world: merge_pull_request on pull_request#9, done. | "
        R"({"function":"merge_pull_request","repository":"octo/hello-world","target":"pull_request#9","outcome":"done","mergeSha":")" +
            sha.text() + R"(","number":9,"head":")" + sha.text() +
            R"(","method":"squash"})"
            " | info | merge | " +
            id);
    EXPECT_NE(entry_text(merge, settled::Refused{ChangeRefusal::HeadMoved})
                  .find(R"("refusal":"head_moved")"),
              std::string::npos);
    const auto run = source_exchange::parts::RunId::parse("42").value();
    const source_exchange::Change cancel{kinds::CancelWorkflowRun{hello(), run}};
    // No answer is logged as unknown and neither as done nor as refused, since the run may in fact
    // have been cancelled.
    EXPECT_EQ(
        entry_text(cancel, settled::Unclear{}),
        "Project hello-world: cancel_workflow_run on run#42, sent with no answer from "
        "GitHub: it may have been made. | "
        R"({"function":"cancel_workflow_run","repository":"octo/hello-world","target":"run#42","outcome":"unknown","run":42})"
        " | warning | cancel | " +
            id);
    const auto context = source_exchange::parts::StatusContext::parse("pelko/deploy").value();
    const auto description =
        source_exchange::parts::StatusDescription::parse("Secret words").value();
    const source_exchange::Change status{kinds::SetCommitStatus{
        hello(), sha, source_exchange::CommitState::Failure, context, description, std::nullopt}};
    const std::string s = entry_text(status, settled::Done{});
    EXPECT_NE(s.find("on commit#" + sha.text() + ", done."), std::string::npos) << s;
    EXPECT_NE(s.find(R"("sha":")" + sha.text() + R"(","context":"pelko/deploy","state":"failure")"),
              std::string::npos)
        << s;
    // These are the two changes that carry marked texts; the others in this test have none.
    for (const auto& text : {entry_text(create, settled::Created{7}), s}) {
        EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
    }
}

// After a change, dropped() names the paths whose kept replies no longer hold. The expected lists
// are compared in order, so reordering them in the code fails this test too.
TEST(ForgeChanges, DropTheKeptRepliesTheyMakeStale) {
    using V = std::vector<std::string>;
    const auto sha = source_exchange::parts::CommitSha::parse(std::string(40, 'b')).value();
    const source_exchange::Change merge{kinds::MergePullRequest{
        hello(), source_exchange::parts::Number{9}, sha, source_exchange::MergeStyle::Merge}};
    // A merge closes the pull request, adds to a branch and can start workflow runs, so four areas
    // of the repository go stale at once.
    EXPECT_EQ(change::dropped(merge),
              (V{"/repos/octo/hello-world/pulls", "/repos/octo/hello-world/commits",
                 "/repos/octo/hello-world/branches", "/repos/octo/hello-world/actions/runs"}));
    const auto context = source_exchange::parts::StatusContext::parse("pelko/x").value();
    const source_exchange::Change status{kinds::SetCommitStatus{
        hello(), sha, source_exchange::CommitState::Pending, context, std::nullopt, std::nullopt}};
    // A status belongs to a single commit, so the path goes down to that commit and the
    // repository's other commits stay kept.
    EXPECT_EQ(change::dropped(status), (V{"/repos/octo/hello-world/commits/" + sha.text()}));
    const source_exchange::Change comment{
        kinds::AddIssueComment{hello(), source_exchange::parts::Number{1},
                               source_exchange::parts::Text::parse("hi").value()}};
    // The path is that of all the repository's issues and not of issue 1 alone, as a new comment
    // also changes what lists show, such as the comment count.
    EXPECT_EQ(change::dropped(comment), (V{"/repos/octo/hello-world/issues"}));
    const source_exchange::Change rerun{
        kinds::RerunWorkflowRun{hello(), source_exchange::parts::RunId::parse("5").value()}};
    EXPECT_EQ(change::dropped(rerun), (V{"/repos/octo/hello-world/actions/runs"}));
}

TEST(ForgeReach, ShowsOnlyAnHttpsAddressAndElseBuildsTheGithubPage) {
    // The stored address and the base use different hosts, so the result tells which of the two
    // was used.
    EXPECT_EQ(reach::shown_address("https://github.com/o/r", "https://github.test", "o/r"),
              "https://github.com/o/r");
    for (const char* stored :
         {"http://github.com/o/r", "HTTPS://github.com/o/r", "javascript:x", "https:/", ""}) {
        EXPECT_EQ(reach::shown_address(stored, "https://github.test", "o/r"),
                  "https://github.test/o/r")
            << stored;
    }
    // Slashes stay because they separate the parts of the path. A bare ? or # would start a query
    // or a fragment and cut the path short, so they are percent-encoded, as is each UTF-8 byte of
    // ü, giving %C3%BC. The marks . ~ _ and - need no encoding in a URL.
    EXPECT_EQ(reach::web_address("https://github.com", "my org/r?x#y/ü.~_-"),
              "https://github.com/my%20org/r%3Fx%23y/%C3%BC.~_-");
}

}  // namespace
}  // namespace hub::work::projects::forge
