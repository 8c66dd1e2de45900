#include "fleet/events/process_log/request_span.hpp"

#include "fleet/events/ids.hpp"

namespace hub::fleet::events::process_log::request_span {

std::pair<Span, std::string> request_span() {
    auto id = new_uuid_v7().to_string();
    auto span = Span::open(Level::Info, target, "graphql_request", {{"request_id", id}});
    return {std::move(span), std::move(id)};
}

asio::awaitable<graphql::Response> RequestSpanExtension::request(graphql::ExtensionContext& ctx,
                                                                 const NextRequest& next) {
    auto [span, id] = request_span();
    auto run = in_span(span, next(ctx));
    auto response = co_await std::move(run);
    response.http_headers.emplace_back(std::string(header), std::move(id));
    co_return response;
}

graphql::ResponseStream RequestSpanExtension::subscribe(graphql::ExtensionContext&,
                                                        graphql::ResponseStream stream) {
    auto [span, id] = request_span();
    auto inner = std::make_shared<graphql::ResponseStream>(std::move(stream));
    return graphql::ResponseStream(
        [inner, span = std::move(span)]() { return in_span(span, inner->next()); });
}

}  // namespace hub::fleet::events::process_log::request_span
