/*
 * Answers one live read from the cache, the source or a stale reply. Both ask overloads resolve
 * the account and pass the outcome to answer, which looks for a fresh reply and otherwise calls
 * send. There the budget, a read permit and a token come before the request, and settle then
 * stores or drops the reply. A failure to find the account or to send goes through one fallback,
 * which may give a stale reply marked with that failure.
 */
#include "engine/sources/live/read.hpp"

#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/live/budget.hpp"
#include "engine/sources/live/live.hpp"
#include "engine/sources/live/standing.hpp"
#include "engine/sources/live/token.hpp"

namespace hub::engine::sources::live::read {

namespace asio = boost::asio;
using model::LiveFailure;
using K = LiveFailure::Kind;

namespace {

// The other kinds, such as NotFound, Paused and KeyRefused, reach the caller as failures even when
// an old reply is held.
bool falls_back(const LiveFailure& f) {
    return f.kind == K::Limited || f.kind == K::Unreachable || f.kind == K::Unusable ||
           f.kind == K::Busy || f.kind == K::Store;
}

asio::awaitable<std::expected<Reply, LiveFailure>> send(Scheduling services, Reachable reached,
                                                        Request request, replies::Key key,
                                                        replies::KeepRule rule) {
    const SourceAccountId account = reached.account.id;
    auto address = services.transport.url(reached.declaration->api_origin, request);
    if (!address) {
        co_return std::unexpected(LiveFailure::of(K::Refused));
    }
    auto& live = services.transport.live();
    // Asked ahead of the lane, so a held account fails at once with Limited and neither waits for
    // a permit nor needs a token.
    if (auto until = live.budget.read(account, services.clock->now())) {
        co_return std::unexpected(LiveFailure::limited(*until));
    }
    // Held through the token and the request; an early return gives it back when the local is
    // destroyed.
    auto permit = co_await live.pace.read(account);
    if (!permit) {
        co_return std::unexpected(LiveFailure::of(K::Busy));
    }
    auto token = co_await token::token(services, reached.account, reached.declaration);
    if (!token) {
        co_return std::unexpected(token::failure(token.error(), services.clock->now()));
    }
    auto answer = co_await services.transport.get(std::move(*address), *token);
    // Lets go of this read's hold on the token as soon as the request is over.
    token->reset();
    if (!answer) {
        co_return std::unexpected(answer.error() == acquisition::transport::SendFailure::Refused
                                      ? LiveFailure::of(K::Refused)
                                      : LiveFailure::of(K::Unreachable));
    }
    const Instant now = services.clock->now();
    // Noted before the status is looked at, so the limits on a failed answer count too.
    live.budget.note(account, answer->limits, now);
    if (answer->status == 401) {
        services.transport.tokens().forget(account);
        co_return std::unexpected(LiveFailure::of(K::KeyRefused));
    }
    // Must follow note, as both write the same entry: the hold's zero has to replace a count above
    // 500, or the next read would go out.
    if (auto until = budget::limited_until(answer->status, answer->limits, now)) {
        live.budget.hold(account, *until);
        co_return std::unexpected(LiveFailure::limited(*until));
    }
    // Returns before settle, so the kept reply survives a 5xx and can stand in. A plain 404 goes
    // on instead: it drops the entry and reaches the caller as a Reply with status 404.
    if (answer->status >= 500) {
        co_return std::unexpected(LiveFailure::of(K::Unusable));
    }
    replies::SharedBody body;
    if (answer->body) {
        body = std::make_shared<const fleet::credentials::secret::Secret>(std::move(*answer->body));
    }
    // Frees the lane before the reply is stored, so a waiting read need not wait for the cache
    // step.
    permit.reset();
    co_return settle(services, key, rule, std::move(body), answer->status, std::move(answer->link));
}

}  // namespace

Reply settle(const Scheduling& services, const replies::Key& key, const replies::KeepRule& rule,
             replies::SharedBody body, std::uint16_t status, std::optional<std::string> link) {
    const Instant now = services.clock->now();
    // A 200 whose body was too large has a null body and so drops the entry, as a 404 does; the
    // older reply no longer stands for the source's last answer.
    if (body && status >= 200 && status <= 299) {
        services.transport.live().replies([&](replies::Replies& r) {
            r.keep(key, rule, replies::Held{body, now, status, link});
        });
    } else {
        services.transport.live().replies([&](replies::Replies& r) { r.remove(key); });
    }
    return Reply{std::move(body), status, now, std::nullopt, std::move(link)};
}

namespace {

// The kept reply when it is current, else the source's, from the account
// as it was found (or the failure to find it).
asio::awaitable<std::expected<Reply, LiveFailure>> answer(
    Scheduling services, std::expected<Reachable, LiveFailure> reached, SourceAccountId account,
    Request request, replies::KeepRule rule) {
    // Made here because the request is moved into send, while the fallback still needs the key
    // afterwards.
    const replies::Key key = replies::Key::of(account, request);
    auto fallback = [&](LiveFailure f) -> std::expected<Reply, LiveFailure> {
        if (falls_back(f)) {
            // The clock is read again, since send may have waited long enough for the held reply
            // to pass the stale limit.
            const Instant now = services.clock->now();
            auto held = services.transport.live().replies(
                [&](replies::Replies& r) { return r.stale(key, rule, now); });
            if (held) {
                return Reply{std::move(held->body), held->status, held->at, f,
                             std::move(held->link)};
            }
        }
        return std::unexpected(f);
    };
    // Checked before the fresh lookup, so a current reply is not given for an account that is
    // paused; a Store failure may still be answered from the cache.
    if (!reached) {
        co_return fallback(reached.error());
    }
    const Instant now = services.clock->now();
    auto current = services.transport.live().replies(
        [&](replies::Replies& r) { return r.fresh(key, rule, now); });
    if (current) {
        co_return Reply{std::move(current->body), current->status, current->at, std::nullopt,
                        std::move(current->link)};
    }
    auto sent = co_await send(services, std::move(*reached), std::move(request), key, rule);
    if (!sent) {
        co_return fallback(sent.error());
    }
    co_return std::move(*sent);
}

}  // namespace

asio::awaitable<std::expected<Reply, LiveFailure>> ask(Scheduling services, SourceAccountId account,
                                                       Request request, replies::KeepRule rule) {
    auto reached = co_await reachable(services.pool, services.registry, account);
    co_return co_await answer(std::move(services), std::move(reached), account, std::move(request),
                              std::move(rule));
}

asio::awaitable<std::expected<Reply, LiveFailure>> ask(Scheduling services, Account account,
                                                       Request request, replies::KeepRule rule) {
    // Copied before the account is moved away, as the key needs the ID even when reached holds a
    // failure.
    const SourceAccountId id = account.id;
    auto reached = reachable(services.registry, std::move(account));
    co_return co_await answer(std::move(services), std::move(reached), id, std::move(request),
                              std::move(rule));
}

}  // namespace hub::engine::sources::live::read
