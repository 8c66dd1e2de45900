#pragma once

// The operator's browser client: the single-page application's files from
// the web root, its page for client-side routes, and the security headers
// with a policy that allows exactly the page's own inline scripts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fleet/access/origin.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace hub::web_client {

struct Site {
    http::StaticFiles files;
    std::optional<std::string> index;  // index.html, read once; absent when unreadable
    std::string policy;                // the Content-Security-Policy value
};

// The router whose only handler is the fallback `answer`.
http::Router web_client(const std::filesystem::path& web_root,
                        const fleet::access::origin::PublicOrigin& public_origin);

// The Site as web_client builds it (index.html read, policy computed).
std::shared_ptr<const Site> site(const std::filesystem::path& web_root,
                                 const fleet::access::origin::PublicOrigin& public_origin);

http::asio::awaitable<http::Response> answer(std::shared_ptr<const Site> site,
                                             http::Request& request);
http::Response page(const std::string& index, bool head);
http::asio::awaitable<http::Response> file(const Site& site, const http::Request& request);

}  // namespace hub::web_client
