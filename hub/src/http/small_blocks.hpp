#pragma once

// Small blocks kept by each thread for the fields of request heads and
// answers: every request makes and drops a handful of them (one per header
// line, each of its own size), and a list of the thread's own hands them
// out again without the heap's locks and bins. A block is zeroed as far as
// it was asked for when it is given back.

#include <cstddef>
#include <new>
#include <type_traits>

namespace hub::http {

namespace detail {

// A block's room, by size class: 64, 128, 256 or 512 bytes; larger ones
// come from the heap as they are.
inline constexpr std::size_t small_block_classes = 4;
inline constexpr std::size_t smallest_block = 64;
inline constexpr std::size_t largest_small_block = smallest_block << (small_block_classes - 1);
// Freed blocks a thread keeps of each class; more go back to the heap.
inline constexpr std::size_t kept_blocks = 64;

void* take_small_block(std::size_t size);
void give_small_block(void* block, std::size_t size) noexcept;

}  // namespace detail

// A stateless allocator over the thread's small blocks. A block freed on
// another thread than its own goes to that thread's list: blocks of one
// class are alike wherever they came from.
template <class T>
struct SmallBlocks {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    SmallBlocks() noexcept = default;
    template <class U>
    SmallBlocks(const SmallBlocks<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(detail::take_small_block(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept {
        detail::give_small_block(block, n * sizeof(T));
    }

    template <class U>
    friend bool operator==(const SmallBlocks&, const SmallBlocks<U>&) noexcept {
        return true;
    }
};

}  // namespace hub::http
