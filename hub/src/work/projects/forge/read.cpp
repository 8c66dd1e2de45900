/*
 * Carries one live GitHub read from the request check to a coded answer. An unbuilt request ends
 * before a unit of allowance is spent, and the unit is spent before the engine is asked. A read
 * that got no answer is worded by `refused`; one that was answered is sorted by its status, the
 * caller's own meanings for 410 and 409 coming before the shared verdict.
 */
#include "work/projects/forge/read.hpp"

#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/live/read.hpp"
#include "work/projects/forge/allowance.hpp"

namespace hub::work::projects::forge {

namespace asio = boost::asio;

namespace {

using K = failure::LiveFailure::Kind;

constexpr std::uint16_t gone_status = 410;
constexpr std::uint16_t conflict_status = 409;

}  // namespace

api_errors::ApiError refused(const failure::LiveFailure& f) {
    switch (f.kind) {
        case K::Store:
            return failure::internal(f);
        case K::Limited:
        case K::Unreachable:
        case K::Unusable:
        case K::Busy:
            return api_errors::coded(failure::words(f), api_errors::ErrorCode::Unavailable);
        // A kind added to the enum lands here as CONFLICT; one that passes by itself needs its own
        // case above.
        default:
            return api_errors::coded(failure::words(f), api_errors::ErrorCode::Conflict);
    }
}

asio::awaitable<api_errors::Result<std::optional<Outcome>>> read(
    ReplyRules rules, Built request, const graphql::ResolveContext& context, Target target,
    Answers answers) {
    if (!request) {
        co_return std::unexpected(failure::unnamed());
    }
    if (auto spent = allowance::spend(context); !spent) {
        co_return std::unexpected(std::move(spent.error()));
    }
    auto executor = co_await asio::this_coro::executor;
    auto services = engine::sources::graphql::scheduling(context, executor);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    // From the account as the target read it a moment ago, when it did.
    std::expected<engine::sources::live::read::Reply, failure::LiveFailure> asked;
    // `target` is this coroutine's own copy, so its row can be moved out.
    if (target.account_row) {
        asked = co_await engine::sources::live::read::ask(std::move(*services),
                                                          std::move(*target.account_row),
                                                          std::move(*request), std::move(rules));
    } else {
        asked = co_await engine::sources::live::read::ask(std::move(*services), target.account,
                                                          std::move(*request), std::move(rules));
    }
    if (!asked) {
        co_return std::unexpected(refused(asked.error()));
    }
    // Must come before `answered`, which knows nothing of the caller's words.
    if (asked->status == gone_status && answers.gone) {
        co_return std::unexpected(
            api_errors::coded(*answers.gone, api_errors::ErrorCode::Conflict));
    }
    if (asked->status == conflict_status && answers.conflict) {
        co_return std::optional<Outcome>(std::move(*asked));
    }
    auto verdict = failure::answered(asked->status);
    if (!verdict) {
        co_return std::unexpected(std::move(verdict.error()));
    }
    if (*verdict == failure::Answered::Absent) {
        // An empty optional inside a success: the caller can tell a 404 from an error and word it
        // itself.
        co_return std::optional<Outcome>();
    }
    co_return std::optional<Outcome>(std::move(*asked));
}

ReplyRules kept_for(std::chrono::seconds span, bool fresh) {
    // One span fills both keep times: 60 seconds gives 60 and 60.
    return engine::sources::live::replies::On{span, span, nullptr, nullptr, fresh};
}

}  // namespace hub::work::projects::forge
