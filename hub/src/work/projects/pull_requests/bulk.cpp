/*
 * Turns whatever ended one entry of a bulk merge into a `PullRequestMerge`, and describes that
 * result to GraphQL. A refusal made before sending, a settled answer from GitHub and an error each
 * have their own builder, and all three go through `fixed`, so every result carries the caller's
 * repository and number. `output` then wraps the results as objects, which the field resolvers
 * registered here take back as their parent value.
 */
#include "work/projects/pull_requests/bulk.hpp"

#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "work/projects/forge/failure.hpp"

namespace hub::work::projects::pull_requests::bulk {

namespace gql = ::graphql;
namespace settled = source_exchange::change::settled;
using source_exchange::change::ChangeRefusal;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// Folds the finer refusals into what a caller can act on: the three fork refusals become one
// outcome, as do an unknown and a disallowed method. A refusal without a case of its own reads as
// NotMergeable, so a new one that means something else must be listed here.
MergeOutcome outcome_of(merge::Refusal refusal) {
    switch (refusal) {
        case merge::Refusal::NotComputed:
            return MergeOutcome::NotReady;
        case merge::Refusal::HeadMoved:
            return MergeOutcome::HeadMoved;
        case merge::Refusal::MethodsUnknown:
        case merge::Refusal::MethodRefused:
            return MergeOutcome::MethodRefused;
        case merge::Refusal::ForkAlone:
        case merge::Refusal::ForkUnconfirmed:
        case merge::Refusal::ForkByAgent:
            return MergeOutcome::ForkRefused;
        default:
            return MergeOutcome::NotMergeable;
    }
}

// Names the outcome of a merge that did not succeed; `sent` calls it only after ruling success
// out, so a successful answer given to it would come back as Failed.
MergeOutcome outcome_of(const source_exchange::change::Settled& outcome) {
    if (const auto* refused = std::get_if<settled::Refused>(&outcome)) {
        switch (refused->reason) {
            case ChangeRefusal::NotFound:
                return MergeOutcome::NotFound;
            case ChangeRefusal::HeadMoved:
                return MergeOutcome::HeadMoved;
            case ChangeRefusal::MergeRefused:
                return MergeOutcome::NotMergeable;
            default:
                return MergeOutcome::Failed;
        }
    }
    // Unclear stays apart from Failed because the merge may have happened, while FAILED tells the
    // caller that nothing was changed.
    if (std::holds_alternative<settled::Unclear>(outcome)) {
        return MergeOutcome::Unknown;
    }
    return MergeOutcome::Failed;
}

// The error's code from its extensions, or an empty string when it is absent or not a string, so
// that callers can compare without a check of their own.
std::string code_of(const api_errors::ApiError& error) {
    const auto* code = error.extensions.if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : std::string();
}

const PullRequestMerge* held(const gql::ResolveContext& c) {
    if (const auto* v = c.parent_as<PullRequestMerge>()) {
        return v;
    }
    return nullptr;
}

// Builds a field whose resolver first checks that its parent is a `PullRequestMerge`. A field
// attached to another type therefore answers with an internal error instead of reading a wrong
// object, and each `get` may take its value as present.
template <class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get](const gql::ResolveContext& c) -> Resolved {
        const PullRequestMerge* v = held(c);
        if (v == nullptr) {
            return std::unexpected(api_errors::internal(
                std::string_view("a merge result was resolved on another value")));
        }
        return get(*v);
    };
    return f;
}

// Used only for its `typeid`, as the origin of the `MergeOutcome` enum; being in the unnamed
// namespace, it is a type no other source file can share.
struct Origin {};

}  // namespace

// These names must match the values listed in `register_types`, since the `outcome` field puts out
// this text. The switch has no default, which lets a compiler warn about an outcome without a
// name; the last return covers only a value outside the enum.
std::string_view api_name(MergeOutcome outcome) {
    switch (outcome) {
        case MergeOutcome::Merged:
            return "MERGED";
        case MergeOutcome::AlreadyMerged:
            return "ALREADY_MERGED";
        case MergeOutcome::HeadMoved:
            return "HEAD_MOVED";
        case MergeOutcome::NotMergeable:
            return "NOT_MERGEABLE";
        case MergeOutcome::NotReady:
            return "NOT_READY";
        case MergeOutcome::ForkRefused:
            return "FORK_REFUSED";
        case MergeOutcome::MethodRefused:
            return "METHOD_REFUSED";
        case MergeOutcome::NotFound:
            return "NOT_FOUND";
        case MergeOutcome::Failed:
            return "FAILED";
        case MergeOutcome::Unknown:
            return "UNKNOWN";
        case MergeOutcome::NotAttempted:
            return "NOT_ATTEMPTED";
    }
    return "FAILED";
}

