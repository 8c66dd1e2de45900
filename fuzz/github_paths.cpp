// What the GitHub provider puts into a request path from outside text: a
// full name, a ref and a file path. Every request the live reads build is
// one the engine's path check accepts, lies under "/repos/" and the full
// name, and names no dot segment; a ref given in a query comes back
// unchanged, and one put into a path decodes back to itself.
//
// The input is a full name, a ref and a file path, each ended by a NUL.

#include <optional>
#include <string>

#include "provider_github/live.hpp"
#include "provider_github/live/checks.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/contents.hpp"
#include "provider_github/live/path.hpp"
#include "provider_github/name.hpp"
#include "source_exchange/exchange.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;
namespace live = provider_github::live;

int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes the path encoding; nothing when a byte that needs encoding was
// left bare or an escape is not two upper-case hexadecimal digits.
std::optional<std::string> decoded(std::string_view s, std::string_view bare) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            const int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && bare.find(c) == std::string_view::npos) {
            return std::nullopt;
        }
        out += c;
    }
    return out;
}

// The request is a path the engine sends, under the full name.
void sound(const live::Request& r, std::string_view full_name, std::string_view what) {
    require(source_exchange::Request::get(r.path, r.query).has_value(),
            "a built request passes the path check", r.path);
    require(r.path.starts_with("/repos/" + std::string(full_name)), what, r.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pelko::fuzz::split(pelko::fuzz::text(data, size), '\0');
    const std::string_view full_name = parts[0];
    const std::string_view ref = parts.size() > 1 ? parts[1] : std::string_view{};
    const std::string_view file = parts.size() > 2 ? parts[2] : std::string_view{};

    const bool usable = provider_github::name::check(full_name);
    auto plain = live::get(full_name, "/pulls", {}, 7u);
    require(plain.has_value() == usable, "a full name is usable exactly when it checks", full_name);
    if (plain) {
        sound(*plain, full_name, "the path begins with the full name");
    }
    const std::string_view name = usable ? full_name : std::string_view("o/r");

    if (auto value = live::path::ref_value(ref, "commits")) {
        require(*value == ref, "a usable ref comes back unchanged", ref);
        require(!ref.starts_with('-') && ref.find("..") == std::string_view::npos,
                "a usable ref neither begins with a dash nor holds two dots", ref);
        auto commits = live::commits::list_request(name, ref, 1);
        require(commits.has_value(), "a usable ref makes a commits request", ref);
        sound(*commits, name, "a commits request lies under the repository");
        require(commits->query.front().second == ref, "the ref is the first query value", ref);
    } else {
        require(!live::commits::list_request(name, ref, 1).has_value(),
                "a refused ref makes no commits request", ref);
    }

    if (auto path = live::checks::ref_path(ref, "/status")) {
        require(path->starts_with("/commits/") && path->ends_with("/status"),
                "a checks path is the ref between its two words", *path);
        const auto middle = std::string_view(*path).substr(9, path->size() - 9 - 7);
        require(decoded(middle, "-./_~") == std::string(ref), "the encoded ref decodes to itself",
                *path);
        auto request = live::checks::status_request(name, ref, 1);
        require(request.has_value(), "a ref with a usable path makes a status request", ref);
        sound(*request, name, "a status request lies under the repository");
    }

    if (auto tail = live::path::contents_tail(file)) {
        require(tail->starts_with("/contents/"), "a contents tail begins with /contents/", *tail);
        require(file.size() <= 1024, "a usable file path has at most 1,024 bytes", file);
        require(decoded(std::string_view(*tail).substr(10), "-._~/") == std::string(file),
                "the encoded path decodes to itself", *tail);
        auto request = live::contents::request(name, file, std::nullopt);
        require(request.has_value(), "a usable file path makes a contents request", file);
        sound(*request, name, "a contents request lies under the repository");
    }
    return 0;
}
