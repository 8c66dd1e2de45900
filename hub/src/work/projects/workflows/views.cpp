/*
 * Turns parsed GitHub records into the views that GraphQL shows, and registers the object and enum
 * types that read them. `run` and `workflows` do the deriving up front (states, permitted actions,
 * links, order), so nearly every field getter just returns a stored member. The exception is
 * `jobs`, which makes its own GitHub read when selected, using the `asked` value that `run` stored
 * in the view. The resolvers call `run` or `workflows` first and then the matching `output`;
 * `register_types` has to put the types into the schema.
 */
#include "work/projects/workflows/views.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "graphql/define.hpp"
#include "provider_github/live/order.hpp"
#include "scalars.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/fields.hpp"
#include "work/projects/forge/read.hpp"
#include "work/projects/workflows/graphql.hpp"
#include "work/projects/workflows/jobs.hpp"

namespace hub::work::projects::workflows::views {

namespace asio = boost::asio;
namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

constexpr std::uint64_t largest_int = std::numeric_limits<std::int32_t>::max();

// GraphQL's Int has 32 bits. The minimum is taken before the cast, so 3000000000 becomes
// 2147483647 rather than a negative number.
std::int32_t capped(std::uint64_t value) {
    return static_cast<std::int32_t>(std::min(value, largest_int));
}

using forge::fields::held;
using forge::fields::text_or_null;
using forge::fields::time;

// One shared error for a getter whose parent is not the expected view. It is passed to
// `forge::fields::on` as a function, so the error is built only when needed.
gql::Error elsewhere() {
    return api_errors::internal(
        std::string_view("a workflows object was resolved on another value"));
}

// Fixes the error for this area, so that each registration names only the view type, the field and
// its getter.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    return forge::fields::on<T>(std::move(name), std::move(type), std::move(description),
                                std::move(get), elsewhere);
}

// The type id ties the GraphQL type to the C++ view, so `T` must be the same type that the getters
// of its fields take.
template <class T>
void add(gql::SchemaBuilder& builder, gql::Type type) {
    forge::fields::add(builder, std::move(type), std::type_index(typeid(T)));
}

void add_enum(gql::SchemaBuilder& builder, std::string name, std::vector<std::string_view> values,
              std::type_index origin) {
    gql::Type type;
    type.kind = gql::TypeKind::Enum;
    type.name = std::move(name);
    for (std::string_view v : values) {
        type.values.push_back(gql::EnumValue{.name = std::string(v)});
    }
    type.origin = origin;
    builder.add(std::move(type));
}

