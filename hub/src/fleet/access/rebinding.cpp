#include "fleet/access/rebinding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "fleet/access/browser.hpp"
#include "fleet/events/process_log.hpp"
#include "http/head_lines.hpp"
#include "http/html.hpp"

namespace hub::fleet::access::rebinding {

namespace {

namespace bh = boost::beast::http;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::access::rebinding"};
constexpr std::string_view kRefusedMessage =
    "request refused: a hub with a link answers only a loopback host, without an origin or "
    "with the desktop's or its own";

bool port_ok(std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `text` equals `lower` (lower case) without regard to ASCII case.
bool equals_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

bool localhost(std::string_view host) {
    return equals_folded(host, "localhost");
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

// The request's Host, or the authority of an absolute-form target without
// one; nothing when neither is there.
std::optional<std::string_view> named_host(const http::RequestHead& head) {
    const auto lines = http::lines_named(head, bh::field::host);
    if (lines.count != 0) {
        return lines.first;
    }
    auto host = authority_of(std::string_view(head.target().data(), head.target().size()));
    if (host.empty()) {
        return std::nullopt;
    }
    return host;
}

// The host as `named_host` finds it, and nothing when a Host is not visible
// ASCII.
std::optional<std::string_view> requested_host(const http::RequestHead& head) {
    auto host = named_host(head);
    if (host && !browser::visible_ascii(*host)) {
        return std::nullopt;
    }
    return host;
}

// The Host texts a loopback listener answers to, in lower case.
std::vector<std::string> listener_names(const asio::ip::tcp::endpoint& listening,
                                        const origin::PublicOrigin& public_origin) {
    const auto port = std::to_string(listening.port());
    const auto address = listening.address().to_string();
    const auto host = listening.address().is_v6() ? "[" + address + "]" : address;
    // A browser always names a port other than the scheme's default, so a
    // bare loopback name is no page's doing; plain clients write it so.
    std::vector<std::string> names = {host, host + ":" + port, "localhost", "localhost:" + port};
    // The canonical origin is lower case and names the port only when it is
    // not the scheme's default, just as a browser writes the Host.
    const auto& text = public_origin.text;
    if (auto scheme = text.find("://"); scheme != std::string::npos) {
        names.push_back(text.substr(scheme + 3));
    }
    return names;
}

// The first Origin of the request that is not visible ASCII or not one of
// `permitted`.
std::optional<std::string_view> refused_origin(const http::RequestHead& headers,
                                               const std::vector<std::string>& permitted) {
    for (const auto& line : headers) {
        if (line.name() != bh::field::origin) {
            continue;
        }
        std::string_view value(line.value().data(), line.value().size());
        if (!browser::visible_ascii(value) ||
            std::find(permitted.begin(), permitted.end(), value) == permitted.end()) {
            return value;
        }
    }
    return std::nullopt;
}

// A header's text as the log shows it: bytes a terminal would act on stay
// out of the line.
std::string_view shown(std::optional<std::string_view> text) {
    if (!text) {
        return "";
    }
    return browser::visible_ascii(*text) ? *text : std::string_view("(not visible ASCII)");
}

// One line per refusal, since a browser shows the operator only a blank
// page: what the request named, and which of the two it failed on. The
// target stays out of it (a ticket or a code may ride in its query).
// The origin shown is the one refused, else the request's first.
void log_refusal(const http::RequestHead& head, std::string_view failed,
                 std::optional<std::string_view> origin) {
    if (const auto lines = http::lines_named(head, bh::field::origin);
        !origin && lines.count != 0) {
        origin = lines.first;
    }
    logger.warn(
        kRefusedMessage,
        {{"refused", failed}, {"host", shown(named_host(head))}, {"origin", shown(origin)}});
}

// The ":port" that ends a Host, or nothing.
std::string_view port_of(std::string_view host) {
    const auto colon = host.rfind(':');
    const auto bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return {};
    }
    return host.substr(colon);
}

// A browser's load of a page, as it says in Sec-Fetch-Dest: what a person
// sees, where every other request is a page's own.
bool loads_a_page(const http::RequestHead& head) {
    const auto dest = http::lines_named(head, bh::field::sec_fetch_dest);
    return dest.count == 1 && equals_folded(dest.first, "document");
}

// In place of a page whose scripts would all be refused, which a browser
// shows blank: where the page opens. Nothing in it runs.
http::Response elsewhere_page(std::string_view own) {
    const std::string at = http::html_escaped(own);
    http::Response response{bh::status::forbidden, 11};
    response.set(bh::field::content_type, "text/html; charset=utf-8");
    response.set("content-security-policy", "default-src 'none'");
    response.set(bh::field::cache_control, "no-store");
    response.body() = fmt::format(
        "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Pelko</title>"
        "<p>{}</p><p><a href=\"{}\">{}</a></p></html>\n",
        http::html_escaped(elsewhere_sentence), at, at);
    response.prepare_payload();
    return response;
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
    return !refused_origin(headers, permitted);
}

http::Layer loopback_names_layer(std::vector<std::string> permitted,
                                 std::optional<std::string> own) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(permitted));
    // The Host a page at the hub's own address names, and its port: a page
    // by another name at that port is this computer's (a link agent's port
    // elsewhere is another computer's, where the hub's address is not).
    std::optional<std::string> own_host;
    if (own) {
        if (auto scheme = own->find("://"); scheme != std::string::npos) {
            own_host = own->substr(scheme + 3);
        }
    }
    return [shared, own, own_host](http::Request& request, const http::Next& next) -> http::Reply {
        const auto& head = request.head();
        const auto host = requested_host(head);
        if (!host || !is_loopback_host(*host)) {
            log_refusal(head, "host", std::nullopt);
            return http::empty(bh::status::forbidden);
        }
        if (const auto origin = refused_origin(head, *shared)) {
            log_refusal(head, "origin", origin);
            return http::empty(bh::status::forbidden);
        }
        if (own_host && loads_a_page(head) && !equals_folded(*host, *own_host) &&
            port_of(*host) == port_of(*own_host)) {
            log_refusal(head, "page", std::nullopt);
            return elsewhere_page(*own);
        }
        return next(request);
    };
}

bool is_own_loopback_origin(const origin::PublicOrigin& public_origin,
                            const asio::ip::tcp::endpoint& listening) {
    const auto address = listening.address();
    if (!(address.is_v4() ? address.to_v4().is_loopback() : address.to_v6().is_loopback())) {
        return false;
    }
    const auto text = address.to_string();
    const auto host = address.is_v6() ? "[" + text + "]" : text;
    // The canonical origin leaves out the scheme's default port.
    const auto port = listening.port();
    const auto authority = [&](unsigned short default_port) {
        return port == default_port ? host : host + ":" + std::to_string(port);
    };
    return public_origin.text == "http://" + authority(80) ||
           public_origin.text == "https://" + authority(443);
}

http::Layer origins_layer(std::vector<std::string> permitted) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(permitted));
    return [shared](http::Request& request, const http::Next& next) -> http::Reply {
        if (!origin_permitted(request.head(), *shared)) {
            return http::empty(bh::status::forbidden);
        }
        return next(request);
    };
}

bool names_listener(std::string_view host, const asio::ip::tcp::endpoint& listening,
                    const origin::PublicOrigin& public_origin) {
    const auto names = listener_names(listening, public_origin);
    return std::any_of(names.begin(), names.end(),
                       [host](const std::string& name) { return equals_folded(host, name); });
}

http::Layer listener_names_layer(asio::ip::tcp::endpoint listening,
                                 origin::PublicOrigin public_origin) {
    auto names =
        std::make_shared<const std::vector<std::string>>(listener_names(listening, public_origin));
    // Decided at once, so the next layer's task is returned as it is,
    // without a frame of this layer's around it.
    return [names](http::Request& request, const http::Next& next) -> http::Reply {
        // The liveness answer tells nothing and is open to every caller, as
        // at the gate; the health probe names 127.0.0.1 whatever the address.
        if (request.path() == "/health") {
            return next(request);
        }
        const auto host = requested_host(request.head());
        const bool named =
            host && std::any_of(names->begin(), names->end(), [&](const std::string& name) {
                return equals_folded(*host, name);
            });
        if (!named) {
            return http::empty(bh::status::forbidden);
        }
        return next(request);
    };
}

}  // namespace hub::fleet::access::rebinding
