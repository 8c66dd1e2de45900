#include "routes.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "http/cors.hpp"

namespace hub::routes {

namespace {

namespace bh = boost::beast::http;
namespace json = boost::json;
using fleet::access::ClientAddr;
using fleet::access::browser::SameOrigin;

constexpr std::chrono::seconds preflight_max_age{600};

// Seams of the identity work (API keys, tokens, sign-in), which plugs in
// here: until it exists nobody is identified, and the schema's sign-in
// requirement refuses what needs a caller.
struct Caller {};

std::optional<Caller> identify_caller(const http::RequestHead& /*headers*/, bool /*same_origin*/) {
    return std::nullopt;
}

// The request span of the process log goes around each group here.
http::Layer request_span() {
    return [](http::Request& request, const http::Next& next) { return next(request); };
}

bool websocket_upgrade(const http::Request& request) {
    const auto& head = request.head();
    if (!boost::beast::websocket::is_upgrade(head)) {
        return false;
    }
    auto version = head.find(bh::field::sec_websocket_version);
    auto key = head.find(bh::field::sec_websocket_key);
    return version != head.end() && version->value() == "13" && key != head.end() &&
           !key->value().empty() && static_cast<bool>(request.exchange.take_stream);
}

http::Response json_response(const json::object& body) {
    http::Response response{bh::status::ok, 11};
    response.set(bh::field::content_type, "application/json");
    response.body() = json::serialize(body);
    return response;
}

}  // namespace

bool is_json(const http::RequestHead& headers) {
    auto it = headers.find(bh::field::content_type);
    if (it == headers.end()) {
        return false;
    }
    std::string_view value(it->value().data(), it->value().size());
    if (!fleet::access::browser::visible_ascii(value)) {
        return false;
    }
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    constexpr std::string_view want = "application/json";
    if (value.size() != want.size()) {
        return false;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != want[i]) {
            return false;
        }
    }
    return true;
}

std::optional<GraphqlRequest> parse_request(std::string_view body) {
    boost::system::error_code ec;
    auto value = json::parse(body, ec);
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.get_object();
    GraphqlRequest request;
    auto query = object.if_contains("query");
    if (query == nullptr || !query->is_string()) {
        return std::nullopt;
    }
    request.query = std::string(query->get_string());
    if (auto name = object.if_contains("operationName"); name != nullptr && !name->is_null()) {
        if (!name->is_string()) {
            return std::nullopt;
        }
        request.operation_name = std::string(name->get_string());
    }
    for (auto [key, target] : {std::pair{"variables", &request.variables},
                               std::pair{"extensions", &request.extensions}}) {
        if (auto member = object.if_contains(key); member != nullptr && !member->is_null()) {
            if (!member->is_object()) {
                return std::nullopt;
            }
            *target = member->get_object();
        }
    }
    return request;
}

http::Response health() {
    return http::text(bh::status::ok, "ok");
}

http::asio::awaitable<http::Response> graphql(std::shared_ptr<const GraphqlRoute> state,
                                              http::Request& request, std::string body) {
    if (!is_json(request.head())) {
        co_return http::text(bh::status::unsupported_media_type, "Send one JSON request.");
    }
    auto parsed = parse_request(body);
    if (!parsed) {
        co_return http::text(bh::status::bad_request, "The request is not a GraphQL request.");
    }
    graphql::Data data;
    if (const auto* addr = request.extensions.get<ClientAddr>()) {
        data.set(*addr);
    }
    bool same_origin = state->origin && SameOrigin::of(request.head(), *state->origin);
    auto caller = identify_caller(request.head(), same_origin);
    if (same_origin) {
        data.set(SameOrigin{});
    }
    (void)caller;
    if (!state->execute) {
        co_return http::empty(bh::status::service_unavailable);
    }
    co_return json_response(co_await state->execute(std::move(*parsed), std::move(data)));
}

http::asio::awaitable<http::Response> subscriptions(std::shared_ptr<const GraphqlRoute> state,
                                                    http::Request& request) {
    if (!websocket_upgrade(request)) {
        co_return http::empty(bh::status::method_not_allowed);
    }
    if (!state->accept_socket) {
        co_return http::empty(bh::status::service_unavailable);
    }
    co_return co_await state->accept_socket(request);
}

http::Router logged(http::Router router) {
    router.layer(request_span());
    return router;
}

http::Router routes(GraphqlRoute route) {
    auto state = std::make_shared<const GraphqlRoute>(std::move(route));
    http::Router router;
    router
        .post("/graphql", http::with_body([state](http::Request& request, std::string body) {
                  return graphql(state, request, std::move(body));
              }))
        .get("/graphql", [state](http::Request& request) { return subscriptions(state, request); })
        .get("/health",
             [](http::Request&) -> http::asio::awaitable<http::Response> { co_return health(); });
    router.layer(http::body_limit(graphql_body_limit));
    router.layer(http::cors({{std::string(desktop_origin), std::string(desktop_http_origin)},
                             {http::Method::post},
                             {"content-type", "accept", "authorization"},
                             preflight_max_age}));
    return logged(std::move(router));
}

}  // namespace hub::routes
