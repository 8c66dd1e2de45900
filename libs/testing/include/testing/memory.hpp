#pragma once

// Finding a test's secret in the process's memory: the secret is kept
// masked (each byte XORed with `kMask`) so that its plain text exists only
// where the code under test put it, and a scan counts the plain copies in
// every writable map, freed memory included.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::testing {

inline constexpr unsigned char kMask = 0x5a;

// A random text of letters and digits, masked.
std::string masked_marker(std::size_t length);

// Appends the plain text of `masked` to `out` without growing it: the room
// must be reserved already, as a reallocation would leave a copy behind.
void append_unmasked(std::string& out, std::string_view masked);

// How many times the plain text of `masked` stands in this process's
// writable memory (heap, stacks, anonymous maps).
std::size_t copies_in_memory(std::string_view masked);

}  // namespace pelko::testing
