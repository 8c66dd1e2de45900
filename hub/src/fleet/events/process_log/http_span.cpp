#include "fleet/events/process_log/http_span.hpp"

#include <array>

#include "fleet/events/process_log.hpp"

namespace hub::fleet::events::process_log::http_span {

std::string logged_path(std::optional<std::string_view> route_template) {
    if (!route_template) {
        return "[no route]";
    }
    std::string out;
    std::string_view t = *route_template;
    std::size_t from = 0;
    for (;;) {
        auto slash = t.find('/', from);
        auto segment = t.substr(from, slash == std::string_view::npos ? t.npos : slash - from);
        out += segment.starts_with('{') ? "[redacted]" : std::string(segment);
        if (slash == std::string_view::npos) {
            return out;
        }
        out.push_back('/');
        from = slash + 1;
    }
}

std::string_view logged_method(std::string_view method) {
    static constexpr std::array<std::string_view, 9> known = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"};
    for (auto m : known) {
        if (m == method) {
            return m;
        }
    }
    return "[other]";
}

namespace {

void log_served(const http::Response& answer) {
    log(Level::Info, target, "request served",
        {{"status", static_cast<std::uint16_t>(answer.result_int())}});
}

// The rest of a request that waits, inside its span, and its line once
// answered. The answer goes straight to `answer`, the caller's, rather than
// through the span's own thread and its end as a value: each such step
// moved the whole answer.
boost::asio::awaitable<void> served(boost::asio::awaitable<http::Response> task,
                                    http::Response& answer) {
    answer = co_await std::move(task);
    log_served(answer);
}

boost::asio::awaitable<http::Response> spanned(Span span,
                                               boost::asio::awaitable<http::Response> task) {
    http::Response answer;
    auto run = in_span(std::move(span), served(std::move(task), answer));
    co_await std::move(run);
    co_return answer;
}

}  // namespace

http::Reply http_request(http::Request& request, const http::Next& next) {
    auto path =
        logged_path(request.route ? std::optional<std::string_view>(*request.route) : std::nullopt);
    auto method = logged_method(request.head().method_string());
    // Nearly every request is of a few routes and methods: their spans are
    // made once on each thread and handed out again.
    auto span = Span::open_reused(Level::Info, target, "http_request",
                                  {{"method", method}, {"path", path}});
    // What the rest of the chain does before it first waits runs here, in
    // the span; a coroutine of it has not begun yet and begins in the span.
    const Entered inside(span);
    auto reply = next(request);
    if (reply.ready()) {
        log_served(reply.response());
        return reply;
    }
    return spanned(std::move(span), std::move(reply).task());
}

}  // namespace hub::fleet::events::process_log::http_span
