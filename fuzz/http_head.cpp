// An HTTP request head (and body) read as the hub's listener reads it, then
// answered by a route table of the hub's shape (exact and captured paths,
// GET and POST, a fallback) behind the hub's header rules: body limits,
// cross-origin rules, the loopback-name guard and the session cookie. Every
// answer serializes to a well-formed response; allow-origin only ever names
// an allowed origin; behind the guard only loopback names are served;
// captured path segments and the session cookie are read as they were sent.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>

#include "fleet/access/browser.hpp"
#include "fleet/access/rebinding.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"
#include "support/check.hpp"

namespace {

namespace bh = boost::beast::http;
namespace http = hub::http;
using namespace hub::fleet::access;
using pelko::fuzz::require;

// Shared by the layer that enforces the limit and the handler that checks it, so the two cannot
// drift apart.
constexpr std::size_t body_limit = 64;
// One list serves the cross-origin layer, the loopback guard and the checks on their answers.
const std::vector<std::string> desktop = {"tauri://localhost", "http://tauri.localhost"};

// The body limit and cross-origin layers are added while the router holds only /graphql and
// /health; the push, files and fallback routes are merged in afterwards. Moving the merge would
// change the order in which layers and routes meet.
http::Router table() {
    http::Router graphql;
    graphql
        .post("/graphql",
              http::with_body([](http::Request&,
                                 std::string body) -> http::asio::awaitable<http::Response> {
                  // A body of 64 bytes may arrive here, one of 65 may not.
                  require(body.size() <= body_limit, "a body past its limit is never handed on");
                  co_return http::text(bh::status::ok, body);
              }))
        .get("/graphql",
             [](http::Request&) -> http::asio::awaitable<http::Response> {
                 co_return http::empty(bh::status::method_not_allowed);
             })
        .get("/health", [](http::Request&) -> http::asio::awaitable<http::Response> {
            co_return http::text(bh::status::ok, "ok");
        });
    graphql.layer(http::body_limit(body_limit));
    graphql.layer(http::cors({desktop,
                              {http::Method::post},
                              {"content-type", "authorization"},
                              std::chrono::seconds(600)}));

    http::Router others;
    others
        .get("/push/{token}",
             [](http::Request& request) -> http::asio::awaitable<http::Response> {
                 auto token = request.param("token");
                 // A {token} capture stands for one path segment, so a slash or an empty value
                 // would mean that the router matched too much or too little.
                 require(token && !token->empty() && token->find('/') == std::string_view::npos,
                         "a captured segment is one non-empty segment");
                 co_return http::text(bh::status::ok, std::string(*token));
             })
        .get("/files/{*path}",
             [](http::Request& request) -> http::asio::awaitable<http::Response> {
                 // Unlike the token, this capture may hold slashes, and only its presence is
                 // required.
                 auto path = request.param("path");
                 require(path.has_value(), "a captured rest is always named");
                 co_return http::text(bh::status::ok, std::string(*path));
             })
        .fallback([](http::Request& request) -> http::asio::awaitable<http::Response> {
            // Puts the cookie reader to work on whatever Cookie headers the input brings; a
            // missing or refused cookie gives an empty body.
            const auto cookie = browser::cookie::single(request.head(), browser::cookie_name);
            co_return http::text(bh::status::not_found, cookie ? std::string(*cookie) : "");
        });
    graphql.merge(std::move(others));
    return graphql;
}

const http::Service& open_service() {
    static const http::Service service = table().service();
    return service;
}

// The same table with one more layer over all its routes. As nothing else differs, its answers can
// be compared with those of the open service.
const http::Service& guarded_service() {
    // The lambda runs inside the static's initializer, so the layer is added once and not on each
    // call.
    static const http::Service service = [] {
        auto t = table();
        t.layer(rebinding::loopback_names_layer(desktop));
        return t.service();
    }();
    return service;
}

// Runs one request to its end on a private io_context, with no socket. The exchange is a local
// that the service's coroutine uses, so the context has to finish before this returns.
http::Response answer(const http::Service& service, const http::RequestHead& head,
                      std::string_view body) {
    http::Exchange exchange{head, {}, {}, {}};
    // The peer is not a loopback address, so a request cannot pass for a local one by where it
    // comes from.
    exchange.peer.client = boost::asio::ip::make_address("198.51.100.7");
    // The lambda keeps its own copy of the body and returns a copy of that, so a second read gives
    // the same bytes. The limit is inclusive: at limit 64, 64 bytes are returned and 65 give
    // TooLarge.
    exchange.read_body = [body = std::string(body)](std::size_t limit)
        -> http::asio::awaitable<std::expected<std::string, http::BodyError>> {
        if (body.size() > limit) {
            co_return std::unexpected(http::BodyError::TooLarge);
        }
        co_return body;
    };
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, service(exchange), boost::asio::use_future);
    // Must come before get(): no other thread drives the context, so the future would never become
    // ready.
    io.run();
    return future.get();
}

