#pragma once

// One parameter of a request's raw query text, as written: nothing is
// decoded, and a name given twice gives nothing.

#include <cstddef>
#include <optional>
#include <string_view>

namespace hub::engine::sources::registration::query {

// The longest query text looked at.
inline constexpr std::size_t longest = 4096;

std::optional<std::string_view> value(std::optional<std::string_view> query, std::string_view name);

}  // namespace hub::engine::sources::registration::query
