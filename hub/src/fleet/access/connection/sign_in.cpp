/*
 * Holds the session token taken from a browser's upgrade request and overwrites its bytes when it
 * is replaced, moved from or destroyed; `bearer` instead takes a token out of an authorization
 * value.
 */
#include "fleet/access/connection/sign_in.hpp"

#include <openssl/crypto.h>

#include "fleet/access/browser.hpp"

namespace hub::fleet::access::connection::sign_in {

CookieToken& CookieToken::operator=(const CookieToken& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

// Copies and then wipes the source, because a plain string move may leave the characters of a
// short string behind in the old object.
CookieToken::CookieToken(CookieToken&& other) noexcept : text_(other.text_) {
    other.wipe();
}

CookieToken& CookieToken::operator=(CookieToken&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

CookieToken::~CookieToken() {
    wipe();
}

void CookieToken::wipe() {
    // Unlike a plain memset, this call is not optimised away; it needs the old size, so `clear`
    // comes after it.
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

std::optional<CookieToken> CookieToken::of(const http::RequestHead& headers,
                                           const origin::PublicOrigin& origin) {
    if (!browser::SameOrigin::of(headers, origin) ||
        headers.find(boost::beast::http::field::authorization) != headers.end()) {
        return std::nullopt;
    }
    auto value = browser::cookie::single(headers, browser::cookie_name);
    if (!value) {
        return std::nullopt;
    }
    return CookieToken(std::string(*value));
}

std::optional<std::string> bearer(const boost::json::value& authorization) {
    if (!authorization.is_string()) {
        return std::nullopt;
    }
    std::string_view text = authorization.get_string();
    constexpr std::string_view scheme = "bearer ";
    // Also refuses a scheme with nothing after it: "Bearer " has 7 characters, as many as
    // `scheme`.
    if (text.size() <= scheme.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return std::nullopt;
        }
    }
    return std::string(text.substr(scheme.size()));
}

}  // namespace hub::fleet::access::connection::sign_in
