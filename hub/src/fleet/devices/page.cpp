/*
 * Encodes a device name as a page cursor, decodes it again, and cuts name-ordered lists into
 * pages. A caller decodes the cursor it was given, and `page_after` uses the resulting name to
 * find where to resume. Both paging routes end in `split_page`, which relies on one device beyond
 * the page size to learn whether more follow.
 */
#include "fleet/devices/page.hpp"

#include <algorithm>

#include "text.hpp"

namespace hub::fleet::devices::page {

std::string encode_cursor(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "n1.";
    out.reserve(3 + name.size() * 2);
    for (char ch : name) {
        // A plain `char` may be signed, and a negative value would index outside `kHex`. The
        // letter "A" is 0x41 and becomes "41".
        const auto b = static_cast<unsigned char>(ch);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::expected<std::string, api_errors::FieldError> decode_cursor(std::string_view after) {
    auto bad = [] { return std::unexpected(api_errors::FieldError::make("after", kBadCursor)); };
    if (!after.starts_with("n1.")) {
        return bad();
    }
    const std::string_view rest = after.substr(3);
    if (rest.size() % 2 != 0) {
        return bad();
    }
    std::string name;
    name.reserve(rest.size() / 2);
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        // Two hex digits only: a sign or any other character is refused.
        const int high = text::hex_value(rest[i]);
        const int low = text::hex_value(rest[i + 1]);
        if (high < 0 || low < 0) {
            return bad();
        }
        name.push_back(static_cast<char>(high * 16 + low));
    }
    if (!text::is_utf8(name)) {
        return bad();
    }
    return name;
}

Page split_page(std::vector<Device> fetched, std::int32_t first) {
    Page page;
    // A negative `first` counts as zero, giving an empty page.
    const auto size = static_cast<std::size_t>(std::max(first, 0));
    page.has_next = fetched.size() > size;
    if (page.has_next) {
        fetched.resize(size);
    }
    page.devices = std::move(fetched);
    return page;
}

Page page_after(const std::vector<Device>& all, const std::optional<std::string>& after,
                std::int32_t first) {
    auto start = all.begin();
    if (after) {
        // Names compare as bytes: std::string's comparison is unsigned per
        // char_traits<char>, the order of the "C" collation.
        start = std::partition_point(all.begin(), all.end(),
                                     [&](const Device& d) { return d.name <= *after; });
    }
    const auto size = static_cast<std::size_t>(std::max(first, 0));
    const auto left = static_cast<std::size_t>(all.end() - start);
    // Takes one extra device for `split_page`: with 5 left and `first` 2 it copies 3, which sets
    // `has_next` and is cut to 2.
    std::vector<Device> taken(start, start + std::min(left, size + 1));
    return split_page(std::move(taken), first);
}

}  // namespace hub::fleet::devices::page
