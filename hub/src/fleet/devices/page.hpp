#pragma once

// Paging devices in name order: the name cursor ("n1." and the name's
// UTF-8 bytes as lower-case hex pairs), cutting a fetched list into a page,
// and paging a whole list in memory after a name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"

namespace hub::fleet::devices::page {

inline constexpr std::string_view kBadCursor =
    "That page cursor is not valid. Start again from the first page.";

struct Page {
    std::vector<Device> devices;
    bool has_next = false;
};

std::string encode_cursor(std::string_view name);
// The name, or the problem on "after".
std::expected<std::string, api_errors::FieldError> decode_cursor(std::string_view after);
// `fetched` holds up to first + 1 devices in name order.
Page split_page(std::vector<Device> fetched, std::int32_t first);
// The devices after `after` (byte order) in a whole name-ordered list.
Page page_after(const std::vector<Device>& all, const std::optional<std::string>& after,
                std::int32_t first);

}  // namespace hub::fleet::devices::page
