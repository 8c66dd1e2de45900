#include "engine/sources/live/standing.hpp"

#include "engine/sources/store.hpp"

namespace hub::engine::sources::live {

namespace asio = boost::asio;
using K = LiveFailure::Kind;

asio::awaitable<std::expected<std::vector<std::pair<SourceAccountId, Standing>>, LiveFailure>>
standing(pg::Executor db, std::vector<SourceAccountId> accounts) {
    std::vector<std::pair<SourceAccountId, Standing>> out;
    out.reserve(accounts.size());
    for (const auto& id : accounts) {
        auto read = co_await store::account(db, id);
        if (!read) {
            co_return std::unexpected(LiveFailure::of(K::Store));
        }
        Standing s = Standing::Ready;
        if (!*read) {
            s = Standing::NoAccount;
        } else if ((*read)->paused()) {
            s = Standing::Paused;
        } else if (!(*read)->credential_id ||
                   ((*read)->last_error_kind &&
                    parse_error_kind(*(*read)->last_error_kind) == ErrorKind::Auth)) {
            s = Standing::NeedsReconnect;
        }
        out.emplace_back(id, s);
    }
    co_return out;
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
    if ((*read)->paused()) {
        co_return std::unexpected(LiveFailure::of(K::Paused));
    }
    const Declaration* d = registry.declaration((*read)->source);
    if (d == nullptr) {
        co_return std::unexpected(LiveFailure::of(K::Unusable));
    }
    co_return Reachable{std::move(**read), d};
}

}  // namespace hub::engine::sources::live
