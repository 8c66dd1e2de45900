#pragma once

// Issues and their comments as the API shows them: the records made once
// from the provider's reads, with texts cut, lists shortened and numbers
// narrowed; the pages that carry them; the two looks at a reply's raw body
// (is it a pull request, how many elements did GitHub's page hold); and the
// objects `Issue`, `IssueComment`, their edges and connections and the enum
// `IssueCloseReason`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "ids.hpp"
#include "paging.hpp"
#include "provider_github/live/comments.hpp"
#include "provider_github/live/issues.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::issues::views {

inline constexpr std::size_t title_characters = 300;
inline constexpr std::size_t body_characters = 20000;
inline constexpr std::size_t most_labels = 20;
inline constexpr std::size_t most_assignees = 10;
inline constexpr std::int32_t largest_int = 2'147'483'647;

enum class IssueCloseReason : std::uint8_t { Completed, NotPlanned };

struct IssueView {
    std::string repository;  // lower-case hyphenated
    std::int32_t number = 0;
    std::string title;
    bool open = false;
    std::optional<IssueCloseReason> close_reason;  // closed issues only
    std::string author_login;
    std::vector<std::string> labels;
    std::vector<std::string> assignees;
    std::int32_t comments = 0;
    clock::Instant created_at;
    clock::Instant updated_at;
    std::optional<clock::Instant> closed_at;
    std::string url;
    std::optional<std::string> body;
    bool body_cut = false;
};

struct CommentView {
    std::string id;  // GitHub's number in full, as digits
    std::string author_login;
    std::string body;
    bool body_cut = false;
    clock::Instant created_at;
    clock::Instant updated_at;
    std::string url;
};

struct IssueEdge {
    std::string cursor;
    IssueView node;
};
struct IssueConnection {
    std::vector<IssueEdge> edges;
    paging::PageEnd page_info;
    forge::ForgeRead read;
};
struct CommentEdge {
    std::string cursor;
    CommentView node;
};
struct CommentConnection {
    std::vector<CommentEdge> edges;
    paging::PageEnd page_info;
    forge::ForgeRead read;
};

// The web page the hub shows for an issue whose own address is not an
// https one: the repository's page (`reach::web_address`), "/issues/" and
// the number; a comment's adds "#issuecomment-" and its id.
std::string issue_page(std::string_view repository_page, std::uint64_t number);

// `repository_page` stands in for GitHub's address when that is not https.
IssueView issue(provider_github::live::issues::Issue issue, const ids::RepositoryId& repository,
                std::string_view repository_page);
CommentView comment(provider_github::live::comments::Comment comment,
                    std::string_view repository_page, std::uint64_t issue);

// True when the body is one JSON object whose `pull_request` member is
// there once and not null: GitHub's issue endpoints serve pull requests too.
bool is_pull_request(std::string_view body);
// The elements of a JSON array body, pull requests included; 0 for any
// other body.
std::size_t entries(std::string_view body);

// The objects and the enum, once each; each gives its field's non-null type.
::graphql::TypeRef register_close_reason(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_issue(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_comment(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_issue_connection(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_comment_connection(::graphql::SchemaBuilder& builder);

::graphql::Output output(IssueView view);
::graphql::Output output(CommentView view);
::graphql::Output output(IssueConnection page);
::graphql::Output output(CommentConnection page);

}  // namespace hub::work::projects::issues::views
