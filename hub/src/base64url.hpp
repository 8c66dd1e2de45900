#pragma once

// The hub reaches the unpadded URL-safe base64 of libs/encoding as
// `hub::base64url`.

#include "encoding/base64url.hpp"

namespace hub {
namespace base64url = ::encoding::base64url;
}  // namespace hub