// The run's jobs, one GitHub read each time it is selected: null when
// GitHub has no such run any more.
asio::awaitable<Resolved> jobs_field(const gql::ResolveContext& c) {
    // The parent is the `RunView` made by `run`, whether it came from a page's edge or from the
    // single run field.
    const RunView* v = held<RunView>(c);
    if (v == nullptr) {
        co_return std::unexpected(elsewhere());
    }
    // A copy, because the read takes the target by move while the view is const and still serves
    // the run's other fields. The request is built before that move, as it needs `full_name`.
    forge::Target target = v->asked.target;
    // The jobs follow the `fresh` choice made for the run itself, since this field has no argument
    // of its own.
    forge::ReplyRules rules = graphql::jobs_rules(v->asked.fresh);
    forge::Built request = live::runs::jobs_request(target.full_name, v->run, 1);
    auto outcome = co_await forge::read(std::move(rules), std::move(request), c, std::move(target),
                                        graphql::gone_answers());
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // No reply without an error means that the run is gone. Null fits, as the field is nullable,
    // and the run's other fields are still answered.
    if (!*outcome) {
        co_return gql::Output(nullptr);
    }
    // The summary carries no read stamp to say that it is old.
    if ((*outcome)->stale) {
        co_return std::unexpected(forge::refused(*(*outcome)->stale));
    }
    auto listed = forge::parsed(**outcome, live::runs::jobs_parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    co_return jobs::output(jobs::count(*listed));
}

// The texts must be exactly those that `api_name` returns, because the getters of `status` and
// `conclusion` answer with them. A value added to one place needs adding to the other.
void register_enums(gql::SchemaBuilder& builder) {
    add_enum(builder, "WorkflowRunStatus", {"QUEUED", "IN_PROGRESS", "COMPLETED"},
             std::type_index(typeid(WorkflowRunStatus)));
    add_enum(builder, "WorkflowConclusion",
             {"SUCCESS", "FAILURE", "CANCELLED", "SKIPPED", "TIMED_OUT", "ACTION_REQUIRED",
              "NEUTRAL", "STALE", "OTHER"},
             std::type_index(typeid(WorkflowConclusion)));
}

void register_run(gql::SchemaBuilder& builder) {
    using V = RunView;
    std::vector<gql::Field> f;
    f.push_back(on<V>("repository", "ID!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.repository); }));
    f.push_back(on<V>("id", "ID!",
                      "GitHub's run number across the repository, as digits (it does not fit "
                      "Int).",
                      [](const V& v) -> Resolved { return gql::Output(v.id); }));
    f.push_back(on<V>("workflowId", "ID!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.workflow_id); }));
    f.push_back(on<V>("name", "String!", "The workflow's name. Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.name); }));
    f.push_back(on<V>("runNumber", "Int!", "The count of runs of this workflow.",
                      [](const V& v) -> Resolved { return gql::Output(v.run_number); }));
    f.push_back(on<V>("attempt", "Int!", "",
                      [](const V& v) -> Resolved { return gql::Output(v.attempt); }));
    f.push_back(on<V>("event", "String!", "For example push, pull_request, workflow_dispatch.",
                      [](const V& v) -> Resolved { return gql::Output(v.event); }));
    f.push_back(on<V>("status", "WorkflowRunStatus!", "",
                      [](const V& v) -> Resolved { return gql::Output(api_name(v.status)); }));
    // The optional is tested first because `api_name` needs a real value; `conclusion_of` leaves
    // it empty until the run has completed.
    f.push_back(on<V>(
        "conclusion", "WorkflowConclusion", "Null until COMPLETED.", [](const V& v) -> Resolved {
            return v.conclusion ? gql::Output(api_name(*v.conclusion)) : gql::Output(nullptr);
        }));
    f.push_back(on<V>("branch", "String", "Null for a run with no branch. Text from GitHub.",
                      [](const V& v) -> Resolved { return text_or_null(v.branch); }));
    f.push_back(on<V>("headSha", "String!",
                      "40 lower-case hexadecimal digits; every confirmation shows it.",
                      [](const V& v) -> Resolved { return gql::Output(v.head_sha); }));
    f.push_back(on<V>("commitTitle", "String",
                      "The first line of the commit message, at most 200 characters. Text from "
                      "GitHub.",
                      [](const V& v) -> Resolved { return text_or_null(v.commit_title); }));
    f.push_back(on<V>("actorLogin", "String", "Text from GitHub.",
                      [](const V& v) -> Resolved { return text_or_null(v.actor_login); }));
    f.push_back(on<V>("fromFork", "Boolean!",
                      "True: the head commit is in another repository. The hub does not run such "
                      "a run again.",
                      [](const V& v) -> Resolved { return gql::Output(v.from_fork); }));
    f.push_back(on<V>("createdAt", "DateTime!", "",
                      [](const V& v) -> Resolved { return time(v.created_at); }));
    f.push_back(on<V>("updatedAt", "DateTime!", "",
                      [](const V& v) -> Resolved { return time(v.updated_at); }));
    // Nullable, unlike the two times above, so an absent start is given as null instead of being
    // passed to `time`.
    f.push_back(on<V>("startedAt", "DateTime", "", [](const V& v) -> Resolved {
        return v.started_at ? time(*v.started_at) : gql::Output(nullptr);
    }));
    f.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    // This flag and the two after it were computed in `run`. Change the rules there, and the
    // descriptions here with them.
    f.push_back(on<V>("rerunnable", "Boolean!", "COMPLETED and not fromFork.",
                      [](const V& v) -> Resolved { return gql::Output(v.rerunnable); }));
    f.push_back(
        on<V>("failedJobsRerunnable", "Boolean!",
              "rerunnable, and the conclusion is FAILURE, CANCELLED or TIMED_OUT.",
              [](const V& v) -> Resolved { return gql::Output(v.failed_jobs_rerunnable); }));
    f.push_back(on<V>("cancellable", "Boolean!", "QUEUED or IN_PROGRESS.",
                      [](const V& v) -> Resolved { return gql::Output(v.cancellable); }));
    // Built with `gql::field` and not with `on`, since its resolver is a coroutine that reads from
    // GitHub. A page of 50 runs with `jobs` selected can therefore mean 50 further reads.
    gql::Field jobs =
        gql::field("jobs", "WorkflowJobs", "Costs one GitHub request for each run when selected.");
    jobs.resolve_async = jobs_field;
    f.push_back(std::move(jobs));
    add<V>(builder, gql::object_type("WorkflowRun", "", std::move(f)));
}

void register_workflow(gql::SchemaBuilder& builder) {
    using V = WorkflowView;
    std::vector<gql::Field> f;
    f.push_back(on<V>("id", "ID!", "GitHub's workflow number, as digits.",
                      [](const V& v) -> Resolved { return gql::Output(v.id); }));
    f.push_back(on<V>("name", "String!", "Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.name); }));
    f.push_back(on<V>("path", "String!", "For example .github/workflows/ci.yml. Text from GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.path); }));
    f.push_back(on<V>("active", "Boolean!", "False: the workflow is disabled on GitHub.",
                      [](const V& v) -> Resolved { return gql::Output(v.active); }));
    f.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    add<V>(builder, gql::object_type("Workflow", "", std::move(f)));
}

void register_page(gql::SchemaBuilder& builder) {
    // Both calls register a type and return the reference that the fields `pageInfo` and `read`
    // below are declared with, so they come first.
    const gql::TypeRef page_info = paging::register_page_end(builder);
    const gql::TypeRef read = forge::register_forge_read(builder);
    {
        using V = RunEdge;
        std::vector<gql::Field> f;
        f.push_back(on<V>("cursor", "String!", "",
                          [](const V& v) -> Resolved { return gql::Output(v.cursor); }));
        // Passes the address of the run inside the edge, not a copy, so the edge has to stay alive
        // while the fields of the run are resolved.
        f.push_back(on<V>("node", "WorkflowRun!", "",
                          [](const V& v) -> Resolved { return gql::Output::object(&v.node); }));
        add<V>(builder, gql::object_type("WorkflowRunEdge", "", std::move(f)));
    }
    using V = RunConnection;
    std::vector<gql::Field> f;
    f.push_back(on<V>("edges", "[WorkflowRunEdge!]!", "", [](const V& v) -> Resolved {
        std::vector<gql::Output> out;
        out.reserve(v.edges.size());
        // Iterates by reference because addresses are handed out: a copy in the loop variable
        // would be gone before its fields are read. The edges belong to the connection, which must
        // not change meanwhile.
        for (const RunEdge& e : v.edges) {
            out.push_back(gql::Output::object(&e));
        }
        return gql::Output::list(std::move(out));
    }));
    f.push_back(on<V>("pageInfo", page_info, "",
                      [](const V& v) -> Resolved { return paging::output(v.page); }));
    f.push_back(
        on<V>("read", read, "", [](const V& v) -> Resolved { return forge::output(v.read); }));
    add<V>(builder, gql::object_type("WorkflowRunConnection", "", std::move(f)));
}

}  // namespace

// The in-progress case leaves the switch and shares the final return, which gives every path a
// result while the compiler can still warn about an enumerator that has no case.
std::string_view api_name(WorkflowRunStatus status) {
    switch (status) {
        case WorkflowRunStatus::Queued:
            return "QUEUED";
        case WorkflowRunStatus::Completed:
            return "COMPLETED";
        case WorkflowRunStatus::InProgress:
            break;
    }
    return "IN_PROGRESS";
}

std::string_view api_name(WorkflowConclusion conclusion) {
    // Indexed by the enum's numeric value, so the order must be that of the declaration: value 4
    // gives "TIMED_OUT". An enumerator added without a text here would read past the end or shift
    // the names.
    static constexpr std::string_view names[] = {
        "SUCCESS",         "FAILURE", "CANCELLED", "SKIPPED", "TIMED_OUT",
        "ACTION_REQUIRED", "NEUTRAL", "STALE",     "OTHER",
    };
    return names[static_cast<std::size_t>(conclusion)];
}

// Folds GitHub's finer states into three. The four that wait to begin become Queued. A state the
// parser did not know counts as InProgress, so such a run has no conclusion, can be cancelled and
// cannot be run again.
WorkflowRunStatus status_of(live::RunStatus status) {
    switch (status) {
        case live::RunStatus::Queued:
        case live::RunStatus::Waiting:
        case live::RunStatus::Requested:
        case live::RunStatus::Pending:
            return WorkflowRunStatus::Queued;
        case live::RunStatus::Completed:
            return WorkflowRunStatus::Completed;
        case live::RunStatus::InProgress:
        case live::RunStatus::Other:
            break;
    }
    return WorkflowRunStatus::InProgress;
}

// Expects the status already mapped by `status_of`. A conclusion that comes with an unfinished run
// is dropped, which keeps the promise that `conclusion` is null until COMPLETED; one that is not
// known becomes Other.
std::optional<WorkflowConclusion> conclusion_of(WorkflowRunStatus status,
                                                std::optional<live::Conclusion> conclusion) {
    if (status != WorkflowRunStatus::Completed || !conclusion) {
        return std::nullopt;
    }
    switch (*conclusion) {
        case live::Conclusion::Success:
            return WorkflowConclusion::Success;
        case live::Conclusion::Failure:
            return WorkflowConclusion::Failure;
        case live::Conclusion::Cancelled:
            return WorkflowConclusion::Cancelled;
        case live::Conclusion::Skipped:
            return WorkflowConclusion::Skipped;
        case live::Conclusion::TimedOut:
            return WorkflowConclusion::TimedOut;
        case live::Conclusion::ActionRequired:
            return WorkflowConclusion::ActionRequired;
        case live::Conclusion::Neutral:
            return WorkflowConclusion::Neutral;
        case live::Conclusion::Stale:
            return WorkflowConclusion::Stale;
        case live::Conclusion::Other:
            break;
    }
    return WorkflowConclusion::Other;
}

// Takes both arguments by value and moves their texts into the view. The order of the steps
// matters: the flags need `status` and `conclusion`, the fallback link needs `id`, and `asked` is
// given away last.
RunView run(live::runs::Run record, forge::Asked asked) {
    RunView v;
    v.repository = asked.target.repository.to_string();
    v.id = std::to_string(record.id);
    v.workflow_id = std::to_string(record.workflow_id);
    if (record.head_message) {
        v.commit_title = forge::text::cut(std::move(*record.head_message), commit_title_chars).text;
    }
    v.run_number = capped(record.run_number);
    v.attempt = capped(record.run_attempt);
    v.status = status_of(record.status);
    // Uses the mapped `v.status`, so it has to follow the line above.
    v.conclusion = conclusion_of(v.status, record.conclusion);
    v.from_fork = record.from_fork;
    v.rerunnable = v.status == WorkflowRunStatus::Completed && !v.from_fork;
    // A completed run that failed gives true for both rerun flags, and one that succeeded only for
    // `rerunnable`. The same failure from a fork gives false for both. `v.conclusion` is tested
    // before it is dereferenced, as a completed run may lack one.
    v.failed_jobs_rerunnable = v.rerunnable && v.conclusion &&
                               (*v.conclusion == WorkflowConclusion::Failure ||
                                *v.conclusion == WorkflowConclusion::Cancelled ||
                                *v.conclusion == WorkflowConclusion::TimedOut);
    // Exactly the opposite of completed, so no run is both cancellable and rerunnable.
    v.cancellable = v.status != WorkflowRunStatus::Completed;
    v.name = std::move(record.title);
    v.event = std::move(record.event);
    v.branch = std::move(record.head_branch);
    v.head_sha = std::move(record.head_sha);
    if (record.actor) {
        v.actor_login = std::move(record.actor->login);
    }
    v.created_at = record.created_at;
    v.updated_at = record.updated_at;
    v.started_at = record.run_started_at;
    // GitHub's own link is used only if `shown_as_given` accepts it; otherwise the link is built
    // from the repository's page, ending for run 42 in /actions/runs/42. The condition is
    // evaluated before the move, so it sees the full text.
    v.url = forge::reach::shown_as_given(record.html_url)
                ? std::move(record.html_url)
                : asked.target.html_url + "/actions/runs/" + v.id;
    // The number is kept beside the text in `id` because the request for the jobs is built from
    // it.
    v.run = record.id;
    // Last, because `repository` and the fallback link are read from `asked` above. `jobs_field`
    // takes its target and its `fresh` choice from here.
    v.asked = std::move(asked);
    return v;
}

std::string lower(std::string_view text) {
    return provider_github::live::order::lowered(text);
}

// Sorts by name without regard to case, then by path. `repository_url` is used only for workflows
// whose own link is not accepted. An empty list gives an empty result.
std::vector<WorkflowView> workflows(std::vector<live::workflows::Workflow> records,
                                    std::string_view repository_url) {
    // The lowered names are made once per record, not at each comparison of the sort.
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const auto& r : records) {
        keys.push_back(lower(r.name));
    }
    std::vector<std::size_t> order(records.size());
    // Positions are sorted in place of the records, so that `keys[i]` and `records[i]` keep
    // belonging together.
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Take "Lint", then "build" with path z.yml, then "Build" with path a.yml. The two builds have
    // equal keys, so the path decides and the order becomes 2, 1, 0. Records equal in both keep
    // GitHub's order, as the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (const int c = keys[a].compare(keys[b]); c != 0) {
            return c < 0;
        }
        return records[a].path < records[b].path;
    });
    std::vector<WorkflowView> out;
    out.reserve(records.size());
    for (const std::size_t i : order) {
        // Not const, since the texts are moved out of the record. Each position occurs once in
        // `order`, so no record is emptied twice.
        live::workflows::Workflow& r = records[i];
        WorkflowView v;
        v.id = std::to_string(r.id);
        v.active = r.state == live::workflows::WorkflowState::Active;
        if (forge::reach::shown_as_given(r.html_url)) {
            v.url = std::move(r.html_url);
        } else {
            // GitHub's Actions page of the workflow's file under the
            // repository's own page, the file name percent-encoded.
            const std::size_t slash = r.path.rfind('/');
            // For .github/workflows/ci.yml this is ci.yml; a path without a slash is taken whole.
            // It is a view into `r.path`, so the path may be moved only after the link has been
            // built.
            const std::string_view file = slash == std::string::npos
                                              ? std::string_view(r.path)
                                              : std::string_view(r.path).substr(slash + 1);
            v.url =
                forge::reach::web_address(std::string(repository_url) + "/actions/workflows", file);
        }
        v.name = std::move(r.name);
        v.path = std::move(r.path);
        out.push_back(std::move(v));
    }
    return out;
}

// `Query::component` calls this before it adds its fields, which refer to these types by name.
void register_types(gql::SchemaBuilder& builder) {
    register_enums(builder);
    jobs::register_jobs(builder);
    register_run(builder);
    register_workflow(builder);
    register_page(builder);
}

gql::Output output(RunView view) {
    return gql::Output::object(std::move(view));
}

// Each workflow is moved into an object of its own, so the list owns what it shows and `list` need
// not outlive the call.
gql::Output output(std::vector<WorkflowView> list) {
    std::vector<gql::Output> out;
    out.reserve(list.size());
    for (WorkflowView& w : list) {
        out.push_back(gql::Output::object(std::move(w)));
    }
    return gql::Output::list(std::move(out));
}

// The connection is moved in whole, which keeps the edges alive whose addresses the `edges` field
// hands out.
gql::Output output(RunConnection connection) {
    return gql::Output::object(std::move(connection));
}

}  // namespace hub::work::projects::workflows::views
