#pragma once

// The incremental reader of one Guacamole byte stream. Input may be split at
// any byte; the first error is kept and every later call repeats it, since a
// stream that went wrong cannot be resumed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guac_protocol/instruction.hpp"

namespace guac_protocol {

inline constexpr std::size_t max_instruction_bytes = 8192;
inline constexpr std::size_t max_elements = 128;
inline constexpr std::size_t max_length_digits = 5;

enum class DecodeErrorKind {
    UnexpectedByte,
    LengthTooLong,
    MissingTerminator,
    NulInValue,
    InvalidUtf8,
    InstructionTooLong,
    TooManyElements,
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::UnexpectedByte;
    std::uint64_t offset = 0;          // stream offset of the offending byte
    std::optional<std::size_t> limit;  // for the three limit kinds

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

class Decoder {
  public:
    // Every instruction these bytes complete, in order, or the stream's error.
    std::expected<std::vector<Instruction>, DecodeError> feed(std::span<const std::uint8_t> bytes);
    std::expected<std::vector<Instruction>, DecodeError> feed(std::string_view bytes) {
        return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    ~Decoder();  // wipes what a partial instruction held

  private:
    enum class Phase { Length, Value };

    std::optional<DecodeError> fail(DecodeErrorKind kind, std::optional<std::size_t> limit = {});

    Phase phase_ = Phase::Length;
    std::size_t length_ = 0;
    std::size_t counter_ = 0;
    std::optional<DecodeError> failure_;
    std::string element_;
    std::vector<std::string> elements_;
    std::size_t instruction_bytes_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace guac_protocol
