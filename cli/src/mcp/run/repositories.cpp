// The repository tools carried out: a project repository read live through
// the hub (pull requests, issues, workflows, history, folders) and the three
// changes to its issues.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// The most rows the hub gives in one page of pull requests or runs.
constexpr std::int64_t pull_requests_most = 50;
constexpr std::int64_t runs_most = 50;
// What GitHub takes of a new issue and of a comment, in characters.
constexpr std::size_t title_most = 256;
constexpr std::size_t body_most = 65'536;
// `labels_most` bounds how many labels a new issue has, `label_most` how long each one is in
// characters.
constexpr std::size_t labels_most = 20;
constexpr std::size_t label_most = 50;

// The variables every read starts from: the repository's id and `fresh`.
Got<json::Object> repository_vars(const hub::Client& hub, const json::Object& args) {
    auto id = repository_id(hub, *text(args, "repository"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("repository", *id);
    // `fresh` is sent only when the caller named it; otherwise the hub decides. A key that is
    // there but gives no flag is sent as false.
    if (args.find("fresh") != nullptr) {
        vars.insert("fresh", flag(args, "fresh").value_or(false));
    }
    return vars;
}

// The issue's or pull request's number as the hub takes it.
Got<std::int64_t> number_of(const json::Object& args) {
    const auto n = integer(args, "number");
    // The upper bound is 2,147,483,647, the largest signed 32-bit number. The test for a missing
    // number comes first, since the others dereference it.
    if (!n || *n < 1 || *n > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(std::string("number must be GitHub's number, 1 or more."));
    }
    return *n;
}

// A paged list of the repository: `limit` at most `most` (a larger one is
// refused, not shortened, so that the assistant learns the bound), the rows
// under `key`, when GitHub gave them, and the connection's `also` when it has
// one.
Got<json::Object> listed(const hub::Client& hub, const json::Object& args,
                         std::string_view operation, std::string_view field, std::string_view key,
                         json::Object extra, std::int64_t most = 100, std::string_view also = {}) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    // `page` has its own bounds for every tool; this one is narrower for some lists. A limit of 60
    // is within the default of 100 but refused for pull requests, whose most is 50. It is checked
    // before `repository_vars`, so a bad limit costs no call to the hub.
    if (p->first > most) {
        return std::unexpected(fmt::format("limit must be 1 to {}.", most));
    }
    auto vars = repository_vars(hub, args);
    if (!vars) {
        return std::unexpected(vars.error());
    }
    vars->insert("first", p->first);
    vars->insert("after", p->after);
    // `extra` was taken by value, so its members can be moved out. It carries what only one list
    // needs, such as `state` or `ref`.
    for (auto& member : extra) {
        vars->insert(member.key, std::move(member.value));
    }
    auto got = send(hub, operation, std::move(*vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const std::string pointer = fmt::format("/{}", field);
    // `field` is the name in the hub's answer and `key` the name the caller sees; they differ for
    // workflow runs, which come as `workflowRuns` and go out as `runs`. `read` is passed on from
    // the same connection, beside the rows.
    json::Object out = paged(key, nodes(*got, pointer));
    out.insert("read", at(*got, pointer + "/read"));
    if (!also.empty()) {
        // The pointer is built below the connection: for pull requests it is
        // `/pullRequests/mergeMethods`.
        out.insert(std::string(also), at(*got, fmt::format("{}/{}", pointer, also)));
    }
    return out;
}

json::Object with_detail(const json::Object& args) {
    json::Object extra;
    extra.insert("detail", flag(args, "detail").value_or(false));
    return extra;
}

// Open items unless told otherwise.
json::Object with_state(const json::Object& args) {
    json::Object extra;
    const std::string* state = text(args, "state");
    extra.insert("state", state ? *state : std::string("OPEN"));
    return extra;
}

Got<json::Object> pull_requests_list(const hub::Client& hub, const json::Object& args) {
    json::Object extra = with_state(args);
    // Added to the state by hand because `listed` takes a single object of extras. The issue list
    // sends the state alone.
    extra.insert("detail", flag(args, "detail").value_or(false));
    return listed(hub, args, "McpPullRequests", "pullRequests", "pullRequests", std::move(extra),
                  pull_requests_most, "mergeMethods");
}

// One issue or pull request, and a page of its comments when asked for.
Got<json::Object> one_item(const hub::Client& hub, const json::Object& args,
                           std::string_view operation, std::string_view field,
                           std::string_view what) {
    // Limit and cursor belong to the comments, yet they are read and sent also when no comments
    // are wanted, so a bad one fails the call either way.
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    auto n = number_of(args);
    if (!n) {
        return std::unexpected(n.error());
    }
    auto vars = repository_vars(hub, args);
    if (!vars) {
        return std::unexpected(vars.error());
    }
    const bool comments = flag(args, "comments").value_or(false);
    vars->insert("number", *n);
    vars->insert("comments", comments);
    vars->insert("first", p->first);
    vars->insert("after", p->after);
    auto got = send(hub, operation, std::move(*vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    // A null item means the repository has nothing of this sort under that number. It is turned
    // into an error that repeats the number, instead of an empty success.
    json::Value item = at(*got, fmt::format("/{}", field));
    if (item.is_null()) {
        return std::unexpected(fmt::format("The repository has no {} {}.", what, *n));
    }
    json::Object out;
    out.insert(std::string(field), std::move(item));
    // The comments stand beside the item in the hub's answer, at `/issueComments`, for issues and
    // pull requests alike. Without the flag neither `comments` nor `nextCursor` is given, so the
    // caller can tell "not asked for" from "none".
    if (comments) {
        auto page_nodes = nodes(*got, "/issueComments");
        out.insert("comments", std::move(page_nodes.nodes));
        if (page_nodes.next) {
            out.insert("nextCursor", *page_nodes.next);
        }
    }
    return out;
}

// The hub gives every workflow at once; pages of them are cut here, the
// cursor being the number of workflows already given.
Got<json::Object> workflows_list(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    std::size_t from = 0;
    if (const std::string* after = text(args, "after")) {
        const char* end = after->data() + after->size();
        // The cursor must be a whole decimal number: `30x`, an empty text or one too large for the
        // type is refused. This comes before the repository is looked up, so a bad cursor costs no
        // call.
        auto [stop, ec] = std::from_chars(after->data(), end, from);
        if (ec != std::errc() || stop != end) {
            return std::unexpected(
                std::string("after must be the nextCursor of an earlier pelko_workflows_list."));
        }
    }
    auto vars = repository_vars(hub, args);
    if (!vars) {
        return std::unexpected(vars.error());
    }
    auto got = send(hub, "McpWorkflows", std::move(*vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value* all = json::find(*got, "/workflows");
    const json::Array every = all && all->if_array() ? *all->if_array() : json::Array{};
    // Both ends are held within the list, since iterators past its end would be undefined. With 70
    // workflows and a page of 30, `after` 30 gives 30 to 59 and the cursor `60`; `after` 60 gives
    // the last ten and no cursor. An `after` of 90 starts at 70 and gives an empty page.
    const std::size_t start = std::min(from, every.size());
    const std::size_t stop = std::min(every.size(), start + static_cast<std::size_t>(p->first));
    json::Object out;
    out.insert("workflows", json::Array(every.begin() + static_cast<std::ptrdiff_t>(start),
                                        every.begin() + static_cast<std::ptrdiff_t>(stop)));
    if (stop < every.size()) {
        out.insert("nextCursor", std::to_string(stop));
    }
    return out;
}

Got<json::Object> workflow_runs_list(const hub::Client& hub, const json::Object& args) {
    json::Object extra = with_detail(args);
    // A filter that was not given is sent as an explicit null, not left out, so the operation gets
    // the same set of variables on every call.
    for (std::string_view key : {"branch", "status"}) {
        const std::string* given = text(args, key);
        extra.insert(std::string(key), given ? json::Value(*given) : json::Value(nullptr));
    }
    return listed(hub, args, "McpWorkflowRuns", "workflowRuns", "runs", std::move(extra),
                  runs_most);
}

Got<json::Object> workflow_run_get(const hub::Client& hub, const json::Object& args) {
    auto vars = repository_vars(hub, args);
    if (!vars) {
        return std::unexpected(vars.error());
    }
    // A reference into `args`, not into `vars`, so it is still good for the message below after
    // `vars` has been moved away.
    const std::string& run = *text(args, "runId");
    vars->insert("runId", run);
    auto got = send(hub, "McpWorkflowRun", std::move(*vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Value found = at(*got, "/workflowRun");
    // The hub answers null for a run it does not find. The id in the message goes through `shown`,
    // as it is text from the caller.
    if (found.is_null()) {
        return std::unexpected(
            fmt::format("The repository has no workflow run {}: pelko_workflow_runs_list lists "
                        "them.",
                        shown(run)));
    }
    json::Object out;
    out.insert("run", std::move(found));
    return out;
}

Got<json::Object> commits_list(const hub::Client& hub, const json::Object& args) {
    json::Object extra = with_detail(args);
    const std::string* ref = text(args, "ref");
    extra.insert("ref", ref ? json::Value(*ref) : json::Value(nullptr));
    // No bound of its own is given, so the default of 100 in `listed` holds, as it does for
    // issues, branches and releases.
    return listed(hub, args, "McpCommits", "commits", "commits", std::move(extra));
}

// Lists one folder in a single answer, so it takes no limit and gives no cursor. `partial` is
// passed on for the caller to judge whether the entries are complete.
Got<json::Object> code_directory_list(const hub::Client& hub, const json::Object& args) {
    auto vars = repository_vars(hub, args);
    if (!vars) {
        return std::unexpected(vars.error());
    }
    for (std::string_view key : {"path", "ref"}) {
        const std::string* given = text(args, key);
        vars->insert(std::string(key), given ? json::Value(*given) : json::Value(nullptr));
    }
    auto got = send(hub, "McpCodeDirectory", std::move(*vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value directory = at(*got, "/codeDirectory");
    json::Object out;
    for (std::string_view key : {"path", "entries", "partial", "read"}) {
        out.insert(std::string(key), at(directory, fmt::format("/{}", key)));
    }
    return out;
}

// Checks title, body and labels before the repository is looked up, so that input which breaks a
// bound is refused without asking the hub. Lengths are counted by `characters`, not by the size of
// the string in bytes.
Got<json::Object> issue_create(const hub::Client& hub, const json::Object& args) {
    const std::string& title = *text(args, "title");
    if (title.empty() || characters(title) > title_most) {
        return std::unexpected(fmt::format("title must be 1 to {} characters.", title_most));
    }
    const std::string* body = text(args, "body");
    if (body && characters(*body) > body_most) {
        return std::unexpected(std::string("body must be at most 65,536 characters."));
    }
    json::Array labels;
    if (const json::Array* given = list(args, "labels")) {
        // The count is checked before any label is read: 21 labels are refused whole, not cut to
        // 20.
        if (given->size() > labels_most) {
            return std::unexpected(fmt::format("labels holds at most {} names.", labels_most));
        }
        for (const json::Value& label : *given) {
            const std::string* name = label.if_string();
            // One bad label refuses the whole issue, so none is created with part of its labels. A
            // label that is not a string falls under the same message, and the null test must stay
            // first.
            if (name == nullptr || name->empty() || characters(*name) > label_most) {
                return std::unexpected(
                    fmt::format("Each label must be 1 to {} characters.", label_most));
            }
            labels.push_back(*name);
        }
    }
    auto id = repository_id(hub, *text(args, "repository"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object input;
    input.insert("repository", *id);
    input.insert("title", title);
    // An absent body is sent as null, while an empty one is allowed and sent as it is. Labels
    // differ: when absent, an empty array goes out.
    input.insert("body", body ? json::Value(*body) : json::Value(nullptr));
    input.insert("labels", std::move(labels));
    json::Object vars;
    vars.insert("input", std::move(input));
    return sent_as(hub, "McpCreateIssue", std::move(vars), "issue", "/createIssue");
}

Got<json::Object> comment_add(const hub::Client& hub, const json::Object& args) {
    const std::string& body = *text(args, "body");
    // Unlike the body of a new issue, a comment's text is required and may not be empty.
    if (body.empty() || characters(body) > body_most) {
        return std::unexpected(std::string("body must be 1 to 65,536 characters."));
    }
    // The number is checked before the repository is resolved, because only the second step needs
    // the hub.
    auto n = number_of(args);
    if (!n) {
        return std::unexpected(n.error());
    }
    auto id = repository_id(hub, *text(args, "repository"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("repository", *id);
    vars.insert("number", *n);
    vars.insert("body", body);
    return sent_as(hub, "McpAddIssueComment", std::move(vars), "comment", "/addIssueComment");
}

// Closes and reopens through one operation, told apart by `open`. The order is the same as in the
// other changes: arguments first, then the repository, then the change itself.
Got<json::Object> set_open(const hub::Client& hub, const json::Object& args) {
    auto n = number_of(args);
    if (!n) {
        return std::unexpected(n.error());
    }
    const bool open = *flag(args, "open");
    const std::string* reason = text(args, "reason");
    // A reason explains a closing, so with `open` true its mere presence is refused, whatever it
    // says. Dropping it silently would let the caller believe it was recorded.
    if (open && reason != nullptr) {
        return std::unexpected(std::string("reason goes only with open false."));
    }
    auto id = repository_id(hub, *text(args, "repository"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("repository", *id);
    vars.insert("number", *n);
    vars.insert("open", open);
    // Closing without a reason is allowed; the hub then gets null.
    vars.insert("reason", reason ? json::Value(*reason) : json::Value(nullptr));
    return sent_as(hub, "McpSetIssueOpen", std::move(vars), "issue", "/setIssueOpen");
}

}  // namespace

// Picks the function for the tool. Lists the hub pages itself go through `listed`, a single issue
// or pull request through `one_item`, and the rest have functions of their own. `issue_set_open`
// is run by the last return; a tool added to the enum without a case would reach it too and act on
// an issue, so each new one needs its case.
Got<json::Object> repositories(RepositoryTool tool, const json::Object& args,
                               const hub::Client& hub) {
    switch (tool) {
        case RepositoryTool::pull_requests_list:
            return pull_requests_list(hub, args);
        case RepositoryTool::pull_request_get:
            return one_item(hub, args, "McpPullRequest", "pullRequest", "pull request");
        case RepositoryTool::issues_list:
            return listed(hub, args, "McpIssues", "issues", "issues", with_state(args));
        case RepositoryTool::issue_get:
            return one_item(hub, args, "McpIssue", "issue", "issue");
        case RepositoryTool::workflows_list:
            return workflows_list(hub, args);
        case RepositoryTool::workflow_runs_list:
            return workflow_runs_list(hub, args);
        case RepositoryTool::workflow_run_get:
            return workflow_run_get(hub, args);
        case RepositoryTool::commits_list:
            return commits_list(hub, args);
        case RepositoryTool::branches_list:
            return listed(hub, args, "McpBranches", "branches", "branches", {});
        case RepositoryTool::releases_list:
            return listed(hub, args, "McpRepositoryReleases", "repositoryReleases", "releases", {});
        case RepositoryTool::code_directory_list:
            return code_directory_list(hub, args);
        case RepositoryTool::issue_create:
            return issue_create(hub, args);
        case RepositoryTool::issue_comment_add:
            return comment_add(hub, args);
        case RepositoryTool::issue_set_open:
            break;
    }
    return set_open(hub, args);
}

}  // namespace cli::mcp::run
