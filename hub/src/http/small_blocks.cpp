#include "http/small_blocks.hpp"

#include <openssl/crypto.h>

#include <array>
#include <bit>

namespace hub::http::detail {

namespace {

static_assert(alignof(std::max_align_t) <= smallest_block);

struct FreeBlock {
    FreeBlock* next;
};

struct Kept {
    FreeBlock* first = nullptr;
    std::size_t count = 0;
};

// The thread's lists; what they hold goes back to the heap when the thread
// ends, and a block freed after that (by a later thread-local's end) goes
// straight back too.
struct Lists {
    std::array<Kept, small_block_classes> kept;
    bool ended = false;
    ~Lists() {
        ended = true;
        for (auto& list : kept) {
            while (list.first != nullptr) {
                auto* block = list.first;
                list.first = block->next;
                ::operator delete(block);
            }
            list.count = 0;
        }
    }
};

thread_local Lists lists;

// The class of a size within the largest small block: 0 for up to 64 bytes,
// 1 up to 128, and so on.
std::size_t class_of(std::size_t size) {
    if (size <= smallest_block) {
        return 0;
    }
    return static_cast<std::size_t>(std::bit_width((size - 1) / smallest_block));
}

}  // namespace

void* take_small_block(std::size_t size) {
    if (size > largest_small_block) {
        return ::operator new(size);
    }
    const auto which = class_of(size);
    auto& list = lists.kept[which];
    if (list.first != nullptr) {
        auto* block = list.first;
        list.first = block->next;
        --list.count;
        return block;
    }
    return ::operator new(smallest_block << which);
}

void give_small_block(void* block, std::size_t size) noexcept {
    // A header line may carry a secret (a bearer token, a session cookie):
    // no block goes back to the list or the heap with what it held.
    OPENSSL_cleanse(block, size);
    if (size > largest_small_block) {
        ::operator delete(block);
        return;
    }
    auto& list = lists.kept[class_of(size)];
    if (list.count >= kept_blocks || lists.ended) {
        ::operator delete(block);
        return;
    }
    auto* free = static_cast<FreeBlock*>(block);
    free->next = list.first;
    list.first = free;
    ++list.count;
}

}  // namespace hub::http::detail
