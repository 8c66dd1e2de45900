#include "routes.hpp"

#include <openssl/crypto.h>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "engine/sources/registration/routes.hpp"
#include "fleet/access/actor.hpp"
#include "fleet/access/bearer.hpp"
#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/crowded.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/rebinding.hpp"
#include "fleet/access/sign_ins.hpp"
#include "fleet/checks/exposition.hpp"
#include "fleet/checks/push.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/events/process_log/http_span.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "fleet/sessions/files/route.hpp"
#include "fleet/sessions/terminal/route.hpp"
#include "fleet/sessions/tunnel/route.hpp"
#include "graphql/response_json.hpp"
#include "http/added_headers.hpp"
#include "http/cors.hpp"
#include "http/head_lines.hpp"
#include "json/read.hpp"
#include "web_client/web_client.hpp"

namespace hub::routes {

namespace {

namespace bh = boost::beast::http;
namespace json = boost::json;
using fleet::access::ClientAddr;
using fleet::access::browser::SameOrigin;

constexpr std::chrono::seconds preflight_max_age{600};
// Stack room for the JSON tree of a GraphQL request's body.
constexpr std::size_t request_tree_room = 2048;

namespace identity = fleet::access::identity;

http::Response json_answer(const graphql::Response& response) {
    http::Response answer{bh::status::ok, 11};
    answer.set(bh::field::content_type, "application/json");
    for (const auto& [name, value] : response.http_headers) {
        answer.insert(name, value);
    }
    answer.body() = graphql::serialize(response);
    return answer;
}

// A WebSocket's token resolved to the data its operations run with.
using SocketResolved =
    std::expected<std::optional<fleet::access::connection::sign_in::SocketIdentity>,
                  fleet::access::AccessError>;

http::asio::awaitable<SocketResolved> resolve_socket(pg::Pool pool, std::string token,
                                                     bool from_cookie,
                                                     fleet::access::connection::Time now) {
    auto resolved = co_await identity::resolve(token, pool, now, from_cookie);
    OPENSSL_cleanse(token.data(), token.size());
    if (!resolved) {
        auto kind = fleet::access::AccessError::Kind::Database;
        if (resolved.error().kind == fleet::access::error::Kind::Unreachable) {
            kind = fleet::access::AccessError::Kind::Unreachable;
        } else if (resolved.error().kind == fleet::access::error::Kind::Cancelled) {
            kind = fleet::access::AccessError::Kind::Cancelled;
        }
        co_return std::unexpected(fleet::access::AccessError{kind, resolved.error().cause});
    }
    if (!*resolved) {
        co_return std::nullopt;
    }
    fleet::access::connection::sign_in::SocketIdentity who;
    who.expires = (*resolved)->expires_at;
    who.token = (*resolved)->token_id.value;
    who.credential = (*resolved)->credential();
    who.credential_name = std::string(who.credential.name);
    who.credential.name = {};
    who.data = identity::Identity::into_connection_data(std::move(**resolved));
    co_return who;
}

fleet::access::connection::sign_in::Identify socket_identify(pg::Pool pool) {
    return [pool](std::string token, bool from_cookie, fleet::access::connection::Time now) {
        return resolve_socket(pool, std::move(token), from_cookie, now);
    };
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
    const auto lines = http::lines_named(headers, bh::field::content_type);
    if (lines.count == 0) {
        return false;
    }
    constexpr std::string_view want = "application/json";
    std::string_view value = lines.first;
    if (value == want) {
        return true;
    }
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

std::expected<graphql::Request, std::string> parse_request(std::string_view body) {
    // A request is a small object: its tree is read into room on the stack,
    // and only a large one takes more from the heap.
    unsigned char room[request_tree_room];
    json::monotonic_resource tree_memory(room, sizeof room);
    boost::system::error_code ec;
    auto value = json::parse(body, ec, &tree_memory);
    // What the parser decoded of a long string's escapes stays on the stack.
    ::json::clear_parse_stack();
    // The request takes copies of what it needs; the tree may hold a
    // sign-in's password and goes wiped.
    struct Wipe {
        json::value& value;
        ~Wipe() { fleet::credentials::secret::wipe_strings(value); }
    } wipe{value};
    if (ec) {
        return std::unexpected("the body is no JSON");
    }
    // The engine's reader tells a request apart from other JSON: an object
    // whose query is there as a text (a persisted-query form is no request
    // of this hub). The request is handed back as it made it.
    return graphql::request_from_json(value);
}

http::Response health() {
    return http::text(bh::status::ok, "ok");
}

namespace {

// The answer of an executed request, with the headers its resolvers added.
http::Response executed_answer(graphql::Response& response, const http::AddedHeaders& added) {
    for (auto& header : added.take()) {
        response.http_headers.push_back(std::move(header));
    }
    auto answer = json_answer(response);
    if (const auto status = added.status(); status != 0) {
        answer.result(status);
    }
    return answer;
}

http::asio::awaitable<http::Response> executed(http::asio::awaitable<graphql::Response> running,
                                               http::AddedHeaders added) {
    auto response = co_await std::move(running);
    co_return executed_answer(response, added);
}

// What follows the caller's identification: the refused caller's error, the
// 503 without a schema, else the request run by the engine.
http::Reply answer_identified(const GraphqlRoute& state, graphql::Request& parsed, bool same_origin,
                              identity::Resolved caller) {
    if (same_origin) {
        parsed.data.set(SameOrigin{});
    }
    if (!caller) {
        // Not run: the engine does not wipe it.
        graphql::wipe(parsed);
        graphql::Response refused;
        refused.errors.push_back(caller.error().into_response_error());
        fleet::events::process_log::internal_errors::log_failure(refused.errors.front());
        return json_answer(refused);
    }
    if (!state.schema) {
        graphql::wipe(parsed);
        return http::empty(bh::status::service_unavailable);
    }
    if (*caller) {
        parsed = identity::Identity::attach(std::move(**caller), std::move(parsed));
    }
    const http::AddedHeaders added;
    parsed.data.set(added);
    parsed.introspection = state.schema->options().introspection;
    // The route runs on its connection's executor, which never runs two
    // handlers at once (a serving lane, or a strand of the listener's): the
    // request needs no strand of its own.
    // The route's state holds the schema for as long as the answer's task
    // runs (the serving loop holds the routes until it ends).
    auto answer =
        graphql::execute_now_kept(*state.schema, std::move(parsed), {.serial_executor = true});
    if (answer.ready()) {
        return executed_answer(answer.response(), added);
    }
    return executed(std::move(answer).task(), added);
}

// The rest of a request whose token has to be looked up.
http::asio::awaitable<http::Response> identified_later(std::shared_ptr<const GraphqlRoute> state,
                                                       http::Request& request,
                                                       graphql::Request parsed, bool same_origin) {
    auto now = state->now ? state->now() : std::chrono::system_clock::now();
    auto caller = co_await identity::identify(request.head(), same_origin, *state->pool, now);
    if (caller && *caller) {
        if (const auto kept = request.signed_in((*caller)->credential());
            fleet::access::crowded::refused(kept)) {
            graphql::wipe(parsed);
            co_return fleet::access::crowded::answer(request.head().version(), kept,
                                                     (*caller)->credential());
        }
    }
    auto reply = answer_identified(*state, parsed, same_origin, std::move(caller));
    if (reply.ready()) {
        co_return std::move(reply.response());
    }
    auto task = std::move(reply).task();
    co_return co_await std::move(task);
}

// Before a body that takes its time: the caller judged by the head alone,
// so that the connection of a signed-in upload keeps its slot while the
// body comes. The request takes the judgement once the body is there,
// unless a token was ended meanwhile (see identity::still).
http::asio::awaitable<void> judged_first(std::shared_ptr<const GraphqlRoute> state,
                                         http::Request& request) {
    const bool same_origin = state->origin && SameOrigin::of(request.head(), *state->origin);
    if (!state->pool || identity::identify_at_once(request.head(), same_origin)) {
        co_return;
    }
    auto now = state->now ? state->now() : std::chrono::system_clock::now();
    auto judged = co_await identity::judge(request.head(), same_origin, *state->pool, now);
    if (!judged) {
        co_return;
    }
    // A credential that holds as many connections as one may is told so
    // once the body is there (looked up again then).
    if (judged->identity &&
        fleet::access::crowded::refused(request.signed_in(judged->identity->credential()))) {
        co_return;
    }
    request.extensions.insert(std::move(*judged));
}

}  // namespace

http::Reply graphql(const std::shared_ptr<const GraphqlRoute>& state, http::Request& request,
                    std::string_view body) {
    // The body may carry a secret (the route cannot tell which do): the
    // framework wipes it once this call returns, and the request keeps only
    // what it parsed.
    if (!is_json(request.head())) {
        return http::text(bh::status::unsupported_media_type, "Send one JSON request.");
    }
    auto parsed = parse_request(body);
    if (!parsed) {
        return http::text(bh::status::bad_request, "The request is not a GraphQL request.");
    }
    if (auto addr = identity::client_addr(request)) {
        parsed->data.set(ClientAddr{*addr});
    }
    parsed->data.set(fleet::access::actor::Declaration::of_headers(request.head()));
    const bool same_origin = state->origin && SameOrigin::of(request.head(), *state->origin);
    // Only a browser's sign-in reads its device mark.
    if (same_origin && parsed->query.find("signInBrowser") != std::string::npos) {
        if (auto mark = fleet::access::browser::cookie::single(
                request.head(), fleet::access::browser::mark_cookie_name)) {
            parsed->data.set(fleet::access::browser::MarkCookie{std::string(*mark)});
        }
    }
    // A sign-in's place in line follows whether its client still sends.
    if (request.exchange.when_ended && (parsed->query.find("login") != std::string::npos ||
                                        parsed->query.find("signInBrowser") != std::string::npos)) {
        parsed->data.set(fleet::access::sign_ins::ClientEnds{request.exchange.when_ended});
    }
    identity::Resolved caller = std::nullopt;
    if (state->pool) {
        // Only a token to look up waits; a request without one is nobody's
        // at once.
        auto known = identity::identify_at_once(request.head(), same_origin);
        if (!known) {
            // Judged already while the body came, when it took its time.
            if (const auto* judged = request.extensions.get<identity::Judged>()) {
                known = identity::still(
                    *judged, state->now ? state->now() : std::chrono::system_clock::now());
            }
        }
        if (!known) {
            // A token judged moments ago on this thread needs no look-up.
            known = identity::identify_kept(
                request.head(), same_origin, *state->pool,
                state->now ? state->now() : std::chrono::system_clock::now());
            if (known && *known && **known) {
                if (const auto kept = request.signed_in((**known)->credential());
                    fleet::access::crowded::refused(kept)) {
                    graphql::wipe(*parsed);
                    return fleet::access::crowded::answer(request.head().version(), kept,
                                                          (**known)->credential());
                }
            }
        }
        if (!known) {
            return identified_later(state, request, std::move(*parsed), same_origin);
        }
        caller = std::move(*known);
    }
    return answer_identified(*state, *parsed, same_origin, std::move(caller));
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
    if (!access.identify && state->pool) {
        access.identify = socket_identify(*state->pool);
        access.declare = identity::declare_connection;
    }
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

http::Router tunnels(const schema::Dependencies& dependencies,
                     const fleet::access::origin::PublicOrigin& origin) {
    // "/terminal", "/tunnel" (the remote-desktop relay) and "/files" (file
    // transfers). Their upgrades come from the hub's own pages or the desktop
    // web view only.
    http::Router router = fleet::sessions::terminal::terminal_router(dependencies);
    router.merge(fleet::sessions::tunnel::tunnel_router(dependencies));
    router.merge(fleet::sessions::files::route::files_router(dependencies));
    router.layer(fleet::access::rebinding::origins_layer(
        {origin.text, std::string(desktop_origin), std::string(desktop_http_origin)}));
    return router;
}

http::Router pushes(const schema::Dependencies& dependencies) {
    if (!dependencies.pool) {
        return http::Router();
    }
    http::Router router =
        fleet::checks::push::push_router(*dependencies.pool, dependencies.bus, dependencies.clock);
    if (dependencies.bus && dependencies.metrics_feed) {
        router.merge(fleet::metrics::ingest::routes::agent_router(
            *dependencies.pool, *dependencies.metrics_feed, *dependencies.bus, dependencies.clock));
    }
    return logged(std::move(router));
}

http::Router exposition(const schema::Dependencies& dependencies) {
    http::Router router;
    if (!dependencies.pool) {
        // Without the database nobody can be identified: no page to gate.
        return router;
    }
    router = fleet::checks::exposition::exposition_router(
        *dependencies.pool, dependencies.clock ? dependencies.clock : clock::system_clock());
    router.route_layer(fleet::access::bearer::admit(
        {*dependencies.pool, dependencies.clock, fleet::access::AccessScope::Read}));
    return logged(std::move(router));
}

http::Router connect_github(const schema::Dependencies& dependencies,
                            const fleet::access::origin::PublicOrigin& origin) {
    // "/connect/github/...": the browser's road through making the hub's
    // GitHub App. Without the engine's services there is nothing to serve.
    const auto& d = dependencies;
    if (!d.pool || !d.bus || !d.clock || !d.vault || !d.sources || !d.executor) {
        return http::Router();
    }
    auto scheduling = engine::sources::Scheduling::make(*d.executor, *d.pool, *d.bus, d.clock,
                                                        d.vault, *d.sources);
    engine::sources::registration::routes::GithubFlow flow{std::move(scheduling), origin.text,
                                                           d.sources->attempts};
    return logged(engine::sources::registration::routes::router(std::move(flow)));
}

http::Router web_fallback(std::shared_ptr<const web_client::Site> site,
                          const std::optional<std::filesystem::path>& web_root,
                          const fleet::access::origin::PublicOrigin& origin) {
    if (site) {
        return logged(web_client::web_client(std::move(site)));
    }
    if (!web_root) {
        return http::Router();
    }
    return logged(web_client::web_client(*web_root, origin));
}

http::Router all_routes(schema::Dependencies dependencies, fleet::access::layer::Edge edge,
                        schema::BuildOptions options) {
    const auto& config = *dependencies.config;
    fleet::access::origin::PublicOrigin origin{config.public_origin};
    http::Router others = tunnels(dependencies, origin);
    others.merge(pushes(dependencies))
        .merge(exposition(dependencies))
        .merge(connect_github(dependencies, origin));
    http::Router web = web_fallback(dependencies.web_site, config.web_root, origin);

    GraphqlRoute route;
    route.origin = origin;
    route.pool = dependencies.pool;
    route.now = [clock = dependencies.clock] {
        return clock ? clock->now() : std::chrono::system_clock::now();
    };
    const bool link_socket = config.link_socket.has_value();
    const auto listening = config.listen;
    route.schema = schema::build_schema(std::move(dependencies), std::move(options));
    http::Router table = routes(std::move(route));
    table.merge(std::move(others));
    if (link_socket) {
        table.merge(std::move(web));
        std::vector<std::string> permitted{std::string(desktop_origin),
                                           std::string(desktop_http_origin)};
        // A browser sends the page's origin with its module scripts and its
        // sign-in: the hub's own pages at its loopback address are no other
        // site's.
        std::optional<std::string> own;
        if (fleet::access::rebinding::is_own_loopback_origin(origin, listening)) {
            permitted.push_back(origin.text);
            own = origin.text;
        }
        table.layer(
            fleet::access::rebinding::loopback_names_layer(std::move(permitted), std::move(own)));
    } else {
        if (config::is_loopback(listening.address())) {
            // Every local caller shares one address, and with it the sign-in
            // throttle: a page elsewhere must not reach the hub by a name of
            // its own. The browser client's files stay open to it, so that
            // the page can say where the hub is; they hold nothing private.
            table.layer(fleet::access::rebinding::listener_names_layer(listening, origin));
        }
        table.merge(std::move(web));
    }
    table.layer(fleet::access::layer::admit(std::move(edge)));
    return table;
}

http::Router routes(GraphqlRoute route) {
    auto state = std::make_shared<const GraphqlRoute>(std::move(route));
    http::Router router;
    router
        .post("/graphql",
              http::with_body_at_once(
                  [state](http::Request& request, std::string_view body) {
                      return graphql(state, request, body);
                  },
                  [state](http::Request& request) { return judged_first(state, request); }))
        .get("/graphql", [state](http::Request& request) { return subscriptions(state, request); })
        .get("/health", [](http::Request&) -> http::Reply { return health(); });
    router.layer(http::body_limit(graphql_body_limit));
    router.layer(http::cors({{std::string(desktop_origin), std::string(desktop_http_origin)},
                             {http::Method::post},
                             {"content-type", "accept", "authorization"},
                             preflight_max_age}));
    return logged(std::move(router));
}

}  // namespace hub::routes
