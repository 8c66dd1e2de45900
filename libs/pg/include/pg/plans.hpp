#pragma once

// How long a connection keeps the plans of a prepared statement.

#include <chrono>

namespace pg {

// How long a connection runs a statement on the plans its server made for
// it before preparing it afresh: the server settles on one generic plan after
// a few runs and keeps it while the statement lives, however its tables grow
// meanwhile, so that a read first run on an empty table would stay planned
// for one.
inline constexpr std::chrono::seconds plan_age{30};

}  // namespace pg
