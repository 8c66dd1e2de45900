/*
 * Translates between the cursors a client holds and GitHub's numbered pages. `paging` checks a
 * request and has `cursor::start` decode its cursor into a GitHub page and an offset; once that
 * page is fetched, `cursor::cut` picks the items to show and writes the cursors that `start` will
 * accept next. No state is kept between requests, so the cursor text carries all of it.
 */
#include "work/projects/forge/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace hub::work::projects::forge {

namespace {

constexpr std::string_view bad_cursor =
    "That page cursor is not valid for this page size. Start again from the first page.";

// 1 to 6 ASCII digits (leading zeros accepted).
std::optional<std::uint32_t> part_number(std::string_view part) {
    // Six digits give at most 999,999, so the sum below cannot overflow; an empty part is refused
    // here too.
    if (part.empty() || part.size() > 6) {
        return std::nullopt;
    }
    std::uint32_t n = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

api_errors::ApiError one_field(std::string_view field, std::string message) {
    const std::vector<api_errors::FieldError> fields{
        api_errors::FieldError{std::string(field), std::move(message)}};
    return api_errors::invalid(fields);
}

}  // namespace

api_errors::Result<PageAsk> paging(std::int64_t first, std::optional<std::string_view> after,
                                   std::uint32_t max) {
    // Compared in 64 bits before the narrowing below, so a negative or huge `first` cannot wrap
    // into range.
    if (first < 1 || first > static_cast<std::int64_t>(max)) {
        return std::unexpected(
            one_field("first", fmt::format("Ask for between 1 and {} rows per page.", max)));
    }
    const auto size = static_cast<std::uint32_t>(first);
    auto start = cursor::start(after, size);
    if (!start) {
        return std::unexpected(api_errors::invalid({std::move(start.error())}));
    }
    return PageAsk{size, start->skip, start->page_number};
}

namespace cursor {

std::expected<PageStart, api_errors::FieldError> start(std::optional<std::string_view> after,
                                                       std::uint32_t first) {
    if (!after) {
        return PageStart{0, 1};
    }
    const auto refused = std::unexpected(api_errors::FieldError::make("after", bad_cursor));
    std::array<std::string_view, 4> parts;
    std::string_view rest = *after;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = rest.find('.');
        if (i + 1 < parts.size()) {
            if (dot == std::string_view::npos) {
                return refused;
            }
            parts[i] = rest.substr(0, dot);
            rest.remove_prefix(dot + 1);
        } else {
            // A dot in the last part would mean a fifth part.
            if (dot != std::string_view::npos) {
                return refused;
            }
            parts[i] = rest;
        }
    }
    if (parts[0] != "g1") {
        return refused;
    }
    const auto page = part_number(parts[1]);
    const auto offset = part_number(parts[2]);
    const auto size = part_number(parts[3]);
    if (!page || !offset || !size || *page < 1 || *page > last_github_page ||
        *offset > github_page_items || *size != first) {
        return refused;
    }
    return PageStart{*offset, *page};
}

std::string text(std::uint32_t page_number, std::uint32_t offset, std::uint32_t size) {
    return fmt::format("g1.{}.{}.{}", page_number, offset, size);
}

Cut cut(std::uint32_t skip, std::uint32_t page_number, std::uint32_t first, std::size_t count,
        bool more) {
    Cut out;
    out.from = std::min<std::size_t>(skip, count);
    const std::size_t reach = out.from + first;  // no overflow: both are small
    out.to = std::min(reach, count);
    // Stops at the last page, since `start` would refuse a cursor naming the one after it.
    const bool further = more && page_number < last_github_page;
    const std::string next_page = text(page_number + 1, 0, first);
    // `i` counts the items up to and including this one, which is the offset where the next page
    // begins.
    for (std::size_t i = out.from + 1; i <= out.to; ++i) {
        if (i >= count && further) {
            out.cursors.push_back(next_page);
        } else {
            out.cursors.push_back(text(page_number, static_cast<std::uint32_t>(i), first));
        }
    }
    // Skip 40, first 20, count 100: items 40 to 59 are shown and the end cursor holds offset 60.
    // With skip 90 only 10 items are left, and the end cursor moves to the next GitHub page if
    // there is one.
    if (reach < count) {
        out.has_next = true;
        out.end_cursor = text(page_number, static_cast<std::uint32_t>(out.to), first);
    } else if (skip < count) {
        out.has_next = further;
        out.end_cursor =
            further ? next_page : text(page_number, static_cast<std::uint32_t>(count), first);
    } else if (further) {
        out.has_next = true;
        out.end_cursor = next_page;
    }
    return out;
}

}  // namespace cursor

}  // namespace hub::work::projects::forge
