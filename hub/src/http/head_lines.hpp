#pragma once

// A request head's lines by name, found in one pass over its few lines by
// the names' codes: Beast's own look-up walks a tree of the names' texts,
// comparing them without letter case at each step, and a request is asked
// for several names.

#include <cstddef>
#include <string_view>

#include "http/exchange.hpp"

namespace hub::http {

struct Lines {
    std::size_t count = 0;
    std::string_view first;  // the value of the first of them
};

Lines lines_named(const RequestHead& head, beast::http::field name);
// For a name that Beast has no code for ("pelko-actor"), compared without
// letter case.
Lines lines_named(const RequestHead& head, std::string_view name);

// What `head.keep_alive()` answers, without a look-up when the head has no
// Connection line.
bool keeps_alive(const RequestHead& head);

}  // namespace hub::http
