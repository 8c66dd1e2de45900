#pragma once

// Serving the embedded front end: the lookup of a request path (the file,
// then .html, then /index.html, then the start page), a fresh decode per
// request and, for HTML, the security policy with every script's hash.

#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::assets {

inline constexpr std::string_view scheme = "tauri";
inline constexpr std::string_view origin = "tauri://localhost";
inline constexpr std::string_view start_address = "tauri://localhost/";

inline constexpr std::string_view configured_policy =
    "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; "
    "img-src 'self' "
    "data:; style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

struct Asset {
    std::string key;
    std::string type;
    std::string bytes;
    std::optional<std::string> policy;  // HTML only
};

// The entry for an exact key, such as "/index.html".
std::optional<Asset> exact(std::string_view key);

// What a request path is answered with; nothing only without a start page.
std::optional<Asset> lookup(std::string_view path);

// The policy an HTML page is sent with.
std::string policy_with(std::string_view page_hashes);

}  // namespace pelko_desktop::assets
