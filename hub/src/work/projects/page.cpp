/*
 * Turns a position in the projects list into cursor text and back, and checks the requested page
 * size. Decoding cuts the text at its dots, checks each piece and answers every failure with the
 * same refusal on the `after` field. The two directions must change together, since
 * `decode_cursor` splits exactly what `encode_cursor` joins.
 */
#include "work/projects/page.hpp"

#include <fmt/format.h>

#include <charconv>

#include "encoding/text.hpp"

namespace hub::work::projects::page {

namespace {

// Written by one side and required by the other, so a new layout needs a new prefix for cursors
// already handed out to be refused rather than misread.
constexpr std::string_view mark = "p1.";

Refusal bad_cursor() {
    return Refusal{"That page cursor is not valid. Start again from the first page.", "after"};
}

// Reads the whole text as one decimal number, or gives none. `from_chars` takes no leading plus,
// so one is stripped first: "+5" gives 5, while "+-5", "-", "5x" and a number beyond 64 bits give
// none.
std::optional<std::int64_t> rank_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || text == "-") {
        return std::nullopt;
    }
    for (std::size_t i = text.front() == '-' ? 1 : 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string encode_cursor(const After& after) {
    std::string out(mark);
    // Hexadecimal keeps a dot inside a name from being taken for a separator: "a.b" becomes
    // "612e62".
    for (unsigned char c : after.sort_name) {
        out += fmt::format("{:02x}", c);
    }
    out += '.';
    out += after.id.to_string();
    if (after.rank) {
        out += '.';
        out += std::to_string(*after.rank);
    }
    return out;
}

std::expected<After, Refusal> decode_cursor(std::string_view text) {
    if (!text.starts_with(mark)) {
        return std::unexpected(bad_cursor());
    }
    text.remove_prefix(mark.size());
    const auto first = text.find('.');
    if (first == std::string_view::npos) {
        return std::unexpected(bad_cursor());
    }
    const auto name_part = text.substr(0, first);
    auto rest = text.substr(first + 1);
    std::optional<std::int64_t> rank;
    const auto second = rest.find('.');
    // Without a second dot `second` is npos, and `substr` then takes all that is left as the id.
    auto id_part = rest.substr(0, second);
    if (second != std::string_view::npos) {
        rank = rank_of(rest.substr(second + 1));
        // A page read negates the rank, which the smallest value does not survive.
        if (!rank || *rank < missing_rank) {
            return std::unexpected(bad_cursor());
        }
    }
    if (name_part.size() % 2 != 0) {
        return std::unexpected(bad_cursor());
    }
    std::string name;
    name.reserve(name_part.size() / 2);
    for (std::size_t i = 0; i < name_part.size(); i += 2) {
        const int hi = encoding::text::hex_value(name_part[i]);
        const int lo = encoding::text::hex_value(name_part[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(bad_cursor());
        }
        name += static_cast<char>(hi * 16 + lo);
    }
    if (!encoding::text::is_utf8(name)) {
        return std::unexpected(bad_cursor());
    }
    auto id = ProjectId::parse(id_part);
    if (!id) {
        return std::unexpected(bad_cursor());
    }
    return After{rank, std::move(name), *id};
}

std::expected<std::size_t, Refusal> page_size(std::int32_t first) {
    if (first < 1 || first > most_per_page) {
        return std::unexpected(Refusal{
            fmt::format("Ask for between 1 and {} projects per page.", most_per_page), "first"});
    }
    return static_cast<std::size_t>(first);
}

}  // namespace hub::work::projects::page
