#pragma once

// The operator's browser client: the single-page application's files from
// the web root, its page for client-side routes, and the security headers
// with a policy that allows exactly the page's own inline scripts. The web
// root is read whole at start and every answer comes from that copy: one
// version of the client, its page, policy and files together, until the hub
// starts again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/access/origin.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

namespace hub::web_client {

struct Site {
    http::StaticFiles files;           // the web root's files, read whole
    std::optional<std::string> index;  // index.html; absent when unreadable
    std::string policy;                // the Content-Security-Policy value
};

// Why a web root is not served.
struct Refusal {
    enum class Kind : std::uint8_t {
        TooLarge,        // more bytes of files than a front end may hold
        TooManyEntries,  // more files and folders than a front end holds
        NotStill,        // it kept changing for as long as a start waits
        NotRead,         // its reads did not end in time (a mount that hangs)
    };
    Kind kind;
};

// The sentence of a refusal, naming the bound it met.
std::string display(const Refusal& refusal);

// How a start takes the web root. A root stands still once nothing in it has
// changed for `still`; a start waits for that at most `within`. The files'
// times are the host's real time, so `now` is the real clock unless a test
// gives another.
struct Taking {
    http::FileLimits limits{};
    std::chrono::milliseconds still = std::chrono::seconds{5};
    std::chrono::milliseconds within = std::chrono::seconds{60};
    std::function<timespec()> now{};
};

// The Site of the web root as it stands, read now in one go (blocks); a
// refused root is logged and gives a Site without index.
std::shared_ptr<const Site> site(const std::filesystem::path& web_root,
                                 const fleet::access::origin::PublicOrigin& public_origin);

// The Site the hub serves: the web root read whole once it stands still,
// waiting for that (and saying so in the log) while it is being written.
boost::asio::awaitable<std::expected<std::shared_ptr<const Site>, Refusal>> take(
    std::filesystem::path web_root, fleet::access::origin::PublicOrigin public_origin,
    Taking taking = {});

// The router whose only handler is the fallback `answer`.
http::Router web_client(std::shared_ptr<const Site> site);
http::Router web_client(const std::filesystem::path& web_root,
                        const fleet::access::origin::PublicOrigin& public_origin);

http::asio::awaitable<http::Response> answer(std::shared_ptr<const Site> site,
                                             http::Request& request);
http::Response page(const std::string& index, bool head);
http::Response file(const Site& site, const http::Request& request);

}  // namespace hub::web_client
