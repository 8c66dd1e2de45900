// Reading and writing the CBOR subset of address texts.

#include "cbor.hpp"

namespace pelko::link::tunnel::cbor {

namespace {

// Deeper nesting than an address has is refused, so that no input recurses
// far.
constexpr int max_depth = 8;
// Counted over the whole input and not per container; map keys count as items too.
constexpr std::size_t max_items = 4096;

// A cursor over the input. The invariant is that at never exceeds in.size(), so in.size() - at
// cannot wrap; each advance is checked against the bytes left first.
struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    std::size_t count = 0;

    // Gives the number that follows an item's head: its value, byte length or element count.
    // Values below 24 sit in the head itself; 24 to 27 announce 1, 2, 4 or 8 further bytes, most
    // significant first. The bytes 0x19 0x01 0xbb have info 25, so two bytes follow and give 443.
    // Longer forms than needed are accepted: 0x18 0x05 reads as 5.
    std::optional<std::uint64_t> length(std::uint8_t info) {
        if (info < 24) {
            return info;
        }
        int n = 0;
        switch (info) {
            case 24:
                n = 1;
                break;
            case 25:
                n = 2;
                break;
            case 26:
                n = 4;
                break;
            case 27:
                n = 8;
                break;
            default:
                return std::nullopt;  // indefinite lengths and reserved values
        }
        if (in.size() - at < static_cast<std::size_t>(n)) {
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 8) | in[at++];
        }
        return v;
    }

    // Reads one item and, by recursion, its contents. The outermost item has depth 0, so depth 8
    // is the deepest that reads. After nullopt the position is of no use, and every caller gives
    // up the whole input.
    std::optional<Item> item(int depth) {
        if (depth > max_depth || at >= in.size() || ++count > max_items) {
            return std::nullopt;
        }
        const std::uint8_t head = in[at++];
        // The top three bits are the major type and the low five the info: 0xa3 is major 5 with
        // info 3, a map of three pairs.
        const int major = head >> 5;
        const std::uint8_t info = head & 31;
        Item it;
        // Handled before length() because 20 and 21 are the values false and true here, not
        // lengths.
        if (major == 7) {
            if (info == 20 || info == 21) {
                it.type = Item::Type::Bool;
                it.flag = info == 21;
                return it;
            }
            return std::nullopt;  // null, undefined, floats
        }
        auto n = length(info);
        if (!n) {
            return std::nullopt;
        }
        switch (major) {
            case 0:
                it.type = Item::Type::Unsigned;
                it.number = *n;
                return it;
            case 2:
            case 3:
                // Compared with the bytes left, not as at + *n, which could overflow for a huge
                // length.
                if (*n > in.size() - at) {
                    return std::nullopt;
                }
                it.type = major == 2 ? Item::Type::Bytes : Item::Type::Text;
                it.bytes.assign(reinterpret_cast<const char*>(in.data() + at), *n);
                at += *n;
                return it;
            case 4:
                // Each element takes at least one byte, so a larger count cannot be met and is
                // refused before the loop starts. The same holds for map pairs below.
                if (*n > in.size() - at) {
                    return std::nullopt;
                }
                it.type = Item::Type::Array;
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto e = item(depth + 1);
                    if (!e) {
                        return std::nullopt;
                    }
                    it.items.push_back(std::move(*e));
                }
                return it;
            case 5:
                if (*n > in.size() - at) {
                    return std::nullopt;
                }
                it.type = Item::Type::Map;
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto k = item(depth + 1);
                    // Keys must be text strings. Duplicate keys are not refused: both pairs are
                    // kept, and find returns the first.
                    if (!k || k->type != Item::Type::Text) {
                        return std::nullopt;
                    }
                    auto v = item(depth + 1);
                    if (!v) {
                        return std::nullopt;
                    }
                    it.members.emplace_back(std::move(k->bytes), std::move(*v));
                }
                return it;
            default:
                return std::nullopt;  // negative numbers and tags
        }
    }
};

// Writes the major type and number in the shortest form, the inverse of Reader::length. A 32-byte
// key has major 2, so its head is 0x58 0x20; the number 443 becomes 0x19 0x01 0xbb.
void head(std::vector<std::uint8_t>& out, int major, std::uint64_t v) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
        out.push_back(static_cast<std::uint8_t>(m | v));
    } else if (v <= 0xff) {
        out.push_back(m | 24);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffff) {
        out.push_back(m | 25);
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffffffff) {
        out.push_back(m | 26);
        for (int s = 24; s >= 0; s -= 8) {
            out.push_back(static_cast<std::uint8_t>(v >> s));
        }
    } else {
        out.push_back(m | 27);
        for (int s = 56; s >= 0; s -= 8) {
            out.push_back(static_cast<std::uint8_t>(v >> s));
        }
    }
}

}  // namespace

// A linear search. The pointer leads into this item, so it is valid only while the item lives and
// its members stay unchanged. An item that is not a map has no members and gives null.
const Item* Item::find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// The input must be exactly one item; bytes left over after it refuse the whole.
std::optional<Item> decode(std::span<const std::uint8_t> in) {
    Reader r{in};
    auto it = r.item(0);
    if (!it || r.at != in.size()) {
        return std::nullopt;
    }
    return it;
}

void put_unsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
    head(out, 0, v);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    head(out, 2, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

void put_text(std::vector<std::uint8_t>& out, std::string_view t) {
    head(out, 3, t.size());
    out.insert(out.end(), t.begin(), t.end());
}

// Writes the head only. The caller must append exactly n items after it, or n key and value pairs
// after put_map, else what follows is read in the wrong place.
void put_array(std::vector<std::uint8_t>& out, std::size_t n) {
    head(out, 4, n);
}

void put_map(std::vector<std::uint8_t>& out, std::size_t n) {
    head(out, 5, n);
}

// 0xf4 and 0xf5 are major 7 with info 20 and 21, the two values Reader::item takes as a Bool.
void put_bool(std::vector<std::uint8_t>& out, bool b) {
    out.push_back(b ? 0xf5 : 0xf4);
}

}  // namespace pelko::link::tunnel::cbor
