#include "provider_github/live/commits.hpp"

#include "live/first_line.hpp"
#include "provider_github/live/path.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::optional<commits::Person> Reads<commits::Person>::from(const json::Value& value) {
    record::Reader f(value, {"name", "date"});
    commits::Person p{f.optional_text("name"), f.time("date")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return p;
}

std::optional<commits::Detail> Reads<commits::Detail>::from(const json::Value& value) {
    record::Reader f(value, {"message", "author", "committer"});
    commits::Detail d;
    d.message = f.text("message");
    d.author = f.record("author", Reads<commits::Person>::from);
    d.committer = f.optional_record("committer", Reads<commits::Person>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return d;
}

std::optional<commits::Account> Reads<commits::Account>::from(const json::Value& value) {
    record::Reader f(value, {"login"});
    commits::Account a{f.optional_text("login")};
    if (!f.ok()) {
        return std::nullopt;
    }
    return a;
}

std::optional<commits::Parent> Reads<commits::Parent>::from(const json::Value& value) {
    if (value.if_object() == nullptr && value.if_array() == nullptr) {
        return std::nullopt;
    }
    record::Reader f(value, {});
    if (!f.ok()) {
        return std::nullopt;
    }
    return commits::Parent{};
}

std::optional<commits::Raw> Reads<commits::Raw>::from(const json::Value& value) {
    record::Reader f(value, {"sha", "html_url", "commit", "author", "parents"});
    commits::Raw r;
    r.sha = f.text("sha");
    r.html_url = f.text("html_url");
    r.commit = f.record("commit", Reads<commits::Detail>::from);
    r.author = f.optional_record("author", Reads<commits::Account>::from);
    r.parents = f.list("parents", Reads<commits::Parent>::from);
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

namespace commits {

Commit Raw::into_commit() && {
    Commit c;
    c.title = detail::first_line(commit.message);
    c.author_name = std::move(commit.author.name).value_or(std::string{});
    if (author && author->login) {
        c.author_login = std::move(author->login);
    }
    c.committed_at = commit.committer ? commit.committer->date : commit.author.date;
    c.sha = std::move(sha);
    c.message = std::move(commit.message);
    c.html_url = std::move(html_url);
    return c;
}

std::expected<Request, Problem> list_request(std::string_view repository,
                                             std::optional<std::string_view> ref,
                                             std::uint32_t page) {
    std::vector<QueryPair> query;
    if (ref) {
        auto value = path::ref_value(*ref, "commits");
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        query.emplace_back("sha", std::move(*value));
    }
    return get(repository, "/commits", std::move(query), page);
}

std::expected<std::vector<Commit>, Problem> list_parse(const SourceReply& reply) {
    auto raws = read<std::vector<Raw>>(reply, "commits");
    if (!raws) {
        return std::unexpected(std::move(raws.error()));
    }
    std::vector<Commit> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
        out.push_back(std::move(r).into_commit());
    }
    return out;
}

}  // namespace commits
}  // namespace provider_github::live
