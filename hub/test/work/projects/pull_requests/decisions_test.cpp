// The pull request area's pure parts: views made complete when read (cuts,
// labels, numbers, addresses, mergeability), the merge inputs' checks, the
// merge decision with its refusals, and each bulk item's result.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_exchange/change/settled.hpp"
#include "work/projects/pull_requests/bulk.hpp"
#include "work/projects/pull_requests/input.hpp"
#include "work/projects/pull_requests/merge.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests {
namespace {

namespace pulls = provider_github::live::pulls;
namespace settled = source_exchange::change::settled;
using merge::Refusal;
using source_exchange::change::ChangeRefusal;
using views::MergeMethod;
using views::MergeState;

// Forty hex digits, the full length of a commit SHA. detail() uses it as the pull request's head
// and the decision table as the head the caller saw, so the two agree until a case changes one of
// them.
const std::string head(40, 'a');

// A missing code and one that is not a string both come back as empty text, so a wrongly shaped
// error fails the comparison in the test instead of reading through a null pointer.
std::string code_of(const api_errors::ApiError& e) {
    const auto* code = e.extensions.if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : "";
}

// The whole value is serialized, so a comparison covers field names, messages and their order at
// once. "(none)" cannot equal a serialized array, which keeps an error without fields apart from
// one with an empty list.
std::string fields_of(const api_errors::ApiError& e) {
    const auto* fields = e.extensions.if_contains("fields");
    return fields == nullptr ? "(none)" : boost::json::serialize(*fields);
}

// Two values here are chosen to show a change in the view: the space in the name must come out as
// %20 in a built address, and the upper-case AB of the id as lower case. The parse result is
// dereferenced unchecked, so the literal has to stay a valid id.
views::Asked asked() {
    views::Asked a;
    a.target.full_name = "o/my repo";
    a.target.repository = *ids::RepositoryId::parse("01900000-0000-7000-8000-0000000000AB");
    a.web_origin = "https://github.test";
    return a;
}

// The baseline is a pull request that merge::decide accepts as it stands: clean, mergeable, and
// with neither draft nor fork set. Tests change a few facts on a fresh copy, so a different result
// comes from those facts. Changing a default here shifts the meaning of every table that starts
// from it.
pulls::PullDetail detail() {
    pulls::PullDetail d;
    d.pull.number = 7;
    d.pull.title = "t";
    d.pull.author = "dev";
    d.pull.head_sha = head;
    d.pull.head_ref = "topic";
    d.pull.base_ref = "main";
    d.pull.head_repository = "o/r";
    d.pull.html_url = "https://github.test/o/r/pull/7";
    d.mergeable = true;
    d.mergeable_state = pulls::MergeableState::Clean;
    return d;
}

TEST(PullRequestViews, AreCutAndNarrowedWhenMade) {
    pulls::PullRequest p = detail().pull;
    // The two escaped bytes are one UTF-8 character, the 301st of the title. The cut at 300 has to
    // drop both bytes together.
    p.title = std::string(300, 'x') + "\xC3\xA9";
    // This body is 20,001 characters long. The cut keeps 19,999 b's and one whole two-byte
    // character: 20,000 characters but 20,001 bytes. The limit therefore counts characters, and a
    // cut by bytes would split the last one and fail.
    p.body = std::string(19999, 'b') + "\xC3\xA9\xC3\xA9";
    for (int i = 1; i <= 25; ++i) {
        p.labels.push_back("l" + std::to_string(i));
    }
    // Above 2,147,483,647, the largest signed 32-bit value. The view's number stops at that
    // maximum instead of wrapping, while full_number and the built address keep 3000000000.
    p.number = 3000000000ULL;
    // Plain http, so this address is dropped and a new one is built from the web origin, the
    // escaped repository name and the full number.
    p.html_url = "http://github.test/o/r/pull/1";
    auto v = views::pull_request(p, asked());
    EXPECT_EQ(v.title, std::string(300, 'x'));
    EXPECT_EQ(v.body, std::string(19999, 'b') + "\xC3\xA9");
    EXPECT_TRUE(v.body_cut);
    // Of 25 labels the first 20 stay, in their given order. The ASSERT stops the test before
    // back() could be called on an empty list.
    ASSERT_EQ(v.labels.size(), 20u);
    EXPECT_EQ(v.labels.back(), "l20");
    EXPECT_EQ(v.number, 2147483647);
    EXPECT_EQ(v.full_number, 3000000000ULL);
    EXPECT_EQ(v.repository, "01900000-0000-7000-8000-0000000000ab");
    // Only an https address of GitHub's is shown as given.
    EXPECT_EQ(v.url, "https://github.test/o/my%20repo/pull/3000000000");
    // Built from the pull request alone, the view says that mergeability was not read. That
    // differs from read without a value, which a closed pull request gives through
    // views::detailed.
    EXPECT_FALSE(v.known_mergeability.read);
    EXPECT_FALSE(v.comment_count);

    // Exactly at the limit of 20,000: nothing is lost, so the body is not marked as cut.
    p.body = std::string(20000, 'b');
    p.comments = 4;
    v = views::pull_request(p, asked());
    EXPECT_FALSE(v.body_cut);
    EXPECT_EQ(v.comment_count, 4u);
    // An absent body stays absent rather than turning into empty text, and it does not count as
    // cut.
    p.body.reset();
    v = views::pull_request(p, asked());
    EXPECT_FALSE(v.body);
    EXPECT_FALSE(v.body_cut);
}

// The flag in Mergeability is true just when the pull request is open, not a draft, reported as
// mergeable, and its state is Clean or HasHooks. The state word is worked out apart from the flag:
// an open draft with the word Clean still reads as Clean, but with false.
TEST(PullRequestViews, WorkMergeabilityOutByOneRule) {
    using S = pulls::MergeableState;
    struct Case {
        pulls::PullState state;
        S word;
        std::optional<bool> mergeable;
        bool draft;
        // No value for closed and merged pull requests, even when the other facts say clean and
        // mergeable.
        std::optional<views::Mergeability> expected;
    } cases[] = {
        {pulls::PullState::Open, S::Clean, true, false,
         views::Mergeability{MergeState::Clean, true}},
        {pulls::PullState::Open, S::HasHooks, true, false,
         views::Mergeability{MergeState::Clean, true}},
        {pulls::PullState::Open, S::Clean, std::nullopt, false,
         views::Mergeability{MergeState::Clean, false}},
        {pulls::PullState::Open, S::Clean, false, false,
         views::Mergeability{MergeState::Clean, false}},
        {pulls::PullState::Open, S::Clean, true, true,
         views::Mergeability{MergeState::Clean, false}},
        {pulls::PullState::Open, S::Unstable, true, false,
         views::Mergeability{MergeState::Unstable, false}},
        {pulls::PullState::Open, S::Dirty, true, false,
         views::Mergeability{MergeState::Conflict, false}},
        {pulls::PullState::Open, S::Blocked, true, false,
         views::Mergeability{MergeState::Blocked, false}},
        {pulls::PullState::Open, S::Behind, true, false,
         views::Mergeability{MergeState::Behind, false}},
        {pulls::PullState::Open, S::Draft, true, false,
         views::Mergeability{MergeState::Draft, false}},
        {pulls::PullState::Open, S::Unknown, true, false,
         views::Mergeability{MergeState::Unknown, false}},
        {pulls::PullState::Closed, S::Clean, true, false, std::nullopt},
        {pulls::PullState::Merged, S::Clean, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = detail();
        d.pull.state = c.state;
        d.mergeable_state = c.word;
        d.mergeable = c.mergeable;
        d.pull.draft = c.draft;
        EXPECT_EQ(views::mergeability(d), c.expected)
            << static_cast<int>(c.word) << " " << static_cast<int>(c.state);
        // The detailed view must carry the same answer as the direct call. For closed and merged
        // ones read is still true while the value is empty, so a reader can tell "does not apply"
        // from "not asked".
        auto v = views::detailed(d, asked());
        EXPECT_TRUE(v.known_mergeability.read);
        EXPECT_EQ(v.known_mergeability.value, c.expected);
    }
}

// For a single merge, both broken rules come back in one error, number first and then the head
// commit, so a caller can mend them together. input::many differs: it reports one rule at a time.
TEST(MergeInputs, OneReportsEveryBrokenRuleInOrder) {
    input::MergePullRequestInput in;
    in.number = 0;
    in.expected_head_sha = "abc";
    auto refused = input::one(in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Some input is not valid.");
    EXPECT_EQ(
        fields_of(refused.error()),
        R"([{"field":"number","message":"Give a number of 1 or more."},{"field":"expectedHeadSha","message":"Give the head commit you saw: 40 hex digits."}])");
    in.number = 5;
    // Upper-case hex is accepted and stored in lower case, so later comparisons with a head do not
    // depend on how the caller typed it.
    in.expected_head_sha = std::string(40, 'A');
    auto one = input::one(in);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->expected_head.text(), std::string(40, 'a'));
    EXPECT_EQ(one->number, 5u);
}

TEST(MergeInputs, ManyStopsAtTheFirstBrokenRule) {
    const std::string id = "01900000-0000-7000-8000-0000000000ab";
    auto item = [](std::string repository, std::int64_t number,
                   std::string sha = std::string(40, 'f')) {
        return input::PullRequestTargetInput{std::move(repository), number, std::move(sha)};
    };
    // The loop puts numbers 1 to 20 in the first list and 21 in the second; the insert then places
    // the first 20 ahead of it. All 21 items are valid and distinct, so the count is the one rule
    // that list breaks.
    std::vector<input::PullRequestTargetInput> twenty, twenty_one;
    for (int i = 1; i <= 21; ++i) {
        (i <= 20 ? twenty : twenty_one).push_back(item(id, i));
    }
    twenty_one.insert(twenty_one.begin(), twenty.begin(), twenty.end());
    const std::string count =
        R"([{"field":"pullRequests","message":"Give 1 to 20 pull requests."}])";
    const std::string each =
        R"([{"field":"pullRequests","message":"Give each pull request a repository id, a number of 1 or more and the head commit you saw, 40 hex digits."}])";
    const std::string once =
        R"([{"field":"pullRequests","message":"Give each pull request once."}])";
    // Differs from id just in its last two letters, AB for ab. The cast to unsigned char is needed
    // because std::toupper is undefined for negative values other than EOF.
    std::string upper = id;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The table fixes what makes a duplicate: the same repository id, ignoring letter case, with
    // the same number. The commit does not count, so one pull request with two commits is still
    // refused. The list holding -1 also repeats number 1 yet gets the per-item message, so each
    // item's own check comes before the search for duplicates.
    struct Case {
        const char* what;
        std::vector<input::PullRequestTargetInput> items;
        std::string expected;  // empty: accepted
    } cases[] = {
        {"none", {}, count},
        {"21", twenty_one, count},
        {"20", twenty, ""},
        {"one id in two letter cases", {item(id, 3), item(upper, 3)}, once},
        {"the same twice with two commits",
         {item(id, 3, std::string(40, 'a')), item(id, 3, std::string(40, 'b'))},
         once},
        {"a -1 after valid ones, before a duplicate",
         {item(id, 1), item(id, 2), item(id, -1), item(id, 1)},
         each},
        {"not an id", {item("repo", 1)}, each},
        {"a short commit", {item(id, 1, "abc")}, each},
    };
    for (const auto& c : cases) {
        auto got = input::many(c.items);
        // The accepted list has 20 items, so front() is valid. The ASSERT comes first because got
        // holds no list when the input was refused.
        if (c.expected.empty()) {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->size(), c.items.size());
            EXPECT_EQ(got->front().repository, id);
            continue;
        }
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(code_of(got.error()), "VALIDATION") << c.what;
        EXPECT_EQ(fields_of(got.error()), c.expected) << c.what;
    }
    // The repository is kept as written.
    auto kept = input::many({item(upper, 9)});
    // Letter case is ignored for finding duplicates but not rewritten in the entry, unlike the
    // commit, which is stored in lower case.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->front().repository, upper);
}

// Several cases break two rules at once, and the expected answer shows which comes first. Already
// merged beats everything set against it; an unconfirmed fork comes before closed, closed before a
// moved head, and a moved head before a draft. Reordering the checks in merge::decide changes what
// the user is told, and these cases catch it.
TEST(MergeDecision, TakesItsRulesInOrder) {
    using S = pulls::MergeableState;
    // The cases hold pointers to these three lists, so the lists must be declared before the table
    // and outlive it.
    const std::vector<MergeMethod> all{MergeMethod::Merge, MergeMethod::Squash,
                                       MergeMethod::Rebase};
    const std::vector<MergeMethod> merge_only{MergeMethod::Merge};
    const std::vector<MergeMethod> none;
    struct Case {
        const char* what;
        // Runs on a fresh detail and ask, after the defaults are set, so a case states just what
        // differs from a mergeable pull request.
        std::function<void(pulls::PullDetail&, merge::Ask&)> make;
        const std::vector<MergeMethod>* allowed;
        merge::Decision expected;
    };
    // Sets the flag and the head repository together, since a confirmation has to repeat that
    // repository's name exactly: "Them/r" does not confirm "them/r".
    auto fork = [](pulls::PullDetail& d) {
        d.pull.from_fork = true;
        d.pull.head_repository = "them/r";
    };
    const Case cases[] = {
        {"clean", [](auto&, auto&) {}, &all, merge::Merge{}},
        {"merged, from a fork, asked by an agent with a stale head",
         [&](auto& d, auto& a) {
             fork(d);
             d.pull.state = pulls::PullState::Merged;
             a.agent = true;
             a.expected_head_sha = std::string(40, 'b');
         },
         &all, merge::AlreadyMerged{}},
        {"a fork in a bulk",
         [&](auto& d, auto& a) {
             fork(d);
             a.bulk = true;
             // The confirmation is right, so the bulk alone causes the refusal: typing the name
             // does not let a fork into a bulk merge.
             a.fork_confirmed = "them/r";
         },
         &all, Refusal::ForkAlone},
        {"a closed fork",
         [&](auto& d, auto&) {
             fork(d);
             d.pull.state = pulls::PullState::Closed;
         },
         &all, Refusal::ForkUnconfirmed},
        {"a fork confirmed in another case",
         [&](auto& d, auto& a) {
             fork(d);
             a.fork_confirmed = "Them/r";
         },
         &all, Refusal::ForkUnconfirmed},
        {"a fork confirmed as empty text",
         [&](auto& d, auto& a) {
             fork(d);
             a.fork_confirmed = "";
         },
         &all, Refusal::ForkUnconfirmed},
        {"a fork whose head repository is gone",
         [&](auto& d, auto& a) {
             fork(d);
             // Comes after fork(d), which had set the name. With no head repository there is
             // nothing to match, so even the formerly right text confirms nothing.
             d.pull.head_repository.reset();
             a.fork_confirmed = "them/r";
         },
         &all, Refusal::ForkUnconfirmed},
        {"a confirmed fork by an agent",
         [&](auto& d, auto& a) {
             fork(d);
             a.fork_confirmed = "them/r";
             // The same confirmation lets a merge through in the next case, so being an agent is
             // what refuses it here.
             a.agent = true;
         },
         &all, Refusal::ForkByAgent},
        {"a confirmed fork",
         [&](auto& d, auto& a) {
             fork(d);
             a.fork_confirmed = "them/r";
         },
         &all, merge::Merge{}},
        {"closed with a moved head",
         [](auto& d, auto& a) {
             d.pull.state = pulls::PullState::Closed;
             a.expected_head_sha = std::string(40, 'b');
         },
         &all, Refusal::Closed},
        {"a draft with a moved head",
         [](auto& d, auto& a) {
             d.pull.draft = true;
             // Both a draft and a moved head: the head wins, because the caller's view of the pull
             // request is out of date.
             a.expected_head_sha = std::string(40, 'b');
         },
         &all, Refusal::HeadMoved},
        {"an upper-case head", [](auto&, auto& a) { a.expected_head_sha = std::string(40, 'A'); },
         &all, merge::Merge{}},
        {"a draft", [](auto& d, auto&) { d.pull.draft = true; }, &all, Refusal::Draft},
        {"no methods, clean", [](auto&, auto&) {}, &none, Refusal::MethodsUnknown},
        {"a method not allowed", [](auto&, auto& a) { a.method = MergeMethod::Squash; },
         &merge_only, Refusal::MethodRefused},
        {"has_hooks", [](auto& d, auto&) { d.mergeable_state = S::HasHooks; }, &all,
         merge::Merge{}},
        {"clean, not computed", [](auto& d, auto&) { d.mergeable.reset(); }, &all,
         Refusal::NotComputed},
        {"clean, not mergeable", [](auto& d, auto&) { d.mergeable = false; }, &all,
         Refusal::Conflict},
        {"unstable", [](auto& d, auto&) { d.mergeable_state = S::Unstable; }, &all,
         Refusal::ChecksFailing},
        {"unstable, failing checks allowed",
         [](auto& d, auto& a) {
             d.mergeable_state = S::Unstable;
             // Permission to merge with failing checks lifts the Unstable refusal for a single
             // merge. The next two cases bound it: a bulk ignores it, and it does not lift
             // Blocked.
             a.allow_failing_checks = true;
         },
         &all, merge::Merge{}},
        {"unstable in a bulk, failing checks allowed",
         [](auto& d, auto& a) {
             d.mergeable_state = S::Unstable;
             a.allow_failing_checks = true;
             a.bulk = true;
         },
         &all, Refusal::ChecksFailing},
        {"blocked, failing checks allowed",
         [](auto& d, auto& a) {
             d.mergeable_state = S::Blocked;
             a.allow_failing_checks = true;
         },
         &all, Refusal::Blocked},
        {"dirty", [](auto& d, auto&) { d.mergeable_state = S::Dirty; }, &all, Refusal::Conflict},
        {"behind", [](auto& d, auto&) { d.mergeable_state = S::Behind; }, &all, Refusal::Behind},
        {"draft state", [](auto& d, auto&) { d.mergeable_state = S::Draft; }, &all, Refusal::Draft},
        {"unknown", [](auto& d, auto&) { d.mergeable_state = S::Unknown; }, &all,
         Refusal::NotComputed},
    };
    for (const auto& c : cases) {
        auto d = detail();
        merge::Ask ask;
        // Matches the head in detail(), so HeadMoved appears just where a case sets another
        // commit.
        ask.expected_head_sha = head;
        c.make(d, ask);
        EXPECT_EQ(merge::decide(d, *c.allowed, ask), c.expected) << c.what;
    }
}

// A refusal reaches the user by two ways, as the error of a single merge or as one item's result
// in a bulk. Both must carry the text of merge::words. The bulk outcome is coarser than the
// refusal: the three fork refusals share ForkRefused, and unknown or refused methods share
// MethodRefused.
TEST(MergeDecision, RefusalsHaveTheirWordsCodesAndOutcomes) {
    const input::Entry entry{"01900000-0000-7000-8000-0000000000AB",
                             *source_exchange::parts::CommitSha::parse(head), 7};
    struct Case {
        Refusal refusal;
        std::string code;
        bulk::MergeOutcome outcome;
    } cases[] = {
        {Refusal::Closed, "CONFLICT", bulk::MergeOutcome::NotMergeable},
        {Refusal::ChecksFailing, "CONFLICT", bulk::MergeOutcome::NotMergeable},
        {Refusal::NotComputed, "CONFLICT", bulk::MergeOutcome::NotReady},
        {Refusal::HeadMoved, "CONFLICT", bulk::MergeOutcome::HeadMoved},
        {Refusal::MethodsUnknown, "CONFLICT", bulk::MergeOutcome::MethodRefused},
        {Refusal::MethodRefused, "CONFLICT", bulk::MergeOutcome::MethodRefused},
        {Refusal::ForkAlone, "FORBIDDEN", bulk::MergeOutcome::ForkRefused},
        {Refusal::ForkUnconfirmed, "FORBIDDEN", bulk::MergeOutcome::ForkRefused},
        {Refusal::ForkByAgent, "FORBIDDEN", bulk::MergeOutcome::ForkRefused},
    };
    for (const auto& c : cases) {
        const auto e = merge::error(c.refusal);
        EXPECT_EQ(code_of(e), c.code);
        EXPECT_EQ(e.message, merge::words(c.refusal));
        const auto r = bulk::refused(entry, c.refusal);
        EXPECT_EQ(r.outcome, c.outcome) << e.message;
        EXPECT_EQ(r.message, e.message);
        // The entry's id is in upper case, so this also shows that the result returns it as given
        // and the caller can match results to requests.
        EXPECT_EQ(r.repository, entry.repository);
        // Nothing was merged, so there is no merge commit to report.
        EXPECT_FALSE(r.merge_sha);
    }
    EXPECT_EQ(merge::words(Refusal::ForkAlone),
              "It is from a fork: merge it alone, after you type its head repository.");
}

TEST(BulkResults, ReadTheSettledAnswerAndErrors) {
    // "x" is not a repository id. Ids are checked in input::many; here the text is just carried
    // along.
    const input::Entry entry{"x", *source_exchange::parts::CommitSha::parse(head), 7};
    // Done counts as merged although it brings no commit, so a merged result may lack a SHA.
    // MergeRefused and Gone share their words but not their outcome, NotMergeable against Failed,
    // so callers must not tell them apart by message. Unclear becomes Unknown and not Failed,
    // because the merge may have gone through and a blind retry would be wrong.
    struct Case {
        source_exchange::change::Settled outcome;
        bulk::MergeOutcome expected;
        std::string message;
        std::optional<std::string> sha;
    } cases[] = {
        {settled::Merged{*source_exchange::parts::CommitSha::parse(std::string(40, 'C'))},
         bulk::MergeOutcome::Merged, "Merged.", std::string(40, 'c')},
        {settled::Done{}, bulk::MergeOutcome::Merged, "Merged.", std::nullopt},
        {settled::Refused{ChangeRefusal::NotFound}, bulk::MergeOutcome::NotFound,
         "GitHub has no such pull request, or the App may not change it.", std::nullopt},
        {settled::Refused{ChangeRefusal::HeadMoved}, bulk::MergeOutcome::HeadMoved,
         "The pull request changed since you looked. Read it again.", std::nullopt},
        {settled::Refused{ChangeRefusal::MergeRefused}, bulk::MergeOutcome::NotMergeable,
         "GitHub refused the merge.", std::nullopt},
        {settled::Refused{ChangeRefusal::Gone}, bulk::MergeOutcome::Failed,
         "GitHub refused the merge.", std::nullopt},
        {settled::Refused{ChangeRefusal::Forbidden}, bulk::MergeOutcome::Failed,
         "The GitHub App is not permitted to do that. Check its permissions on GitHub.",
         std::nullopt},
        {settled::Unclear{}, bulk::MergeOutcome::Unknown,
         "GitHub did not answer. The change may have been made: look before you try again.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = bulk::sent(entry, c.outcome);
        EXPECT_EQ(r.outcome, c.expected) << c.message;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.merge_sha, c.sha);
    }
    // Kept out of the table because its message goes on after "until", so just the fixed beginning
    // is compared.
    const auto limited = bulk::sent(entry, settled::Limited{});
    EXPECT_EQ(limited.outcome, bulk::MergeOutcome::Failed);
    EXPECT_TRUE(limited.message.starts_with("GitHub limits requests until ")) << limited.message;

    // For errors other than a settled answer, the error's code picks the outcome: NotFound maps to
    // NotFound, while Unavailable below becomes Failed. The message passes through unchanged in
    // both.
    const auto missing = bulk::failed(
        entry, api_errors::coded("No repository has this ID.", api_errors::ErrorCode::NotFound));
    EXPECT_EQ(missing.outcome, bulk::MergeOutcome::NotFound);
    EXPECT_EQ(missing.message, "No repository has this ID.");
    const auto busy =
        bulk::failed(entry, api_errors::coded("GitHub could not be reached. Try again.",
                                              api_errors::ErrorCode::Unavailable));
    EXPECT_EQ(busy.outcome, bulk::MergeOutcome::Failed);
    EXPECT_EQ(busy.message, "GitHub could not be reached. Try again.");
}

}  // namespace
}  // namespace hub::work::projects::pull_requests
