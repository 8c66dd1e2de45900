#pragma once

// The repository intake's four entry points over its stored state: the state
// at the start of a run, the request the state awaits, the answer to the
// reply of that request, and the state without a repository the operator
// left out. Every one reads the state through `state::Slice::read`.
// `Working` gives the same answers over a state read once per run.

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

// The intake's state through one run: read once and begun, then moved on in
// place by each answer and forgotten repository, so that a page costs what
// it changes rather than the size of the whole state. Each change is also
// noted as an edit of the stored form (`take_edits`): applied in order to
// the stored state, they give `stored()`.
class Working {
  public:
    // As `begin` of the stored state.
    explicit Working(const json::Value& stored);

    std::optional<source_exchange::Request> next_request() const;
    // As `normalise`; the state is left as it was when the answer is refused.
    state::Answer normalise(const source_exchange::Request& performed,
                            const source_exchange::SourceReply& reply);
    void forget_repository(std::string_view id);

    // JSON Patch operations on the stored form since the last call (those of
    // `begin` included in the first).
    json::Array take_edits() { return state_.take_edits(); }
    const state::Slice& slice() const { return state_.slice(); }
    json::Value stored() const { return state_.slice().write(); }

  private:
    state::Tracked state_;
};

}  // namespace provider_github
