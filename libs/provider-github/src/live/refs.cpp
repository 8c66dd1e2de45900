/*
 * Builds the paged requests for a repository's branches and releases, and parses their replies.
 * Each reply is read into raw structs, where a wrong or missing required field rejects the record,
 * and the parsers then move the strings into the public types and replace some absent values with
 * defaults. The from functions must list every key they read, since the reader sees no others.
 */
#include "provider_github/live/refs.hpp"

#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::optional<refs::BranchHead> Reads<refs::BranchHead>::from(const json::Value& value) {
    record::Reader f(value, {"sha"});
    refs::BranchHead h{f.text("sha")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return h;
}

std::optional<refs::RawBranch> Reads<refs::RawBranch>::from(const json::Value& value) {
    record::Reader f(value, {"name", "commit", "protected"});
    refs::RawBranch b;
    b.name = f.text("name");
    // The commit is a nested record of which only the sha is kept; without it the branch is
    // rejected.
    b.commit = f.record("commit", Reads<refs::BranchHead>::from);
    b.is_protected = f.optional_boolean("protected");
    if (!f.ok()) {
        return std::nullopt;
    }
    return b;
}

std::optional<refs::RawRelease> Reads<refs::RawRelease>::from(const json::Value& value) {
    record::Reader f(value, {"id", "tag_name", "name", "draft", "prerelease", "published_at",
                             "author", "html_url", "body"});
    refs::RawRelease r;
    r.id = f.whole("id");
    r.tag_name = f.text("tag_name");
    r.name = f.optional_text("name");
    r.draft = f.boolean("draft");
    r.prerelease = f.boolean("prerelease");
    // A draft release has not been published, so it has no time here.
    r.published_at = f.optional_time("published_at");
    r.author = f.optional_record("author", Reads<User>::from);
    r.html_url = f.text("html_url");
    r.body = f.optional_text("body");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

namespace refs {

std::expected<Request, Problem> branches_request(std::string_view repository, std::uint32_t page) {
    return get(repository, "/branches", {}, page);
}

std::expected<Request, Problem> releases_request(std::string_view repository, std::uint32_t page) {
    return get(repository, "/releases", {}, page);
}

std::expected<std::vector<Branch>, Problem> branches_parse(const SourceReply& reply) {
    auto raws = read<std::vector<RawBranch>>(reply, "branches");
    if (!raws) {
        return std::unexpected(std::move(raws.error()));
    }
    std::vector<Branch> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
        out.push_back(
            Branch{std::move(r.name), std::move(r.commit.sha), r.is_protected.value_or(false)});
    }
    return out;
}

std::expected<std::vector<Release>, Problem> releases_parse(const SourceReply& reply) {
    auto raws = read<std::vector<RawRelease>>(reply, "releases");
    if (!raws) {
        return std::unexpected(std::move(raws.error()));
    }
    std::vector<Release> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
        Release rel;
        // A release with no author gets "ghost", the login GitHub shows for deleted accounts, as
        // pull requests do.
        rel.author = r.author ? std::move(r.author->login) : std::string("ghost");
        // An absent body becomes empty text, while an absent name stays absent below, so callers
        // can still tell an unnamed release from one with an empty name.
        rel.body = std::move(r.body).value_or(std::string{});
        rel.id = r.id;
        rel.tag_name = std::move(r.tag_name);
        rel.name = std::move(r.name);
        rel.draft = r.draft;
        rel.prerelease = r.prerelease;
        rel.published_at = r.published_at;
        rel.html_url = std::move(r.html_url);
        out.push_back(std::move(rel));
    }
    return out;
}

}  // namespace refs
}  // namespace provider_github::live
