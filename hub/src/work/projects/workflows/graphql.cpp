/*
 * Resolves the `workflows`, `workflowRuns` and `workflowRun` fields against GitHub. Each resolver
 * reads its arguments, asks the guard for a verdict, turns the repository into a target, builds a
 * request and hands it with its keeping rule to `forge::read`; the reply is then parsed and passed
 * to `views`. `Query::component` registers the types and attaches the resolvers. Of the three,
 * only the runs page accepts a kept reply that covers for a failed read. `jobs_rules` and
 * `gone_answers` also serve the `jobs` field that `views` resolves.
 */
#include "work/projects/workflows/graphql.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <utility>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "provider_github/live/runs.hpp"
#include "provider_github/live/workflows.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/asked.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/pages.hpp"
#include "work/projects/workflows/views.hpp"

namespace hub::work::projects::workflows::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

constexpr std::int32_t default_first = 20;
constexpr std::size_t longest_branch = 255;

// Absent, null and non-string arguments all read as an empty text, so this fits only arguments the
// schema declares non-null, such as `repository` and `runId`.
std::string text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Keeps absent apart from empty: a missing `branch` means no filter, while an empty one reaches
// `branch` as text and is refused.
std::optional<std::string> optional_text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

bool fresh_arg(const gql::ResolveContext& c) {
    const json::value* v = c.arg("fresh");
    return v != nullptr && v->is_bool() && v->get_bool();
}

// The range is not checked here; `forge::paging` gets the number together with
// `largest_runs_page`.
std::int64_t first_arg(const gql::ResolveContext& c) {
    const json::value* v = c.arg("first");
    return v != nullptr && v->is_int64() ? v->get_int64() : default_first;
}

// The names compared are those `views` registers for "WorkflowRunStatus". A name added there needs
// a case here too, since a text that matches none gives no filter, the same as null.
std::optional<live::runs::RunFilterStatus> status_arg(const gql::ResolveContext& c) {
    const json::value* v = c.arg("status");
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    const auto& name = v->get_string();
    if (name == "QUEUED") {
        return live::runs::RunFilterStatus::Queued;
    }
    if (name == "IN_PROGRESS") {
        return live::runs::RunFilterStatus::InProgress;
    }
    if (name == "COMPLETED") {
        return live::runs::RunFilterStatus::Completed;
    }
    return std::nullopt;
}

// A kept reply that stands in for a failed read is refused by the reads
// that show no read stamp: the failure itself is the answer.
api_errors::Result<void> current(const forge::Outcome& outcome) {
    if (outcome.stale) {
        return std::unexpected(forge::refused(*outcome.stale));
    }
    return {};
}

asio::awaitable<Resolved> workflows_field(const gql::ResolveContext& c) {
    const std::string repository = text_arg(c, "repository");
    const bool fresh = fresh_arg(c);
    // The verdict comes before `forge::target`, so a refused caller gets the refusal whatever
    // repository was named.
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // Copied now because `target` is moved into the read below, and the links of the list need the
    // address afterwards.
    const std::string repository_url = target->html_url;
    forge::Built request = live::workflows::list_request(target->full_name, 1);
    forge::ReplyRules rules = forge::kept_for(workflows_kept, fresh);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, std::move(*target),
                                        gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // The test above is for a read that failed, this one for a read that found nothing. For a list
    // that means the repository itself.
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    // Must come before the parsing, or the kept body would be shown as if it were current.
    if (auto now = current(**outcome); !now) {
        co_return std::unexpected(std::move(now.error()));
    }
    auto records = forge::parsed(**outcome, live::workflows::list_parse);
    if (!records) {
        co_return std::unexpected(std::move(records.error()));
    }
    co_return views::output(views::workflows(std::move(*records), repository_url));
}

asio::awaitable<Resolved> workflow_runs_field(const gql::ResolveContext& c) {
    const std::string repository = text_arg(c, "repository");
    std::optional<std::string> branch_text = optional_text_arg(c, "branch");
    const auto status = status_arg(c);
    const std::int64_t first = first_arg(c);
    const std::optional<std::string> after = optional_text_arg(c, "after");
    const bool fresh = fresh_arg(c);
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // Checked after the repository, so when both are wrong the caller sees the repository's error.
    auto branch_name = branch(std::move(branch_text));
    if (!branch_name) {
        co_return std::unexpected(std::move(branch_name.error()));
    }
    std::optional<std::string_view> cursor;
    if (after) {
        cursor = *after;
    }
    auto ask = forge::paging(first, cursor, largest_runs_page);
    if (!ask) {
        co_return std::unexpected(std::move(ask.error()));
    }
    const bool filtered = branch_name->has_value() || status.has_value();
    live::runs::RunFilter filter{std::move(*branch_name), status};
    // Copies the target before the read takes it by move. Each run view needs the repository and
    // the `fresh` choice later, for its link and for reading its jobs.
    forge::Asked asked{*target, fresh};
    forge::Built request = live::runs::list_request(target->full_name, filter, ask->page_number);
    forge::ReplyRules rules = forge::kept_for(runs_kept, fresh);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, std::move(*target),
                                        gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("repository"));
    }
    // `current` is not called here: `forge::stamp` puts the state of the read into the connection,
    // so an old page can be shown as such.
    auto runs = forge::parsed(**outcome, live::runs::list_parse);
    if (!runs) {
        co_return std::unexpected(std::move(runs.error()));
    }
    const std::size_t count = runs->size();
    // A page that is not full is the last one. A full page suggests another, except at the
    // filtered limit: with a filter a full page 9 gives true and a full page 10 gives false, while
    // without one a full page 10 also gives true.
    const bool more =
        count >= forge::github_page_items && (!filtered || ask->page_number < last_filtered_page);
    auto cut = forge::cursor::cut(ask->skip, ask->page_number, ask->first, count, more);
    // `views::run` takes `asked` by value, so each run gets its own copy. Moving it here would
    // leave the second run without a repository.
    auto paged = forge::page(
        std::move(*runs), std::move(cut), [&asked](std::string cursor, live::runs::Run run) {
            return views::RunEdge{std::move(cursor), views::run(std::move(run), asked)};
        });
    views::RunConnection connection{std::move(paged.edges), std::move(paged.end),
                                    forge::stamp(**outcome)};
    co_return views::output(std::move(connection));
}

