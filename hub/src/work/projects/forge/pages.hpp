#pragma once

// Live lists page with `first`, `after` and opaque cursors while GitHub
// pages by number, 100 items a page: a cursor "g1.PAGE.OFFSET.SIZE" names
// the GitHub page where the next API page begins, how many of its items
// lie before it, and the page size it was made for. An API page is cut out
// of one GitHub page and never spans two, so it costs one GitHub request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "paging.hpp"

namespace hub::work::projects::forge {

// The highest GitHub page a cursor names.
inline constexpr std::uint32_t last_github_page = 10000;
// The items of a full GitHub page, the largest offset a cursor holds.
inline constexpr std::uint32_t github_page_items = 100;

// A validated page request.
struct PageAsk {
    std::uint32_t first = 0;        // 1 to the caller's largest page
    std::uint32_t skip = 0;         // items of the GitHub page before this API page
    std::uint32_t page_number = 1;  // the GitHub page to read, 1 to 10,000
};

// `first` within 1 to `max` (else VALIDATION on `first`, and `after` is not
// looked at), then `after` through `cursor::start` (VALIDATION on `after`).
api_errors::Result<PageAsk> paging(std::int64_t first, std::optional<std::string_view> after,
                                   std::uint32_t max);

namespace cursor {

struct PageStart {
    std::uint32_t skip = 0;
    std::uint32_t page_number = 1;
};

// No cursor: page 1, offset 0. Otherwise exactly "g1" and three numbers of
// 1 to 6 digits each: a page of 1 to 10,000, an offset of 0 to 100 and the
// size `first`; anything else is the field error on `after`.
std::expected<PageStart, api_errors::FieldError> start(std::optional<std::string_view> after,
                                                       std::uint32_t first);

// "g1.PAGE.OFFSET.SIZE"
std::string text(std::uint32_t page_number, std::uint32_t offset, std::uint32_t size);

// One API page cut out of one GitHub page of `count` items.
struct Cut {
    std::vector<std::string> cursors;  // one per item of the API page, in order
    std::optional<std::string> end_cursor;
    std::size_t from = 0;  // the API page holds the items [from, to)
    std::size_t to = 0;
    bool has_next = false;
};

// `more`: GitHub may hold a page after this one. Each edge's cursor points
// just behind its item, and behind the last item of a full GitHub page to
// the start of the next; an empty API page still gets the next GitHub
// page's cursor when one follows.
Cut cut(std::uint32_t skip, std::uint32_t page_number, std::uint32_t first, std::size_t count,
        bool more);

}  // namespace cursor

// The edges of one API page and where it ends.
template <class Edge>
struct Paged {
    std::vector<Edge> edges;
    paging::PageEnd end;
};

// Pairs the cut's cursors with the items in [from, to), in order, makes
// one edge of each pair with `edge(cursor, item)`, and drops the other
// items.
template <class Item, class Build>
auto page(std::vector<Item> items, cursor::Cut cut, Build edge)
    -> Paged<std::invoke_result_t<Build&, std::string, Item>> {
    Paged<std::invoke_result_t<Build&, std::string, Item>> out;
    const std::size_t to = std::min(cut.to, items.size());
    out.edges.reserve(to > cut.from ? to - cut.from : 0);
    for (std::size_t i = cut.from, k = 0; i < to && k < cut.cursors.size(); ++i, ++k) {
        out.edges.push_back(edge(std::move(cut.cursors[k]), std::move(items[i])));
    }
    out.end.has_next_page = cut.has_next;
    out.end.end_cursor = std::move(cut.end_cursor);
    return out;
}

}  // namespace hub::work::projects::forge
