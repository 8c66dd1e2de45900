/*
 * Collects handlers by pattern in a Router, which service() turns into a shared table that
 * answering only reads. serve matches the path, picks a handler and runs it inside its layers;
 * these may leave functions on the request that run once the answer exists. An answer ready at
 * once returns without a coroutine, while a waiting one takes the request's state into its frame.
 * Order matters in registration: a layer wraps just the routes present when it is added.
 */
#include "http/router.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/recycling_allocator.hpp>
#include <cstdlib>
#include <new>

namespace hub::http {

namespace {

namespace bh = beast::http;

// Drops one leading slash, then cuts at each slash and keeps empty pieces: /a/b gives a and b,
// while /a/ gives a and an empty segment, so a trailing slash makes a different path. Patterns and
// request paths both go through here, which keeps them comparable.
template <class Segments>
void split_into(std::string_view path, Segments& out) {
    if (path.empty() || path == "/") {
        return;
    }
    if (path.front() == '/') {
        path.remove_prefix(1);
    }
    while (true) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
}

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    split_into(path, out);
    return out;
}

// A request's segments point into its target: a path of a few segments
// takes no allocation.
using PathSegments = boost::container::small_vector<std::string_view, 8>;

bool is_capture(std::string_view segment) {
    // Something must stand between the braces; {} is a literal segment.
    return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

bool is_rest(std::string_view segment) {
    return is_capture(segment) && segment[1] == '*';
}

bool has_capture(const std::vector<std::string>& segments) {
    return std::any_of(segments.begin(), segments.end(),
                       [](const std::string& s) { return is_capture(s); });
}

using Params = std::map<std::string, std::string, std::less<>>;

// Fills params just on success, so a pattern that fails halfway leaves no captures behind for the
// next one tried.
bool match(const std::vector<std::string>& pattern, const PathSegments& segments, Params& params) {
    Params found;
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        // Tested before the length check, so a rest capture also matches nothing: /files/{*p}
        // accepts /files with p empty, and /files/a/b with p as a/b. Pattern segments after it are
        // not looked at.
        if (is_rest(p)) {
            std::string rest;
            for (std::size_t j = i; j < segments.size(); ++j) {
                if (j > i) {
                    rest += '/';
                }
                rest += segments[j];
            }
            // Cuts off the braces and star: {*path} has 7 characters, so substr(2, 4) gives path.
            found[p.substr(2, p.size() - 3)] = std::move(rest);
            params = std::move(found);
            return true;
        }
        if (i >= segments.size()) {
            return false;
        }
        if (is_capture(p)) {
            // An ordinary capture needs text: /users/{id} does not match /users/.
            if (segments[i].empty()) {
                return false;
            }
            found[p.substr(1, p.size() - 2)] = segments[i];
        } else if (p != segments[i]) {
            return false;
        }
    }
    if (i != segments.size()) {
        return false;
    }
    params = std::move(found);
    return true;
}

// Each layer wraps what came before it, so the last in the list is outermost: layers A, B around h
// run as B, A, h.
Handler compose(const std::vector<Layer>& layers, Handler inner) {
    for (const auto& layer : layers) {
        inner = [layer, next = std::move(inner)](Request& request) { return layer(request, next); };
    }
    return inner;
}

}  // namespace

std::string_view Request::path() const {
    return target_path;
}

namespace {

// Gives a view into the head's target, so the head must stay unchanged while the view is used.
// /a/b?x=1 gives /a/b, and an absolute form with nothing after its authority gives /. Percent
// escapes stay as sent.
std::string_view path_of(const RequestHead& head) {
    std::string_view target(head.target().data(), head.target().size());
    // An absolute-form target ("http://host/path") names its authority first.
    if (!target.starts_with("/")) {
        auto scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            target = target.substr(scheme + 3);
            auto slash = target.find('/');
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
        }
    }
    // One plain pass (find_first_of searches the set once per character).
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '?' || target[i] == '#') {
            target = target.substr(0, i);
            break;
        }
    }
    return target.empty() ? std::string_view("/") : target;
}

}  // namespace

