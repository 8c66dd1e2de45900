#pragma once

// The engine's own form of a response's data while it is written: nodes of
// 16 bytes in one bump arena, an object's keys shared by every object of its
// selection, and nothing to release one by one.

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace graphql::detail {

// Memory handed out by moving a pointer through blocks that grow twice as
// large each time, released all at once. Also a JSON memory resource, for the
// JSON value made from a tree.
class ResultArena final : public boost::json::memory_resource {
  public:
    ResultArena() = default;
    // Takes from `first` (which outlives the arena) before any block.
    ResultArena(void* first, std::size_t size)
        : next_(reinterpret_cast<std::uintptr_t>(first)),
          end_(reinterpret_cast<std::uintptr_t>(first) + size),
          first_(first),
          first_size_(size) {}
    ResultArena(const ResultArena&) = delete;
    ResultArena& operator=(const ResultArena&) = delete;
    // An answer may carry a secret (a sign-in's token, a new API key): what
    // the arena held is zeroed before its memory goes back, as far as it
    // was written.
    ~ResultArena() override {
        if (first_ != nullptr) {
            explicit_bzero(first_, first_size_);
        }
        std::uintptr_t written = next_;
        while (last_) {
            Block* prev = last_->prev;
            const auto begin = reinterpret_cast<std::uintptr_t>(last_ + 1);
            explicit_bzero(last_ + 1, written - begin);
            ::operator delete(last_, last_->size);
            last_ = prev;
            if (last_) {
                written = reinterpret_cast<std::uintptr_t>(last_) + last_->size;
            }
        }
    }

    void* take(std::size_t n, std::size_t align) {
        n = n ? n : 1;  // every allocation gets an address of its own
        const std::uintptr_t at = (next_ + align - 1) & ~(align - 1);
        if (at + n <= end_ && at >= next_) {
            next_ = at + n;
            return reinterpret_cast<void*>(at);
        }
        return grow(n, align);
    }

  private:
    struct Block {
        Block* prev;
        std::size_t size;
    };
    // Most responses are small; a large one reaches its size in a few steps.
    static constexpr std::size_t kFirstBlock = 2048;

    void* do_allocate(std::size_t n, std::size_t align) override { return take(n, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }

    void* grow(std::size_t n, std::size_t align) {
        const std::size_t need = sizeof(Block) + n + align;
        std::size_t size = next_size_;
        while (size < need)
            size *= 2;
        next_size_ = size * 2;
        auto* block = static_cast<Block*>(::operator new(size));
        block->prev = last_;
        block->size = size;
        last_ = block;
        next_ = reinterpret_cast<std::uintptr_t>(block + 1);
        end_ = reinterpret_cast<std::uintptr_t>(block) + size;
        const std::uintptr_t at = (next_ + align - 1) & ~(align - 1);
        next_ = at + n;
        return reinterpret_cast<void*>(at);
    }

    std::uintptr_t next_ = 0;
    std::uintptr_t end_ = 0;
    void* first_ = nullptr;  // the room handed in
    std::size_t first_size_ = 0;
    std::size_t next_size_ = kFirstBlock;
    Block* last_ = nullptr;
};

// One value of the tree. Every part of it (strings, items, members) lives in
// the tree's arena; the keys of an object are a list shared with the other
// objects of its selection. A node of zeroes is null.
class Node {
  public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

    Kind kind() const { return static_cast<Kind>(word_ >> kSizeBits); }
    bool is_null() const { return kind() == Kind::Null; }
    std::size_t size() const { return word_ & kSizeMask; }

    bool boolean() const { return b_; }
    std::int64_t integer() const { return i_; }
    std::uint64_t unsigned_integer() const { return u_; }
    double number() const { return d_; }
    std::string_view string() const { return {chars_, size()}; }
    const Node* items() const { return items_; }
    Node* items() { return items_; }
    // The keys of an object, as many as its size, and its values in the same order.
    const std::string_view* keys() const { return members_->keys; }
    const Node* values() const { return reinterpret_cast<const Node*>(members_ + 1); }
    Node* values() { return reinterpret_cast<Node*>(members_ + 1); }

    void set_null() { word_ = 0; }
    void set_bool(bool b) {
        word_ = head(Kind::Bool, 0);
        b_ = b;
    }
    void set_int(std::int64_t i) {
        word_ = head(Kind::Int, 0);
        i_ = i;
    }
    void set_uint(std::uint64_t u) {
        word_ = head(Kind::Uint, 0);
        u_ = u;
    }
    void set_double(double d) {
        word_ = head(Kind::Double, 0);
        d_ = d;
    }
    void set_string(ResultArena& arena, std::string_view s) {
        const char* at = "";  // never null, which copying from it may not take
        if (!s.empty()) {
            char* into = static_cast<char*>(arena.take(s.size(), 1));
            std::memcpy(into, s.data(), s.size());
            at = into;
        }
        word_ = head(Kind::String, s.size());
        chars_ = at;
    }
    // `n` null items to fill in.
    Node* set_array(ResultArena& arena, std::size_t n) {
        items_ = nulls(arena, n, 0);
        word_ = head(Kind::Array, n);
        return items_;
    }
    // `n` null values, one for each of `keys` (which must outlive the tree:
    // in its arena), to fill in.
    Node* set_object(ResultArena& arena, const std::string_view* keys, std::size_t n) {
        Node* first = nulls(arena, n, sizeof(Members));
        members_ = reinterpret_cast<Members*>(reinterpret_cast<char*>(first) - sizeof(Members));
        members_->keys = keys;
        word_ = head(Kind::Object, n);
        return first;
    }

  private:
    struct Members {
        const std::string_view* keys;
    };
    static_assert(sizeof(Members) == sizeof(void*) && alignof(Node*) >= alignof(Members));

    static constexpr int kSizeBits = 56;
    static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kSizeBits) - 1;
    static std::uint64_t head(Kind k, std::size_t size) {
        return (std::uint64_t{static_cast<std::uint8_t>(k)} << kSizeBits) | (size & kSizeMask);
    }
    // `n` nodes of zeroes after `before` bytes of room (a multiple of 8).
    static Node* nulls(ResultArena& arena, std::size_t n, std::size_t before) {
        void* at = arena.take(before + n * sizeof(Node), alignof(Node));
        std::memset(at, 0, before + n * sizeof(Node));
        return reinterpret_cast<Node*>(static_cast<char*>(at) + before);
    }

    std::uint64_t word_ = 0;
    union {
        bool b_;
        std::int64_t i_;
        std::uint64_t u_;
        double d_;
        const char* chars_ = nullptr;
        Node* items_;
        Members* members_;
    };
};
static_assert(sizeof(Node) == 16);

// A JSON value copied into `slot`, everything it holds into `arena`.
void put_json(Node& slot, ResultArena& arena, const boost::json::value& v);
// The keys of a JSON object or of a selection, copied into `arena`.
const std::string_view* put_keys(ResultArena& arena, const std::string_view* keys, std::size_t n);

// The JSON text of a node, as boost::json's serializer writes the same value.
void write_json(std::string& out, const Node& node);

// The node as a JSON value on `storage`.
boost::json::value to_json(const Node& node, const boost::json::storage_ptr& storage);

// A response's data: the arena, the root node, and the JSON value made from
// them the first time it is read.
struct ResultTree {
    // A small answer (most are) fits in the tree's own room, without a block.
    alignas(16) std::byte room[256];
    ResultArena arena{room, sizeof room};
    Node root;

    ResultTree() {}  // the room is left unwritten

    // Made once, on a shared arena of its own: a copy of any part of it
    // holds that arena for as long as the copy lives.
    const boost::json::value& json() const;

  private:
    mutable std::once_flag made_;
    mutable std::optional<boost::json::value> json_;
};

}  // namespace graphql::detail
