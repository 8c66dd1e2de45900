#pragma once

// The fixed sentences with which every failure between the projects area
// and GitHub reaches the operator, and the coded errors of each road: a
// read that failed, an answer the hub does not use, a thing GitHub does not
// have, a change that was not sent or that GitHub refused. No sentence
// carries text from GitHub; the only values put in are a time and a noun
// chosen by the hub.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api_errors.hpp"
#include "engine/sources/live/model.hpp"
#include "source_exchange/change/settled.hpp"

namespace hub::work::projects::forge::failure {

using engine::sources::live::model::LiveFailure;

// What a change acts on, as its failure sentences name it.
enum class Noun : std::uint8_t {
    Issue,
    IssueOrPullRequest,
    Run,
    Workflow,
    Commit,
    PullRequest,
};

// "issue", "issue or pull request", "run", "workflow", "commit", "pull request"
std::string_view noun(Noun n);

// What GitHub gave back for a change it made: nothing more, the new thing's
// number, or the merge commit.
using Receipt =
    std::variant<source_exchange::change::settled::Done, source_exchange::change::settled::Created,
                 source_exchange::change::settled::Merged>;

// The operator sentence of a live failure; a limit names the hour and
// minute (UTC) until which GitHub limits requests.
std::string words(const LiveFailure& failure);

// What the status of an answer means for a read.
enum class Answered : std::uint8_t {
    Use,     // 200: the answer is read
    Absent,  // 404: GitHub has no such thing, which the caller words
};

// 200 and 404 as above; 403 FORBIDDEN, 410 CONFLICT, anything else the
// unusable words with UNAVAILABLE.
api_errors::Result<Answered> answered(std::uint16_t status);

// The words of a read that GitHub answers with 410 where no feature of the
// repository is switched off (history, checks): the thing is gone.
inline constexpr std::string_view gone_words = "GitHub says it is gone.";

// "GitHub has no such {noun}, or the App may not read it." (NOT_FOUND).
api_errors::ApiError missing(std::string_view noun);
// "GitHub's answer could not be used. Try again." (UNAVAILABLE).
api_errors::ApiError unusable();
// "GitHub's answer is larger than the hub reads." (UNAVAILABLE).
api_errors::ApiError too_large();
// "The hub cannot read a repository with this name on GitHub." (CONFLICT).
api_errors::ApiError unnamed();
// A change that never left the hub: the failure's words with CONFLICT or
// UNAVAILABLE, "Nothing was changed." for an unreachable GitHub, INTERNAL
// for a store failure.
api_errors::ApiError unsent(const LiveFailure& failure);
// A change's outcome: the receipt of a done change, or the error that
// words a refusal, a limit or a missing answer.
api_errors::Result<Receipt> settled(const source_exchange::change::Settled& outcome, Noun noun);
// "GitHub made the change, but the hub could not read it back. Read it
// again." (UNAVAILABLE).
api_errors::ApiError unread();

// A live failure as the internal error's cause (for the process log only).
api_errors::ApiError internal(const LiveFailure& failure);

}  // namespace hub::work::projects::forge::failure
