#pragma once

// The client side of the Guacamole handshake as a pure state machine: the
// caller writes the `select` it is given, feeds every instruction the
// server sends, writes whatever a step asks for, and stops at `Ready` or at
// the first error, which the handshake repeats from then on.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "guac_protocol/connect.hpp"
#include "guac_protocol/instruction.hpp"

namespace guac_protocol {

enum class HandshakeErrorKind {
    UnsupportedVersion,
    DisplayOutOfRange,
    BadTimeZone,
    NulInArgument,
    NotSendable,
    MissingConnectionId,
    ServerError,
    Unexpected,
};

struct HandshakeError {
    HandshakeErrorKind kind = HandshakeErrorKind::Unexpected;
    // NulInArgument, NotSendable: the instruction's opcode; Unexpected: the
    // opcode that arrived, cut to 32 characters.
    std::string opcode;
    // NulInArgument: the value's name, cut to 32.
    std::string name;
    // ServerError: the server's message, cut to 128, and its status.
    std::string message;
    std::optional<std::uint16_t> status;
    // Unexpected: "args", "ready" or "nothing after ready".
    std::string expected;

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

// Instructions to write to the server now, in order; possibly none.
struct Send {
    std::vector<Instruction> instructions;
};
// The server's connection identifier.
struct Ready {
    std::string connection_id;
};
using HandshakeStep = std::variant<Send, Ready>;

class Handshake {
  public:
    // The handshake waiting for `args`, and the `select` of `selector` to
    // write first.
    static std::pair<Handshake, Instruction> start(std::string_view selector, ConnectParams params);

    std::expected<HandshakeStep, HandshakeError> on_instruction(Instruction in);

  private:
    struct AwaitingArgs {
        ConnectParams params;
    };
    struct AwaitingReady {};
    struct Finished {};
    using State = std::variant<AwaitingArgs, AwaitingReady, Finished, HandshakeError>;

    explicit Handshake(ConnectParams params) : state_(AwaitingArgs{std::move(params)}) {}
    std::expected<HandshakeStep, HandshakeError> failed(HandshakeError e);
    std::expected<HandshakeStep, HandshakeError> answer(const Instruction& args);

    State state_;
};

namespace handshake {

// The instruction, unless it has 128 or more arguments or its text would
// pass 8192 bytes (NotSendable naming the opcode).
std::expected<Instruction, HandshakeError> sendable(std::string_view opcode,
                                                    std::vector<std::string> args);
// An owned copy of `value`, or NulInArgument when it holds a NUL byte.
std::expected<std::string, HandshakeError> checked(std::string_view opcode, std::string_view name,
                                                   std::string_view value);
// "connect": version 1.5.0, then the value of each of the server's names in
// the server's order (empty when none is held).
std::expected<Instruction, HandshakeError> connect(const ArgValues& values,
                                                   std::span<const std::string> names);

}  // namespace handshake

}  // namespace guac_protocol
