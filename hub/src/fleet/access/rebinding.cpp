#include "fleet/access/rebinding.hpp"

#include <algorithm>
#include <memory>

#include "fleet/access/browser.hpp"

namespace hub::fleet::access::rebinding {

namespace {

namespace bh = boost::beast::http;

bool port_ok(std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool localhost(std::string_view host) {
    constexpr std::string_view word = "localhost";
    if (host.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = host[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// The authority of an absolute-form target ("http://host:port/path").
std::string_view authority_of(std::string_view target) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || target.front() == '/') {
        return {};
    }
    auto rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host.starts_with("[")) {
        if (!host.starts_with("[::1]")) {
            return false;
        }
        auto rest = host.substr(5);
        return rest.empty() || (rest.front() == ':' && port_ok(rest.substr(1)));
    }
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    if (colon != std::string_view::npos && !port_ok(host.substr(colon + 1))) {
        return false;
    }
    return name == "127.0.0.1" || localhost(name);
}

bool origin_permitted(const http::RequestHead& headers, const std::vector<std::string>& permitted) {
    auto [begin, end] = headers.equal_range(bh::field::origin);
    for (auto it = begin; it != end; ++it) {
        std::string_view value(it->value().data(), it->value().size());
        if (!browser::visible_ascii(value) ||
            std::find(permitted.begin(), permitted.end(), value) == permitted.end()) {
            return false;
        }
    }
    return true;
}

http::Layer loopback_names_layer(std::vector<std::string> permitted) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(permitted));
    return [shared](http::Request& request,
                    const http::Next& next) -> http::asio::awaitable<http::Response> {
        const auto& head = request.head();
        std::string_view host;
        auto it = head.find(bh::field::host);
        if (it != head.end()) {
            host = std::string_view(it->value().data(), it->value().size());
            if (!browser::visible_ascii(host)) {
                co_return http::empty(bh::status::forbidden);
            }
        } else {
            host = authority_of(std::string_view(head.target().data(), head.target().size()));
            if (host.empty()) {
                co_return http::empty(bh::status::forbidden);
            }
        }
        if (!is_loopback_host(host) || !origin_permitted(head, *shared)) {
            co_return http::empty(bh::status::forbidden);
        }
        co_return co_await next(request);
    };
}

}  // namespace hub::fleet::access::rebinding
