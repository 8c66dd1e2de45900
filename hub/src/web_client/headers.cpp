/*
 * Builds the Content-Security-Policy value for the browser client and writes the security and
 * cache headers onto a response. The policy is joined from script hashes and a WebSocket origin,
 * either of which may be empty, and is checked as a whole before it is returned. `apply` does no
 * checking of its own: it writes the policy and cache value it is given.
 */
#include "web_client/headers.hpp"

namespace hub::web_client::headers {

namespace {

// Equals what `content_security_policy` builds with no hashes and no usable origin, so the two
// texts must be changed together.
constexpr std::string_view fixed_policy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Leaves out the space and ";", so an origin cannot add a second source or end the connect-src
// directive. The brackets are for IPv6 hosts.
bool origin_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '[' || c == ']';
}

// Unsigned, so that bytes from 0x80 up are not taken for negative control characters.
bool header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string content_security_policy(const std::vector<std::string>& hash_sources,
                                    std::string_view websocket_origin) {
    std::string scripts;
    for (const auto& source : hash_sources) {
        scripts += ' ';
        scripts += source;
    }
    std::string connect;
    // One bad character drops the whole origin; connect-src then keeps 'self' alone.
    bool usable = !websocket_origin.empty();
    for (char c : websocket_origin) {
        usable = usable && origin_char(c);
    }
    if (usable) {
        connect = " " + std::string(websocket_origin);
    }
    std::string value = "default-src 'self'; script-src 'self'" + scripts + "; connect-src 'self'" +
                        connect +
                        "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                        "font-src 'self'; object-src 'none'; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'";
    if (!header_value(value)) {
        return std::string(fixed_policy);
    }
    return value;
}

void apply(http::Response& response, std::string_view policy, std::string_view cache_control) {
    namespace bh = boost::beast::http;
    response.set("x-content-type-options", "nosniff");
    response.set("referrer-policy", "no-referrer");
    response.set(bh::field::strict_transport_security, "max-age=31536000");
    response.set("cross-origin-opener-policy", "same-origin");
    response.set("content-security-policy", policy);
    response.set(bh::field::cache_control, cache_control);
}

}  // namespace hub::web_client::headers
