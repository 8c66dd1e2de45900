#pragma once

// Wiping JSON that may have carried a secret (a request body holding a
// sign-in's password), before its memory goes back to the allocator.

#include <boost/json/value.hpp>

namespace hub::fleet::credentials::secret {

// Zeroes and empties every string below `value`, object keys left alone.
void wipe_strings(boost::json::value& value);

}  // namespace hub::fleet::credentials::secret
