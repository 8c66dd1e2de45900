/*
 * Passes both ways of dropping cached replies to the transport's reply cache, each as one step
 * under the cache's lock, so no other step sees a half-done removal.
 */
#include "engine/sources/live/live.hpp"

#include "engine/sources/acquisition/transport.hpp"

namespace hub::engine::sources::live {

void forget(const acquisition::transport::Transport& transport, const ids::SourceAccountId& account,
            std::string_view prefix) {
    transport.live().replies([&](replies::Replies& r) { r.forget(account, prefix); });
}

void forget_account(const acquisition::transport::Transport& transport,
                    const ids::SourceAccountId& account) {
    transport.live().replies([&](replies::Replies& r) { r.forget_account(account); });
}

}  // namespace hub::engine::sources::live
