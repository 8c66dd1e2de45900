/*
 * Builds the GET requests for issues and declares the types their replies are read into. A reply
 * becomes one `Raw` or a list of them through `Reads`, and `into_issue` turns each into the
 * flatter `Issue`, with accounts and labels reduced to plain strings.
 */
#pragma once

// Issues read live: a page of a repository's issues with its pull requests
// left out, and one issue.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"
#include "provider_github/live/pulls.hpp"

namespace provider_github::live::issues {

enum class IssueStateReason : std::uint8_t { Completed, NotPlanned, Reopened, Duplicate, Other };

struct Issue {
    std::uint64_t number = 0;
    std::string title;
    std::string author;  // "ghost" when GitHub names no user
    bool is_open = false;
    std::optional<IssueStateReason> state_reason;
    std::vector<std::string> labels;
    std::vector<std::string> assignees;
    std::uint64_t comments = 0;
    std::string html_url;
    std::optional<std::string> body;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> closed_at;
    friend bool operator==(const Issue&, const Issue&) = default;
};

// One issue as GitHub gives it.
struct Raw {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::optional<std::string> state_reason;
    std::optional<User> user;
    std::vector<Label> labels;
    std::vector<User> assignees;
    std::uint64_t comments = 0;
    Instant created_at;
    Instant updated_at;
    std::optional<Instant> closed_at;
    std::string html_url;
    std::optional<std::string> body;

    // Callable only on an rvalue, as in `std::move(raw).into_issue()`; treat the `Raw` as spent
    // afterwards.
    Issue into_issue() &&;
};

std::expected<Request, Problem> list_request(std::string_view repository, ListState state,
                                             std::uint32_t page);
std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t number);

// With pull requests left out, a page may give fewer than `page_size` issues although later pages
// exist.
std::expected<std::vector<Issue>, Problem> list_parse(const SourceReply& reply);
std::expected<Issue, Problem> one_parse(const SourceReply& reply);

}  // namespace provider_github::live::issues

namespace provider_github::live {
template <>
struct Reads<issues::Raw> {
    // `Reads<std::vector<T>>` gives nothing once one element fails, so a single unreadable issue
    // fails the whole page. Moved elements bind to this const overload too.
    static std::optional<issues::Raw> from(const json::Value& value);
};
}  // namespace provider_github::live
