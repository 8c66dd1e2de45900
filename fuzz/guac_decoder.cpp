// The Guacamole decoder on any bytes, split at a point the input picks: a
// split changes nothing, every instruction read encodes and reads back to
// itself, a failure repeats on every later call, and what it reads stays
// within the limits of one instruction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"
#include "support/check.hpp"

namespace {

using guac_protocol::Decoder;
using guac_protocol::Instruction;
using pelko::fuzz::require;

// The error has meaning only when failed is set. After a failure, read holds just the instructions
// from feeds that succeeded, so it may differ between two splits of the same bad input.
struct Outcome {
    std::vector<Instruction> read;
    bool failed = false;
    guac_protocol::DecodeError error;
};

// The split must not exceed the input's size, or substr throws. A split equal to the size makes
// the second part empty, which is how the unsplit run is made.
Outcome run(std::string_view input, std::size_t split) {
    Outcome o;
    Decoder d;
    for (std::string_view part : {input.substr(0, split), input.substr(split)}) {
        auto r = d.feed(part);
        if (!r) {
            o.failed = true;
            o.error = r.error();
            // Feeds a well-formed instruction after the failure: the decoder must not recover on
            // good bytes.
            auto again = d.feed(std::string_view("3.nop;"));
            require(!again && again.error() == r.error(), "a failure repeats", input);
            return o;
        }
        for (auto& in : *r) {
            o.read.push_back(std::move(in));
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input = pelko::fuzz::text(data + 1, size - 1);
    // The first byte picks the split and is not part of the input. The + 1 allows a split at the
    // very end: with 5 bytes of input, a first byte of 13 gives 13 % 6 = 1.
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    const Outcome whole = run(input, input.size());
    const Outcome parts = run(input, split);
    require(whole.failed == parts.failed, "a split does not change success", input);
    if (whole.failed) {
        require(whole.error == parts.error, "a split does not change the error", input);
        // With an empty input no offset can satisfy this, so an empty input must not fail at all.
        require(whole.error.offset < input.size(), "the error names a byte fed", input);
        return 0;
    }
    require(whole.read == parts.read, "a split does not change what is read", input);
    std::string again;
    for (const auto& in : whole.read) {
        // The opcode counts as an element beside the arguments.
        require(in.args.size() + 1 <= guac_protocol::max_elements, "at most 128 elements", input);
        const std::string one = guac_protocol::encode(in);
        require(one.size() <= guac_protocol::max_instruction_bytes, "at most 8192 bytes", input);
        again += one;
    }
    Decoder d;
    // All the instructions are fed as one run of bytes, so this also checks that each ends where
    // the next begins.
    auto back = d.feed(std::string_view(again));
    require(back.has_value() && *back == whole.read, "what is read encodes back to itself", input);
    return 0;
}
