#pragma once

// The signs phase of the repository intake: for the repository at the front
// of the queue, its file tree, its recent deployments and the newest commit
// of its default branch, one question a page.

#include <optional>

#include "provider_github/state.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github::inspection {

// The request for the entry's step; none when its path would be refused.
std::optional<source_exchange::Request> request(const state::Pending& front);

state::Normalised normalise(const source_exchange::SourceReply& reply, const state::Slice& slice);
// The same, moving the slice on in place.
state::Answer normalise(const source_exchange::SourceReply& reply, state::Tracked& slice);

}  // namespace provider_github::inspection
