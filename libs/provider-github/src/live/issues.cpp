#include "provider_github/live/issues.hpp"

#include "provider_github/record/read.hpp"

namespace provider_github::live {

std::optional<issues::Raw> Reads<issues::Raw>::from(const json::Value& value) {
    record::Reader f(value,
                     {"number", "title", "state", "state_reason", "user", "labels", "assignees",
                      "comments", "created_at", "updated_at", "closed_at", "html_url", "body"});
    issues::Raw r;
    r.number = f.whole("number");
    r.title = f.text("title");
    r.state = f.text("state");
    r.state_reason = f.optional_text("state_reason");
    r.user = f.optional_record("user", Reads<User>::from);
    r.labels = f.list_or_empty("labels", Reads<Label>::from);
    r.assignees = f.optional_list("assignees", Reads<User>::from).value_or(std::vector<User>{});
    if (f.find("comments") != nullptr) {
        r.comments = f.whole("comments");
    }
    r.created_at = f.time("created_at");
    r.updated_at = f.time("updated_at");
    r.closed_at = f.optional_time("closed_at");
    r.html_url = f.text("html_url");
    r.body = f.optional_text("body");
    if (!f.ok()) {
        return std::nullopt;
    }
    return r;
}

namespace issues {

namespace {

constexpr std::string_view subject = "issues";

IssueStateReason reason_of(std::string_view word) {
    if (word == "completed") {
        return IssueStateReason::Completed;
    }
    if (word == "not_planned") {
        return IssueStateReason::NotPlanned;
    }
    if (word == "reopened") {
        return IssueStateReason::Reopened;
    }
    if (word == "duplicate") {
        return IssueStateReason::Duplicate;
    }
    return IssueStateReason::Other;
}

}  // namespace

Issue Raw::into_issue() && {
    Issue i;
    i.is_open = state == "open";
    if (state_reason) {
        i.state_reason = reason_of(*state_reason);
    }
    i.author = user ? std::move(user->login) : std::string("ghost");
    i.labels = label_names(labels);
    for (auto& a : assignees) {
        i.assignees.push_back(std::move(a.login));
    }
    i.number = number;
    i.title = std::move(title);
    i.comments = comments;
    i.html_url = std::move(html_url);
    i.body = std::move(body);
    i.created_at = created_at;
    i.updated_at = updated_at;
    i.closed_at = closed_at;
    return i;
}

std::expected<Request, Problem> list_request(std::string_view repository, ListState state,
                                             std::uint32_t page) {
    return get(repository, "/issues",
               {{"state", std::string(word(state))}, {"sort", "updated"}, {"direction", "desc"}},
               page);
}

std::expected<Request, Problem> one_request(std::string_view repository, std::uint64_t number) {
    return get(repository, "/issues/" + std::to_string(number), {}, std::nullopt);
}

std::expected<std::vector<Issue>, Problem> list_parse(const SourceReply& reply) {
    auto values = read<std::vector<json::Value>>(reply, subject);
    if (!values) {
        return std::unexpected(std::move(values.error()));
    }
    std::vector<Issue> out;
    for (const auto& v : *values) {
        if (const auto* o = v.if_object(); o != nullptr && o->contains("pull_request")) {
            continue;
        }
        auto raw = Reads<Raw>::from(v);
        if (!raw) {
            return std::unexpected(unreadable(subject));
        }
        out.push_back(std::move(*raw).into_issue());
    }
    return out;
}

std::expected<Issue, Problem> one_parse(const SourceReply& reply) {
    auto raw = read<Raw>(reply, subject);
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    return std::move(*raw).into_issue();
}

}  // namespace issues
}  // namespace provider_github::live
