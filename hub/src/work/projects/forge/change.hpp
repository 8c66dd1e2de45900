#pragma once

// The one road of every write the projects area makes on GitHub: a slot of
// the caller's API key pace, then a task of its own on the serving runtime
// that sends the change through the sources engine, forgets the kept live
// replies the change makes stale and records it in the audit and event
// logs. The task holds copies of everything it uses and nothing of the
// request, so a client that goes away loses only the answer: the change is
// still sent and recorded.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/events/actor.hpp"
#include "graphql/execution.hpp"
#include "source_exchange/change.hpp"
#include "source_exchange/change/settled.hpp"
#include "work/projects/error.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/reach.hpp"

namespace hub::work::projects::forge::change {

using Settled = source_exchange::change::Settled;

// The path prefixes whose kept replies the change makes stale: the
// repository's "/repos/owner/name" with each path of its kind.
std::vector<std::string> dropped(const source_exchange::Change& change);

// The change's audit and event entries in one transaction, at the clock's
// time read first: NoRepository when the repository's row is gone, a
// database failure otherwise.
boost::asio::awaitable<std::expected<void, Error>> record(engine::sources::Scheduling services,
                                                          fleet::events::Operator op,
                                                          fleet::events::ClientAddr client,
                                                          Target target,
                                                          source_exchange::Change change,
                                                          Settled outcome);

// Sends the change and gives GitHub's outcome, or the error of a change that
// was not sent or not recorded. For callers that word every outcome
// themselves (pull request merges).
boost::asio::awaitable<api_errors::Result<Settled>> send(const ::graphql::ResolveContext& context,
                                                         Target target,
                                                         source_exchange::Change change);

// `send`, then the outcome worded for the thing changed: the receipt of a
// done change, the error of any other.
boost::asio::awaitable<api_errors::Result<failure::Receipt>> make(
    const ::graphql::ResolveContext& context, Target target, source_exchange::Change change,
    failure::Noun noun);

}  // namespace hub::work::projects::forge::change
