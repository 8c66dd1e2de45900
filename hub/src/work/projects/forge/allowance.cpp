/*
 * Puts a counter into each request's execution data before its fields resolve, where `spend` finds
 * it and charges one read to it.
 */
#include "work/projects/forge/allowance.hpp"

#include "fleet/access/identity.hpp"

namespace hub::work::projects::forge::allowance {

graphql::Answer Counting::around(graphql::ExtensionContext& ctx, const NextAround& next) {
    ctx.execution_data().set(Asked{&count_});
    return next(ctx);
}

graphql::ResponseStream Counting::subscribe(graphql::ExtensionContext& ctx,
                                            graphql::ResponseStream stream) {
    ctx.execution_data().set(Asked{&count_});
    return stream;
}

api_errors::Result<void> spend(const graphql::ResolveContext& context) {
    auto asked = api_errors::schema_dependency<Asked>(context);
    if (!asked) {
        return std::unexpected(std::move(asked.error()));
    }
    using fleet::access::AccessKind;
    // A request without an identity keeps this lower limit.
    std::uint32_t limit = other_reads;
    if (const auto* who = context.data<fleet::access::identity::Identity>()) {
        if (who->kind == AccessKind::Login || who->kind == AccessKind::Browser) {
            limit = signed_in_reads;
        }
    }
    // fetch_add gives the count before this read in one atomic step, so two fields resolving at
    // once get different numbers. With a limit of 100, the hundredth read sees 99 and passes; the
    // next sees 100 and is refused.
    const std::uint32_t before = asked->get().count->fetch_add(1);
    if (before >= limit) {
        return std::unexpected(
            api_errors::coded("This request asked GitHub too many times. Ask for less at once.",
                              api_errors::ErrorCode::Unavailable));
    }
    return {};
}

}  // namespace hub::work::projects::forge::allowance
