/*
 * Reduces an account's row to the facts that matter and picks one health from them, where the
 * first match wins: paused, then an authentication error, then failures and age.
 */
#include "engine/sources/health.hpp"

#include <algorithm>

namespace hub::engine::sources {

HealthFacts HealthFacts::of(const Account& account, std::chrono::nanoseconds interval,
                            bool consumer_on) {
    HealthFacts f;
    f.interval = interval;
    f.last_started_at = account.last_started_at;
    f.last_sync_at = account.last_sync_at;
    if (account.last_error_kind) {
        f.last_error_kind = parse_error_kind(*account.last_error_kind);
    }
    f.failures = std::max(account.failure_count, 0);
    f.paused = account.paused();
    f.consumer_on = consumer_on;
    return f;
}

Health health(const HealthFacts& f, Instant now) {
    if (f.paused || !f.consumer_on) {
        return Health::Paused;
    }
    if (f.last_error_kind == ErrorKind::Auth) {
        return Health::NeedsReconnect;
    }
    // Three failures stall an account even if it synced a moment ago or never has.
    const bool failing = f.failures >= 3;
    if (!f.last_sync_at) {
        if (failing) {
            return Health::Stalled;
        }
        return f.last_started_at ? Health::Starting : Health::NeverSynced;
    }
    // With a 900 s interval the limit is 2700 s: a sync exactly that old is still Ok, one second
    // more is Stalled.
    if (failing || now - *f.last_sync_at > 3 * f.interval) {
        return Health::Stalled;
    }
    return Health::Ok;
}

}  // namespace hub::engine::sources