asio::awaitable<Resolved> workflow_run_field(const gql::ResolveContext& c) {
    const std::string repository = text_arg(c, "repository");
    const std::string run_id = text_arg(c, "runId");
    const bool fresh = fresh_arg(c);
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(c, repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // A run number may not fit Int, so it arrives as text. A text that is refused here ends with
    // an error on `runId` before the run is requested.
    auto number = forge::digits(run_id, "runId");
    if (!number) {
        co_return std::unexpected(std::move(number.error()));
    }
    forge::Asked asked{*target, fresh};
    forge::Built request = live::runs::one_request(target->full_name, *number);
    forge::ReplyRules rules = forge::kept_for(run_kept, fresh);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, std::move(*target),
                                        gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // Unlike in the two lists, finding nothing is a normal answer here: the field is nullable.
    if (!*outcome) {
        co_return gql::Output(nullptr);
    }
    if (auto now = current(**outcome); !now) {
        co_return std::unexpected(std::move(now.error()));
    }
    auto run = forge::parsed(**outcome, live::runs::one_parse);
    if (!run) {
        co_return std::unexpected(std::move(run.error()));
    }
    co_return views::output(views::run(std::move(*run), std::move(asked)));
}

using forge::fields::argument;

}  // namespace

forge::Answers gone_answers() {
    forge::Answers answers;
    answers.gone = std::string(forge::failure::gone_words);
    return answers;
}

forge::ReplyRules jobs_rules(bool fresh) {
    return engine::sources::live::replies::On{jobs_kept, settled_jobs_kept, jobs_settled, nullptr,
                                              fresh};
}

bool jobs_settled(std::string_view body) {
    // `jobs_parse` takes a whole reply while only the body is at hand, so the body is wrapped in
    // one with status 200.
    source_exchange::SourceReply reply;
    reply.status = 200;
    reply.body = std::string(body);
    auto jobs = live::runs::jobs_parse(reply);
    // The empty list needs its own test: `all_of` is true for no elements, and a reply without
    // jobs would then be kept for 600 seconds instead of 15.
    if (!jobs || jobs->jobs.empty()) {
        return false;
    }
    return std::ranges::all_of(jobs->jobs, [](const live::runs::Job& j) {
        return j.status == live::RunStatus::Completed;
    });
}

api_errors::Result<std::optional<std::string>> branch(std::optional<std::string> text) {
    if (!text) {
        return std::optional<std::string>();
    }
    const std::string& t = *text;
    // `ok` is also the loop's condition, so a text of the wrong length is not scanned and the scan
    // stops at the first refused byte. The length is in bytes: 200 two-byte letters are 400 and
    // too long.
    bool ok = !t.empty() && t.size() <= longest_branch;
    for (std::size_t i = 0; ok && i < t.size(); ++i) {
        // Where `char` is signed, bytes from 0x80 up would be negative without the cast and fail
        // the test against 0x20, refusing names that are not ASCII.
        const auto b = static_cast<unsigned char>(t[i]);
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        const bool c1 = b == 0xC2 && i + 1 < t.size() &&
                        static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(t[i + 1]) <= 0x9F;
        // For example 0xC2 0x85 is refused as a control character, while 0xC2 0xA0 passes because
        // its second byte is above 0x9F.
        ok = b >= 0x20 && b != 0x7F && !c1;
    }
    if (!ok) {
        return std::unexpected(api_errors::invalid({api_errors::FieldError::make(
            "branch", "Give a branch name of 1 to 255 bytes with no control character.")}));
    }
    return text;
}

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    views::register_types(builder);
    gql::Field list = gql::field("workflows", "[Workflow!]!",
                                 "Every workflow of the repository, at most 100, by name.");
    list.args = {argument("repository", "ID!"), argument("fresh", "Boolean", json::value(false))};
    list.resolve_async = workflows_field;
    fields.push_back(std::move(list));

    gql::Field runs = gql::field("workflowRuns", "WorkflowRunConnection!",
                                 "Newest first. A null `branch` means every branch, a null "
                                 "`status` every status. `first` is 1 to 50.");
    // `first_arg` falls back to the same `default_first`, so an omitted and a null `first` both
    // mean 20.
    runs.args = {argument("repository", "ID!"),
                 argument("branch", "String"),
                 argument("status", "WorkflowRunStatus"),
                 argument("first", "Int", json::value(default_first)),
                 argument("after", "String"),
                 argument("fresh", "Boolean", json::value(false))};
    runs.resolve_async = workflow_runs_field;
    fields.push_back(std::move(runs));

    gql::Field one = gql::field("workflowRun", "WorkflowRun",
                                "Null when the repository has no run with this number.");
    one.args = {argument("repository", "ID!"), argument("runId", "ID!"),
                argument("fresh", "Boolean", json::value(false))};
    one.resolve_async = workflow_run_field;
    fields.push_back(std::move(one));
}

}  // namespace hub::work::projects::workflows::graphql
