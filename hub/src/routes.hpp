#pragma once

// The hub's HTTP surface: the GraphQL endpoint (POST "/graphql"), the
// GraphQL WebSocket (GET "/graphql"), the liveness answer ("/health"), the
// routers of the other areas and the browser client, behind the shared
// layers (admission, the loopback-name guard, the request span).

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/access/origin.hpp"
#include "graphql/value.hpp"
#include "http/router.hpp"

namespace hub::routes {

// One GraphQL request in the standard JSON form.
struct GraphqlRequest {
    std::string query;
    std::optional<std::string> operation_name;
    boost::json::object variables;
    boost::json::object extensions;
};

// Runs one request in the hub's schema with the request's own data (client
// address, declared actor, identity, same-origin marker) and gives the JSON
// response (`data`, `errors`).
using Execute =
    std::function<http::asio::awaitable<boost::json::object>(GraphqlRequest, graphql::Data)>;

// Opens the GraphQL WebSocket for an upgrade that offered the right
// subprotocol (see fleet::access::connection); gives the response to send
// when the upgrade cannot go ahead.
using AcceptSocket = std::function<http::asio::awaitable<http::Response>(http::Request&)>;

// The state of the "/graphql" and "/health" routes.
struct GraphqlRoute {
    std::optional<fleet::access::origin::PublicOrigin> origin;
    Execute execute;
    AcceptSocket accept_socket;
};

// The allowed cross-origin callers: the desktop application's web view, in
// its custom-scheme form and its http form.
inline constexpr std::string_view desktop_origin = "tauri://localhost";
inline constexpr std::string_view desktop_http_origin = "http://tauri.localhost";

// Request bodies of the GraphQL routes are at most 1 MiB.
inline constexpr std::size_t graphql_body_limit = 1024 * 1024;

http::Router routes(GraphqlRoute state);

http::asio::awaitable<http::Response> graphql(std::shared_ptr<const GraphqlRoute> state,
                                              http::Request& request, std::string body);
http::asio::awaitable<http::Response> subscriptions(std::shared_ptr<const GraphqlRoute> state,
                                                    http::Request& request);
http::Response health();

// The Content-Type is application/json (parameters allowed).
bool is_json(const http::RequestHead& headers);

// Puts the request span around every route of the router.
http::Router logged(http::Router router);

// Reads the JSON request form; nothing when the body is no GraphQL request.
std::optional<GraphqlRequest> parse_request(std::string_view body);

}  // namespace hub::routes
