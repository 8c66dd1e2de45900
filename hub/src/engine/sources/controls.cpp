/*
 * Weighs an account's pause, its consumer switch and its lease, in that order, and changes
 * nothing.
 */
#include "engine/sources/controls.hpp"

namespace hub::engine::sources::controls {

std::expected<bool, Error> sync_now(const Account& account, bool consumer_on, Instant now) {
    if (account.paused()) {
        return std::unexpected(Error{Error::Paused{}});
    }
    if (!consumer_on) {
        return std::unexpected(Error{Error::NoConsumer{}});
    }
    // A lease that ends exactly at now has expired and blocks nothing.
    if (account.run_until && *account.run_until > now) {
        return false;
    }
    return true;
}

}  // namespace hub::engine::sources::controls
