/*
 * Builds the Set-Cookie values that start and end a browser session, reads a single cookie from a
 * request's head, and compares the Origin header with the public origin. The cookie reader gives
 * nothing when the head is ambiguous, instead of picking a candidate. What it does give is a view
 * into the head, valid only while the head lives.
 */
#include "fleet/access/browser.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "http/head_lines.hpp"

namespace hub::fleet::access::browser {

namespace {

namespace bh = boost::beast::http;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// Refuses delete (0x7f) and every byte from 0x80 up, so UTF-8 beyond ASCII fails; an empty value
// passes.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

SetCookie signed_in(std::string_view token) {
    std::string text = fmt::format("{}={}; Max-Age={}; {}", cookie_name, token,
                                   cookie_lifetime_seconds, cookie_attributes);
    SetCookie out{text, true};
    // The result holds its own copy of the text, so this one is wiped; the copy is its receiver's
    // to protect.
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

SetCookie signed_out() {
    // Max-Age=0 makes the browser drop the cookie. The attributes are repeated because browsers
    // accept a __Host- name only with Secure and Path=/.
    return {fmt::format("{}=; Max-Age=0; {}", cookie_name, cookie_attributes), false};
}

std::optional<std::string_view> cookie::single(const http::RequestHead& headers,
                                               std::string_view name) {
    // The first pass refuses the whole request for one bad byte in any Cookie line, even in
    // another cookie's value; the second reads only lines that passed.
    std::optional<std::string_view> found;
    // A pass over the head's few lines by the names' codes (see
    // http/head_lines.hpp), in the order they came, as equal_range gives.
    for (const auto& line : headers) {
        if (line.name() != bh::field::cookie) {
            continue;
        }
        std::string_view value(line.value().data(), line.value().size());
        if (!visible_ascii(value)) {
            return std::nullopt;
        }
    }
    for (const auto& line : headers) {
        if (line.name() != bh::field::cookie) {
            continue;
        }
        std::string_view rest(line.value().data(), line.value().size());
        while (true) {
            // With "a=1; b=2" and the name b, the first cut is at 3 and "a=1" does not match; the
            // rest " b=2" has no semicolon, so it is taken whole, and its trimmed name matches.
            auto cut = rest.find(';');
            auto pair = rest.substr(0, cut);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
                // Kept across lines, so a second match in another Cookie header also gives
                // nothing, even with an equal value.
                if (found) {
                    return std::nullopt;
                }
                auto v = trim(pair.substr(eq + 1));
                // The size check keeps a lone quote from counting as both ends. A quoted empty
                // value becomes empty here and is refused at the end.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                    v = v.substr(1, v.size() - 2);
                }
                found = v;
            }
            if (cut == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(cut + 1);
        }
    }
    if (found && found->empty()) {
        return std::nullopt;
    }
    return found;
}

bool SameOrigin::of(const http::RequestHead& headers, const origin::PublicOrigin& origin) {
    std::string_view text(origin.text);
    bool scheme = (text.starts_with("https://") && text.size() > 8) ||
                  (text.starts_with("http://") && text.size() > 7);
    if (!scheme) {
        return false;
    }
    const auto lines = http::lines_named(headers, bh::field::origin);
    // Nothing is normalized: a trailing slash, an added port or another letter case fails.
    return lines.count == 1 && lines.first == text;
}

}  // namespace hub::fleet::access::browser
