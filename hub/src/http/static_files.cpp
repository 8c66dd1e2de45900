#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/blocking.hpp"
#include "text.hpp"

namespace hub::http {

namespace {

namespace bh = beast::http;
using text::hex_value;

// The request path as a relative path under the root, or nothing when it is
// malformed or would climb out of the root.
std::optional<std::filesystem::path> relative(std::string_view target) {
    auto cut = target.find_first_of("?#");
    if (cut != std::string_view::npos) {
        target = target.substr(0, cut);
    }
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%') {
            if (i + 2 >= target.size() || hex_value(target[i + 1]) < 0 ||
                hex_value(target[i + 2]) < 0) {
                return std::nullopt;
            }
            decoded += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
            i += 2;
        } else {
            decoded += target[i];
        }
    }
    std::filesystem::path out;
    std::string_view rest(decoded);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment == "..") {
            return std::nullopt;
        }
        if (segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            out /= std::string(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return out;
}

struct Read {
    bh::status status = bh::status::ok;
    std::string bytes;
};

Read read_file(const std::filesystem::path& path, std::size_t chunk) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        // A link inside the root may point anywhere on the host: follow it
        // only when the target stays below the root (checked by the caller).
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        bool missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
        return {missing ? bh::status::not_found : bh::status::internal_server_error, {}};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return {bh::status::internal_server_error, {}};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return {bh::status::not_found, {}};
    }
    Read out;
    std::vector<char> buffer(chunk);
    while (true) {
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return {bh::status::internal_server_error, {}};
        }
        if (n == 0) {
            break;
        }
        out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    auto real_root = std::filesystem::canonical(root, ec);
    if (ec) {
        return false;
    }
    auto real = std::filesystem::canonical(path, ec);
    if (ec) {
        return true;  // missing: the open answers 404
    }
    auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    return r == real_root.end();
}

Read read_below(const std::filesystem::path& root, const std::filesystem::path& path,
                std::size_t chunk) {
    if (!inside(root, path)) {
        return Read{bh::status::not_found, {}};
    }
    return read_file(path, chunk);
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    auto ext = name.extension().string();
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& [e, type] : types) {
        if (e == ext) {
            return type;
        }
    }
    return "application/octet-stream";
}

asio::awaitable<Response> serve_file(const StaticFiles& files, std::string_view target,
                                     unsigned version) {
    auto rel = relative(target);
    if (!rel || rel->empty()) {
        co_return Response{bh::status::not_found, version};
    }
    auto path = files.root / *rel;
    auto chunk = files.chunk;
    auto root = files.root;
    // File reads block, so they run on the blocking pool, which hands the
    // result back without holding on to the caller's context afterwards.
    auto job = [root, path, chunk] { return read_below(root, path, chunk); };
    auto read = co_await runtime::blocking(std::move(job));
    Response response{read.status, version};
    if (read.status == bh::status::ok) {
        response.set(bh::field::content_type, content_type_for(path));
        response.body() = std::move(read.bytes);
    }
    co_return response;
}

}  // namespace hub::http