std::optional<std::string_view> Request::param(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) {
        return std::nullopt;
    }
    // The view points into the request's own params and is good no longer than they are.
    return std::string_view(it->second);
}

asio::awaitable<std::expected<std::string, BodyError>> Request::body() {
    if (body_taken || !exchange.read_body) {
        co_return std::unexpected(BodyError::Unreadable);
    }
    // Set before the wait, so a second call during the read fails with Unreadable instead of
    // starting another read.
    body_taken = true;
    co_return co_await exchange.read_body(body_limit);
}

bool Request::body_now(BodyUse use) {
    // True tells the caller that use was called, here with an error because the body is already
    // taken; false leaves body() open to it.
    if (body_taken) {
        use(std::unexpected(BodyError::Unreadable));
        return true;
    }
    if (!exchange.body_now || !exchange.body_now(body_limit, use)) {
        return false;
    }
    body_taken = true;
    return true;
}

Response empty(bh::status status) {
    // The version 11 is provisional: finish() replaces it with the request's own.
    Response response{status, 11};
    return response;
}

Response text(bh::status status, std::string body) {
    Response response{status, 11};
    response.set(bh::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
}

Response body_rejection(BodyError error) {
    switch (error) {
        case BodyError::TooLarge:
            return text(bh::status::payload_too_large, "The request body is too large.");
        case BodyError::Unreadable:
            break;
    }
    return text(bh::status::bad_request, "The request body could not be read.");
}

Handler with_body(std::function<asio::awaitable<Response>(Request&, std::string)> handler) {
    // A coroutine lambda's captures live in the closure, not in the frame, so the stored Handler
    // must outlive the task it returns.
    return [handler = std::move(handler)](Request& request) -> asio::awaitable<Response> {
        auto body = co_await request.body();
        if (!body) {
            co_return body_rejection(body.error());
        }
        co_return co_await handler(request, std::move(*body));
    };
}

namespace {

// The body read first, then handed to the handler as it would have been at
// once; wiped once the handler has returned.
asio::awaitable<Response> read_then(std::shared_ptr<const BodyHandler> handler,
                                    std::shared_ptr<const BeforeRead> before_read,
                                    Request& request) {
    // Awaited to its end before the body is asked for, and not run at all when the body was
    // available at once.
    if (*before_read) {
        auto before = (*before_read)(request);
        co_await std::move(before);
    }
    auto body = co_await request.body();
    if (!body) {
        co_return body_rejection(body.error());
    }
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    };
    // Declared outside the block so that the reply outlives the body's wiping. The handler must
    // take what it needs from the text during its call, since its task is awaited only after the
    // wipe.
    std::optional<Reply> reply;
    {
        const Wipe wipe{*body};
        reply.emplace((*handler)(request, *body));
    }
    if (reply->ready()) {
        co_return std::move(reply->response());
    }
    auto task = std::move(*reply).task();
    co_return co_await std::move(task);
}

}  // namespace

Handler with_body_at_once(BodyHandler handler, BeforeRead before_read) {
    // read_then takes its own shares of both, which keeps them alive in its frame across the
    // waits.
    auto held = std::make_shared<const BodyHandler>(std::move(handler));
    auto before = std::make_shared<const BeforeRead>(std::move(before_read));
    return [held, before](Request& request) -> Reply {
        std::optional<Reply> reply;
        auto use = [&](BodyUse::Body body) {
            if (body) {
                reply.emplace((*held)(request, *body));
            } else {
                reply.emplace(body_rejection(body.error()));
            }
        };
        if (request.body_now(use)) {
            // Relies on body_now having called use before returning true; reply would be empty
            // otherwise.
            return std::move(*reply);
        }
        return read_then(held, before, request);
    };
}

