// The nine changes rendered into their requests, and GitHub's answers
// settled into outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.hpp"
#include "provider_github/changes/render.hpp"
#include "provider_github/changes/settle.hpp"

namespace provider_github::changes {
namespace {

using namespace source_exchange;
using namespace source_exchange::change;
using namespace std::chrono_literals;

// Like the other helpers, it calls value() on a parsed literal. A literal that the parser turns
// down throws and fails the test, so no case runs with a wrong change.
RepositoryName repo() {
    return RepositoryName::parse("o/r").value();
}
Labels labels(std::vector<std::string> texts) {
    return parts::labels_of(texts).value();
}
// Keeps the pairs in the order given, which lets a case hand them over unsorted and check the
// order in the rendered body.
Inputs inputs(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<Inputs::Pair> out;
    for (auto& [n, v] : pairs) {
        out.emplace_back(parts::InputName::parse(n).value(), parts::InputValue::parse(v).value());
    }
    return Inputs::make(std::move(out)).value();
}
// Forty lower-case hex digits, the length of a full commit id. The settle cases also send it in
// upper case.
const std::string sha = "0123456789abcdef0123456789abcdef01234567";

// No body gives a change without a text, which the render case expects to leave out the member
// altogether.
Change create(std::vector<std::string> names, std::optional<std::string> body) {
    std::optional<Text> text;
    if (body) {
        text = Text::parse(*body).value();
    }
    return Change{CreateIssue{repo(), Title::parse("Crash on start").value(), labels(names), text}};
}
Change comment() {
    return Change{AddIssueComment{repo(), Number{7}, Text::parse("Seen too").value()}};
}
Change set_open(IssueState s) {
    return Change{SetIssueOpen{repo(), Number{7}, s}};
}
Change merge(MergeStyle m = MergeStyle::Squash) {
    return Change{MergePullRequest{repo(), Number{9}, CommitSha::parse(sha).value(), m}};
}
RunId run() {
    return RunId::parse("42").value();
}
Change cancel() {
    return Change{CancelWorkflowRun{repo(), run()}};
}
Change dispatch(Inputs in) {
    return Change{DispatchWorkflow{repo(), WorkflowId::parse("ci.yml").value(),
                                   BranchName::parse("main").value(), std::move(in)}};
}
// Turns the two optional members, description and target address, on or off together, so one case
// shows the shortest body and one the longest.
Change status(bool full) {
    std::optional<StatusDescription> d;
    std::optional<TargetUrl> t;
    if (full) {
        d = StatusDescription::parse("3 of 4 passed").value();
        t = TargetUrl::parse("https://hub.test:8443/p/1", "https://hub.test:8443").value();
    }
    return Change{SetCommitStatus{repo(), CommitSha::parse(sha).value(), CommitState::Failure,
                                  StatusContext::parse("pelko/deploy").value(), d, t}};
}

// Joins method, path and body into one line, so a single comparison covers all three. A request
// without a body ends after the path, which keeps it distinct from one that sends an empty object.
std::string shown(const Rendered& r) {
    std::string s = std::string(method_text(r.method)) + " " + r.path.text();
    if (r.body) {
        s += " " + json::write(json::Value(*r.body));
    }
    return s;
}

// Compares exact text, so the order of the members counts too: they are expected in byte order,
// with "Notes" before "env" because capitals sort first. The cases also fix that repeated labels
// are kept, that empty labels are left out while empty inputs are sent as {}, and that only the
// two closed states with a reason carry a state_reason.
TEST(Render, EachChangeGivesItsMethodPathAndBody) {
    struct Case {
        Change change;
        std::string expected;
    } cases[] = {
        {create({}, std::nullopt), R"(POST /repos/o/r/issues {"title":"Crash on start"})"},
        {create({"bug", "ui", "bug"}, "Steps:\n1. start"),
         R"(POST /repos/o/r/issues {"body":"Steps:\n1. start","labels":["bug","ui","bug"],"title":"Crash on start"})"},
        {comment(), R"(POST /repos/o/r/issues/7/comments {"body":"Seen too"})"},
        {set_open(IssueState::Open), R"(PATCH /repos/o/r/issues/7 {"state":"open"})"},
        {set_open(IssueState::Closed), R"(PATCH /repos/o/r/issues/7 {"state":"closed"})"},
        {set_open(IssueState::ClosedCompleted),
         R"(PATCH /repos/o/r/issues/7 {"state":"closed","state_reason":"completed"})"},
        {set_open(IssueState::ClosedNotPlanned),
         R"(PATCH /repos/o/r/issues/7 {"state":"closed","state_reason":"not_planned"})"},
        {merge(),
         R"(PUT /repos/o/r/pulls/9/merge {"merge_method":"squash","sha":")" + sha + R"("})"},
        {merge(MergeStyle::Rebase),
         R"(PUT /repos/o/r/pulls/9/merge {"merge_method":"rebase","sha":")" + sha + R"("})"},
        {Change{RerunWorkflowRun{repo(), run()}}, "POST /repos/o/r/actions/runs/42/rerun"},
        {Change{RerunFailedWorkflowJobs{repo(), run()}},
         "POST /repos/o/r/actions/runs/42/rerun-failed-jobs"},
        {cancel(), "POST /repos/o/r/actions/runs/42/cancel"},
        {dispatch(inputs({})),
         R"(POST /repos/o/r/actions/workflows/ci.yml/dispatches {"inputs":{},"ref":"main"})"},
        {dispatch(inputs({{"target", "prod"}, {"Notes", "a\nb"}, {"env", ""}})),
         R"(POST /repos/o/r/actions/workflows/ci.yml/dispatches {"inputs":{"Notes":"a\nb","env":"","target":"prod"},"ref":"main"})"},
        {status(false),
         "POST /repos/o/r/statuses/" + sha + R"( {"context":"pelko/deploy","state":"failure"})"},
        {status(true),
         "POST /repos/o/r/statuses/" + sha +
             R"( {"context":"pelko/deploy","description":"3 of 4 passed","state":"failure","target_url":"https://hub.test:8443/p/1"})"},
    };
    for (const auto& c : cases) {
        // The change's function is printed on failure, as the cases have no names of their own.
        EXPECT_EQ(shown(render::render(c.change)), c.expected) << c.change.function();
    }
}

// Gives a reply without any rate limit values; the cases that need them add them through with().
ChangeReply answer(std::uint16_t status, std::optional<std::string> body = std::nullopt) {
    ChangeReply r;
    r.status = status;
    r.body = std::move(body);
    // A fixed moment in place of the clock, so the waits worked out from it are the same on each
    // run.
    r.at = Instant(std::chrono::seconds(1'900'000'000));
    return r;
}

// Flattens an outcome into text that the table can spell out. A limit is shown as seconds after
// at, so at has to be the time of the same reply.
std::string outcome(const Settled& s, Instant at) {
    if (std::holds_alternative<settled::Done>(s)) {
        return "done";
    }
    if (auto* c = std::get_if<settled::Created>(&s)) {
        return "created " + std::to_string(c->number);
    }
    if (auto* m = std::get_if<settled::Merged>(&s)) {
        return "merged " + m->commit.text();
    }
    if (auto* r = std::get_if<settled::Refused>(&s)) {
        // Indexed by the numeric value of the reason, so the words must stand in the order of the
        // enum. A reason added in the middle needs its word in the same place.
        static constexpr const char* words[] = {"unauthorized", "forbidden",     "not found",
                                                "head moved",   "merge refused", "value refused",
                                                "gone",         "wrong state",   "other"};
        return std::string("refused ") + words[static_cast<int>(r->reason)];
    }
    if (auto* l = std::get_if<settled::Limited>(&s)) {
        return "limited +" +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(l->until - at).count());
    }
    // Whatever matched none of the tests above is shown as unclear.
    return "unclear";
}

// Checks how a status, a body and the limit values together decide the outcome. What a status
// means depends on the change it answers, so the same number appears with several expected
// results.
TEST(Settle, ReadsEachAnswerIntoItsOutcome) {
    // The same commit as sha, in capitals. The "merged" case expects the lower-case form back, so
    // the id has to be normalised on the way.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    // Adds the limit values to a reply. The reset is given as a distance from the reply's own
    // time, so -10s means a reset that has already passed.
    auto with = [](ChangeReply r, std::optional<std::uint64_t> remaining,
                   std::optional<std::uint64_t> retry, std::optional<std::chrono::seconds> reset) {
        r.remaining = remaining;
        r.retry_after = retry;
        if (reset) {
            r.reset = r.at + *reset;
        }
        return r;
    };
    // A success with a body that cannot be used still counts as done, since the change has been
    // made and only its number or commit is lost. Issue numbers are taken from 1 up to 2^53:
    // 9007199254740992 is reported and 9007199254740993 is not. A success status that does not
    // belong to the change, such as 200 for a new issue or 201 for a merge, is unclear, and so is
    // a merge reply that says merged is false.
    struct Case {
        // Printed when the case fails, to tell apart cases that share a change.
        const char* what;
        // The change decides how a refusal reads. A 409 means a moved head for a merge, a wrong
        // state for a cancel and nothing special for a comment; a 422 refuses the merge or the
        // value of a status. A 502 is unclear because the change may or may not have been made.
        Change change;
        // A 403 is a limit only if no requests remain or a retry time is given; with 5 remaining
        // it is plain forbidden. The later of retry and reset counts: 30 and 90 give 90, 300 and
        // 90 give 300. The reset is used only when nothing remains, so 3 remaining with a retry of
        // 30 and a reset of 900 gives 30. A zero or past value falls back to 60 seconds, and waits
        // stop at 86400, one day, even for the largest 64-bit retry.
        ChangeReply reply;
        // Spelled just as outcome() writes it, so a change of wording there has to be made here
        // too.
        std::string expected;
    } cases[] = {
        {"new issue", create({}, std::nullopt), answer(201, R"({"number":42,"id":1})"),
         "created 42"},
        {"number 0", create({}, std::nullopt), answer(201, R"({"number":0})"), "done"},
        {"negative", create({}, std::nullopt), answer(201, R"({"number":-3})"), "done"},
        {"past 2^53", create({}, std::nullopt), answer(201, R"({"number":9007199254740993})"),
         "done"},
        {"2^53", create({}, std::nullopt), answer(201, R"({"number":9007199254740992})"),
         "created 9007199254740992"},
        {"not JSON", create({}, std::nullopt), answer(201, "<html>"), "done"},
        {"no body", create({}, std::nullopt), answer(201), "done"},
        {"200 to a new issue", create({}, std::nullopt), answer(200, R"({"number":42})"),
         "unclear"},
        {"comment", comment(), answer(201, R"({"id":77})"), "created 77"},
        {"comment 409", comment(), answer(409), "refused other"},
        {"merged", merge(), answer(200, R"({"merged":true,"sha":")" + upper + R"("})"),
         "merged " + sha},
        {"not merged", merge(), answer(200, R"({"merged":false,"sha":")" + sha + R"("})"),
         "unclear"},
        {"merged, no sha", merge(), answer(200, R"({"merged":true})"), "done"},
        {"merged, bad sha", merge(), answer(200, R"({"merged":true,"sha":"abc"})"), "done"},
        {"merge unreadable", merge(), answer(200, R"({"sha":"x"})"), "done"},
        {"merge 201", merge(), answer(201, R"({"merged":true,"sha":")" + sha + R"("})"), "unclear"},
        {"merge 409", merge(), answer(409), "refused head moved"},
        {"merge 405", merge(), answer(405), "refused merge refused"},
        {"merge 422", merge(), answer(422), "refused merge refused"},
        {"reopen", set_open(IssueState::Open), answer(200, "{}"), "done"},
        {"cancel", cancel(), answer(202), "done"},
        {"cancel 409", cancel(), answer(409), "refused wrong state"},
        {"dispatch 204", dispatch(inputs({})), answer(204), "done"},
        {"dispatch 200", dispatch(inputs({})), answer(200, "junk"), "done"},
        {"status", status(true), answer(201), "done"},
        {"status 422", status(true), answer(422), "refused value refused"},
        {"gone", comment(), answer(410), "refused gone"},
        {"401", cancel(), answer(401), "refused unauthorized"},
        {"404", cancel(), answer(404), "refused not found"},
        {"502", merge(), answer(502), "unclear"},
        {"302", comment(), answer(302), "refused other"},
        {"100", comment(), answer(100), "refused other"},
        {"600", comment(), answer(600), "refused other"},
        {"403", comment(), with(answer(403), 5, std::nullopt, 1200s), "refused forbidden"},
        {"403 spent", comment(), with(answer(403), 0, std::nullopt, 1200s), "limited +1200"},
        {"403 retry", comment(), with(answer(403), std::nullopt, 30, std::nullopt), "limited +30"},
        {"429 retry", comment(), with(answer(429), std::nullopt, 30, std::nullopt), "limited +30"},
        {"429 bare", comment(), answer(429), "limited +60"},
        {"429 reset past", comment(), with(answer(429), 0, std::nullopt, -10s), "limited +60"},
        {"reset past retry", comment(), with(answer(429), 0, 30, 90s), "limited +90"},
        {"retry past reset", comment(), with(answer(429), 0, 300, 90s), "limited +300"},
        {"reset ignored", comment(), with(answer(429), 3, 30, 900s), "limited +30"},
        {"retry zero", comment(), with(answer(429), std::nullopt, 0, std::nullopt), "limited +60"},
        {"a week", comment(), with(answer(429), 0, std::nullopt, 604800s), "limited +86400"},
        {"huge retry", comment(),
         with(answer(429), std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt),
         "limited +86400"},
    };
    for (const auto& c : cases) {
        // The reply's own time is passed on, which makes "limited +30" mean 30 seconds after the
        // answer arrived.
        EXPECT_EQ(outcome(settle::settle(c.change, c.reply), c.reply.at), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace provider_github::changes
