#pragma once

// Asking the operator for a missing user name or password: the state of the
// `required` / `argv` / `blob` / `end` / `ack` exchange and the logic of each
// step. It does no input or output; the session opening sends what it gives.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "guac_protocol/instruction.hpp"
#include "secret.hpp"

namespace gateway::handshake {

enum class Credential { Username, Password };

std::string_view wire_name(Credential c);

struct Received {
    Secret value;
    Credential kind;
    guac_protocol::Instruction ack;
};

struct NoStep {};
using PromptStep = std::variant<NoStep, guac_protocol::Instruction, Received>;

class Prompt {
  public:
    // The prompt for these kinds (repeats dropped) and its `required`.
    static std::pair<Prompt, guac_protocol::Instruction> ask(const std::vector<Credential>& kinds);

    guac_protocol::Instruction required() const;
    PromptStep on_instruction(const guac_protocol::Instruction& in);

    // Nothing missing and no stream open: the exchange is complete.
    bool complete() const { return missing_.empty() && !open_; }

  private:
    struct Stream {
        std::string name;
        Credential kind;
        WipedBytes buffer;
    };

    PromptStep on_blob(const guac_protocol::Instruction& in);
    PromptStep on_end();
    PromptStep refuse(std::string stream, Credential kind);

    std::vector<Credential> missing_;
    std::optional<Stream> open_;
    std::optional<std::string> refused_;
};

}  // namespace gateway::handshake
