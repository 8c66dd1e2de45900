/*
 * Reads and prints versions so that each one has exactly one text: parse accepts only what
 * to_string would print, which lets stored texts stand for the versions themselves.
 */
#include "fleet/builds/version.hpp"

#include <fmt/format.h>

#include <array>

namespace hub::fleet::builds::version {

namespace {

constexpr std::size_t kMaxDigits = 9;

std::optional<std::uint32_t> piece(std::string_view digits) {
    if (digits.empty() || digits.size() > kMaxDigits) {
        return std::nullopt;
    }
    // "0" passes and "04" does not; otherwise "1.4.0" and "1.04.0" would be two texts for one
    // version.
    if (digits.size() > 1 && digits.front() == '0') {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Nine digits always fit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    std::array<std::uint32_t, 3> numbers{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t dot = text.find('.', start);
        const bool last = i + 1 == numbers.size();
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const std::size_t end = last ? text.size() : dot;
        auto n = piece(text.substr(start, end - start));
        if (!n) {
            return std::nullopt;
        }
        numbers[i] = *n;
        start = end + 1;
    }
    return Version{numbers[0], numbers[1], numbers[2]};
}

std::string to_string(const Version& v) {
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

}  // namespace hub::fleet::builds::version
