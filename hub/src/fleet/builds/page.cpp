#include "fleet/builds/page.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

namespace hub::fleet::builds::page {

namespace {

constexpr std::string_view kPrefix = "r1.";

// The earliest instant a timestamptz holds (4714-11-24 BC at midnight UTC),
// in microseconds since 1970. Every later signed 64-bit count is below its
// latest.
constexpr std::int64_t kEarliest = -210866803200000000;

std::string hex_of(const ReleaseId& id) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : id.bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

api_errors::FieldError refused() {
    return api_errors::FieldError::make("after", kBadCursor);
}

}  // namespace

std::string cursor(const Position& at) {
    return std::string(kPrefix) + std::to_string(at.created_at.time_since_epoch().count()) + "." +
           hex_of(at.id);
}

std::string cursor(const Release& release) {
    return cursor(Position{release.created_at, release.id});
}

std::expected<Position, api_errors::FieldError> position(std::string_view text) {
    if (!text.starts_with(kPrefix)) {
        return std::unexpected(refused());
    }
    const std::string_view rest = text.substr(kPrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
        return std::unexpected(refused());
    }
    std::string_view count = rest.substr(0, dot);
    const std::string_view id_text = rest.substr(dot + 1);
    // from_chars takes no plus sign; the write-back comparison below refuses
    // one all the same.
    if (count.starts_with('+')) {
        count.remove_prefix(1);
        if (count.starts_with('-')) {
            return std::unexpected(refused());
        }
    }
    if (count.empty()) {
        return std::unexpected(refused());
    }
    std::int64_t micros = 0;
    const char* end = count.data() + count.size();
    auto [stop, ec] = std::from_chars(count.data(), end, micros);
    if (ec != std::errc() || stop != end || micros < kEarliest) {
        return std::unexpected(refused());
    }
    auto id = ReleaseId::parse(id_text);
    if (!id) {
        return std::unexpected(refused());
    }
    Position at{Instant(std::chrono::microseconds(micros)), *id};
    if (cursor(at) != text) {
        return std::unexpected(refused());
    }
    return at;
}

ReleasePage split(std::vector<Release> read, std::size_t first) {
    ReleasePage page;
    page.more = read.size() > first;
    if (page.more) {
        read.resize(first);
    }
    page.releases = std::move(read);
    return page;
}

}  // namespace hub::fleet::builds::page
