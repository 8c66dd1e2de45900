#pragma once

// `HistoryMutation`: the operator marks a commit on GitHub with a status of
// the hub's own, under a `pelko/` context only. The input is checked first,
// then the repository; the forge change sends it and records the attempt,
// and the answer says what was written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "graphql/schema.hpp"
#include "source_exchange/change.hpp"
#include "work/projects/forge/reach.hpp"

namespace hub::work::projects::history::changes {

using source_exchange::CommitState;

// What the client sent in `CommitStatusInput` (the engine has checked the
// types and required fields).
struct CommitStatusInput {
    std::string repository;
    std::string sha;
    CommitState state = CommitState::Pending;
    std::string context;
    std::optional<std::string> description;
    std::optional<std::string> target_url;
};

// The status as the hub will write it.
struct Status {
    source_exchange::parts::CommitSha sha;
    source_exchange::parts::StatusContext context;
    std::optional<source_exchange::parts::StatusDescription> description;
    std::optional<source_exchange::parts::TargetUrl> target_url;
};

// Every field checked in the order sha, context, description, targetUrl,
// each failure one entry of the VALIDATION error; an absent or empty
// description or address is none. `public_origin` bounds the address.
api_errors::Result<Status> status(const CommitStatusInput& input, std::string_view public_origin);

// GraphQL object "CommitStatus".
struct CommitStatusView {
    std::string repository;  // hyphenated lower case
    std::string sha;
    std::string context;
    CommitState state = CommitState::Pending;
    std::optional<std::string> description;
    std::optional<std::string> target_url;
    clock::Instant created_at;
};

// The answer of a written status, at `now`.
CommitStatusView view(const forge::Target& target, CommitState state, const Status& status,
                      clock::Instant now);

// `setCommitStatus`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::history::changes