// The common base of the other builders. It leaves `merge_sha` unset, and copies `words`, so the
// view need not outlive the call.
PullRequestMerge fixed(const input::Entry& entry, MergeOutcome outcome, std::string_view words) {
    PullRequestMerge out;
    out.repository = entry.repository;
    out.number = views::capped(entry.number);
    out.outcome = outcome;
    out.message = std::string(words);
    return out;
}

PullRequestMerge refused(const input::Entry& entry, merge::Refusal refusal) {
    return fixed(entry, outcome_of(refusal), merge::words(refusal));
}

// `forge::failure::settled` decides between success and failure and supplies the failure's
// sentence; the outcome is then chosen from the original answer, because the worded error no
// longer holds its variant.
PullRequestMerge sent(const input::Entry& entry, const source_exchange::change::Settled& outcome) {
    auto worded = forge::failure::settled(outcome, forge::failure::Noun::PullRequest);
    if (worded) {
        PullRequestMerge out = fixed(entry, MergeOutcome::Merged, "Merged.");
        // Another kind of success still counts as merged, but has no commit to show, so `mergeSha`
        // is null.
        if (const auto* merged = std::get_if<settled::Merged>(&*worded)) {
            out.merge_sha = merged->commit.text();
        }
        return out;
    }
    return fixed(entry, outcome_of(outcome), worded.error().message);
}

// Only the code NOT_FOUND is singled out. An error with another code, or with none, becomes
// FAILED, and its message is passed on as it stands.
PullRequestMerge failed(const input::Entry& entry, const api_errors::ApiError& error) {
    return fixed(entry,
                 code_of(error) == "NOT_FOUND" ? MergeOutcome::NotFound : MergeOutcome::Failed,
                 error.message);
}

void register_types(gql::SchemaBuilder& builder) {
    gql::Type outcomes = gql::enum_type(
        "MergeOutcome", "",
        {{"MERGED", "", std::nullopt},
         {"ALREADY_MERGED", "It was merged before this request. Nothing was changed.",
          std::nullopt},
         {"HEAD_MOVED", "", std::nullopt},
         {"NOT_MERGEABLE", "Conflict, a failed or missing check, a draft, or closed.",
          std::nullopt},
         {"NOT_READY", "GitHub had not computed whether it can merge. Try again.", std::nullopt},
         {"FORK_REFUSED", "From a fork: merge it alone, with forkConfirmed.", std::nullopt},
         {"METHOD_REFUSED", "The repository does not allow this merge method.", std::nullopt},
         {"NOT_FOUND", "", std::nullopt},
         {"FAILED", "GitHub refused or could not be reached. Nothing was changed.", std::nullopt},
         {"UNKNOWN",
          "The request was sent and no answer came. It may be merged: read the list again.",
          std::nullopt},
         {"NOT_ATTEMPTED",
          "The hub stopped before it reached this one (90 seconds for the whole request).",
          std::nullopt}});
    outcomes.origin = std::type_index(typeid(Origin));
    builder.add(std::move(outcomes));

    using V = PullRequestMerge;
    std::vector<gql::Field> fields;
    fields.push_back(on("repository", "ID!", "",
                        [](const V& v) -> Resolved { return gql::Output(v.repository); }));
    fields.push_back(on("number", "Int!", "", [](const V& v) -> Resolved {
        return gql::Output(static_cast<std::int64_t>(v.number));
    }));
    fields.push_back(on("outcome", "MergeOutcome!", "",
                        [](const V& v) -> Resolved { return gql::Output(api_name(v.outcome)); }));
    fields.push_back(on("message", "String!", "Fixed words. Never a provider reply.",
                        [](const V& v) -> Resolved { return gql::Output(v.message); }));
    fields.push_back(on("mergeSha", "String", "Set for MERGED.", [](const V& v) -> Resolved {
        // The type "String" without an exclamation mark is what permits the null here.
        return v.merge_sha ? gql::Output(*v.merge_sha) : gql::Output(nullptr);
    }));
    gql::Type object = gql::object_type("PullRequestMerge", "", std::move(fields));
    object.origin = std::type_index(typeid(V));
    builder.add(std::move(object));
}

// Takes the results by value so that each can be moved into its object. The order stays that of
// the entries, which is how a caller matches results to its request, and an empty vector gives an
// empty list.
gql::Output output(std::vector<PullRequestMerge> results) {
    std::vector<gql::Output> out;
    out.reserve(results.size());
    for (PullRequestMerge& r : results) {
        out.push_back(gql::Output::object(std::move(r)));
    }
    return gql::Output::list(std::move(out));
}

}  // namespace hub::work::projects::pull_requests::bulk
