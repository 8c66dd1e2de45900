/*
 * Sends one change to a provider's API and has the provider's own functions build the request and
 * judge the answer. Checks on the row, the provider, the budget and the change lane come before
 * the token is fetched, so a change that cannot run costs no mint. The budget, lane and token
 * cache belong to the shared transport, and what an answer says about limits is fed back there for
 * later requests. An unknown outcome is returned as a settled Unclear, not as a failure.
 */
#include "engine/sources/live/write.hpp"

#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/live/budget.hpp"
#include "engine/sources/live/live.hpp"
#include "engine/sources/live/standing.hpp"
#include "engine/sources/live/token.hpp"
#include "json/write.hpp"
#include "source_exchange/secret.hpp"

namespace hub::engine::sources::live::write {

namespace asio = boost::asio;
namespace change_ns = source_exchange::change;
using model::LiveFailure;
using K = LiveFailure::Kind;

namespace {}  // namespace

asio::awaitable<std::expected<change_ns::Settled, LiveFailure>> change(Scheduling services,
                                                                       SourceAccountId account,
                                                                       source_exchange::Change what,
                                                                       bool budget) {
    auto reached = co_await reachable(services.pool, services.registry, account);
    if (!reached) {
        co_return std::unexpected(reached.error());
    }
    const Declaration* d = reached->declaration;
    // Both functions are required up front: a change that could be rendered but not settled would
    // be sent with no way to read its answer.
    if (d->render == nullptr || d->settle == nullptr) {
        co_return std::unexpected(LiveFailure::of(K::NoChanges));
    }
    auto& live = services.transport.live();
    // Asked before the lane, so a limited account does not wait for a turn first. Without budget a
    // running limit is not consulted here, yet the answer's limits are still noted below.
    if (budget) {
        if (auto until = live.budget.read(account, services.clock->now())) {
            co_return std::unexpected(LiveFailure::limited(*until));
        }
    }
    // The turn stays in this local until the coroutine ends, through token, sending and settling.
    auto turn = co_await live.pace.change(account, services.clock);
    if (!turn) {
        co_return std::unexpected(LiveFailure::of(K::Busy));
    }
    auto token = co_await token::token(services, reached->account, d);
    if (!token) {
        co_return std::unexpected(token::failure(token.error(), services.clock->now()));
    }
    const change_ns::Rendered rendered = d->render(what);
    // Carries just the path, with an empty query, to build the address; the method that goes out
    // is rendered.method.
    auto request = source_exchange::Request::get(rendered.path.text(), {});
    if (!request) {
        co_return std::unexpected(LiveFailure::of(K::Refused));
    }
    auto address = services.transport.url(d->api_origin, *request);
    if (!address) {
        co_return std::unexpected(LiveFailure::of(K::Refused));
    }
    std::optional<std::string> body;
    if (rendered.body) {
        std::string text;
        text.reserve(128);
        text = json::write(json::Value(*rendered.body));
        // Counts bytes of the written JSON: 1048576 still goes out, 1048577 is refused before
        // anything is sent.
        if (text.size() > max_body) {
            co_return std::unexpected(LiveFailure::of(K::Refused));
        }
        body = std::move(text);
    }
    auto answer = co_await services.transport.change(std::move(*address), *token, rendered.method,
                                                     std::move(body));
    token->reset();
    if (!answer) {
        using acquisition::transport::SendFailure;
        if (answer.error() == SendFailure::Refused) {
            co_return std::unexpected(LiveFailure::of(K::Refused));
        }
        if (answer.error() == SendFailure::Unreachable) {
            co_return std::unexpected(LiveFailure::of(K::Unreachable));
        }
        // The remaining send errors leave open whether the change took effect, so the caller must
        // not take this for a failure and simply repeat it.
        co_return change_ns::Settled(change_ns::settled::Unclear{});
    }
    const Instant now = services.clock->now();
    live.budget.note(account, answer->limits, now);
    // A limiting answer sets a hold for later requests but is still settled like the others.
    if (auto until = budget::limited_until(answer->status, answer->limits, now)) {
        live.budget.hold(account, *until);
    }
    // Drops the cached token so that a later call mints another; this change is not sent again.
    if (answer->status == 401) {
        services.transport.tokens().forget(account);
    }
    const auto facts = answer->limit();
    change_ns::ChangeReply reply;
    reply.status = answer->status;
    if (answer->body) {
        reply.body = std::string(answer->body->text());
    }
    reply.remaining = facts.remaining;
    reply.retry_after = facts.retry_after;
    reply.reset = facts.reset;
    reply.at = now;
    auto settled = d->settle(what, reply);
    // The plain copy made for settle is wiped as soon as settle has read it.
    if (reply.body) {
        source_exchange::wipe_text(*reply.body);
    }
    co_return settled;
}

}  // namespace hub::engine::sources::live::write
