#pragma once

#include <string_view>

namespace runtime {

// The other side of a channel has gone.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

inline std::string_view display(Closed) {
    return "the channel is closed";
}

}  // namespace runtime
