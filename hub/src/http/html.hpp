#pragma once

// Text put into the small pages the hub writes itself.

#include <string>
#include <string_view>

namespace hub::http {

// The text safe inside an HTML attribute (quoted either way) or element.
std::string html_escaped(std::string_view text);

}  // namespace hub::http
