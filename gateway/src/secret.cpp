// Wiping memory.

#include "secret.hpp"

#include <sodium.h>

namespace gateway {

void wipe(void* data, std::size_t size) {
    if (size > 0) {
        sodium_memzero(data, size);
    }
}

}  // namespace gateway
