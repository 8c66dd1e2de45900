/*
 * Declares the requests for one page of branches or releases and the parsers of the replies. Data
 * passes through two shapes: the Raw structs follow GitHub's JSON and keep what may be missing as
 * optionals, and the parsers hand out the flatter Branch and Release. The Reads specialisations at
 * the end connect JSON values to the Raw structs.
 */
#pragma once

// A repository's branches and releases read live, a page at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live::refs {

struct Branch {
    std::string name;
    std::string sha;
    bool is_protected = false;
    friend bool operator==(const Branch&, const Branch&) = default;
};

struct Release {
    std::uint64_t id = 0;
    std::string tag_name;
    // Stays optional, so a release without a name is distinct from one with an empty name, unlike
    // body.
    std::optional<std::string> name;
    bool draft = false;
    bool prerelease = false;
    std::optional<Instant> published_at;
    std::string author;  // "ghost" when GitHub names no user
    std::string html_url;
    std::string body;  // empty when GitHub gives none
    friend bool operator==(const Release&, const Release&) = default;
};

struct BranchHead {
    std::string sha;
};

struct RawBranch {
    std::string name;
    BranchHead commit;
    // Branch holds a plain bool, so none has to be settled on the way there.
    std::optional<bool> is_protected;
};

struct RawRelease {
    std::uint64_t id = 0;
    std::string tag_name;
    std::optional<std::string> name;
    bool draft = false;
    bool prerelease = false;
    std::optional<Instant> published_at;
    std::optional<User> author;
    std::string html_url;
    std::optional<std::string> body;
};

std::expected<Request, Problem> branches_request(std::string_view repository, std::uint32_t page);
std::expected<Request, Problem> releases_request(std::string_view repository, std::uint32_t page);
std::expected<std::vector<Branch>, Problem> branches_parse(const SourceReply& reply);
std::expected<std::vector<Release>, Problem> releases_parse(const SourceReply& reply);

}  // namespace provider_github::live::refs

namespace provider_github::live {
// These specialisations stand outside refs because C++ allows them only in a namespace that
// encloses the Reads template.
template <>
struct Reads<refs::BranchHead> {
    static std::optional<refs::BranchHead> from(const json::Value& value);
};
template <>
struct Reads<refs::RawBranch> {
    static std::optional<refs::RawBranch> from(const json::Value& value);
};
template <>
struct Reads<refs::RawRelease> {
    static std::optional<refs::RawRelease> from(const json::Value& value);
};
}  // namespace provider_github::live
