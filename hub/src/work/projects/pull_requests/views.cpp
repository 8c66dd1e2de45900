/*
 * Builds the API's view of a pull request from what GitHub returned, and maps states and merge
 * methods to their API names. `pull_request` does the shared work of cutting, capping and moving
 * fields; `detailed` calls it and adds the mergeability that only a single read carries. Each view
 * keeps a copy of `asked`, so later reads can use the same repository and freshness.
 */
#include "work/projects/pull_requests/views.hpp"

#include <algorithm>
#include <utility>

#include "work/projects/forge/arguments.hpp"

namespace hub::work::projects::pull_requests::views {

namespace {

// HasHooks is folded into Clean, the same pairing `merge::decide` uses. Unknown shares the return
// after the switch, which also covers a value outside the enum.
MergeState state_of(pulls::MergeableState word) {
    switch (word) {
        case pulls::MergeableState::Clean:
        case pulls::MergeableState::HasHooks:
            return MergeState::Clean;
        case pulls::MergeableState::Unstable:
            return MergeState::Unstable;
        case pulls::MergeableState::Dirty:
            return MergeState::Conflict;
        case pulls::MergeableState::Blocked:
            return MergeState::Blocked;
        case pulls::MergeableState::Behind:
            return MergeState::Behind;
        case pulls::MergeableState::Draft:
            return MergeState::Draft;
        case pulls::MergeableState::Unknown:
            break;
    }
    return MergeState::Unknown;
}

PullRequestState state_of(pulls::PullState state) {
    switch (state) {
        case pulls::PullState::Open:
            return PullRequestState::Open;
        case pulls::PullState::Closed:
            return PullRequestState::Closed;
        case pulls::PullState::Merged:
            return PullRequestState::Merged;
    }
    return PullRequestState::Closed;
}

// GitHub's address when it is an https one, else the repository's page on
// the configured origin with "/pull/N".
std::string page_address(const std::string& given, const Asked& asked, std::uint64_t number) {
    // Only an address that `shown_as_given` accepts is passed on; the fallback is built from
    // `asked` and the number, using nothing of the refused text.
    if (forge::reach::shown_as_given(given)) {
        return given;
    }
    return forge::reach::web_address(asked.web_origin, asked.target.full_name) + "/pull/" +
           std::to_string(number);
}

}  // namespace

std::int32_t capped(std::uint64_t n) {
    // The minimum is taken in 64 bits, before narrowing: 4294967301 becomes 2147483647, where a
    // bare cast would give 5.
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, largest_int));
}

std::optional<Mergeability> mergeability(const pulls::PullDetail& detail) {
    if (detail.pull.state != pulls::PullState::Open) {
        return std::nullopt;
    }
    Mergeability m;
    m.state = state_of(detail.mergeable_state);
    // `mergeable` is optional, so comparing it with true rejects both false and not yet computed.
    // An Unstable pull request gives false here, although `merge::decide` may let it through when
    // failing checks are allowed.
    m.can_merge = m.state == MergeState::Clean && !detail.pull.draft && detail.mergeable == true;
    return m;
}

PullRequestView pull_request(pulls::PullRequest pull, const Asked& asked) {
    PullRequestView v;
    v.repository = asked.target.repository.to_string();
    v.number = capped(pull.number);
    // Kept beside the capped number because the cap loses the real value, and later reads must ask
    // GitHub for the real one.
    v.full_number = pull.number;
    v.title = forge::text::cut(std::move(pull.title), title_characters).text;
    v.state = state_of(pull.state);
    v.draft = pull.draft;
    v.author_login = std::move(pull.author);
    v.head_branch = std::move(pull.head_ref);
    v.head_sha = std::move(pull.head_sha);
    v.base_branch = std::move(pull.base_ref);
    v.from_fork = pull.from_fork;
    v.head_repository = std::move(pull.head_repository);
    // Keeps the first 20 labels in the order GitHub gave them. The size test matters because
    // `resize` would pad a shorter list with empty labels.
    if (pull.labels.size() > most_labels) {
        pull.labels.resize(most_labels);
    }
    v.labels = std::move(pull.labels);
    v.created_at = pull.created_at;
    v.updated_at = pull.updated_at;
    v.merged_at = pull.merged_at;
    v.url = page_address(pull.html_url, asked, pull.number);
    // A missing body stays unset and `body_cut` stays false, so it differs from a body that is
    // present but empty.
    if (pull.body) {
        auto kept = forge::text::cut(std::move(*pull.body), body_characters);
        v.body = std::move(kept.text);
        v.body_cut = kept.cut;
    }
    v.comment_count = pull.comments;
    v.asked = asked;
    return v;
}

PullRequestView detailed(pulls::PullDetail detail, const Asked& asked) {
    // Must come before the next line, which moves `detail.pull` away while the rule still needs
    // its state and draft flag.
    auto known = mergeability(detail);
    PullRequestView v = pull_request(std::move(detail.pull), asked);
    // Set even when `known` is empty: read without a value means the pull request is not open,
    // while not read means nobody looked.
    v.known_mergeability.read = true;
    v.known_mergeability.value = known;
    return v;
}

std::string_view api_name(PullRequestState state) {
    switch (state) {
        case PullRequestState::Open:
            return "OPEN";
        case PullRequestState::Closed:
            return "CLOSED";
        case PullRequestState::Merged:
            return "MERGED";
    }
    return "CLOSED";
}

std::string_view api_name(MergeState state) {
    switch (state) {
        case MergeState::Clean:
            return "CLEAN";
        case MergeState::Unstable:
            return "UNSTABLE";
        case MergeState::Conflict:
            return "CONFLICT";
        case MergeState::Blocked:
            return "BLOCKED";
        case MergeState::Behind:
            return "BEHIND";
        case MergeState::Draft:
            return "DRAFT";
        case MergeState::Unknown:
            break;
    }
    return "UNKNOWN";
}

std::string_view api_name(MergeMethod method) {
    switch (method) {
        case MergeMethod::Merge:
            return "MERGE";
        case MergeMethod::Squash:
            return "SQUASH";
        case MergeMethod::Rebase:
            return "REBASE";
    }
    return "MERGE";
}

std::optional<MergeMethod> method_named(std::string_view name) {
    // Searches through `api_name`, so both directions share one spelling. The match is exact:
    // "SQUASH" is found, "squash" is not. A new method must be added to this list too, or its name
    // will not be recognised.
    for (MergeMethod m : {MergeMethod::Merge, MergeMethod::Squash, MergeMethod::Rebase}) {
        if (api_name(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace hub::work::projects::pull_requests::views
