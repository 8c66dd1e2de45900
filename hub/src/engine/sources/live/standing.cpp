/*
 * Sorts accounts into standings, and turns an account id into the row and provider table that live
 * work needs. Both standing and seen read rows through the store and pass them to standing_of, so
 * a list and a single read judge an account alike. The reachable pair answers with a LiveFailure
 * instead of a standing, and its awaitable form ends in the form that takes a row.
 */
#include "engine/sources/live/standing.hpp"

#include "engine/sources/store.hpp"

namespace hub::engine::sources::live {

namespace asio = boost::asio;
using K = LiveFailure::Kind;

Standing standing_of(const std::optional<Account>& account) {
    if (!account) {
        return Standing::NoAccount;
    }
    if (account->paused()) {
        return Standing::Paused;
    }
    // The checks above come first, so a paused account without a credential shows as Paused. An
    // error word that parse_error_kind does not know gives no kind, which is unequal to Auth and
    // leaves the account Ready.
    if (!account->credential_id ||
        (account->last_error_kind &&
         parse_error_kind(*account->last_error_kind) == ErrorKind::Auth)) {
        return Standing::NeedsReconnect;
    }
    return Standing::Ready;
}

asio::awaitable<std::expected<std::vector<std::pair<SourceAccountId, Standing>>, LiveFailure>>
standing(pg::Executor db, std::vector<SourceAccountId> accounts) {
    std::vector<std::pair<SourceAccountId, Standing>> out;
    out.reserve(accounts.size());
    for (const auto& id : accounts) {
        auto read = co_await store::account(db, id);
        // One failed read drops the standings gathered so far; a missing row is no failure and
        // becomes NoAccount.
        if (!read) {
            co_return std::unexpected(LiveFailure::of(K::Store));
        }
        out.emplace_back(id, standing_of(*read));
    }
    co_return out;
}

asio::awaitable<std::expected<Seen, LiveFailure>> seen(pg::Executor db, SourceAccountId account) {
    auto read = co_await store::account(db, account);
    if (!read) {
        co_return std::unexpected(LiveFailure::of(K::Store));
    }
    const Standing standing = standing_of(*read);
    co_return Seen{standing, std::move(*read)};
}

// A missing credential passes here; token::token reports it when no fresh token is held.
std::expected<Reachable, LiveFailure> reachable(const Registry& registry, Account account) {
    if (account.paused()) {
        return std::unexpected(LiveFailure::of(K::Paused));
    }
    const Declaration* d = registry.declaration(account.source);
    if (d == nullptr) {
        return std::unexpected(LiveFailure::of(K::Unusable));
    }
    return Reachable{std::move(account), d};
}

asio::awaitable<std::expected<Reachable, LiveFailure>> reachable(pg::Pool pool, Registry registry,
                                                                 SourceAccountId account) {
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(LiveFailure::of(K::Store));
    }
    auto read = co_await store::account(*db, account);
    if (!read) {
        co_return std::unexpected(LiveFailure::of(K::Store));
    }
    if (!*read) {
        co_return std::unexpected(LiveFailure::of(K::NotFound));
    }
    co_return reachable(registry, std::move(**read));
}

}  // namespace hub::engine::sources::live
