#pragma once

// The read status every live list carries (`ForgeRead`): when GitHub gave
// the answer shown, and whether it is a kept one standing in for a read that
// failed, with the fixed sentence of that failure. Also the `OpenOrClosed`
// filter of the issue and pull request lists.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "clock.hpp"
#include "engine/sources/live/read.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "provider_github/live/pulls.hpp"

namespace hub::work::projects::forge {

// What one read gave: the answer, the instant GitHub gave it and, for a
// kept answer served in place of a failed read, that read's failure.
using Outcome = engine::sources::live::read::Reply;

struct ForgeRead {
    clock::Instant at;
    bool stale = false;
    std::optional<std::string> problem;  // set exactly when stale
};

// `at` the answer's instant; `stale` and `problem` (the failure's words)
// when the answer stands in for a failed read.
ForgeRead stamp(const Outcome& outcome);

// The object "ForgeRead" (once, whoever asks first); gives "ForgeRead!".
::graphql::TypeRef register_forge_read(::graphql::SchemaBuilder& builder);
// The value a `read` resolver hands back.
::graphql::Output output(ForgeRead read);

using OpenOrClosed = provider_github::live::ListState;

// The input enum "OpenOrClosed" (once, whoever asks first).
::graphql::TypeRef register_open_or_closed(::graphql::SchemaBuilder& builder);
// The coerced argument's value ("OPEN", "CLOSED", "ALL"); OPEN when it is
// absent or null.
OpenOrClosed open_or_closed(const boost::json::value* argument);

}  // namespace hub::work::projects::forge
