// The source tools carried out: the sources and their accounts, and the
// connection of GitHub, which only the operator finishes.

#include <fmt/format.h>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// Runs an account shows when `runs` is absent, and the most it may ask for.
constexpr std::int64_t runs_default = 1;
// This stays within the 1 to 20 runs the hub gives, so a count that passes the check in overview
// is one the hub can meet.
constexpr std::int64_t runs_most = 10;

// An absent value and one that is not a string both give an empty string. connect_cancel relies on
// this to see that there is no attempt to cancel.
std::string word_at(const json::Value& v, std::string_view pointer) {
    const json::Value* found = json::find(v, pointer);
    return found && found->if_string() ? *found->if_string() : std::string();
}

// The label is kept beside the id because account_remove compares it with the caller's
// confirmation.
struct Account {
    std::string id;
    std::string label;
};

// The account from its id or its exact label.
Got<Account> account_of(const hub::Client& hub, const std::string& given) {
    auto got = send(hub, "McpSourceAccounts", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    // Label matches are collected to the end of the list instead of returning the first, since a
    // later account may carry the same label or have the given text as its id.
    std::vector<Account> named;
    const json::Value* all = json::find(*got, "/sourceAccounts");
    // When the list is absent or not an array, the loop runs over an empty one and the search ends
    // in the "No source account" error.
    for (const json::Value& a : all && all->if_array() ? *all->if_array() : json::Array{}) {
        Account account{word_at(a, "/id"), word_at(a, "/label")};
        // An id match returns at once, even after label matches were collected, so an id takes
        // precedence over an equal label.
        if (account.id == given) {
            return account;
        }
        if (account.label == given) {
            named.push_back(std::move(account));
        }
    }
    if (named.size() == 1) {
        return named.front();
    }
    if (named.size() > 1) {
        return std::unexpected(fmt::format("{} accounts are labelled {}: give the account's id.",
                                           named.size(), shown(given)));
    }
    return std::unexpected(fmt::format(
        "No source account is labelled or has the id {}: pelko_sources_overview lists them.",
        shown(given)));
}

Got<json::Object> overview(const hub::Client& hub, const json::Object& args) {
    // A `runs` that is absent or not a number falls back to the default of 1. 0 is a valid request
    // and means accounts without their runs.
    const std::int64_t runs = integer(args, "runs").value_or(runs_default);
    if (runs < 0 || runs > runs_most) {
        return std::unexpected(fmt::format("runs must be 0 to {}.", runs_most));
    }
    json::Object vars;
    // The hub gives 1 to 20 runs; none are asked for when none are wanted.
    vars.insert("runs", std::max<std::int64_t>(runs, 1));
    // With runs 0 the hub is sent runs 1 and withRuns false; with runs 3 it is sent 3 and true.
    vars.insert("withRuns", runs > 0);
    auto got = send(hub, "McpSources", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    // `source` narrows the accounts only. Each source is still listed, because it is pushed before
    // the filter is tested.
    const std::string* only = text(args, "source");
    json::Array sources;
    json::Array accounts;
    const json::Value* all = json::find(*got, "/sources");
    for (const json::Value& s : all && all->if_array() ? *all->if_array() : json::Array{}) {
        json::Object source;
        // Only these fields are copied, so a source's accounts do not appear inside it. They go
        // into the one flat `accounts` list below, and a field the hub did not give becomes null.
        for (std::string_view key : {"key", "name", "gives", "pollIntervalSeconds", "consumers"}) {
            source.insert(std::string(key), at(s, fmt::format("/{}", key)));
        }
        sources.push_back(std::move(source));
        if (only != nullptr && word_at(s, "/key") != *only) {
            continue;
        }
        if (const json::Value* held = json::find(s, "/accounts"); held && held->if_array()) {
            for (const json::Value& a : *held->if_array()) {
                accounts.push_back(a);
            }
        }
    }
    json::Object out;
    out.insert("sources", std::move(sources));
    out.insert("accounts", std::move(accounts));
    return out;
}

// Serves both syncing and pausing: the caller names the operation and the answer's field that
// holds the changed account. The account is looked up first, so an unknown or ambiguous label
// sends no change.
Got<json::Object> account_change(const hub::Client& hub, const json::Object& args,
                                 std::string_view operation, std::string_view field) {
    auto account = account_of(hub, *text(args, "account"));
    if (!account) {
        return std::unexpected(account.error());
    }
    json::Object vars;
    vars.insert("id", account->id);
    // Sent only when given, so a sync without `paused` carries the id alone.
    if (const auto paused = flag(args, "paused")) {
        vars.insert("paused", *paused);
    }
    return sent_as(hub, operation, std::move(vars), "account", fmt::format("/{}", field));
}

Got<json::Object> account_remove(const hub::Client& hub, const json::Object& args) {
    auto account = account_of(hub, *text(args, "account"));
    if (!account) {
        return std::unexpected(account.error());
    }
    // The confirmation is compared with the label the hub holds, not with what the caller gave as
    // `account`. An account named by its id therefore still needs its label, letter for letter,
    // and a mismatch returns before the removal is sent.
    if (*text(args, "confirm") != account->label) {
        return std::unexpected(
            fmt::format("confirm must be the account's exact label, {}: nothing was removed.",
                        shown(account->label)));
    }
    json::Object vars;
    vars.insert("id", account->id);
    // Only the exact word DELETE asks for the records to go too. Any other value, `delete`
    // included, sends false, and the account itself is still removed.
    vars.insert("deleteRecords", *text(args, "records") == "DELETE");
    return sent_as(hub, "McpRemoveSourceAccount", std::move(vars), "removed",
                   "/removeSourceAccount");
}

// The hub opens GitHub's page only for the operator signed in on the hub's
// own page: the assistant hands that page on and never opens it.
Got<json::Object> connect_start(const hub::Client& hub) {
    auto got = send(hub, "McpStartGithubConnect", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value started = at(*got, "/startGithubConnect");
    // The attempt's fields are picked one by one and the page's address goes out separately as
    // `link`, so the caller finds the part to hand on outside the attempt.
    json::Object attempt;
    for (std::string_view key : {"id", "phase", "expiresAt"}) {
        attempt.insert(std::string(key), at(started, fmt::format("/{}", key)));
    }
    json::Object out;
    out.insert("attempt", std::move(attempt));
    out.insert("link", at(started, "/pageUrl"));
    return out;
}

Got<json::Object> connect_state(const hub::Client& hub) {
    return sent_as(hub, "McpGithubConnect", json::Object{}, "attempt", "/githubConnect");
}

// The caller gives no id: the current attempt is read first and its id is used for the
// cancellation, so this takes two requests.
Got<json::Object> connect_cancel(const hub::Client& hub) {
    auto open = send(hub, "McpGithubConnect", json::Object{});
    if (!open) {
        return std::unexpected(open.error());
    }
    const std::string id = word_at(*open, "/githubConnect/id");
    // An empty id covers an answer without an attempt as well as one whose id is not a string.
    // Nothing is sent to cancel in either case.
    if (id.empty()) {
        return std::unexpected(std::string(
            "No GitHub connection is open: nothing was cancelled. pelko_github_connect_state "
            "shows the last one."));
    }
    json::Object vars;
    vars.insert("id", id);
    return sent_as(hub, "McpCancelGithubConnect", std::move(vars), "attempt",
                   "/cancelGithubConnect");
}

}  // namespace

Got<json::Object> sources(SourceTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case SourceTool::overview:
            return overview(hub, args);
        case SourceTool::account_sync:
            return account_change(hub, args, "McpSyncSourceAccount", "syncSourceAccount");
        case SourceTool::account_set_paused:
            return account_change(hub, args, "McpSetSourceAccountPaused", "setSourceAccountPaused");
        case SourceTool::account_remove:
            return account_remove(hub, args);
        case SourceTool::connect_start:
            return connect_start(hub);
        case SourceTool::connect_state:
            return connect_state(hub);
        case SourceTool::connect_cancel:
            // connect_cancel is reached by leaving the switch, which gives the function a return
            // on each path. A new SourceTool value without its own case would end up there as
            // well.
            break;
    }
    return connect_cancel(hub);
}

}  // namespace cli::mcp::run
