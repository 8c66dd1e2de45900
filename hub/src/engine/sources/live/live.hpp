#pragma once

// The engine's live state, held by the source transport and shared by its
// copies: the reply cache, the budget and the lanes, each behind its own
// lock. Also the two ways of dropping cached replies.

#include <functional>
#include <mutex>
#include <string_view>

#include "engine/sources/live/budget.hpp"
#include "engine/sources/live/pace.hpp"
#include "engine/sources/live/replies.hpp"

namespace hub::engine::sources::acquisition::transport {
class Transport;
}

namespace hub::engine::sources::live {

struct Live {
    // One short step on the reply cache under its lock.
    template <class F>
    auto replies(F&& step) {
        std::lock_guard lock(replies_mu);
        return step(replies_cache);
    }

    budget::Budget budget;
    pace::Pace pace;

    std::mutex replies_mu;
    replies::Replies replies_cache;
};

// Drops the account's cached replies at or below the path prefix.
void forget(const acquisition::transport::Transport& transport, const ids::SourceAccountId& account,
            std::string_view prefix);
void forget_account(const acquisition::transport::Transport& transport,
                    const ids::SourceAccountId& account);

}  // namespace hub::engine::sources::live
