#pragma once

// An allocator over the heap that zeroes its memory, as far as it was asked
// for, before it goes back: for a connection's read buffer, which holds what
// the peer sent (tokens, cookies, passwords, a response naming a secret) and
// grows by moving to new memory.

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <type_traits>

namespace runtime {

template <class T>
struct WipedAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    WipedAllocator() noexcept = default;
    template <class U>
    WipedAllocator(const WipedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* memory, std::size_t n) noexcept {
        OPENSSL_cleanse(memory, n * sizeof(T));
        std::allocator<T>().deallocate(memory, n);
    }

    template <class U>
    friend bool operator==(const WipedAllocator&, const WipedAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace runtime
