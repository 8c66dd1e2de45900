/*
 * Reduces the parsed jobs of one run to a `JobsView` and describes that view to GraphQL as
 * "WorkflowJobs". `count` walks the listed jobs once and lets `tally` choose the counter for each;
 * `register_jobs` adds fields that only read the finished view, and `output` wraps it for the
 * resolver that asked. No GitHub request is made here.
 */
#include "work/projects/workflows/jobs.hpp"

#include <limits>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "graphql/define.hpp"
#include "work/projects/forge/arguments.hpp"

namespace hub::work::projects::workflows::jobs {

namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

constexpr std::uint64_t largest_int = std::numeric_limits<std::int32_t>::max();

// Returns the address of the counter instead of adding to it, so that `count` can both increment
// it and recognise a failed job by comparing with `&view.failed`. The pointer is never null and is
// valid as long as `view` stays in place.
std::int32_t* tally(JobsView& view, const live::runs::Job& job) {
    switch (job.status) {
        case live::RunStatus::Queued:
        case live::RunStatus::Waiting:
        case live::RunStatus::Requested:
        case live::RunStatus::Pending:
            return &view.queued;
        case live::RunStatus::InProgress:
            return &view.running;
        case live::RunStatus::Completed:
            // A completed job without a conclusion still has to land in some counter, and this
            // test also guards the dereference below.
            if (!job.conclusion) {
                return &view.other;
            }
            switch (*job.conclusion) {
                case live::Conclusion::Success:
                    return &view.succeeded;
                case live::Conclusion::Failure:
                case live::Conclusion::TimedOut:
                case live::Conclusion::ActionRequired:
                    return &view.failed;
                // Takes the remaining conclusions, such as cancelled and skipped, so a conclusion
                // added later is counted here without a warning.
                default:
                    return &view.other;
            }
        case live::RunStatus::Other:
            break;
    }
    return &view.other;
}

gql::Field on(std::string name, gql::TypeRef type, std::string description,
              Resolved (*get)(const JobsView&)) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    // `get` is a plain function pointer, so the getters passed in may not capture anything. The
    // null test turns a parent of another type into an internal error instead of a crash.
    f.resolve = [get](const gql::ResolveContext& c) -> Resolved {
        const JobsView* v = c.parent_as<JobsView>();
        if (v == nullptr) {
            return std::unexpected(api_errors::internal(
                std::string_view("a run's jobs were resolved on another value")));
        }
        return get(*v);
    };
    return f;
}

}  // namespace

JobsView count(const live::runs::Jobs& jobs) {
    JobsView view;
    // Capped while still 64 bits wide, because casting first could give a wrong or negative
    // number.
    view.total = static_cast<std::int32_t>(std::min(jobs.total_count, largest_int));
    // With 130 jobs of which 100 are listed, `total` is 130, `partial` is true and the five
    // counters add up to 100, not to `total`.
    view.partial = jobs.total_count > jobs.jobs.size();
    for (const live::runs::Job& job : jobs.jobs) {
        std::int32_t* counted = tally(view, job);
        ++*counted;
        // Only the names are limited: with 12 failed jobs `failed` is 12 and `failing` holds the
        // first 10.
        if (counted == &view.failed && view.failing.size() < failing_names) {
            view.failing.push_back(forge::text::cut(job.name, failing_name_chars).text);
        }
    }
    return view;
}

void register_jobs(gql::SchemaBuilder& builder) {
    std::vector<gql::Field> fields;
    fields.push_back(on("total", "Int!", "",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.total); }));
    fields.push_back(on("succeeded", "Int!", "",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.succeeded); }));
    fields.push_back(on("failed", "Int!", "",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.failed); }));
    fields.push_back(on("running", "Int!", "",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.running); }));
    fields.push_back(on("queued", "Int!", "",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.queued); }));
    fields.push_back(on("other", "Int!", "Skipped or cancelled.",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.other); }));
    fields.push_back(on("failing", "[String!]!",
                        "Up to 10 names of failed jobs, each at most 100 characters. Text from "
                        "GitHub.",
                        [](const JobsView& v) -> Resolved {
                            std::vector<gql::Output> out;
                            out.reserve(v.failing.size());
                            for (const std::string& name : v.failing) {
                                out.emplace_back(name);
                            }
                            return gql::Output::list(std::move(out));
                        }));
    fields.push_back(on("partial", "Boolean!",
                        "True: the run has more than 100 jobs; the counts cover the first 100.",
                        [](const JobsView& v) -> Resolved { return gql::Output(v.partial); }));
    gql::Type type = gql::object_type("WorkflowJobs", "", std::move(fields));
    // Must name the type that `output` wraps and the getters ask for, `JobsView`.
    type.origin = std::type_index(typeid(JobsView));
    builder.add(std::move(type));
}

gql::Output output(JobsView view) {
    return gql::Output::object(std::move(view));
}

}  // namespace hub::work::projects::workflows::jobs
