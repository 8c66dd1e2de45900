// The tunnel's instruction filter on any instructions from either side, the
// device's switches picked by the input: a browser stream index is never
// both passed and refused, Refuse and Ignore write nothing, what passes is
// the instruction itself (a `size` rebuilt within its bounds), and the
// gateway's error never reaches the browser with its own text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fleet/sessions/tunnel/relay.hpp"
#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"
#include "support/check.hpp"

namespace {

using guac_protocol::Instruction;
using hub::fleet::sessions::tunnel::relay::ClientVerdict;
using hub::fleet::sessions::tunnel::relay::GatewayVerdict;
using hub::fleet::sessions::tunnel::relay::Relay;
using hub::fleet::sessions::tunnel::relay::Switches;
using pelko::fuzz::require;
using CK = ClientVerdict::Kind;
using GK = GatewayVerdict::Kind;

// True for one to five ASCII digits, so at most 99999; an empty text, a sign or a space fails.
// Leading zeros pass here ("007" is true), which is why on_client tests for them itself.
bool digits(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Runs straight after each relay call, before the verdict is looked at, so a clash is reported at
// the instruction that caused it.
void check_sets(const Relay& relay, std::string_view input) {
    require((relay.client_streams() & relay.refused_client_streams()).none(),
            "an index is never in both browser sets", input);
}

void on_client(Relay& relay, const Instruction& in, std::string_view input) {
    const ClientVerdict v = relay.on_client(in);
    check_sets(relay, input);
    switch (v.kind) {
        case CK::Refuse:
        case CK::Ignore:
            // A default Instruction has no opcode and no arguments, so a leftover in either one is
            // caught.
            require(v.instruction == Instruction{}, "Refuse and Ignore write nothing", input);
            break;
        case CK::Reply:
            // The ping is the instruction with an empty opcode, and the reply must be its exact
            // echo.
            require(in.opcode.empty() && v.instruction == in, "only the ping is answered", input);
            break;
        case CK::Close:
            require(in.opcode == "disconnect" && v.instruction == in, "only disconnect closes",
                    input);
            break;
        case CK::Pass:
            // A size may differ from what the browser sent, so equality cannot be asked for; its
            // opcode, argument count and number format are checked instead.
            if (in.opcode == "size") {
                require(v.instruction.opcode == "size" &&
                            (v.instruction.args.size() == 2 || v.instruction.args.size() == 3),
                        "a size is rebuilt", input);
                for (const auto& a : v.instruction.args) {
                    // "0" and "1024" hold, "0800" does not. digits comes first because it refuses
                    // an empty argument, which makes reading a[0] valid.
                    require(digits(a) && (a == "0" || a[0] != '0'), "in plain decimal", input);
                }
            } else {
                require(v.instruction == in, "what passes is the instruction itself", input);
                require(in.opcode != "select" && in.opcode != "connect" && !in.opcode.empty(),
                        "no handshake or internal instruction passes", input);
            }
            break;
    }
}

void on_gateway(Relay& relay, const Instruction& in, std::string_view input) {
    const GatewayVerdict v = relay.on_gateway(in);
    check_sets(relay, input);
    switch (v.kind) {
        case GK::Ignore:
            require(v.instruction == Instruction{}, "Ignore writes nothing", input);
            break;
        case GK::Reply:
            // Unlike the browser side, this reply is no echo: it must be an ack whose third
            // argument is exactly "771". The first two are left unchecked.
            require(v.instruction.opcode == "ack" && v.instruction.args.size() == 3 &&
                        v.instruction.args[2] == "771",
                    "the only reply is the refusal ack", input);
            break;
        case GK::Close:
            // An error must come out as one fixed sentence plus a short number, so none of the
            // gateway's wording can be in it; a disconnect goes through unchanged.
            if (in.opcode == "error") {
                require(v.instruction.args.size() == 2 &&
                            v.instruction.args[0] == "Aborted. See logs." &&
                            digits(v.instruction.args[1]),
                        "the gateway's error is rewritten", input);
            } else {
                require(in.opcode == "disconnect" && v.instruction == in,
                        "only error and disconnect close", input);
            }
            break;
        case GK::Pass:
            // There is no exception for size on this side: the gateway's size must pass as it
            // came.
            require(v.instruction == in, "what passes is the instruction itself", input);
            require(!in.opcode.empty() && in.opcode != "error", "no error or internal passes",
                    input);
            break;
    }
}

}  // namespace

// Byte 0 sets the switches, byte 1 the sides, and the rest is the text to decode; under three
// bytes there would be no text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    Switches switches;
    // One bit per switch, the top bit unread: 19 (1 + 2 + 16) gives Rdp with upload and paste on
    // and the rest off.
    switches.protocol = (flags & 1) != 0 ? hub::fleet::sessions::Protocol::Rdp
                                         : hub::fleet::sessions::Protocol::Vnc;
    switches.upload = (flags & 2) != 0;
    switches.download = (flags & 4) != 0;
    switches.copy = (flags & 8) != 0;
    switches.paste = (flags & 16) != 0;
    switches.microphone = (flags & 32) != 0;
    switches.shared_drive = (flags & 64) != 0;
    // Which side each instruction comes from, bit by bit, repeating.
    const std::uint8_t sides = data[1];
    const std::string_view input = pelko::fuzz::text(data + 2, size - 2);
    guac_protocol::Decoder decoder;
    auto decoded = decoder.feed(input);
    // Text the decoder refuses is no failure; the run just ends before a relay exists.
    if (!decoded) {
        return 0;
    }
    // One relay takes the whole input, so what earlier instructions left in it meets the later
    // ones.
    Relay relay(switches);
    std::size_t i = 0;
    for (const auto& in : *decoded) {
        // With sides = 5 (bits 0 and 2), instructions 0, 2, 8 and 10 come from the gateway and 1
        // and 3 to 7 from the browser.
        if ((sides >> (i++ % 8)) & 1) {
            on_gateway(relay, in, input);
        } else {
            on_client(relay, in, input);
        }
    }
    return 0;
}
