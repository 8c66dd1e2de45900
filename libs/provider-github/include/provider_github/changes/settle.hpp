#pragma once

// GitHub's answer to a change read into its outcome: made, made with a new
// number, merged, refused, limited until a time, or unclear.

#include <chrono>

#include "source_exchange/change.hpp"
#include "source_exchange/change/settled.hpp"

namespace provider_github::changes::settle {

// A rate limit is never held for longer than this after the answer.
inline constexpr std::chrono::seconds longest_limit{86400};
// The wait when GitHub gives no usable time.
inline constexpr std::chrono::seconds default_limit{60};

// Cannot fail: a body that cannot be read after a success is `Done`.
source_exchange::change::Settled settle(const source_exchange::Change& change,
                                        const source_exchange::change::ChangeReply& reply);

}  // namespace provider_github::changes::settle
