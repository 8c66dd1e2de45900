#include "web_client/web_client.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fleet/events/process_log.hpp"
#include "web_client/headers.hpp"
#include "web_client/path.hpp"
#include "web_client/scripts.hpp"

namespace hub::web_client {

namespace {

namespace bh = boost::beast::http;
using path::Wanted;

constexpr std::string_view immutable_cache = "public, max-age=31536000, immutable";
constexpr std::string_view no_cache = "no-cache";

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, as a
// browser decodes the page.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0)
                    lo = 0xA0;
                if (c == 0xED)
                    hi = 0x9F;
                if (c == 0xF0)
                    lo = 0x90;
                if (c == 0xF4)
                    hi = 0x8F;
            }
            if (b < lo || b > hi) {
                break;
            }
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

// How the read failed, for the log.
std::string kind_of(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        default:
            return std::strerror(error);
    }
}

constexpr fleet::events::process_log::Logger logger{"pelko_hub::web_client"};

void log_index_unreadable(const std::string& kind) {
    logger.error("the web client's index.html cannot be read; every web client path answers 404",
                 {{"domain", "web_client"}, {"kind", kind}});
}

// The largest page the hub reads at start, as for any page file.
constexpr std::uintmax_t largest_index = std::uintmax_t{64} << 20;

std::optional<std::string> read_index(const std::filesystem::path& root) {
    auto path = root / "index.html";
    // Only a regular file is opened: a FIFO there would hold the start for
    // a writer, a link to a device could be read without end.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        log_index_unreadable(kind_of(errno));
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        log_index_unreadable("is a directory");
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        log_index_unreadable("is not a regular file");
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > largest_index) {
        log_index_unreadable("is larger than 64 MiB");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log_index_unreadable(kind_of(errno));
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        log_index_unreadable(kind_of(errno));
        return std::nullopt;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        log_index_unreadable("is a directory");
        return std::nullopt;
    }
    return bytes.str();
}

}  // namespace

std::shared_ptr<const Site> site(const std::filesystem::path& web_root,
                                 const fleet::access::origin::PublicOrigin& public_origin) {
    auto out = std::make_shared<Site>();
    out->files.root = std::filesystem::path(".") / web_root;
    out->index = read_index(out->files.root);
    std::vector<std::string> hashes;
    if (out->index) {
        hashes = scripts::inline_script_hashes(lossy_utf8(*out->index));
    }
    out->policy = headers::content_security_policy(hashes, public_origin.websocket());
    return out;
}

http::Router web_client(const std::filesystem::path& web_root,
                        const fleet::access::origin::PublicOrigin& public_origin) {
    auto shared = site(web_root, public_origin);
    http::Router router;
    router.fallback([shared](http::Request& request) { return answer(shared, request); });
    return router;
}

http::Response page(const std::string& index, bool head) {
    http::Response response{bh::status::ok, 11};
    response.set(bh::field::content_type, "text/html; charset=utf-8");
    response.content_length(index.size());
    if (!head) {
        response.body() = index;
    }
    return response;
}

http::asio::awaitable<http::Response> file(const Site& site, const http::Request& request) {
    co_return co_await http::serve_file(site.files, request.path(), request.head().version());
}

http::asio::awaitable<http::Response> answer(std::shared_ptr<const Site> site,
                                             http::Request& request) {
    auto wanted = path::wanted(request.path());
    bool head = request.method() == bh::verb::head;
    http::Response response;
    if (request.method() != bh::verb::get && !head) {
        response = http::empty(bh::status::method_not_allowed);
        response.set(bh::field::allow, "GET, HEAD");
    } else if (!site->index) {
        response = http::empty(bh::status::not_found);
    } else {
        switch (wanted) {
            case Wanted::Refused:
                response = http::empty(bh::status::not_found);
                break;
            case Wanted::Page:
                response = page(*site->index, head);
                break;
            case Wanted::Asset:
            case Wanted::ImmutableAsset:
                response = co_await file(*site, request);
                break;
            case Wanted::FileOrPage: {
                response = co_await file(*site, request);
                auto status = response.result_int();
                // A file that is there but changing still is told to come
                // back, never answered with another file.
                if (status == 404 || (status >= 500 && status <= 599 && status != 503)) {
                    response = page(*site->index, head);
                }
                break;
            }
        }
    }
    auto status = response.result_int();
    bool long_cache =
        wanted == Wanted::ImmutableAsset && (status == 304 || (status >= 200 && status <= 299));
    headers::apply(response, site->policy, long_cache ? immutable_cache : no_cache);
    co_return response;
}

}  // namespace hub::web_client
