#pragma once

// One Guacamole instruction and its text form: each element written as its
// length in characters, ".", and its text; elements joined by ","; ";" at
// the end. Shared by the hub and the gateway; no state, no input or output.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace guac_protocol {

struct Instruction {
    std::string opcode;             // empty for the protocol's internal opcode
    std::vector<std::string> args;  // in order

    Instruction() = default;
    Instruction(std::string op, std::vector<std::string> arguments)
        : opcode(std::move(op)), args(std::move(arguments)) {}
    Instruction(std::string op, std::initializer_list<std::string_view> arguments)
        : opcode(std::move(op)) {
        args.reserve(arguments.size());
        for (auto a : arguments) {
            args.emplace_back(a);
        }
    }

    // Overwrites every argument text with zeros in place, for instructions
    // that may carry a user name or password, before they are released.
    void wipe_args();

    // The same instruction for a browser whose text model stops at the Basic
    // Multilingual Plane: every character above U+FFFF becomes U+FFFD. Gives
    // the instruction itself, uncopied, when no element needs it.
    Instruction with_bmp_text() const&;
    Instruction with_bmp_text() &&;

    friend bool operator==(const Instruction&, const Instruction&) = default;
};

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t characters(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Appends one element (its length, ".", its text) to `out`.
void push_element(std::string& out, std::string_view element);

// The text form of one instruction.
std::string encode(const Instruction& instruction);

// Appends the text form of one instruction to `out`, for several
// instructions sent in one buffer.
void encode_into(std::string& out, const Instruction& instruction);

// The first `limit` characters of `text`, with "…" appended when it had more.
std::string truncated(std::string_view text, std::size_t limit);

}  // namespace guac_protocol
