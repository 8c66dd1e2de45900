/*
 * Sends one authenticated GET for a sync run and sorts the outcome into an answer or a
 * SyncFailure, stopping at the first step that fails: URL, token, sending, then the verdict on
 * status and limits.
 */
#include "engine/sources/run/fetch.hpp"

#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/acquisition/verdict.hpp"
#include "engine/sources/live/token.hpp"

namespace hub::engine::sources::run::fetch {

namespace asio = boost::asio;
namespace verdict = acquisition::verdict;
using acquisition::transport::Answer;
using acquisition::transport::SendFailure;

asio::awaitable<std::expected<Answer, SyncFailure>> fetch(Scheduling scheduling, Account account,
                                                          const Declaration* declaration,
                                                          Request request) {
    auto fail = [](std::string_view words, ErrorKind kind) {
        return std::unexpected(SyncFailure{words, kind, std::nullopt});
    };
    auto address = scheduling.transport.url(declaration->api_origin, request);
    if (!address) {
        co_return fail(words::address, ErrorKind::Provider);
    }
    auto token = co_await live::token::token(scheduling, account, declaration);
    if (!token) {
        co_return std::unexpected(token.error());
    }
    auto reply = co_await scheduling.transport.get(std::move(*address), *token);
    // The token is needed for the one request only, so it is dropped before the reply is looked
    // at.
    token->reset();
    if (!reply) {
        if (reply.error() == SendFailure::Refused) {
            co_return fail(words::address, ErrorKind::Provider);
        }
        co_return fail(words::unreachable, ErrorKind::Network);
    }
    const Instant now = scheduling.clock->now();
    const auto judged = verdict::judge(reply->status, reply->limits, now);
    if (std::holds_alternative<verdict::KeyRefused>(judged)) {
        // Forgotten before failing, so that the next fetch for this account doesn't start from the
        // token just refused.
        scheduling.transport.tokens().forget(account.id);
        co_return fail(words::key_refused, ErrorKind::Auth);
    }
    if (const auto* limited = std::get_if<verdict::LimitedUntil>(&judged)) {
        co_return std::unexpected(
            SyncFailure{words::limited, ErrorKind::RateLimit, limited->until});
    }
    // Verdicts other than those two pass through here with the reply unchanged, so the caller
    // still has to read its status.
    co_return std::move(*reply);
}

}  // namespace hub::engine::sources::run::fetch
