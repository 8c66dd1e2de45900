#include "fleet/sessions/page.hpp"

#include <array>

#include "base64url.hpp"

namespace hub::fleet::sessions::page {

namespace {

constexpr std::string_view kPrefix = "s1.";
constexpr std::size_t kBodyBytes = 24;
constexpr std::size_t kCursorLength = 35;

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z in microseconds since 1970.
constexpr std::int64_t kEarliest = -62'135'596'800'000'000;
constexpr std::int64_t kPastLatest = 253'402'300'800'000'000;

std::unexpected<api_errors::FieldError> refused() {
    return std::unexpected(api_errors::FieldError::make("after", kBadCursor));
}

}  // namespace

Page split_page(std::vector<Session> fetched, std::uint32_t first) {
    Page page;
    page.has_next = fetched.size() > first;
    if (page.has_next) {
        fetched.resize(first);
    }
    page.sessions = std::move(fetched);
    return page;
}

std::string encode_cursor(StoredTime started_at, SessionId id) {
    std::array<std::uint8_t, kBodyBytes> body{};
    const auto micros = static_cast<std::uint64_t>(started_at.time_since_epoch().count());
    for (int i = 0; i < 8; ++i) {
        body[i] = std::uint8_t(micros >> (56 - 8 * i));
    }
    for (std::size_t i = 0; i < 16; ++i) {
        body[8 + i] = id.bytes[i];
    }
    return std::string(kPrefix) + base64url::encode(body);
}

std::expected<Position, api_errors::FieldError> decode_cursor(std::string_view cursor) {
    if (cursor.size() < kPrefix.size() || cursor.size() > kCursorLength ||
        !cursor.starts_with(kPrefix)) {
        return refused();
    }
    auto body = base64url::decode(cursor.substr(kPrefix.size()));
    if (!body || body->size() != kBodyBytes) {
        return refused();
    }
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) {
        raw = (raw << 8) | (*body)[i];
    }
    const auto micros = static_cast<std::int64_t>(raw);
    if (micros < kEarliest || micros >= kPastLatest) {
        return refused();
    }
    Position p{StoredTime{std::chrono::microseconds(micros)}, SessionId{}};
    for (std::size_t i = 0; i < 16; ++i) {
        p.id.bytes[i] = (*body)[8 + i];
    }
    return p;
}

}  // namespace hub::fleet::sessions::page
