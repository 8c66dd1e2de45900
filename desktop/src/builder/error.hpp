#pragma once

// The one failure of every release builder operation: a closed list of
// cases, each with the code the front end branches on and the message it
// can show. A case carries no cause; the step's output lines say why.

#include <string_view>

#include "json/value.hpp"

namespace pelko_desktop::builder {

enum class BuilderError {
    Busy,
    Commit,
    Version,
    Target,
    Platform,
    NotOnMain,
    Dirty,
    ToolMissing,
    StepFailed,
    Cancelled,
    Bundle,
    Caller,
    Upload,
    Failed,
};

std::string_view code(BuilderError e);
std::string_view message(BuilderError e);

// {"code": ..., "message": ...}, in that order.
json::Value to_json(BuilderError e);

}  // namespace pelko_desktop::builder
