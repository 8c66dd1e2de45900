#pragma once

// The comments of one issue or pull request, a page at a time, in GitHub's
// order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live::comments {

struct Comment {
    std::uint64_t id = 0;
    std::string author;  // "ghost" when GitHub names no user
    std::string body;    // empty when GitHub gives none
    std::string html_url;
    Instant created_at;
    Instant updated_at;
    friend bool operator==(const Comment&, const Comment&) = default;
};

struct Raw {
    std::uint64_t id = 0;
    std::optional<User> user;
    std::optional<std::string> body;
    Instant created_at;
    Instant updated_at;
    std::string html_url;
};

std::expected<Request, Problem> request(std::string_view repository, std::uint64_t issue,
                                        std::uint32_t page);
std::expected<std::vector<Comment>, Problem> parse(const SourceReply& reply);

}  // namespace provider_github::live::comments

namespace provider_github::live {
template <>
struct Reads<comments::Raw> {
    static std::optional<comments::Raw> from(const json::Value& value);
};
}  // namespace provider_github::live
