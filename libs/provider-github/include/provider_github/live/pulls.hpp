#pragma once

// Pull requests read live: a page of a repository's pull requests, one pull
// request with GitHub's mergeability verdict, and the merge methods the
// repository allows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live {

// The state filter of a pull request or issue list page.
enum class ListState : std::uint8_t { Open, Closed, All };

// "open", "closed", "all"
std::string_view word(ListState state);

namespace pulls {

enum class PullState : std::uint8_t { Open, Closed, Merged };
enum class MergeableState : std::uint8_t {
    Clean,
    Unstable,
    Dirty,
    Blocked,
    Behind,
    Draft,
    HasHooks,
    Unknown,
};
enum class MergeMethod : std::uint8_t { Merge, Squash, Rebase };

struct PullRequest {
    std::uint64_t number = 0;
    std::string title;
    std::string author;  // "ghost" when GitHub names no user
    PullState state = PullState::Open;
    bool draft = false;
    std::string head_ref;
    std::string head_sha;
    std::string base_ref;
    std::optional<std::string> head_repository;  // "owner/name"
    bool from_fork = false;
    std::vector<std::string> labels;
    std::optional<std::uint64_t> comments;
    std::string html_url;
    std::optional<std::string> body;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> merged_at;
    friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

struct PullDetail {
    PullRequest pull;
    std::optional<bool> mergeable;  // none while GitHub works it out
    MergeableState mergeable_state = MergeableState::Unknown;
};

struct Repo {
    std::uint64_t id = 0;
    std::string full_name;
};

struct Side {
    std::string ref;
    std::string sha;
    std::optional<Repo> repo;
};

// One pull request as GitHub gives it.
struct Raw {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::optional<bool> draft;
    std::optional<User> user;
    Side head;
    Side base;
    std::vector<Label> labels;
    std::optional<std::uint64_t> comments;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> merged_at;
    std::string html_url;
    std::optional<std::string> body;
    std::optional<bool> merged;
    std::optional<bool> mergeable;
    std::optional<std::string> mergeable_state;

    PullDetail into_detail() &&;
};

// The repository record, for its merge flags.
struct Settings {
    std::uint64_t id = 0;
    std::optional<bool> allow_merge_commit;
    std::optional<bool> allow_squash_merge;
    std::optional<bool> allow_rebase_merge;
};

std::expected<Request, Problem> list_request(std::string_view repository, ListState state,
                                             std::uint32_t page);
std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t number);
std::expected<Request, Problem> merge_methods_request(std::string_view repository);

std::expected<std::vector<PullRequest>, Problem> list_parse(const SourceReply& reply);
std::expected<PullDetail, Problem> one_parse(const SourceReply& reply);
std::expected<std::vector<MergeMethod>, Problem> merge_methods_parse(const SourceReply& reply);

}  // namespace pulls

template <>
struct Reads<pulls::Repo> {
    static std::optional<pulls::Repo> from(const json::Value& value);
};
template <>
struct Reads<pulls::Side> {
    static std::optional<pulls::Side> from(const json::Value& value);
};
template <>
struct Reads<pulls::Raw> {
    static std::optional<pulls::Raw> from(const json::Value& value);
};
template <>
struct Reads<pulls::Settings> {
    static std::optional<pulls::Settings> from(const json::Value& value);
};

}  // namespace provider_github::live
