#pragma once

// The hub's limit on open files: the soft limit raised to the hard one at
// start, as servers do, and, when even the hard limit is below what serving
// may hold open at once, a connection table made smaller to fit under it,
// told in one warning.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hub::serve::open_files {

// Descriptors the hub keeps beside connections and sessions: its logs, the
// runtime's own, files being read (certificates, keys, migrations).
inline constexpr std::size_t own_files = 128;
// The fewest connections a pool is made with, however low the limit.
inline constexpr std::size_t least_connections = 16;

// What serving may hold open at once with `connections` slots in each pool
// and a database pool of `database` connections: every slot of the TCP and
// link pools, the connections kept for over-limit answers, one outgoing
// connection per session (each session's socket holds a slot), the pool's
// and the hub's own.
std::size_t needed(std::size_t connections, std::size_t database);

// The connections each pool is made with under a hard limit of `hard` open
// files: the whole table when what it needs fits, else the most whose needs
// fit (never fewer than least_connections), so that slots run out, and
// give way, before descriptors do.
std::size_t connections_within(std::uint64_t hard, std::size_t database);

struct Limits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one; the limits in force after, none
// when they cannot be read.
std::optional<Limits> raise();

// `raise`, then the connections to serve with: when the hard limit is below
// what the whole table needs, fewer, told once in the warning "the
// open-file limit is below what serving may hold open" (with the hard
// `limit`, what the whole table `needed` and the `connections` made). When
// it is below even what least_connections need, the hub serves with those
// and the warning is "the open-file limit is below what even the smallest
// connection table needs", its `needed` what they need.
std::size_t prepare(std::size_t database);

}  // namespace hub::serve::open_files
