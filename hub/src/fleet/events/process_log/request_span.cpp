/*
 * Opens a span for a request or subscription and runs the work inside it. An answer that is ready
 * when `next` returns gets its id header on the spot; one that still waits goes to a coroutine
 * that adds the header once the response exists. A subscription carries its id in the span only.
 */
#include "fleet/events/process_log/request_span.hpp"

#include "fleet/events/ids.hpp"

namespace hub::fleet::events::process_log::request_span {

std::pair<Span, std::string> request_span() {
    auto id = new_uuid_v7().to_string();
    auto span = Span::open(Level::Info, target, "graphql_request", {{"request_id", id}});
    return {std::move(span), std::move(id)};
}

namespace {

// Takes everything by value, so that the coroutine's frame owns the span, the task and the id
// after `around` has returned.
asio::awaitable<graphql::Response> waited_in(Span span, asio::awaitable<graphql::Response> rest,
                                             std::string id) {
    auto run = in_span(std::move(span), std::move(rest));
    auto response = co_await std::move(run);
    response.http_headers.emplace_back(std::string(header), std::move(id));
    co_return response;
}

}  // namespace

graphql::Answer RequestSpanExtension::around(graphql::ExtensionContext& ctx,
                                             const NextAround& next) {
    auto [span, id] = request_span();
    // The lambda's end leaves the span on this thread before `span` is moved from below.
    graphql::Answer answer = [&] {
        Entered inside(span);
        return next(ctx);
    }();
    if (!answer.ready()) {
        return waited_in(std::move(span), std::move(answer).task(), std::move(id));
    }
    answer.response().http_headers.emplace_back(std::string(header), std::move(id));
    return answer;
}

graphql::ResponseStream RequestSpanExtension::subscribe(graphql::ExtensionContext&,
                                                        graphql::ResponseStream stream) {
    auto [span, id] = request_span();
    // Shared, so the stream lives as long as the closure that pulls from it.
    auto inner = std::make_shared<graphql::ResponseStream>(std::move(stream));
    return graphql::ResponseStream(
        [inner, span = std::move(span)]() { return in_span(span, inner->next()); });
}

}  // namespace hub::fleet::events::process_log::request_span
