#pragma once

// The one road of every live GitHub read of the projects area: the request
// check, one unit of the request's allowance, then the sources engine's read
// under the caller's rules (kept reply, budget, read lane, token, stale
// stand-in), and the words of every failure. `parsed` then reads the answer
// into values.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api_errors.hpp"
#include "engine/sources/live/replies.hpp"
#include "graphql/execution.hpp"
#include "source_exchange/exchange.hpp"
#include "source_exchange/secret.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::forge {

// How the replies of one kind of read are kept and reused.
using ReplyRules = engine::sources::live::replies::KeepRule;

// Replies kept for `span` whether or not they have settled, with the
// client's `fresh` choice.
ReplyRules kept_for(std::chrono::seconds span, bool fresh);

// A request the provider built, or its refusal to build one for this
// repository's name.
using Built = std::expected<source_exchange::Request, source_exchange::Problem>;

// What a caller makes of two statuses that mean something else in each
// area: GitHub's 410 and 409.
struct Answers {
    // The words of a 410 (CONFLICT); none: "Issues are off for this
    // repository."
    std::optional<std::string> gone;
    // A 409 is handed back as an outcome for the caller to read (an empty
    // repository's commits); otherwise it is an answer the hub cannot use.
    bool conflict = false;
};

// An answer of status 200 (which the caller reads and stamps), nothing for
// a 404 (the caller words it with `failure::missing`), or the coded error.
// A failure that a kept answer of at most an hour stands in for is carried
// by the outcome, never dropped.
boost::asio::awaitable<api_errors::Result<std::optional<Outcome>>> read(
    ReplyRules rules, Built request, const ::graphql::ResolveContext& context, Target target,
    Answers answers = {});

// The error of a read that gave no answer: the failure's words with
// CONFLICT for what the operator must mend and UNAVAILABLE for what passes;
// a store failure is the internal error. A caller that shows no stamp fails
// with it where a kept answer stood in.
api_errors::ApiError refused(const failure::LiveFailure& failure);

// The answer's body and status through one of the provider's readers: the
// value, or "larger than the hub reads" without a body, or the unusable
// words when the reader refuses (its own words are dropped).
template <class Reader>
auto parsed(const Outcome& outcome, Reader&& reader) -> api_errors::Result<
    typename std::invoke_result_t<Reader&, const source_exchange::SourceReply&>::value_type> {
    if (!outcome.body) {
        return std::unexpected(failure::too_large());
    }
    source_exchange::SourceReply reply;
    reply.status = outcome.status;
    reply.link = outcome.link;
    reply.body = std::string(outcome.body->text());
    auto value = reader(std::as_const(reply));
    source_exchange::wipe_text(*reply.body);
    if (!value) {
        return std::unexpected(failure::unusable());
    }
    return std::move(*value);
}

}  // namespace hub::work::projects::forge
