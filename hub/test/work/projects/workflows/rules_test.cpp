// The workflow area's pure parts: a run as the API shows it (status,
// conclusion, control flags, capped numbers, commit titles), the workflow
// list's order, the jobs summary and the settled test of a jobs reply, the
// branch filter, the run controls' decision, their input checks and the
// dispatch's.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"
#include "work/projects/workflows/changes.hpp"
#include "work/projects/workflows/controls.hpp"
#include "work/projects/workflows/dispatch.hpp"
#include "work/projects/workflows/graphql.hpp"
#include "work/projects/workflows/jobs.hpp"
#include "work/projects/workflows/views.hpp"

namespace hub::work::projects::workflows {
namespace {

namespace bj = boost::json;
namespace live = provider_github::live;
using namespace std::chrono_literals;
using views::WorkflowConclusion;
using views::WorkflowRunStatus;

// Flattens an error into one string, so a single comparison checks the message and the refused
// fields with their order. An error with message "M" and one entry for field "a" saying "x"
// becomes "M | a: x".
std::string fields_of(const api_errors::ApiError& e) {
    // if_contains gives a null pointer when the member is absent, so an error that names no fields
    // comes out as its message alone. A present member must be an array of objects with string
    // "field" and "message", or as_array, at and as_string throw and the test fails.
    const auto* fields = e.extensions.if_contains("fields");
    std::string out = e.message;
    if (fields != nullptr) {
        for (const auto& f : fields->as_array()) {
            out += " | " + std::string(f.at("field").as_string()) + ": " +
                   std::string(f.at("message").as_string());
        }
    }
    return out;
}

// The repository the views are asked about. Its html_url is the base of the page addresses the run
// tests expect, and its repository id is the one a view must report, so changing either breaks
// those expectations.
forge::Asked asked() {
    forge::Target target;
    target.full_name = "o/r";
    target.html_url = "https://github.test/o/r";
    target.repository = *ids::RepositoryId::parse("0190a000-0000-7000-8000-000000000001");
    // Made fresh on each call. No test here compares it, so it needs no fixed value, unlike the
    // repository id above.
    target.account = ids::SourceAccountId::make();
    return forge::Asked{target, false};
}

// A run object as GitHub sends it, with members replaced or removed
// (a null member of `change` that is not in `keep_null` is removed).
bj::object run_object(const bj::object& change,
                      std::initializer_list<std::string_view> removed = {}) {
    // The base is a finished, successful push run in which repository and head_repository share id
    // 1, so unchanged it is not from a fork. A case states just what differs from this, and the
    // expectations "5 7 12 1 | CI | Fix it" come straight from these members.
    bj::object o{
        {"id", 5},
        {"workflow_id", 7},
        {"name", "CI"},
        {"display_title", "Fix it"},
        {"run_number", 12},
        {"run_attempt", 1},
        {"event", "push"},
        {"status", "completed"},
        {"conclusion", "success"},
        {"head_branch", "main"},
        {"head_sha", std::string(40, 'a')},
        {"head_commit", bj::object{{"message", "Fix it\n\nbody"}}},
        {"actor", bj::object{{"login", "octo"}}},
        {"repository", bj::object{{"id", 1}}},
        {"head_repository", bj::object{{"id", 1}}},
        {"created_at", "2026-03-09T12:00:00Z"},
        {"updated_at", "2026-03-09T12:05:00Z"},
        {"run_started_at", "2026-03-09T12:00:01Z"},
        {"html_url", "https://github.test/o/r/actions/runs/5"},
    };
    // Assigning through operator[] replaces a member or adds a new one. A null in `change` stays
    // in the object as a JSON null, which the tests treat as a different input from a missing
    // member.
    for (const auto& [k, v] : change) {
        o[k] = v;
    }
    // Removal comes after replacement, so a name given in both ends up absent.
    for (const auto name : removed) {
        o.erase(name);
    }
    return o;
}

// Turns the object into text and reads it with the real parser, so the view tests cover parsing
// and mapping together and no Run is filled in by hand. A reply that fails to parse is recorded as
// a failure that prints the body.
live::runs::Run parsed_run(const bj::object& object) {
    source_exchange::SourceReply reply;
    reply.status = 200;
    reply.body = bj::serialize(object);
    auto run = live::runs::one_parse(reply);
    EXPECT_TRUE(run.has_value()) << *reply.body;
    // A default Run lets the calling test go on after a failed parse instead of dereferencing an
    // empty result. The failure has already been recorded by the line above.
    return run ? *run : live::runs::Run{};
}

// Shortcut for the cases written inline: build the object, parse it, and show it for the
// repository of asked().
views::RunView view_of(const bj::object& change,
                       std::initializer_list<std::string_view> removed = {}) {
    return views::run(parsed_run(run_object(change, removed)), asked());
}

// Writes a missing conclusion as "null", so that it can stand in an expected string and in a
// failure message beside the real names.
std::string conclusion_text(const std::optional<WorkflowConclusion>& c) {
    return c ? std::string(views::api_name(*c)) : "null";
}

TEST(WorkflowRunView, ShowsStatusConclusionAndWhatMayBeDone) {
    // A run that has not completed shows no conclusion, whatever the reply says: "waiting" with
    // "success" gives QUEUED null. Words are matched by exact case, so "Completed" is an unknown
    // status and reads as IN_PROGRESS, as a missing status does, while "Failure" becomes OTHER.
    struct Case {
        bj::value status;  // null: left out
        bj::value conclusion;
        // Needed because setting a member to null and leaving it out are separate inputs. The row
        // without a status names "status" here as well as giving null above.
        std::vector<std::string_view> removed;  // besides a null status
        bj::object change;
        // The four digits are booleans. "COMPLETED FAILURE 1 1 0 0" is a run that may be rerun
        // whole or for its failed jobs, is past cancelling and is not from a fork. A differing,
        // null or missing repository on either side counts as a fork, which bars both reruns but
        // leaves an unfinished run cancellable.
        std::string expected;  // status conclusion rerunnable failedJobs cancellable fork
    } cases[] = {
        {"queued", nullptr, {}, {}, "QUEUED null 0 0 1 0"},
        {"waiting", "success", {}, {}, "QUEUED null 0 0 1 0"},
        {"requested", "failure", {}, {}, "QUEUED null 0 0 1 0"},
        {"pending", nullptr, {}, {}, "QUEUED null 0 0 1 0"},
        {"in_progress", "failure", {}, {}, "IN_PROGRESS null 0 0 1 0"},
        {"Completed", "success", {}, {}, "IN_PROGRESS null 0 0 1 0"},
        {nullptr, "success", {"status"}, {}, "IN_PROGRESS null 0 0 1 0"},
        {"completed", "success", {}, {}, "COMPLETED SUCCESS 1 0 0 0"},
        {"completed", "failure", {}, {}, "COMPLETED FAILURE 1 1 0 0"},
        {"completed", "cancelled", {}, {}, "COMPLETED CANCELLED 1 1 0 0"},
        {"completed", "timed_out", {}, {}, "COMPLETED TIMED_OUT 1 1 0 0"},
        {"completed", "skipped", {}, {}, "COMPLETED SKIPPED 1 0 0 0"},
        {"completed", "action_required", {}, {}, "COMPLETED ACTION_REQUIRED 1 0 0 0"},
        {"completed", "neutral", {}, {}, "COMPLETED NEUTRAL 1 0 0 0"},
        {"completed", "stale", {}, {}, "COMPLETED STALE 1 0 0 0"},
        {"completed", "startup_failure", {}, {}, "COMPLETED OTHER 1 0 0 0"},
        {"completed", "Failure", {}, {}, "COMPLETED OTHER 1 0 0 0"},
        {"completed", nullptr, {}, {}, "COMPLETED null 1 0 0 0"},
        {"completed", nullptr, {"conclusion"}, {}, "COMPLETED null 1 0 0 0"},
        {"completed", "failure", {}, {{"head_repository", nullptr}}, "COMPLETED FAILURE 0 0 0 1"},
        {"completed", "failure", {"repository"}, {}, "COMPLETED FAILURE 0 0 0 1"},
        {"completed",
         "failure",
         {},
         {{"head_repository", bj::object{{"id", 2}}}},
         "COMPLETED FAILURE 0 0 0 1"},
        {"in_progress",
         nullptr,
         {},
         {{"head_repository", bj::object{{"id", 2}}}},
         "IN_PROGRESS null 0 0 1 1"},
    };
    for (const auto& c : cases) {
        bj::object change = c.change;
        // The two columns are written over whatever `change` holds, so a case cannot set status or
        // conclusion through `change`.
        change["status"] = c.status;
        change["conclusion"] = c.conclusion;
        std::vector<std::string_view> removed = c.removed;
        auto object = run_object(change);
        // Erased here and not through run_object's second parameter, since a std::initializer_list
        // cannot be built from a vector. It must follow the assignments above, or the status would
        // be put back.
        for (auto name : removed) {
            object.erase(name);
        }
        const views::RunView v = views::run(parsed_run(object), asked());
        // std::to_string takes the booleans as integers, so they print as 0 or 1 and the whole
        // view fits in one comparable string.
        const std::string seen =
            std::string(views::api_name(v.status)) + " " + conclusion_text(v.conclusion) + " " +
            std::to_string(v.rerunnable) + " " + std::to_string(v.failed_jobs_rerunnable) + " " +
            std::to_string(v.cancellable) + " " + std::to_string(v.from_fork);
        EXPECT_EQ(seen, c.expected) << bj::serialize(object);
    }
}

// Run number and attempt are held to 2147483647, the largest signed 32-bit integer: 3000000000
// comes out as 2147483647, and 2147483647 itself is unchanged. The two ids are shown as text and
// are not capped, so 9007199254740992 keeps its digits.
TEST(WorkflowRunView, CapsNumbersAndCutsTheCommitTitle) {
    const std::string long_line(250, 'x');
    // 200 characters that take more than 200 bytes in UTF-8. The title limit counts characters, so
    // this text must come through whole; a cut by bytes would shorten it and could split a
    // character.
    std::string wide;
    for (int i = 0; i < 200; ++i) {
        wide += "é";
    }
    struct Case {
        const char* what;
        bj::object change;
        std::vector<std::string_view> removed;
        // The title is the message up to its first line feed, without a carriage return just
        // before it: "\r\nrest" gives an empty title, while "one\rtwo\r" has no line feed and
        // stays whole. A null name falls back to the display title, and a missing or null attempt
        // counts as 1.
        std::string expected;  // id workflow number attempt | name | title
    } cases[] = {
        {"plain", {}, {}, "5 7 12 1 | CI | Fix it"},
        {"ids past Int",
         {{"id", 9007199254740992ULL}, {"workflow_id", 4294967296ULL}},
         {},
         "9007199254740992 4294967296 12 1 | CI | Fix it"},
        {"numbers at and past Int",
         {{"run_number", 2147483647}, {"run_attempt", 3000000000ULL}},
         {},
         "5 7 2147483647 2147483647 | CI | Fix it"},
        {"run number past Int",
         {{"run_number", 3000000000ULL}},
         {},
         "5 7 2147483647 1 | CI | Fix it"},
        {"no attempt", {}, {"run_attempt"}, "5 7 12 1 | CI | Fix it"},
        {"null attempt", {{"run_attempt", nullptr}}, {}, "5 7 12 1 | CI | Fix it"},
        {"null name", {{"name", nullptr}}, {}, "5 7 12 1 | Fix it | Fix it"},
        {"no names", {}, {"name", "display_title"}, "5 7 12 1 |  | Fix it"},
        {"line feed first",
         {{"head_commit", bj::object{{"message", "\nrest"}}}},
         {},
         "5 7 12 1 | CI | "},
        {"carriage return and line feed first",
         {{"head_commit", bj::object{{"message", "\r\nrest"}}}},
         {},
         "5 7 12 1 | CI | "},
        {"a carriage return without a line feed",
         {{"head_commit", bj::object{{"message", "one\rtwo\r"}}}},
         {},
         "5 7 12 1 | CI | one\rtwo\r"},
        {"empty message", {{"head_commit", bj::object{{"message", ""}}}}, {}, "5 7 12 1 | CI | "},
        {"no head commit", {{"head_commit", nullptr}}, {}, "5 7 12 1 | CI | (null)"},
        {"no message",
         {{"head_commit", bj::object{{"message", nullptr}}}},
         {},
         "5 7 12 1 | CI | (null)"},
        {"250 characters",
         {{"head_commit", bj::object{{"message", long_line + "\nbody"}}}},
         {},
         "5 7 12 1 | CI | " + std::string(200, 'x')},
        {"200 characters",
         {{"head_commit", bj::object{{"message", long_line.substr(50)}}}},
         {},
         "5 7 12 1 | CI | " + std::string(200, 'x')},
        {"200 wide characters",
         {{"head_commit", bj::object{{"message", wide + "é\nbody"}}}},
         {},
         "5 7 12 1 | CI | " + wide},
    };
    for (const auto& c : cases) {
        auto object = run_object(c.change);
        for (auto name : c.removed) {
            object.erase(name);
        }
        const views::RunView v = views::run(parsed_run(object), asked());
        // "(null)" keeps a run with no commit message apart from one whose message is empty. The
        // first has no title at all, the second has a title of no characters.
        const std::string seen = v.id + " " + v.workflow_id + " " + std::to_string(v.run_number) +
                                 " " + std::to_string(v.attempt) + " | " + v.name + " | " +
                                 v.commit_title.value_or("(null)");
        EXPECT_EQ(seen, c.expected) << c.what;
        // The view reports the hub's own id from asked(), not the id 1 that the reply gives for
        // its repository.
        EXPECT_EQ(v.repository, "0190a000-0000-7000-8000-000000000001");
    }
    // A page address that is not https is never shown.
    const views::RunView plain = view_of({{"html_url", "http://github.test/o/r/actions/runs/5"}});
    // The refused address is replaced by one built from the target's html_url and the run id,
    // which for this run equals the https form of what was sent.
    EXPECT_EQ(plain.url, "https://github.test/o/r/actions/runs/5");
    // The id is changed to 77 so that the expected address can come from nowhere but the run's own
    // id, not from the link in the reply, which has none.
    const views::RunView odd = view_of({{"html_url", "javascript:alert(1)"}, {"id", 77}});
    EXPECT_EQ(odd.url, "https://github.test/o/r/actions/runs/77");
    EXPECT_EQ(view_of({}).url, "https://github.test/o/r/actions/runs/5");
}

// Builds a record directly, without the parser. The defaults suit the ordering test, where id and
// state play no part except for the two records named "same".
live::workflows::Workflow workflow(
    std::string name, std::string path, std::uint64_t id = 1,
    live::workflows::WorkflowState state = live::workflows::WorkflowState::Active) {
    return live::workflows::Workflow{id, std::move(name), std::move(path), state,
                                     "https://github.test/o/r/blob/main/" + path};
}

// Names are compared by the bytes of their lower-case form. "ci_build" precedes "cibuild" because
// '_' (0x5F) sorts below 'b' (0x62); against an upper-case 'B' (0x42) it would come after.
// Non-ASCII first letters have lead bytes above the ASCII range, so "Édition" and "ΟΔΟΣ" end the
// list.
TEST(WorkflowList, OrdersByFullLowerCaseThenPath) {
    // The expected order is Python's sorted(key=(name.lower().encode(), path.encode())).
    std::vector<live::workflows::Workflow> records = {
        workflow("deploy", ".github/workflows/a.yml"),
        workflow("Deploy", ".github/workflows/B.yml"),
        workflow("Build", ".github/workflows/build.yml"),
        workflow("build-docs", ".github/workflows/docs.yml"),
        workflow("CIBuild", ".github/workflows/c2.yml"),
        workflow("CI_Build", ".github/workflows/c1.yml"),
        workflow("Édition", ".github/workflows/e.yml"),
        workflow("zeta", ".github/workflows/z.yml"),
        workflow("1st", ".github/workflows/1.yml"),
        workflow(" space", ".github/workflows/s.yml"),
        workflow("ΟΔΟΣ", ".github/workflows/g.yml"),
        workflow("İstanbul", ".github/workflows/i.yml"),
        workflow("Zürich", ".github/workflows/zu.yml"),
        workflow("same", ".github/workflows/same.yml", 1),
        workflow("same", ".github/workflows/same.yml", 2),
    };
    std::vector<std::string> seen;
    for (const auto& v : views::workflows(records, "https://github.test/o/r")) {
        // The id is appended just for the two records equal in name and path, to show that both
        // are kept and that they come out as 1 then 2, the order they went in.
        seen.push_back(v.name + (v.name == "same" ? v.id : ""));
    }
    // "Deploy" stands before "deploy" although their lowered names are equal. The path decides,
    // and it is compared without lowering: "B.yml" precedes "a.yml" because 'B' is 0x42 and 'a' is
    // 0x61. "İstanbul" sorts among the names in i, since its lower-case form starts with a plain
    // i.
    const std::vector<std::string> expected = {
        " space",   "1st",   "Build", "build-docs", "CI_Build", "CIBuild", "Deploy", "deploy",
        "İstanbul", "same1", "same2", "zeta",       "Zürich",   "Édition", "ΟΔΟΣ"};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(views::workflows({}, "https://github.test/o/r").empty());

    // Python's str.lower() of each.
    const std::pair<std::string, std::string> lowered[] = {
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},
        {"İstanbul", "i̇stanbul"},
        {"Édition", "édition"},
        {"ẞ", "ß"},
        {"CI_Build", "ci_build"},
    };
    // Lowering depends on context and may change length. A capital sigma that ends a word becomes
    // ς, but at the start of the next word it becomes σ, and "İ" turns into an i followed by a
    // combining dot. A character-by-character table would fail these rows.
    for (const auto& [text, lower] : lowered) {
        EXPECT_EQ(views::lower(text), lower) << text;
    }
}

TEST(WorkflowList, ShowsOnlyAnActiveStateAsActive) {
    using S = live::workflows::WorkflowState;
    // The second id is the largest unsigned 64-bit value. It must print in full, which fails if an
    // id passes through a signed or floating-point number on its way to text.
    std::vector<live::workflows::Workflow> records = {
        workflow("a", "a.yml", 7, S::Active),
        workflow("b", "b.yml", 18446744073709551615ULL, S::DisabledManually),
        workflow("c", "c.yml", 3, S::Deleted),
        workflow("d", "d.yml", 4, S::Other),
    };
    // A state word of "Active" reads as another word.
    source_exchange::SourceReply reply;
    reply.status = 200;
    // This record goes through the parser because the case is about the state word itself. The
    // address is deliberately http, for the check on the last record's url below.
    reply.body =
        R"({"workflows":[{"id":9,"name":"e","path":".github/workflows/e.yml","state":"Active","html_url":"http://github.test/x"}]})";
    auto more = live::workflows::list_parse(reply);
    ASSERT_TRUE(more.has_value());
    // Appended last, so back() below finds it.
    records.push_back((*more)[0]);
    std::string seen;
    for (const auto& v : views::workflows(records, "https://github.test/o/r")) {
        seen += v.id + ":" + std::to_string(v.active) + " ";
    }
    EXPECT_EQ(seen, "7:1 18446744073709551615:0 3:0 4:0 9:0 ");
    // Since the http address is not shown, one is built from the repository page and the file name
    // alone: ".github/workflows/e.yml" gives "/actions/workflows/e.yml", without the directories.
    EXPECT_EQ(views::workflows(records, "https://github.test/o/r").back().url,
              "https://github.test/o/r/actions/workflows/e.yml");
}

// The jobs made here share id 1, so the counts below hold only if jobs are counted by entry and
// not by distinct id.
live::runs::Job job(std::string name, live::RunStatus status,
                    std::optional<live::Conclusion> conclusion = std::nullopt) {
    return live::runs::Job{1, std::move(name), status, conclusion};
}

// Each job falls in one group, chosen by status first. A conclusion is looked at only once the
// status is completed, which is why "q", marked Success, counts as queued, and "p" and "i", marked
// Failure, are not failed.
TEST(WorkflowJobs, CountEachListedJobOnce) {
    using S = live::RunStatus;
    using C = live::Conclusion;
    live::runs::Jobs mixed;
    // Larger than the 16 jobs listed below. The total comes from this number and not from the
    // list, and the gap of 4 makes the summary partial.
    mixed.total_count = 20;
    mixed.jobs = {job("q", S::Queued, C::Success),
                  job("w", S::Waiting),
                  job("r", S::Requested),
                  job("p", S::Pending, C::Failure),
                  job("i", S::InProgress, C::Failure),
                  job("s", S::Completed, C::Success),
                  job("f", S::Completed, C::Failure),
                  job("t", S::Completed, C::TimedOut),
                  job("a", S::Completed, C::ActionRequired),
                  job("c", S::Completed, C::Cancelled),
                  job("k", S::Completed, C::Skipped),
                  job("n", S::Completed, C::Neutral),
                  job("st", S::Completed, C::Stale),
                  job("o", S::Completed, C::Other),
                  job("none", S::Completed),
                  job("Completed", S::Other, C::Success)};
    auto v = jobs::count(mixed);
    EXPECT_EQ(v.total, 20);
    // The groups add up to the list: 4 + 1 + 1 + 3 + 7 = 16. A job missing from this sum has been
    // dropped, and a larger sum means one was counted twice.
    EXPECT_EQ(v.queued, 4);
    EXPECT_EQ(v.running, 1);
    EXPECT_EQ(v.succeeded, 1);
    EXPECT_EQ(v.failed, 3);
    // Cancelled, skipped, neutral, stale, other, no conclusion, and the job whose status is an
    // unknown word. That last one is not taken as running, unlike a run with an unknown status,
    // which the run view shows as in progress.
    EXPECT_EQ(v.other, 7);
    // Names are listed in job order, and a timeout or a required action counts as failing beside a
    // plain failure.
    EXPECT_EQ(v.failing, (std::vector<std::string>{"f", "t", "a"}));
    EXPECT_TRUE(v.partial);

    // An empty list with a total of 0 is complete, not partial: nothing is listed and nothing is
    // missing.
    live::runs::Jobs none;
    v = jobs::count(none);
    EXPECT_EQ(v.total + v.queued + v.running + v.succeeded + v.failed + v.other, 0);
    EXPECT_TRUE(v.failing.empty());
    EXPECT_FALSE(v.partial);

    // 150 jobs listed 100 at a time; a count past Int.
    live::runs::Jobs many;
    many.total_count = 150;
    for (int i = 0; i < 100; ++i) {
        // The first 12 jobs fail and the other 88 are running, two more failures than the list of
        // failing names will hold.
        many.jobs.push_back(job("j", i < 12 ? S::Completed : S::InProgress,
                                i < 12 ? std::optional(C::Failure) : std::nullopt));
    }
    // These two names are longer than the 100 characters that are kept. The second changes letter
    // at 50, so the check shows that the start is kept and the end is cut.
    many.jobs[0].name = std::string(150, 'n');
    many.jobs[1].name = std::string(50, 'x') + std::string(60, 'y');
    v = jobs::count(many);
    EXPECT_EQ(v.total, 150);
    EXPECT_EQ(v.failed + v.running, 100);
    EXPECT_EQ(v.failed, 12);
    // The names stop at 10 while the count above still says 12, so the length of this list must
    // not be read as the number of failures. The ASSERT guards the indexing below.
    ASSERT_EQ(v.failing.size(), 10u);
    EXPECT_EQ(v.failing[0], std::string(100, 'n'));
    EXPECT_EQ(v.failing[1], std::string(50, 'x') + std::string(50, 'y'));
    EXPECT_TRUE(v.partial);
    many.total_count = 3000000000ULL;
    // The total is capped at the signed 32-bit limit like a run's numbers, and the list remains
    // partial after the cap.
    EXPECT_EQ(jobs::count(many).total, 2147483647);
    EXPECT_TRUE(jobs::count(many).partial);
    // More listed than counted is not partial.
    many.total_count = 5;
    EXPECT_FALSE(jobs::count(many).partial);
    EXPECT_EQ(jobs::count(many).total, 5);
    std::string wide;
    for (int i = 0; i < 100; ++i) {
        wide += "ü";
    }
    // 100 characters but 200 or more bytes, so the name comes through whole only if the limit
    // counts characters.
    many.jobs[0].name = wide;
    EXPECT_EQ(jobs::count(many).failing[0], wide);
}

// Settled needs a readable reply with a total and at least one job, and the exact word "completed"
// on each job listed. An empty list is not settled, nor is a job with no status. A missing
// conclusion does not matter, as the third job of the first case shows.
TEST(WorkflowJobs, AreSettledOnlyWhenEveryListedJobHasCompleted) {
    const struct {
        const char* body;
        bool settled;
    } cases[] = {
        {R"({"total_count":3,"jobs":[{"id":1,"name":"a","status":"completed","conclusion":"success"},{"id":2,"name":"b","status":"completed","conclusion":"failure"},{"id":3,"name":"c","status":"completed"}]})",
         true},
        {R"({"total_count":0,"jobs":[]})", false},
        {R"({"total_count":2,"jobs":[{"id":1,"name":"a","status":"completed"},{"id":2,"name":"b","status":"in_progress"}]})",
         false},
        {R"({"total_count":1,"jobs":[{"id":1,"name":"a","status":"Completed"}]})", false},
        {R"({"total_count":1,"jobs":[{"id":1,"name":"a"}]})", false},
        {R"({"jobs":[{"id":1,"name":"a","status":"completed"}]})", false},
        {R"({"total_count":1,"check_runs":[]})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphql::jobs_settled(c.body), c.settled) << c.body;
    }
}

TEST(WorkflowRunsFilter, TakesABranchOfOneTo255BytesWithoutControls) {
    // One message serves for an empty name, a long one and one with a control character, so the
    // cases below need just a yes or no.
    const std::string refused =
        "Some input is not valid. | branch: Give a branch name of 1 to 255 bytes with no control "
        "character.";
    // 85 characters of three bytes make exactly 255 bytes. Unlike the title and job name limits,
    // this one counts bytes, so adding a single "x" makes the name too long.
    std::string wide255;
    for (int i = 0; i < 85; ++i) {
        wide255 += "€";  // three bytes each
    }
    // Control characters include DEL and the two-byte range U+0080 to U+009F, tested at U+0085 and
    // at its end, U+009F. U+00A0, the next character, is accepted, and so is the zero-width space.
    // The rule concerns control characters, not everything invisible.
    const struct {
        std::optional<std::string> text;
        bool ok;
    } cases[] = {
        {std::nullopt, true},
        {"", false},
        {std::string(255, 'b'), true},
        {std::string(256, 'b'), false},
        {wide255, true},
        {wide255 + "x", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},
        {"a\xc2\x9f", false},
        {"a\xc2\xa0", true},
        {"feature/with space", true},
        {"zero\xe2\x80\x8bwidth", true},
    };
    for (const auto& c : cases) {
        auto got = graphql::branch(c.text);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << c.text.value_or("(none)");
            // An absent branch is accepted and stays absent, which is different from an empty one,
            // which is refused. An accepted name comes back unchanged.
            EXPECT_EQ(*got, c.text);
        } else {
            ASSERT_FALSE(got.has_value()) << *c.text;
            EXPECT_EQ(fields_of(got.error()), refused);
        }
    }
}

// Facts for a run with a fixed commit of 40 a's and a fixed creation time. The test below repeats
// both as `same` and `created`, so they must be changed together.
controls::RunFacts facts(WorkflowRunStatus status, std::optional<WorkflowConclusion> conclusion,
                         std::uint32_t attempt = 1, bool fork = false) {
    controls::RunFacts f;
    f.head_commit = std::string(40, 'a');
    f.created = clock::Instant(std::chrono::seconds(1'700'000'000));
    f.attempt = attempt;
    f.from_fork = fork;
    f.status = status;
    f.conclusion = conclusion;
    return f;
}

// Rows that break several rules at once pin the order: a wrong commit wins over everything else,
// and a fork wins over age. Swapping checks in decide would change the reason a user is given even
// where the refusal itself stays.
TEST(WorkflowControls, DecideByTheRulesInTheirOrder) {
    using controls::Barred;
    using controls::RunControl;
    const clock::Instant created = clock::Instant(std::chrono::seconds(1'700'000'000));
    // 30 days of 86,400 seconds. This exact moment is still allowed, and one nanosecond more is
    // too old, so the age must not be rounded to seconds or days before it is compared.
    const clock::Instant day30 = created + 2592000s;
    const std::string same(40, 'a');
    const auto done = WorkflowRunStatus::Completed;
    const auto failed = std::optional(WorkflowConclusion::Failure);
    struct Case {
        const char* what;
        RunControl control;
        controls::RunFacts facts;
        // Must equal the run's head commit in full. One changed digit at the end, or the same text
        // without its first digit, gives OtherCommit, for a cancel as well as a rerun.
        std::string expected_head;
        clock::Instant now;
        // Empty means the control may go ahead. Cancel ignores fork, age and attempts: the queued
        // fork run at attempt 50, a second past 30 days, may still be cancelled. For a rerun,
        // attempt 49 passes and 50 does not, and a creation time later than now does not count as
        // too old.
        std::optional<Barred> barred;
    } cases[] = {
        {"exactly 30 days, attempt 49", RunControl::Rerun, facts(done, failed, 49), same, day30,
         std::nullopt},
        {"a nanosecond past", RunControl::Rerun, facts(done, failed), same, day30 + 1ns,
         Barred::TooOld},
        {"a second past", RunControl::RerunFailedJobs, facts(done, failed), same, day30 + 1s,
         Barred::TooOld},
        {"made later than now", RunControl::Rerun, facts(done, failed), same, created - 1h,
         std::nullopt},
        {"attempt 50", RunControl::Rerun, facts(done, failed, 50), same, day30,
         Barred::TooManyAttempts},
        {"fork before age", RunControl::Rerun, facts(done, failed, 1, true), same, day30 + 1s,
         Barred::FromFork},
        {"commit before all", RunControl::Rerun, facts(WorkflowRunStatus::Queued, {}, 50, true),
         std::string(39, 'a') + "b", day30 + 1s, Barred::OtherCommit},
        {"shorter commit", RunControl::Cancel, facts(WorkflowRunStatus::Queued, {}), same.substr(1),
         created, Barred::OtherCommit},
        {"unfinished rerun", RunControl::Rerun, facts(WorkflowRunStatus::InProgress, {}), same,
         created, Barred::NotFinished},
        {"unfinished failed jobs", RunControl::RerunFailedJobs,
         facts(WorkflowRunStatus::Queued, {}), same, created, Barred::NotFinished},
        {"cancel queued", RunControl::Cancel, facts(WorkflowRunStatus::Queued, {}, 50, true), same,
         day30 + 1s, std::nullopt},
        {"cancel in progress", RunControl::Cancel, facts(WorkflowRunStatus::InProgress, {}), same,
         created, std::nullopt},
        {"cancel finished", RunControl::Cancel, facts(done, failed), same, created,
         Barred::Finished},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controls::decide(c.control, c.facts, c.expected_head, c.now), c.barred) << c.what;
    }
    // Failed jobs run again for a failure, a cancel or a timeout only.
    for (int i = 0; i <= static_cast<int>(WorkflowConclusion::Other) + 1; ++i) {
        std::optional<WorkflowConclusion> conclusion;
        if (i <= static_cast<int>(WorkflowConclusion::Other)) {
            conclusion = static_cast<WorkflowConclusion>(i);
        }
        const bool again = conclusion == WorkflowConclusion::Failure ||
                           conclusion == WorkflowConclusion::Cancelled ||
                           conclusion == WorkflowConclusion::TimedOut;
        EXPECT_EQ(
            controls::decide(RunControl::RerunFailedJobs, facts(done, conclusion), same, created),
            again ? std::nullopt : std::optional(Barred::NoFailedJobs))
            << conclusion_text(conclusion);
        // A whole rerun has no such condition. It is allowed for each conclusion, success and none
        // included.
        EXPECT_EQ(controls::decide(RunControl::Rerun, facts(done, conclusion), same, created),
                  std::nullopt);
    }
    // The facts lower GitHub's commit and map its words as the view does.
    auto run = parsed_run(run_object({{"head_sha", std::string(40, 'A')},
                                      {"status", "waiting"},
                                      {"conclusion", "failure"},
                                      {"run_attempt", 3}}));
    // The upper-case commit is lowered because decide compares it with an expected commit that
    // changes::parts has also lowered. "waiting" maps to Queued, and so the "failure" sent with it
    // is dropped.
    const auto f = controls::facts(run);
    EXPECT_EQ(f.head_commit, same);
    EXPECT_EQ(f.status, WorkflowRunStatus::Queued);
    EXPECT_EQ(f.conclusion, std::nullopt);
    EXPECT_EQ(f.attempt, 3u);
    EXPECT_EQ(std::string(controls::sentence(Barred::TooOld)),
              "The run started more than 30 days ago. GitHub runs it again only within 30 days.");
}

// Both fields are checked before anything is refused, so the pair "x" and "y" reports two errors,
// the run first. The largest run number taken is 9007199254740992, which is 2 to the power 53; one
// more is refused, as are zero, leading zeros and a sign.
TEST(WorkflowControls, CheckTheRunAndCommitTogether) {
    const std::string sha(40, 'c');
    const std::string run_field = "runId: Give GitHub's number, as digits.";
    const std::string sha_field =
        "expectedHeadSha: Give the run's head commit as 40 hexadecimal digits.";
    const struct {
        std::string run;
        std::string sha;
        // Which of the two it holds depends on the outcome. Refusals begin with " | " because
        // fields_of puts the general message in front.
        std::string expected;  // the fields refused, or the lower-case commit
    } cases[] = {
        {"123", std::string(40, 'C'), sha},
        {"9007199254740992", sha, sha},
        {"9007199254740993", sha, " | " + run_field},
        {"0", sha, " | " + run_field},
        {"00123", sha, " | " + run_field},
        {"-5", sha, " | " + run_field},
        {"12a", sha, " | " + run_field},
        {"12345678901234567", sha, " | " + run_field},
        {"", sha, " | " + run_field},
        {"5", std::string(39, 'c'), " | " + sha_field},
        {"5", std::string(39, 'c') + "g", " | " + sha_field},
        {"x", "y", " | " + run_field + " | " + sha_field},
    };
    for (const auto& c : cases) {
        auto got = changes::parts(c.run, c.sha);
        if (got) {
            // The commit comes back in lower case whichever case was given, while the run number
            // keeps its text as typed.
            EXPECT_EQ(got->expected_head.text(), c.expected) << c.run;
            EXPECT_EQ(got->run.text(), c.run) << c.run;
        } else {
            EXPECT_EQ(fields_of(got.error()), "Some input is not valid." + c.expected) << c.run;
        }
    }
}

// Like fields_of, but for the plain list of field errors that dispatch::start returns, so there is
// no general message in front and no separator before the first entry.
std::string start_errors(const dispatch::DispatchWorkflowInput& input) {
    auto got = dispatch::start(input);
    if (got) {
        // A word no field error can produce, since those contain a colon, so success and refusal
        // share one comparison.
        return "ok";
    }
    std::string out;
    for (const auto& f : got.error()) {
        out += (out.empty() ? "" : " | ") + f.field + ": " + f.message;
    }
    return out;
}

// The first member gets text that is no id of any kind. The cases that end in "ok" show that start
// neither parses nor checks it.
dispatch::DispatchWorkflowInput input(std::string workflow, std::string branch,
                                      std::vector<dispatch::WorkflowInputValue> inputs = {}) {
    return dispatch::DispatchWorkflowInput{"not looked at", std::move(workflow), std::move(branch),
                                           std::move(inputs)};
}

TEST(WorkflowDispatchInput, ChecksEachFieldAndReportsThemTogether) {
    const std::string workflow_refused =
        "workflowId: Give the workflow's number, or its file name ending .yml or .yaml.";
    const std::string branch_refused = "branch: Give a branch name git allows, of 1 to 255 bytes.";
    // A number follows the same limits as a run number. A file name needs something before its
    // extension, no slash, and the extension in lower case. The length limit is 255 with the
    // extension counted: 251 + 4 passes and 252 + 4 does not.
    const struct {
        std::string value;
        bool ok;
    } workflows[] = {
        {"ci.yml", true},
        {"deploy-prod.yaml", true},
        {"123", true},
        {"9007199254740992", true},
        {"9007199254740993", false},
        {"0123", false},
        {"", false},
        {".yml", false},
        {"a/ci.yml", false},
        {"ci.json", false},
        {"ci.YML", false},
        {"12345678901234567", false},
        {std::string(251, 'a') + ".yml", true},
        {std::string(252, 'a') + ".yml", false},
    };
    for (const auto& w : workflows) {
        // The branch is valid here, so the workflow is the sole possible cause of an error. The
        // branch loop below does the reverse.
        EXPECT_EQ(start_errors(input(w.value, "main")), w.ok ? "ok" : workflow_refused) << w.value;
    }
    // Stricter than the branch filter, which accepts a space: this name must also follow git's
    // rules for references. Some depend on position: "@" alone is refused but "@x" is fine, and a
    // part between slashes may not start with a dot or end in ".lock", so "x.lock/y" fails
    // although the whole name ends in "y".
    const struct {
        std::string value;
        bool ok;
    } branches[] = {
        {"feature/login", true},
        {"@x", true},
        {"café", true},
        {std::string(255, 'b'), true},
        {"-x", false},
        {"@", false},
        {"x.", false},
        {"a..b", false},
        {"a@{b", false},
        {"a b", false},
        {"a~1", false},
        {"a^1", false},
        {"a:b", false},
        {"a?", false},
        {"a*", false},
        {"a[b", false},
        {"a\\b", false},
        {"a/.b", false},
        {"a//b", false},
        {"/a", false},
        {"a/", false},
        {"x.lock", false},
        {"x.lock/y", false},
        {"", false},
        {std::string(256, 'b'), false},
        {"a\x7f", false},
        {"a\tb", false},
    };
    for (const auto& b : branches) {
        EXPECT_EQ(start_errors(input("ci.yml", b.value)), b.ok ? "ok" : branch_refused) << b.value;
    }
    // One more than the 25 allowed, with distinct names and valid values, so the count is the only
    // thing wrong with them.
    std::vector<dispatch::WorkflowInputValue> many;
    for (int i = 0; i < 26; ++i) {
        many.push_back({"in" + std::to_string(i), "v"});
    }
    // All three fields are wrong, and all three are reported, in the order workflow, branch,
    // inputs. Stopping at the first error would hide the others from the user.
    EXPECT_EQ(start_errors(input("0123", "a..b", many)),
              workflow_refused + " | " + branch_refused +
                  " | inputs: Give at most 25 inputs, each name once.");
}

// One reason is returned even when several apply, so the order is part of the result. An earlier
// input's bad value wins over a later input's bad name, and a bad name in third place wins over a
// repeat in the first two, so repeats are looked for after the names have been checked.
TEST(WorkflowDispatchInput, ChecksTheInputsInOrder) {
    using R = dispatch::InputsRefused;
    using V = dispatch::WorkflowInputValue;
    std::vector<V> twenty_five;
    for (int i = 0; i < 25; ++i) {
        twenty_five.push_back({"in" + std::to_string(i), "v"});
    }
    std::vector<V> twenty_six = twenty_five;
    twenty_six.push_back({"last", "v"});
    // 1,024 characters that take more bytes than that. It is accepted, so the value limit counts
    // characters.
    std::string wide;
    for (int i = 0; i < 1024; ++i) {
        wide += "ö";
    }
    const struct {
        const char* what;
        std::vector<V> given;
        // Count covers both too many inputs and a repeated name. Names are compared with their
        // case, so "env" and "Env" may stand together. An empty value is fine, an empty name is
        // not.
        std::optional<R> refused;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"25", twenty_five, std::nullopt},
        {"26", twenty_six, R::Count},
        {"a name twice", {{"env", "a"}, {"env", "b"}}, R::Count},
        {"names differing in case", {{"env", "a"}, {"Env", "b"}}, std::nullopt},
        {"a name of 100", {{std::string(100, 'n'), "v"}}, std::nullopt},
        {"a name of 101", {{std::string(101, 'n'), "v"}}, R::Name},
        {"an empty name", {{"", "v"}}, R::Name},
        {"build_type-2", {{"build_type-2", "v"}}, std::nullopt},
        {"build type", {{"build type", "v"}}, R::Name},
        {"a value of 1,024", {{"v", std::string(1024, 'x')}}, std::nullopt},
        {"1,024 wide characters", {{"v", wide}}, std::nullopt},
        {"a value of 1,025", {{"v", std::string(1025, 'x')}}, R::Value},
        {"an empty value", {{"v", ""}}, std::nullopt},
        {"tab and line breaks", {{"v", "a\tb\nc\rd"}}, std::nullopt},
        {"NUL", {{"v", std::string("a\0b", 3)}}, R::Value},
        {"escape", {{"v", "a\x1b"}}, R::Value},
        {"delete", {{"v", "a\x7f"}}, R::Value},
        {"U+0085", {{"v", "a\xc2\x85"}}, R::Value},
        {"a bad value before a bad name", {{"a", "\x1b"}, {"b c", "v"}}, R::Value},
        {"a bad name before a repeat", {{"a", "v"}, {"a", "v"}, {"b c", "v"}}, R::Name},
    };
    for (const auto& c : cases) {
        auto got = dispatch::inputs(c.given);
        EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), c.refused) << c.what;
    }
    auto kept = dispatch::inputs({{"b", "2"}, {"a", "1"}});
    ASSERT_TRUE(kept.has_value());
    // The inputs keep the order they were given in and are not sorted by name: "b" stays first.
    EXPECT_EQ(kept->items().at(0).first.text(), "b");
    // The same refusals seen through start, which turns the reason into the sentence shown for the
    // "inputs" field.
    EXPECT_EQ(start_errors(input("ci.yml", "main", {{"a", "\x1b"}})),
              "inputs: Give each input a value of at most 1,024 characters with no NUL or control "
              "character but tab and line breaks.");
    EXPECT_EQ(start_errors(input("ci.yml", "main", {{"a b", "v"}})),
              "inputs: Give each input a name of 1 to 100 letters, digits, - and _.");
}

TEST(WorkflowDispatchFind, MatchesTheNumberOrTheFileNameExactly) {
    using S = live::workflows::WorkflowState;
    // The fourth record is a trap: its file name is "7", while the number 7 belongs to the CI
    // record. Looking up "7" must give CI, so digits are matched against the id and not against
    // file names.
    const std::vector<live::workflows::Workflow> records = {
        workflow("Build", ".github/workflows/build.yml", 123, S::Active),
        workflow("CI", ".github/workflows/ci.yml", 7, S::Active),
        workflow("Old", ".github/workflows/old.yml", 8, S::DisabledManually),
        workflow("Named by number", ".github/workflows/7", 9, S::Active),
        workflow("Bare", "bare.yaml", 10, S::DisabledInactivity),
    };
    // A file name is compared with the part of the path after the last slash, or with the whole
    // path when it has none, as for "bare.yaml". Case and extension must match: "CI.yml" and
    // "build.yaml" are missing.
    const struct {
        std::string id;
        dispatch::Found found;
        std::uint64_t number;
    } cases[] = {
        {"ci.yml", dispatch::Found::Active, 7},      {"CI.yml", dispatch::Found::Missing, 0},
        {"123", dispatch::Found::Active, 123},       {"7", dispatch::Found::Active, 7},
        {"old.yml", dispatch::Found::Inactive, 8},   {"bare.yaml", dispatch::Found::Inactive, 10},
        {"build.yaml", dispatch::Found::Missing, 0}, {"99", dispatch::Found::Missing, 0},
    };
    for (const auto& c : cases) {
        auto id = source_exchange::parts::WorkflowId::parse(c.id);
        ASSERT_TRUE(id.has_value()) << c.id;
        const auto got = dispatch::find(records, *id);
        EXPECT_EQ(got.found, c.found) << c.id;
        // A missing workflow has no record, written here as 0. An inactive one still comes with
        // its record, so the caller can tell which workflow was found and that it cannot be
        // started.
        EXPECT_EQ(got.record == nullptr ? 0 : got.record->id, c.number) << c.id;
    }
}

}  // namespace
}  // namespace hub::work::projects::workflows
