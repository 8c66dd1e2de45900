#pragma once

// Overwriting memory with zeros in a way the compiler keeps.

#include <cstddef>
#include <string>

namespace guac_protocol::detail {

inline void wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

inline void wipe(std::string& s) {
    wipe(s.data(), s.size());
}

}  // namespace guac_protocol::detail