Layer body_limit(std::size_t limit) {
    return [limit](Request& request, const Next& next) {
        // Set before next runs, because the limit is read when the body is asked for. Of two such
        // layers the inner one runs later and wins.
        request.body_limit = limit;
        return next(request);
    };
}

std::string allow_header(const std::vector<Method>& methods) {
    // Keeps first-seen order without repeats and adds HEAD after GET, since GET handlers answer
    // HEAD too: get, post, get gives GET, HEAD, POST.
    std::vector<Method> all;
    for (auto m : methods) {
        if (std::find(all.begin(), all.end(), m) == all.end()) {
            all.push_back(m);
        }
        if (m == Method::get && std::find(all.begin(), all.end(), Method::head) == all.end()) {
            all.push_back(Method::head);
        }
    }
    std::string out;
    for (auto m : all) {
        if (!out.empty()) {
            out += ", ";
        }
        out += std::string(bh::to_string(m));
    }
    return out;
}

Router::Entry& Router::entry_for(std::string pattern) {
    for (auto& entry : entries_) {
        // An entry that has layers takes no new methods, as they would come under layers added
        // before them. A second entry with the same pattern is made instead, and service() brings
        // the two together.
        if (entry.pattern == pattern && entry.layers.empty()) {
            return entry;
        }
    }
    Entry entry;
    entry.segments = split_segments(pattern);
    entry.pattern = std::move(pattern);
    entries_.push_back(std::move(entry));
    return entries_.back();
}

Router& Router::route(std::string pattern, Method method, Handler handler) {
    // Goes through every entry, layered ones included, since one pattern may be spread over
    // several.
    for (const auto& entry : entries_) {
        if (entry.pattern == pattern) {
            for (const auto& [m, h] : entry.methods) {
                if (m == method) {
                    fmt::print(stderr, "route {} {} registered twice\n", bh::to_string(method),
                               pattern);
                    std::abort();
                }
            }
        }
    }
    entry_for(std::move(pattern)).methods.emplace_back(method, std::move(handler));
    return *this;
}

Router& Router::fallback(Handler handler) {
    if (fallback_) {
        fmt::print(stderr, "a router has two fallbacks\n");
        std::abort();
    }
    fallback_ = Fallback{std::move(handler), {}};
    return *this;
}

Router& Router::layer(Layer layer) {
    // Copies the layer onto what is registered now, fallback included; later routes stay outside
    // it. It will wrap the entry's whole dispatcher, so it also sees requests that end in a 405
    // there.
    for (auto& entry : entries_) {
        entry.layers.push_back(layer);
    }
    if (fallback_) {
        fallback_->layers.push_back(layer);
    }
    return *this;
}

Router& Router::route_layer(Layer layer) {
    for (auto& entry : entries_) {
        for (auto& [method, handler] : entry.methods) {
            // Wrapped around each handler right away instead of being kept in entry.layers, so the
            // dispatcher's 405 and the fallback do not pass through it, and a method added to the
            // entry later is not wrapped.
            handler = compose({layer}, std::move(handler));
        }
    }
    return *this;
}

Router& Router::merge(Router other) {
    // Entries move in whole with the layers they got in the other router, and are not joined to
    // one here with the same pattern. Layers added to this router earlier do not reach them.
    for (auto& entry : other.entries_) {
        for (const auto& mine : entries_) {
            if (mine.pattern != entry.pattern) {
                continue;
            }
            for (const auto& [m, h] : mine.methods) {
                for (const auto& [om, oh] : entry.methods) {
                    if (m == om) {
                        fmt::print(stderr, "route {} {} registered twice\n", bh::to_string(m),
                                   entry.pattern);
                        std::abort();
                    }
                }
            }
        }
        entries_.push_back(std::move(entry));
    }
    if (other.fallback_) {
        if (fallback_) {
            fmt::print(stderr, "a router has two fallbacks\n");
            std::abort();
        }
        fallback_ = std::move(other.fallback_);
    }
    return *this;
}

