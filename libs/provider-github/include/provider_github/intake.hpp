#pragma once

// The repository intake's four entry points over its stored state: the state
// at the start of a run, the request the state awaits, the answer to the
// reply of that request, and the state without a repository the operator
// left out. Every one reads the state through `state::Slice::read`.

#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "provider_github/state.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github {

// The slice key of the intake's state in the account's `sync_state`.
inline constexpr std::string_view intake_slice_key = "github.projects";

json::Value begin(const json::Value& stored);
std::optional<source_exchange::Request> next_request(const json::Value& stored);
state::Normalised normalise(const source_exchange::Request& performed,
                            const source_exchange::SourceReply& reply, const json::Value& stored);
json::Value forget_repository(const json::Value& stored, std::string_view id);

}  // namespace provider_github
