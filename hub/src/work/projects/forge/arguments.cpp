/*
 * Turns unusable arguments into errors that name one field, whether the fault is found here or
 * while a request is built, and shortens UTF-8 text without splitting a character.
 */
#include "work/projects/forge/arguments.hpp"

namespace hub::work::projects::forge {

namespace {

api_errors::ApiError one_field(std::string_view field, std::string_view message) {
    const std::vector<api_errors::FieldError> fields{api_errors::FieldError::make(field, message)};
    return api_errors::invalid(fields);
}

}  // namespace

api_errors::Result<std::uint64_t> digits(std::string_view text, std::string_view argument) {
    const auto refused = [&] {
        return std::unexpected(one_field(argument, "Give GitHub's number, as digits."));
    };
    if (text.empty()) {
        return refused();
    }
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return refused();
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps n at 2^53 or less before the next multiplication, so n *
        // 10 + 9 stays far below the 64-bit limit and a long run of digits cannot wrap round to an
        // accepted value.
        if (n > largest_github_number) {
            return refused();
        }
    }
    // Catches "0" and "000", which pass the digit loop; "007" gives 7.
    if (n < 1) {
        return refused();
    }
    return n;
}

api_errors::Result<std::uint64_t> number(std::int32_t value) {
    if (value < 1) {
        return std::unexpected(one_field("number", "Give a number of 1 or more."));
    }
    return static_cast<std::uint64_t>(value);
}

namespace argument {

api_errors::Result<Built> checked(Built built) {
    if (!built) {
        if (built.error().code == "ref_unusable") {
            return std::unexpected(one_field(
                "ref",
                "Give a branch name or a 40-digit commit of at most 255 bytes: no space, no "
                "control character, no .. and no leading dash."));
        }
        if (built.error().code == "path_unusable") {
            return std::unexpected(one_field(
                "path",
                "Give a path from the repository root of at most 1,024 bytes and 40 parts: no "
                "leading slash, no empty, . or .. part, no backslash and no control character."));
        }
    }
    return built;
}

}  // namespace argument

namespace text {

Kept cut(std::string text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each character starts with a byte that is no continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The test comes before the counting, so the cut falls on the first byte of the
            // character past the limit. For "héllo" and a limit of 2, h and é fill bytes 0 to 2,
            // the l at index 3 finds the count at 2, and "hé" is kept. A text of exactly `limit`
            // characters comes back whole.
            if (characters == limit) {
                text.resize(i);
                return Kept{std::move(text), true};
            }
            ++characters;
        }
    }
    return Kept{std::move(text), false};
}

}  // namespace text

}  // namespace hub::work::projects::forge