struct Service::Table {
    struct Path {
        std::string pattern;
        std::vector<std::string> segments;
        bool exact = true;  // no captures: tried before patterns with captures
        // Entries of one pattern that were layered apart stay apart: each has
        // its own methods and endpoint.
        std::vector<std::pair<std::vector<Method>, Handler>> endpoints;
        // The methods of all endpoints together, for the 405 given when several share the path and
        // none fits.
        std::vector<Method> allowed;
    };
    std::vector<Path> paths;
    Handler fallback;
};

namespace {

Response method_not_allowed(const std::vector<Method>& allowed) {
    auto response = empty(bh::status::method_not_allowed);
    response.set(bh::field::allow, allow_header(allowed));
    return response;
}

// Hands the request to its method's handler: the handler's own reply is
// returned, without a frame of the dispatcher's around it.
Handler dispatcher(std::vector<std::pair<Method, Handler>> methods) {
    return [methods = std::move(methods)](Request& request) -> Reply {
        auto method = request.method();
        for (const auto& [m, handler] : methods) {
            if (m == method) {
                return handler(request);
            }
        }
        // Reached only when no HEAD handler was found above, so one registered explicitly is
        // preferred to GET.
        if (method == Method::head) {
            for (const auto& [m, handler] : methods) {
                if (m == Method::get) {
                    return handler(request);
                }
            }
        }
        std::vector<Method> allowed;
        for (const auto& [m, handler] : methods) {
            allowed.push_back(m);
        }
        return method_not_allowed(allowed);
    };
}

Handler not_found() {
    return [](Request&) -> Reply { return empty(bh::status::not_found); };
}

// Content length for the answer; a HEAD answer keeps the length its GET
// would have had and sends no body.
void finish(const RequestHead& head, Response& response) {
    response.version(head.version());
    if (head.method() == Method::head) {
        // The length is taken before the body is cleared: 120 bytes give Content-Length 120 and an
        // empty body. With no body, a length the handler set is kept, and 0 is filled in if there
        // is none.
        if (const auto length = response.body().bytes().size(); length != 0) {
            response.content_length(length);
            response.body().clear();
        } else if (response.find(bh::field::content_length) == response.end()) {
            response.content_length(0);
        }
        return;
    }
    response.prepare_payload();
}

Reply serve(const Service::Table& table, Exchange& exchange);

}  // namespace

Service Router::service() const {
    auto table = std::make_shared<Service::Table>();
    // Patterns in registration order; one pattern may have several entries
    // (each layered differently), answered together.
    for (const auto& entry : entries_) {
        Service::Table::Path* path = nullptr;
        for (auto& p : table->paths) {
            // Compared by segments, not text, so /a and a share one Path; the text registered
            // first becomes the request's route.
            if (p.segments == entry.segments) {
                path = &p;
            }
        }
        if (path == nullptr) {
            table->paths.push_back(
                {entry.pattern, entry.segments, !has_capture(entry.segments), {}, {}});
            // Good for this turn of the loop only, as a later push_back may move the elements.
            path = &table->paths.back();
        }
        std::vector<Method> methods;
        for (const auto& [m, h] : entry.methods) {
            methods.push_back(m);
            path->allowed.push_back(m);
        }
        path->endpoints.emplace_back(std::move(methods),
                                     compose(entry.layers, dispatcher(entry.methods)));
    }
    table->fallback =
        fallback_ ? compose(fallback_->layers, fallback_->handler) : Handler(not_found());
    Service service;
    service.table_ = std::move(table);
    return service;
}

