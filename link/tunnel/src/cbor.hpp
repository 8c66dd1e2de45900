#pragma once

// The subset of CBOR that address texts use: unsigned integers, byte and
// text strings, arrays, maps with text keys, true and false, each of
// definite length. A null, a tag, a float, a negative number or an
// indefinite length does not read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelko::link::tunnel::cbor {

struct Item {
    enum class Type { Unsigned, Bytes, Text, Array, Map, Bool };
    Type type = Type::Unsigned;
    std::uint64_t number = 0;
    bool flag = false;
    std::string bytes;  // byte or text string
    std::vector<Item> items;
    std::vector<std::pair<std::string, Item>> members;

    const Item* find(std::string_view key) const;
};

std::optional<Item> decode(std::span<const std::uint8_t> in);

// Writers, appending one item's head (and body for strings).
void put_unsigned(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b);
void put_text(std::vector<std::uint8_t>& out, std::string_view t);
void put_array(std::vector<std::uint8_t>& out, std::size_t n);
void put_map(std::vector<std::uint8_t>& out, std::size_t n);
void put_bool(std::vector<std::uint8_t>& out, bool b);

}  // namespace pelko::link::tunnel::cbor
