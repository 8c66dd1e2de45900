/*
 * Gets an account's installation token and translates the failures on the way into live failures.
 * A cache miss leads through the pool, the vault and the stored key to the mint, and the new token
 * returns to the cache that was asked first. Each step that fails ends the call with fixed words
 * and a kind, and failure later maps that kind for live callers.
 */
#include "engine/sources/live/token.hpp"

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "fleet/credentials/credentials.hpp"

namespace hub::engine::sources::live::token {

namespace asio = boost::asio;

asio::awaitable<std::expected<acquisition::SharedToken, SyncFailure>> token(
    Scheduling services, Account account, const Declaration* declaration) {
    auto fail = [](std::string_view words, ErrorKind kind) {
        return std::unexpected(SyncFailure{words, kind, std::nullopt});
    };
    auto& tokens = services.transport.tokens();
    const Instant now = services.clock->now();
    if (auto held = tokens.fresh(account.id, now)) {
        co_return held;
    }
    // Taken before the first suspension, so the ticket given to tokens.keep is older than the key
    // read and the mint, whatever happens to the cache while they run.
    const std::uint64_t ticket = tokens.ticket();
    if (!account.credential_id) {
        co_return fail(words::no_key, ErrorKind::Auth);
    }
    auto db = co_await services.pool.acquire();
    if (!db) {
        co_return fail(words::store, ErrorKind::Store);
    }
    auto opened = co_await fleet::credentials::load_source_secret(
        *db, *services.vault, *account.credential_id, account.id);
    // Gives the connection up before the mint goes out to the network; otherwise a slow source
    // would tie up a pooled connection.
    db = pg::Connection();
    if (!opened) {
        if (opened.error().kind == fleet::credentials::Error::Kind::Database) {
            co_return fail(words::store, ErrorKind::Store);
        }
        co_return fail(words::unopened, ErrorKind::Auth);
    }
    auto key = acquisition::stored_key::from_secret(*opened, account.instance_key);
    // Wiped before the result is checked, so the failing return below is covered as well.
    opened->wipe();
    if (!key) {
        co_return fail(words::other_account, ErrorKind::Auth);
    }
    auto minted = co_await acquisition::mint(services.transport, declaration, std::move(*key), now);
    if (!minted) {
        using K = acquisition::MintFailure::Kind;
        // Limited is the one case that carries a time, which failure hands on as the end of the
        // limit; the other kinds leave not_before empty.
        switch (minted.error().kind) {
            case K::Refused:
                co_return fail(words::key_refused, ErrorKind::Auth);
            case K::Limited:
                co_return std::unexpected(
                    SyncFailure{words::limited, ErrorKind::RateLimit, minted.error().until});
            case K::Unreachable:
                co_return fail(words::unreachable, ErrorKind::Network);
            case K::Unusable:
            case K::Unsigned:
                co_return fail(words::no_token, ErrorKind::Provider);
        }
    }
    co_return tokens.keep(account.id, ticket, std::move(minted->token), minted->expires);
}

model::LiveFailure failure(const SyncFailure& f, Instant now) {
    using model::LiveFailure;
    using K = LiveFailure::Kind;
    switch (f.kind) {
        case ErrorKind::Auth:
            return LiveFailure::of(K::KeyRefused);
        case ErrorKind::RateLimit:
            return LiveFailure::limited(f.not_before.value_or(now));
        case ErrorKind::Provider:
            return LiveFailure::of(K::Unusable);
        case ErrorKind::Network:
            return LiveFailure::of(K::Unreachable);
        case ErrorKind::Store:
            return LiveFailure::of(K::Store);
    }
    // Reached when kind holds a value outside the enum, which C++ permits.
    return LiveFailure::of(K::Unusable);
}

}  // namespace hub::engine::sources::live::token
