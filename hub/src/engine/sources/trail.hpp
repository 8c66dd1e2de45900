#pragma once

// The audit entries of the operator's changes to source accounts; the
// caller writes each through its request's trail in the change's
// transaction. No entry carries a key or a token.

#include <cstdint>
#include <string_view>

#include "engine/sources/model.hpp"
#include "fleet/events/trail.hpp"

namespace hub::engine::sources::trail {

fleet::events::TrailEntry paused(const Account& account, bool paused);
fleet::events::TrailEntry removed(const Account& account, bool delete_records,
                                  std::uint64_t records_deleted);
fleet::events::TrailEntry connected(const SourceAccountId& id, std::string_view source,
                                    std::string_view label, std::string_view instance_key,
                                    bool created);

}  // namespace hub::engine::sources::trail
