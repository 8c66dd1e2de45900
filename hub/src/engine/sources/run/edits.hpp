#pragma once

// Applying a page's edits to a stored slice: JSON Patch (RFC 6902) with the
// operations intakes write, "add", "remove" and "replace", at JSON Pointer
// (RFC 6901) paths.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace hub::engine::sources::run::edits {

// Applies the operations in order; false when one does not apply (an
// unknown operation, a path that names nothing, a malformed operation), in
// which case the document may hold the operations before it.
bool apply(boost::json::value& document, const boost::json::array& operations);

}  // namespace hub::engine::sources::run::edits
