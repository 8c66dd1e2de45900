#pragma once

// How the schema's assembly stops the hub's start on a fault of the program.

#include <string_view>

namespace hub::schema::detail {

// Writes why the schema cannot be built to the standard error and aborts.
[[noreturn]] void refuse(std::string_view what);

}  // namespace hub::schema::detail
