#include "fleet/notifications/channels/rules.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "text.hpp"

namespace hub::fleet::notifications::channels::rules {

namespace {

// The code points of valid UTF-8; nothing for broken text.
std::optional<std::vector<char32_t>> decoded(std::string_view text) {
    std::vector<char32_t> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool white(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

}  // namespace

std::string at_most(std::size_t limit) {
    return fmt::format("Use at most {} characters.", limit);
}

bool is_utf8(std::string_view bytes) {
    return decoded(bytes).has_value();
}

std::size_t characters(std::string_view text) {
    auto cps = decoded(text);
    return cps ? cps->size() : text.size();
}

bool has_control(std::string_view text, bool tab_allowed) {
    auto cps = decoded(text);
    if (!cps) {
        return true;
    }
    for (char32_t c : *cps) {
        if ((c < 0x20 && !(tab_allowed && c == '\t')) || (c >= 0x7F && c <= 0x9F)) {
            return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    auto cps = decoded(text);
    if (!cps) {
        return text;
    }
    std::size_t front = 0;
    std::size_t i = 0;
    for (; i < cps->size() && white((*cps)[i]); ++i) {
        front += U8_LENGTH(static_cast<UChar32>((*cps)[i]));
    }
    if (i == cps->size()) {
        return {};
    }
    std::size_t back = 0;
    for (std::size_t j = cps->size(); j > i && white((*cps)[j - 1]); --j) {
        back += U8_LENGTH(static_cast<UChar32>((*cps)[j - 1]));
    }
    return text.substr(front, text.size() - front - back);
}

std::expected<url::Url, FieldError> https_url(std::string_view path, std::string_view text) {
    const auto refuse = [&](std::string_view message) {
        return std::unexpected(FieldError::make(path, message));
    };
    if (text.empty()) {
        return refuse("Enter a URL.");
    }
    if (text.size() > kUrlLimit) {
        return refuse(at_most(kUrlLimit));
    }
    auto cps = decoded(text);
    bool spaced = !cps || !hub::text::is_plain(text);
    if (cps) {
        for (char32_t c : *cps) {
            spaced = spaced || white(c);
        }
    }
    if (spaced) {
        return refuse("Remove spaces and line breaks.");
    }
    auto u = url::parse(text);
    if (!u) {
        return refuse("Enter a valid https URL.");
    }
    if (u->scheme != "https") {
        return refuse("Use an https URL.");
    }
    if (!u->host || u->host->kind == url::HostKind::Empty ||
        (u->host->kind == url::HostKind::Domain && u->host->name.empty())) {
        return refuse("Enter a URL with a host.");
    }
    if (!u->username.empty() || !u->password.empty()) {
        return refuse("Remove the user name and password from the URL.");
    }
    return std::move(*u);
}

std::expected<std::string, FieldError> server_origin(std::string_view path, std::string_view text) {
    auto u = https_url(path, text);
    if (!u) {
        return std::unexpected(std::move(u.error()));
    }
    if (u->pathname() != "/" || u->query || u->fragment) {
        return std::unexpected(FieldError::make(
            path, fmt::format("Enter only the server's address, such as {}.", kPublicNtfyServer)));
    }
    return u->browser_origin();
}

}  // namespace hub::fleet::notifications::channels::rules
