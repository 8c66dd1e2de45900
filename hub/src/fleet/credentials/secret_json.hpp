#pragma once

// Wiping JSON that may have carried a secret (a request body holding a
// sign-in's password), before its memory goes back to the allocator.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace hub::fleet::credentials::secret {

// Zeroes and empties every string below `value`, object keys left alone.
void wipe_strings(boost::json::value& value);

// Memory for JSON that carries a secret the hub gives out once (a new token
// or API key) into the engine, which drops it at its own time: every block
// is zeroed before it goes back to the allocator.
boost::json::storage_ptr wiped_storage();

}  // namespace hub::fleet::credentials::secret
