#pragma once

// The gateway's side of the Guacamole handshake: a state machine fed one
// instruction at a time that says what to send back, validating `size`,
// `image` and `connect` into an `Opening`. It does no input or output.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "guac_protocol/instruction.hpp"
#include "handshake/opening.hpp"
#include "handshake/refusal.hpp"

namespace gateway::handshake {

enum class Protocol { Rdp, Vnc };

struct NothingToSend {};
using Reply = std::variant<NothingToSend, guac_protocol::Instruction, std::unique_ptr<Opening>>;

class Handshake {
  public:
    std::expected<Reply, Refusal> on_instruction(const guac_protocol::Instruction& in);

  private:
    enum class State { Start, Chosen, Sized, Finished };

    std::expected<Reply, Refusal> connect(const guac_protocol::Instruction& in);

    State state_ = State::Start;
    Protocol protocol_ = Protocol::Vnc;
    bool jpeg_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// The refusal sent to the hub: a fixed message that never names the cause.
guac_protocol::Instruction error(std::uint16_t status);
guac_protocol::Instruction ready(std::string_view connection_id);

inline constexpr std::string_view error_message = "Aborted. See logs.";
inline constexpr std::size_t max_secret_bytes = 4096;

}  // namespace gateway::handshake