namespace {

// A request's state outlives the call that began it when a layer or the
// handler waits: it is taken from the thread's cache of freed blocks (as
// coroutine frames are) and given back when the answer is finished.
struct RequestFree {
    // Mirrors hold_request, which builds the object by placement new in a block from the
    // allocator: the destructor runs first, then the block goes back to that allocator, which a
    // plain delete would bypass.
    void operator()(Request* request) const {
        request->~Request();
        asio::recycling_allocator<Request>().deallocate(request, 1);
    }
};
using HeldRequest = std::unique_ptr<Request, RequestFree>;

HeldRequest hold_request(Exchange& exchange) {
    auto* room = asio::recycling_allocator<Request>().allocate(1);
    return HeldRequest(new (room) Request{
        exchange, {}, {}, default_body_limit, false, std::nullopt, {}, path_of(exchange.head)});
}

// What the layers asked for, innermost first, then the length.
void complete(const Request& request, Response& response) {
    // Outer layers run first and so register first; walking backwards lets the inner ones finish
    // first. The length comes last because these functions can still change the answer.
    for (auto it = request.finishes.rbegin(); it != request.finishes.rend(); ++it) {
        it->first(it->second, request, response);
    }
    finish(request.exchange.head, response);
}

// Owns the request while the task runs, since handlers hold references to it. Moving the pointer
// into this frame does not change the object's address.
asio::awaitable<Response> completed(HeldRequest request, asio::awaitable<Response> task) {
    auto response = co_await std::move(task);
    complete(*request, response);
    co_return response;
}

Reply serve(const Service::Table& table, Exchange& exchange) {
    auto held = hold_request(exchange);
    Request& request = *held;
    PathSegments segments;
    split_into(request.path(), segments);
    const Service::Table::Path* found = nullptr;
    // Pass 0 tries patterns without captures, pass 1 those with them: /users/me wins over
    // /users/{id} in whichever order they were registered. The path alone decides, so a method
    // that /users/me lacks does not lead on to /users/{id}.
    for (int pass = 0; pass < 2 && found == nullptr; ++pass) {
        for (const auto& p : table.paths) {
            if (p.exact == (pass == 0) && match(p.segments, segments, request.params)) {
                found = &p;
                break;
            }
        }
    }
    if (found != nullptr) {
        request.route = found->pattern;
    }
    const Handler* chosen = nullptr;
    if (found == nullptr) {
        chosen = &table.fallback;
    } else if (found->endpoints.size() == 1) {
        chosen = &found->endpoints.front().second;
    } else {
        // Several groups share the pattern: the one listing the method (or
        // GET for HEAD) answers; else the first answers its 405 with the
        // methods of all of them.
        auto method = request.method();
        // For HEAD, the first round looks for HEAD in every endpoint and the second for GET, so a
        // HEAD handler in a later group beats a GET in an earlier one. Other methods stop after
        // one round.
        for (auto want : {method, Method::get}) {
            for (const auto& [methods, endpoint] : found->endpoints) {
                if (chosen == nullptr &&
                    std::find(methods.begin(), methods.end(), want) != methods.end()) {
                    chosen = &endpoint;
                }
            }
            if (method != Method::head) {
                break;
            }
        }
    }
    Reply reply =
        chosen != nullptr ? (*chosen)(request) : Reply(method_not_allowed(found->allowed));
    if (!reply.ready()) {
        return completed(std::move(held), std::move(reply).task());
    }
    // Done while held still owns the request, which is given back when this function returns.
    complete(request, reply.response());
    return reply;
}

// Taking the table by value gives the frame its own share, so handlers stay alive until the answer
// is done. The exchange is only borrowed and must outlive the task.
asio::awaitable<Response> served(std::shared_ptr<const Service::Table> table, Exchange& exchange) {
    auto reply = serve(*table, exchange);
    if (reply.ready()) {
        co_return std::move(reply.response());
    }
    auto task = std::move(reply).task();
    co_return co_await std::move(task);
}

}  // namespace

// Takes no share of the table, so when the reply is not ready, something else, such as this
// Service, must keep the table alive until its task ends.
Reply Service::reply(Exchange& exchange) const {
    return serve(*table_, exchange);
}

asio::awaitable<Response> Service::operator()(Exchange& exchange) const {
    return served(table_, exchange);
}

}  // namespace hub::http
