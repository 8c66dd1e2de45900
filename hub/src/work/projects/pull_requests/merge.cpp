/*
 * Decides whether a pull request may be merged, and turns a refusal into the sentence and error
 * code the API returns. `decide` works only on its arguments and returns at the first rule that
 * applies, so the order of its checks settles which reason the caller sees. GitHub's merge state
 * comes last, with `by_flag` having the final word where that state does not itself refuse.
 * `error` joins `words` and `code` for one refusal.
 */
#include "work/projects/pull_requests/merge.hpp"

#include <algorithm>

namespace hub::work::projects::pull_requests::merge {

namespace pulls = provider_github::live::pulls;

namespace {

// Compares hex digits without regard to ASCII case. The length test comes first, so a shortened
// commit does not match the full one and the loop stays within both texts.
bool same_commit(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Clean: by GitHub's mergeable flag.
Decision by_flag(const pulls::PullDetail& pull) {
    // The flag has three states: unset means GitHub has no answer yet, which asks for another try
    // instead of reporting a conflict.
    if (!pull.mergeable) {
        return Refusal::NotComputed;
    }
    return *pull.mergeable ? Decision(Merge{}) : Decision(Refusal::Conflict);
}

}  // namespace

std::string_view words(Refusal refusal) {
    switch (refusal) {
        case Refusal::Closed:
            return "It cannot merge now: it is closed.";
        case Refusal::Draft:
            return "It cannot merge now: it is a draft.";
        case Refusal::Conflict:
            return "It cannot merge now: it has a conflict.";
        case Refusal::Blocked:
            return "It cannot merge now: a required check or review is missing.";
        case Refusal::Behind:
            return "It cannot merge now: the base branch moved. Update the branch.";
        case Refusal::ChecksFailing:
            return "It cannot merge now: a check failed or still runs. Merge it alone with "
                   "allowFailingChecks.";
        case Refusal::NotComputed:
            return "GitHub has not worked out whether it can merge. Try again.";
        case Refusal::HeadMoved:
            return "The pull request changed since you looked. Read it again.";
        case Refusal::MethodsUnknown:
            return "The hub cannot see which merge methods the repository allows. Give the "
                   "GitHub App Contents write.";
        case Refusal::MethodRefused:
            return "The repository does not allow that merge method.";
        case Refusal::ForkAlone:
            return "It is from a fork: merge it alone, after you type its head repository.";
        case Refusal::ForkUnconfirmed:
            return "It is from a fork: set forkConfirmed to its head repository to merge it.";
        case Refusal::ForkByAgent:
            return "An AI agent cannot merge a pull request from a fork. The operator merges it.";
    }
    return "It cannot merge now: it is closed.";
}

api_errors::ErrorCode code(Refusal refusal) {
    // Depends on the order of the enum: the fork kinds stand last, from ForkAlone on. A new
    // refusal placed after them becomes FORBIDDEN, one placed before them CONFLICT.
    return refusal >= Refusal::ForkAlone ? api_errors::ErrorCode::Forbidden
                                         : api_errors::ErrorCode::Conflict;
}

api_errors::ApiError error(Refusal refusal) {
    return api_errors::coded(words(refusal), code(refusal));
}

Decision decide(const pulls::PullDetail& pull, std::span<const views::MergeMethod> allowed,
                const Ask& ask) {
    // Ahead of every refusal, so asking again after a merge gives AlreadyMerged even when the head
    // differs or the fork is unconfirmed.
    if (pull.pull.state == pulls::PullState::Merged) {
        return AlreadyMerged{};
    }
    if (pull.pull.from_fork) {
        // Tested before the agent rule, so an agent's bulk merge of a fork is told ForkAlone, not
        // ForkByAgent.
        if (ask.bulk) {
            return Refusal::ForkAlone;
        }
        if (ask.agent) {
            return Refusal::ForkByAgent;
        }
        // The names must match exactly, letter case included. When GitHub gives no head
        // repository, no text can confirm the fork.
        if (!pull.pull.head_repository || !ask.fork_confirmed ||
            *ask.fork_confirmed != *pull.pull.head_repository) {
            return Refusal::ForkUnconfirmed;
        }
    }
    if (pull.pull.state == pulls::PullState::Closed) {
        return Refusal::Closed;
    }
    if (!same_commit(pull.pull.head_sha, ask.expected_head_sha)) {
        return Refusal::HeadMoved;
    }
    if (pull.pull.draft) {
        return Refusal::Draft;
    }
    // An empty list means the methods could not be read, so it gets its own refusal; the search
    // below would otherwise report MethodRefused.
    if (allowed.empty()) {
        return Refusal::MethodsUnknown;
    }
    if (std::find(allowed.begin(), allowed.end(), ask.method) == allowed.end()) {
        return Refusal::MethodRefused;
    }
    switch (pull.mergeable_state) {
        case pulls::MergeableState::Clean:
        case pulls::MergeableState::HasHooks:
            return by_flag(pull);
        case pulls::MergeableState::Unstable:
            // A bulk merge is refused here even with `allow_failing_checks` set; only a single
            // merge can use it.
            if (ask.bulk || !ask.allow_failing_checks) {
                return Refusal::ChecksFailing;
            }
            // Allowing failing checks does not skip the flag: an unset one still gives NotComputed
            // and a false one Conflict.
            return by_flag(pull);
        case pulls::MergeableState::Dirty:
            return Refusal::Conflict;
        case pulls::MergeableState::Blocked:
            return Refusal::Blocked;
        case pulls::MergeableState::Behind:
            return Refusal::Behind;
        case pulls::MergeableState::Draft:
            return Refusal::Draft;
        case pulls::MergeableState::Unknown:
            break;
    }
    return Refusal::NotComputed;
}

}  // namespace hub::work::projects::pull_requests::merge
