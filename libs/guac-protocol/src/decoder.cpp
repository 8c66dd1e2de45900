// The byte-at-a-time reader of the Guacamole instruction syntax, with its
// limits: 8192 bytes and 128 elements per instruction, 5 digits per length.

#include "guac_protocol/decoder.hpp"

#include "guac_protocol/instruction.hpp"
#include "wipe.hpp"

namespace guac_protocol {

Decoder::~Decoder() {
    detail::wipe(element_);
    for (auto& e : elements_) {
        detail::wipe(e);
    }
}

// Makes the failure permanent: feed checks failure_ first and gives the same error from then on.
// The partly read element and the finished ones are zeroed before they are dropped, as they may
// hold argument text.
std::optional<DecodeError> Decoder::fail(DecodeErrorKind kind, std::optional<std::size_t> limit) {
    failure_ = DecodeError{kind, offset_, limit};
    detail::wipe(element_);
    element_.clear();
    for (auto& e : elements_) {
        detail::wipe(e);
    }
    elements_.clear();
    return failure_;
}

std::expected<std::vector<Instruction>, DecodeError> Decoder::feed(
    std::span<const std::uint8_t> bytes) {
    std::vector<Instruction> out;
    // Instructions already completed in this call are wiped and dropped too, so a caller gets
    // either the whole result of a call or only the error.
    auto failed = [&](DecodeErrorKind kind, std::optional<std::size_t> limit = {}) {
        fail(kind, limit);
        for (auto& in : out) {
            in.wipe_args();
        }
        return std::unexpected(*failure_);
    };
    if (failure_) {
        return std::unexpected(*failure_);
    }
    for (const std::uint8_t b : bytes) {
        ++instruction_bytes_;
        if (instruction_bytes_ > max_instruction_bytes) {
            return failed(DecodeErrorKind::InstructionTooLong, max_instruction_bytes);
        }
        // counter_ has two uses: digits read while in Length, characters read while in Value. It
        // goes back to 0 at each change of phase.
        if (phase_ == Phase::Length) {
            if (b >= '0' && b <= '9') {
                if (counter_ == max_length_digits) {
                    return failed(DecodeErrorKind::LengthTooLong, max_length_digits);
                }
                length_ = length_ * 10 + (b - '0');
                ++counter_;
            } else if (b == '.') {
                if (counter_ == 0) {
                    return failed(DecodeErrorKind::UnexpectedByte);
                }
                // Each announced character takes at least one byte and a terminator must follow,
                // so a hopeless length is refused at its "." before any text is stored. "9000."
                // gives 5 + 9000, above 8191.
                if (instruction_bytes_ + length_ > max_instruction_bytes - 1) {
                    return failed(DecodeErrorKind::InstructionTooLong, max_instruction_bytes);
                }
                phase_ = Phase::Value;
                counter_ = 0;
            } else {
                return failed(DecodeErrorKind::UnexpectedByte);
            }
        } else if ((b & 0xC0) == 0x80) {
            // Continuation bytes are stored uncounted, and this test comes before the count so
            // that the last character still gets its trailing bytes once counter_ has reached
            // length_. Stray ones are caught later by valid_utf8.
            element_ += static_cast<char>(b);
        } else if (counter_ < length_) {
            if (b == 0) {
                return failed(DecodeErrorKind::NulInValue);
            }
            element_ += static_cast<char>(b);
            ++counter_;
        } else {
            if (b != ',' && b != ';') {
                return failed(DecodeErrorKind::MissingTerminator);
            }
            if (!valid_utf8(element_)) {
                return failed(DecodeErrorKind::InvalidUtf8);
            }
            elements_.push_back(std::move(element_));
            element_ = std::string();
            phase_ = Phase::Length;
            length_ = 0;
            counter_ = 0;
            if (b == ',') {
                // The element just ended is already in the list, so the "," after the 128th is
                // refused, while a ";" there is accepted.
                if (elements_.size() >= max_elements) {
                    return failed(DecodeErrorKind::TooManyElements, max_elements);
                }
            } else {
                Instruction in;
                in.opcode = std::move(elements_.front());
                in.args.reserve(elements_.size() - 1);
                for (std::size_t k = 1; k < elements_.size(); ++k) {
                    in.args.push_back(std::move(elements_[k]));
                }
                elements_.clear();
                out.push_back(std::move(in));
                instruction_bytes_ = 0;
            }
        }
        // Runs only for accepted bytes and is not reset per instruction, so a failure reports the
        // zero-based position of the refused byte in the whole stream.
        ++offset_;
    }
    return out;
}

}  // namespace guac_protocol
