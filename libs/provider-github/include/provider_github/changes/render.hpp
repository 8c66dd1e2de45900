#pragma once

// A change as the request that makes it on GitHub: method, path under the
// API origin and JSON body, whose members are in ascending byte order of
// their names.

#include "source_exchange/change.hpp"
#include "source_exchange/change/rendered.hpp"

namespace provider_github::changes::render {

// Cannot fail: every value in a change was checked when it was made.
source_exchange::change::Rendered render(const source_exchange::Change& change);

}  // namespace provider_github::changes::render
