#include "routes.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/rebinding.hpp"
#include "fleet/events/process_log/http_span.hpp"
#include "http/cors.hpp"
#include "web_client/web_client.hpp"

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

std::optional<graphql::Request> parse_request(std::string_view body) {
    boost::system::error_code ec;
    auto value = json::parse(body, ec);
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    // The engine's reader tells a request apart from other JSON; the query
    // must be there (a persisted-query form is no request of this hub).
    const auto* query = value.get_object().if_contains("query");
    if (query == nullptr || !query->is_string()) {
        return std::nullopt;
    }
    auto request = graphql::request_from_json(value);
    if (!request) {
        return std::nullopt;
    }
    return std::move(*request);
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
    if (const auto* addr = request.extensions.get<ClientAddr>()) {
        parsed->data.set(*addr);
    }
    bool same_origin = state->origin && SameOrigin::of(request.head(), *state->origin);
    auto caller = identify_caller(request.head(), same_origin);
    if (same_origin) {
        parsed->data.set(SameOrigin{});
    }
    (void)caller;
    if (!state->schema) {
        co_return http::empty(bh::status::service_unavailable);
    }
    parsed->introspection = state->schema->options().introspection;
    auto response = co_await graphql::execute(*state->schema, std::move(*parsed));
    http::Response answer{bh::status::ok, 11};
    answer.set(bh::field::content_type, "application/json");
    for (const auto& [name, value] : response.http_headers) {
        answer.insert(name, value);
    }
    answer.body() = json::serialize(graphql::to_json(response));
    co_return answer;
}

http::asio::awaitable<http::Response> subscriptions(std::shared_ptr<const GraphqlRoute> state,
                                                    http::Request& request) {
    if (!websocket_upgrade(request)) {
        co_return http::empty(bh::status::method_not_allowed);
    }
    if (!state->schema) {
        co_return http::empty(bh::status::service_unavailable);
    }
    fleet::access::connection::SocketAccess access;
    access.recheck = state->socket_recheck;
    access.init_window = state->socket_init_window;
    access.pool = state->pool;
    access.now = state->now;
    if (const auto* addr = request.extensions.get<ClientAddr>()) {
        access.client_addr = addr->address;
    }
    access.identify = state->identify_socket;
    access.token_exists = state->token_exists;
    if (!access.token_exists && state->pool) {
        access.token_exists = fleet::access::connection::tokens_in(*state->pool);
    }
    if (state->origin) {
        access = std::move(access).with_upgrade(request.head(), *state->origin);
    }
    co_return co_await fleet::access::connection::accept_socket(request, *state->schema,
                                                                std::move(access));
}

http::Router logged(http::Router router) {
    router.layer(fleet::events::process_log::http_span::http_request);
    return router;
}

http::Router tunnels(const schema::Dependencies&) {
    // "/terminal", "/tunnel" (the session relays) and "/files" (file
    // transfers) mount here.
    return http::Router();
}

http::Router pushes(const schema::Dependencies&) {
    // "/push/{token}" (check heartbeats) and "/agent/v1/..." (metrics agents)
    // mount here.
    return http::Router();
}

http::Router exposition(const schema::Dependencies&) {
    // "/metrics", behind the bearer gate with the read scope, mounts here.
    return http::Router();
}

http::Router connect_github(const schema::Dependencies&,
                            const fleet::access::origin::PublicOrigin&) {
    // "/connect/github/..." (the GitHub App flow) mounts here.
    return http::Router();
}

http::Router web_fallback(const std::optional<std::filesystem::path>& web_root,
                          const fleet::access::origin::PublicOrigin& origin) {
    if (!web_root) {
        return http::Router();
    }
    return logged(web_client::web_client(*web_root, origin));
}

http::Router all_routes(schema::Dependencies dependencies, fleet::access::layer::Edge edge,
                        schema::BuildOptions options) {
    const auto& config = *dependencies.config;
    fleet::access::origin::PublicOrigin origin{config.public_origin};
    http::Router others = tunnels(dependencies);
    others.merge(pushes(dependencies))
        .merge(exposition(dependencies))
        .merge(connect_github(dependencies, origin))
        .merge(web_fallback(config.web_root, origin));

    GraphqlRoute route;
    route.origin = origin;
    route.pool = dependencies.pool;
    route.now = [] { return std::chrono::system_clock::now(); };
    bool link_socket = config.link_socket.has_value();
    route.schema = schema::build_schema(std::move(dependencies), std::move(options));
    http::Router table = routes(std::move(route));
    table.merge(std::move(others));
    if (link_socket) {
        table.layer(fleet::access::rebinding::loopback_names_layer(
            {std::string(desktop_origin), std::string(desktop_http_origin)}));
    }
    table.layer(fleet::access::layer::admit(std::move(edge)));
    return table;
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
