#include "provider_github/live/comments.hpp"

#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::optional<comments::Raw> Reads<comments::Raw>::from(const json::Value& value) {
    record::Reader f(value, {"id", "user", "body", "created_at", "updated_at", "html_url"});
    comments::Raw r;
    r.id = f.whole("id");
    r.user = f.optional_record("user", Reads<User>::from);
    r.body = f.optional_text("body");
    r.created_at = f.time("created_at");
    r.updated_at = f.time("updated_at");
    r.html_url = f.text("html_url");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

namespace comments {

std::expected<Request, Problem> request(std::string_view repository, std::uint64_t issue,
                                        std::uint32_t page) {
    return get(repository, "/issues/" + std::to_string(issue) + "/comments", {}, page);
}

std::expected<std::vector<Comment>, Problem> parse(const SourceReply& reply) {
    auto raws = read<std::vector<Raw>>(reply, "comments");
    if (!raws) {
        return std::unexpected(std::move(raws.error()));
    }
    std::vector<Comment> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
        Comment c;
        c.id = r.id;
        c.author = r.user ? std::move(r.user->login) : std::string("ghost");
        c.body = std::move(r.body).value_or(std::string{});
        c.html_url = std::move(r.html_url);
        c.created_at = r.created_at;
        c.updated_at = r.updated_at;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace comments
}  // namespace provider_github::live
