#pragma once

// The values behind the pull request objects: one pull request as GitHub
// gave it, cut and narrowed once when it is made, with the repository and
// freshness its later reads use; its mergeability; a page of them. The
// builders read nothing and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "paging.hpp"
#include "provider_github/live/pulls.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::pull_requests::views {

namespace pulls = provider_github::live::pulls;

inline constexpr std::size_t title_characters = 300;
inline constexpr std::size_t body_characters = 20000;
inline constexpr std::size_t most_labels = 20;
inline constexpr std::int64_t largest_int = 2147483647;

// The repository a view was read from and the freshness asked by the request
// that made it, so that the view's later reads ask the same way; GitHub's
// web origin for page addresses that cannot be shown as GitHub gave them.
struct Asked {
    forge::Target target;
    bool fresh = false;
    std::string web_origin;
};

enum class PullRequestState : std::uint8_t { Open, Closed, Merged };
enum class MergeState : std::uint8_t {
    Clean,
    Unstable,
    Conflict,
    Blocked,
    Behind,
    Draft,
    Unknown,
};
using MergeMethod = pulls::MergeMethod;

struct Mergeability {
    MergeState state = MergeState::Unknown;
    bool can_merge = false;
    friend bool operator==(const Mergeability&, const Mergeability&) = default;
};

// Not read (a view from a list page), or read: none for a pull request that
// is not open, else its mergeability.
struct KnownMergeability {
    bool read = false;
    std::optional<Mergeability> value;
};

struct PullRequestView {
    std::string repository;  // the hub's id, lower case
    std::int32_t number = 0;
    std::uint64_t full_number = 0;  // GitHub's own, which later reads ask for
    std::string title;
    PullRequestState state = PullRequestState::Open;
    bool draft = false;
    std::string author_login;
    std::string head_branch;
    std::string head_sha;
    std::string base_branch;
    bool from_fork = false;
    std::optional<std::string> head_repository;
    std::vector<std::string> labels;
    clock::Instant created_at;
    clock::Instant updated_at;
    std::optional<clock::Instant> merged_at;
    std::string url;
    std::optional<std::string> body;
    bool body_cut = false;
    std::optional<std::uint64_t> comment_count;
    KnownMergeability known_mergeability;
    Asked asked;
};

struct PullRequestEdge {
    std::string cursor;
    PullRequestView node;
};

struct PullRequestConnection {
    std::vector<PullRequestEdge> edges;
    paging::PageEnd page;
    forge::ForgeRead read;
    Asked asked;
};

// The one rule of both reads: none when the pull request is not open; else
// the state by GitHub's word, mergeable only when clean (or has_hooks), not a
// draft and GitHub's flag is true.
std::optional<Mergeability> mergeability(const pulls::PullDetail& detail);

// The view of a list page's pull request: mergeability not read, the
// comment count when GitHub gave one.
PullRequestView pull_request(pulls::PullRequest pull, const Asked& asked);
// The view of one pull request read alone, its mergeability worked out.
PullRequestView detailed(pulls::PullDetail detail, const Asked& asked);

// A number capped at the largest GraphQL Int.
std::int32_t capped(std::uint64_t n);

// "OPEN", "CLOSED", "MERGED"
std::string_view api_name(PullRequestState state);
// "CLEAN", ... "UNKNOWN"
std::string_view api_name(MergeState state);
// "MERGE", "SQUASH", "REBASE"
std::string_view api_name(MergeMethod method);
// The method of an API name; none for any other text.
std::optional<MergeMethod> method_named(std::string_view name);

}  // namespace hub::work::projects::pull_requests::views
