#pragma once

// The hub's limit on open files: the soft limit raised to the hard one at
// start, as servers do, and one warning when even the hard limit is below
// what serving may hold open at once.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hub::serve::open_files {

// Descriptors the hub keeps beside connections and sessions: its logs, the
// runtime's own, files being read (certificates, keys, migrations).
inline constexpr std::size_t own_files = 128;

// What serving may hold open at once with a database pool of `database`
// connections: every slot of the TCP and link pools, the connections kept
// for over-limit answers, one outgoing connection per session (each
// session's socket holds a slot), the pool's and the hub's own.
std::size_t needed(std::size_t database);

struct Limits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one; the limits in force after, none
// when they cannot be read.
std::optional<Limits> raise();

// `raise`, then the warning "the open-file limit is below what serving may
// hold open" (with the hard `limit` and what is `needed`) when it is.
void prepare(std::size_t database);

}  // namespace hub::serve::open_files
