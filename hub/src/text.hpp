#pragma once

// The hub reaches the UTF-8 helpers of libs/encoding as `hub::text`.

#include "encoding/text.hpp"

namespace hub {
namespace text = ::encoding::text;
}  // namespace hub
