#pragma once

// The merges: one pull request with the operator's explicit choices, or up
// to twenty in the order given, each against the head commit the operator
// saw. Both read the pull request live, decide, and send through the forge
// layer's change road, which paces, audits and finishes the send even when
// the client goes away.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/listen/slots.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "provider_github/live/pulls.hpp"
#include "source_exchange/change/settled.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/pull_requests/bulk.hpp"
#include "work/projects/pull_requests/input.hpp"
#include "work/projects/pull_requests/merge.hpp"
#include "work/projects/pull_requests/views.hpp"

namespace hub::work::projects::pull_requests::changes {

// A bulk merge starts no turn this long after it began.
inline constexpr std::chrono::seconds bulk_limit{90};
// Nor once the listener's limit for an answer is this close: the turn under
// way and the answer must still leave in time, else the client gets a bare
// 503 for merges that were made.
inline constexpr std::chrono::seconds answer_room{15};
inline constexpr std::chrono::milliseconds bulk_stop = std::min<std::chrono::milliseconds>(
    bulk_limit, fleet::access::listen::serving_limits.response - answer_room);
// GitHub may still be working out whether a pull request can merge: the
// step reads it this many times, this far apart, before it refuses.
inline constexpr int most_reads = 3;
inline constexpr std::chrono::seconds read_again_after{1};

// The view context of a merge's answer: the target, fresh off.
views::Asked asked(const ::graphql::ResolveContext& context, forge::Target target);

namespace step_result {
struct NotFound {};
struct AlreadyMerged {
    provider_github::live::pulls::PullDetail pull;
};
struct Refused {
    merge::Refusal refusal;
};
struct Sent {
    source_exchange::change::Settled outcome;
};
}  // namespace step_result

using Step = std::variant<step_result::NotFound, step_result::AlreadyMerged, step_result::Refused,
                          step_result::Sent>;

// Reads the pull request live (nothing kept), decides, reads again while
// GitHub has not worked out its mergeability (three reads at most), and
// sends the merge when the decision is to merge.
boost::asio::awaitable<api_errors::Result<Step>> step(const ::graphql::ResolveContext& context,
                                                      forge::Target target, std::uint64_t number,
                                                      std::vector<views::MergeMethod> allowed,
                                                      merge::Ask ask);

// The body of `mergePullRequest` once its input is checked.
boost::asio::awaitable<api_errors::Result<views::PullRequestView>> alone(
    const ::graphql::ResolveContext& context, input::MergePullRequestInput input, input::One one);

// The body of `mergePullRequests` once its list is checked: one result per
// entry in order; only an INTERNAL error fails the whole request.
boost::asio::awaitable<api_errors::Result<std::vector<bulk::PullRequestMerge>>> many(
    const ::graphql::ResolveContext& context, std::vector<input::Entry> entries,
    views::MergeMethod method);

// `PullRequestsMutation`: `mergePullRequest`, `mergePullRequests`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::pull_requests::changes
