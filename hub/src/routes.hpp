#pragma once

// The hub's HTTP surface: the GraphQL endpoint (POST "/graphql"), the
// GraphQL WebSocket (GET "/graphql"), the liveness answer ("/health"), the
// routers of the other areas and the browser client, behind the shared
// layers (admission, the loopback-name guard, the request span).

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/access/connection/connection.hpp"
#include "fleet/access/layer.hpp"
#include "fleet/access/origin.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"
#include "schema/schema.hpp"

namespace hub::routes {

// The state of the "/graphql" and "/health" routes.
struct GraphqlRoute {
    std::optional<fleet::access::origin::PublicOrigin> origin;
    std::optional<graphql::Schema> schema;
    std::optional<pg::Pool> pool;
    std::function<std::chrono::system_clock::time_point()> now;
    // Seams of the identity work (tokens and sign-in): how a WebSocket's
    // token is resolved and re-checked.
    fleet::access::connection::sign_in::Identify identify_socket;
    fleet::access::connection::TokenExists token_exists;
    // How often an admitted socket re-checks its token, and how long a new
    // one has to sign in.
    std::chrono::steady_clock::duration socket_recheck = std::chrono::seconds(15);
    std::chrono::steady_clock::duration socket_init_window = std::chrono::seconds(10);
};

// The allowed cross-origin callers: the desktop application's web view, in
// its custom-scheme form and its http form.
inline constexpr std::string_view desktop_origin = "tauri://localhost";
inline constexpr std::string_view desktop_http_origin = "http://tauri.localhost";

// Request bodies of the GraphQL routes are at most 1 MiB.
inline constexpr std::size_t graphql_body_limit = 1024 * 1024;

http::Router routes(GraphqlRoute state);

// The POST answer for a body: given at once for what needs no wait (a body
// that is no JSON request), else the task that identifies the caller and
// runs the request.
http::Reply graphql(const std::shared_ptr<const GraphqlRoute>& state, http::Request& request,
                    std::string_view body);
http::asio::awaitable<http::Response> subscriptions(std::shared_ptr<const GraphqlRoute> state,
                                                    http::Request& request);
http::Response health();

// The Content-Type is application/json (parameters allowed).
bool is_json(const http::RequestHead& headers);

// Puts the request span around every route of the router.
http::Router logged(http::Router router);

// The whole route table: every area's routers, the browser client as the
// fallback when there is a web root, the loopback-name guard when the hub
// sits behind a link socket (else the listener-name guard when it listens
// on loopback), and admission around everything.
http::Router all_routes(schema::Dependencies dependencies, fleet::access::layer::Edge edge,
                        schema::BuildOptions options = {});

// The routers other areas mount here (each an empty router until its area
// exists), and the browser client.
http::Router tunnels(const schema::Dependencies& dependencies);
http::Router pushes(const schema::Dependencies& dependencies);
// The metrics page "/metrics" (GET) for scrapers: only a bearer token of
// scope read or write passes (bare 401 otherwise, 503 or 500 when the token
// cannot be looked up); every request is logged.
http::Router exposition(const schema::Dependencies& dependencies);
http::Router connect_github(const schema::Dependencies& dependencies,
                            const fleet::access::origin::PublicOrigin& origin);
http::Router web_fallback(std::shared_ptr<const web_client::Site> site,
                          const std::optional<std::filesystem::path>& web_root,
                          const fleet::access::origin::PublicOrigin& origin);

// Reads the JSON request form; what is wrong when the body is no GraphQL
// request.
std::expected<graphql::Request, std::string> parse_request(std::string_view body);

}  // namespace hub::routes
