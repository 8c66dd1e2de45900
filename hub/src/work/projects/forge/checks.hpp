#pragma once

// One commit's checks as the operator sees them: its check runs and its
// combined status read live from GitHub (the first 100 of each), counted
// together into passed, failed, pending and other, up to ten failing names
// and one verdict. The `checks` of a commit and of a pull request's head
// both come from here.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "work/projects/forge/asked.hpp"
#include "work/projects/forge/read.hpp"

namespace hub::work::projects::forge::checks {

// How long a commit's check runs or status are reused: a short while while
// anything may still change, ten minutes once everything has settled.
inline constexpr std::chrono::seconds unsettled_hold{30};
inline constexpr std::chrono::seconds settled_hold{600};

// GraphQL enum "ChecksState", in this order.
enum class ChecksState : std::uint8_t { None, Pending, Passed, Failed };

// GraphQL object "CommitChecks".
struct CommitChecksView {
    std::string sha;  // as the caller asked it, never taken from GitHub
    ChecksState state = ChecksState::None;
    std::int32_t passed = 0;
    std::int32_t failed = 0;
    std::int32_t pending = 0;
    std::int32_t other = 0;
    std::vector<std::string> failing;  // at most 10, each at most 100 characters
    bool partial = false;
    friend bool operator==(const CommitChecksView&, const CommitChecksView&) = default;
};

// A kept check-runs body that reads, lists a run and every run completed.
bool runs_settled(std::string_view body);
// A kept combined-status body that reads, lists a status and none pending.
bool statuses_settled(std::string_view body);

// The reply rules of the two reads, with the client's `fresh` choice.
ReplyRules runs_rules(bool fresh);
ReplyRules statuses_rules(bool fresh);

// The check runs, then the combined status of the commit, one read after
// the other through the forge read, each counted against the request's
// allowance. Nothing when GitHub does not have the commit (in either read;
// the status is then not asked); the read's error when a read fails (a kept
// answer standing in for a failed read fails it too: the view carries no
// read stamp); the unusable or too-large words when a reply cannot be read.
boost::asio::awaitable<api_errors::Result<std::optional<CommitChecksView>>> commit_checks(
    const ::graphql::ResolveContext& context, Asked asked, std::string sha);

// The enum "ChecksState" and the object "CommitChecks" (once, whoever asks
// first); gives "CommitChecks", nullable.
::graphql::TypeRef register_commit_checks(::graphql::SchemaBuilder& builder);

// What a `checks` field resolves to: the object, null for nothing, or the
// error at the field's path.
std::expected<::graphql::Output, ::graphql::Error> resolved(
    api_errors::Result<std::optional<CommitChecksView>> checks);

}  // namespace hub::work::projects::forge::checks