// The answer as it goes on the wire reads back as the same answer.
void well_formed(const http::Response& response, bool head_request) {
    std::ostringstream wire;
    wire << response;
    bh::response_parser<bh::string_body> parser;
    // An answer to HEAD may announce a length with no body after it; without this the parser would
    // wait for those bytes.
    parser.skip(head_request);
    // Lets a single put go on from the header into the body instead of stopping between them.
    parser.eager(true);
    boost::beast::error_code ec;
    const std::string text = wire.str();
    parser.put(boost::asio::buffer(text), ec);
    // A body with neither a length nor chunks lasts until the connection closes, so the end has to
    // be signalled. If a promised length was not reached, this sets the error instead.
    if (!ec && !parser.is_done()) {
        parser.put_eof(ec);
    }
    require(!ec && parser.is_header_done(), "every answer serializes to a readable response", text);
    require(parser.get().result() == response.result(), "the answer's status survives the wire",
            text);
    if (head_request) {
        require(response.body().empty(), "a HEAD answer has no body", text);
    }
}

// Drops a port and ignores case, then compares the whole name: LocalHost:8080 matches,
// localhost.example does not.
bool loopback_name(std::string_view host) {
    // A bracketed name is cut after its bracket, since its colons are not a port: [::1]:80 becomes
    // [::1]. Without a closing bracket, npos + 1 wraps to 0 and the name is empty, which matches
    // nothing.
    std::string lower(host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':')));
    for (auto& c : lower) {
        // The cast to unsigned char matters: tolower is undefined for negative values other than
        // EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Used for the head alone, so the body type is empty; the bytes after the head are taken from
    // the input directly.
    bh::request_parser<bh::empty_body, http::SmallBlocks<char>> parser;
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done() && used < size) {
        const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        used += n;
        // A put that takes nothing would otherwise loop for ever on the same bytes. A head cut
        // short ends here too and is dropped below.
        if (ec || n == 0) {
            break;
        }
    }
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const http::RequestHead head = parser.release();
    // Everything after the head is the body, whatever length the head declares.
    const auto body = pelko::fuzz::text(data + used, size - used);
    const bool head_request = head.method() == http::Method::head;

    const http::Response open = answer(open_service(), head, body);
    well_formed(open, head_request);
    // A missing header is acceptable. When it is present, the count is tested first, so that
    // find() is known to succeed before its value is read.
    if (auto allowed = open.find(bh::field::access_control_allow_origin); allowed != open.end()) {
        require(head.count(bh::field::origin) == 1 &&
                    head.find(bh::field::origin)->value() == allowed->value() &&
                    std::find(desktop.begin(), desktop.end(), allowed->value()) != desktop.end(),
                "allow-origin names the request's one allowed origin");
    }

    const http::Response guarded = answer(guarded_service(), head, body);
    well_formed(guarded, head_request);
    // Every status other than 403 is taken to mean that the guard let the request through.
    if (guarded.result() != bh::status::forbidden) {
        auto host = head.find(bh::field::host);
        std::string_view target(head.target().data(), head.target().size());
        std::string_view name;
        if (host != head.end()) {
            name = std::string_view(host->value().data(), host->value().size());
        } else {
            const auto scheme = target.find("://");
            require(scheme != std::string_view::npos, "without a host the target names one",
                    target);
            name = target.substr(scheme + 3);
            name = name.substr(0, name.find_first_of("/?#"));
        }
        require(loopback_name(name), "behind the guard only loopback names are served", name);
        // Goes through all the fields because a head may repeat Origin, and find() would show only
        // the first. A request without an Origin passes.
        for (const auto& field : head) {
            if (field.name() == bh::field::origin) {
                require(std::find(desktop.begin(), desktop.end(), field.value()) != desktop.end(),
                        "behind the guard only the desktop origins are served");
            }
        }
        // Only the status is compared, not the headers or the body.
        require(guarded.result() == open.result(), "the guard changes nothing it lets through");
    }

    // A session cookie among others reads back as it was set.
    std::string token;
    // Keeps up to 40 characters that need no quoting in a cookie and skips the rest, so the input
    // a;b=c gives the token abc.
    for (std::size_t i = 0; i < size && token.size() < 40; ++i) {
        const char c = static_cast<char>(data[i]);
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
            token += c;
        }
    }
    if (!token.empty()) {
        http::RequestHead with_cookie;
        // Placed between two other cookies, so the reader must match the name and stop at the
        // separator.
        with_cookie.insert(bh::field::cookie, "theme=dark; " + std::string(browser::cookie_name) +
                                                  "=" + token + "; lang=en");
        auto read = browser::cookie::single(with_cookie, browser::cookie_name);
        require(read && *read == token, "the session cookie reads as it was set", token);
        // insert adds a second Cookie field where set would replace the first. The name now occurs
        // twice, and even with equal values the reader must return nothing.
        with_cookie.insert(bh::field::cookie, std::string(browser::cookie_name) + "=" + token);
        require(!browser::cookie::single(with_cookie, browser::cookie_name),
                "a repeated session cookie is refused", token);
    }
    return 0;
}
