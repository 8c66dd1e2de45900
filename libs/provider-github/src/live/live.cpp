#include "provider_github/live.hpp"

#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::expected<Request, Problem> get(std::string_view repository, std::string_view tail,
                                    std::vector<QueryPair> query,
                                    std::optional<std::uint32_t> page) {
    if (!name::check(repository)) {
        return std::unexpected(problem::problem("repository_name_unusable", "repository",
                                                "the repository name cannot be used to read it"));
    }
    std::string path = "/repos/";
    path += repository;
    path += tail;
    if (page) {
        query.emplace_back("per_page", std::to_string(page_size));
        query.emplace_back("page", std::to_string(*page == 0 ? 1 : *page));
    }
    auto request = Request::get(path, std::move(query));
    if (!request) {
        return std::unexpected(
            problem::problem("request_unusable", "repository", "the request could not be built"));
    }
    return std::move(*request);
}

std::vector<std::string> label_names(const std::vector<Label>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels) {
        if (l.name) {
            out.push_back(*l.name);
        }
    }
    return out;
}

std::optional<User> Reads<User>::from(const json::Value& value) {
    record::Reader f(value, {"login"});
    User u{f.text("login")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return u;
}

std::optional<Label> Reads<Label>::from(const json::Value& value) {
    if (const auto* s = value.if_string()) {
        return Label{*s};
    }
    if (value.if_object() == nullptr) {
        return std::nullopt;
    }
    record::Reader f(value, {"name"});
    Label l{f.optional_text("name")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return l;
}

Problem unreadable(std::string_view subject) {
    return problem::problem("reply_unreadable", subject, "GitHub's reply could not be read");
}

std::expected<json::Value, Problem> body(const SourceReply& reply, std::string_view subject) {
    if (reply.status != 200) {
        return std::unexpected(
            problem::problem("unexpected_status", subject,
                             "GitHub answered with status " + std::to_string(reply.status)));
    }
    if (!reply.body) {
        return std::unexpected(problem::problem("reply_too_large", subject,
                                                "GitHub's reply is larger than the hub reads"));
    }
    auto value = record::document(*reply.body);
    if (!value) {
        return std::unexpected(unreadable(subject));
    }
    return std::move(*value);
}

}  // namespace provider_github::live
