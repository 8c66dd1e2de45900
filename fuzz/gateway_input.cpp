// What the hub sends while a session prompts and runs, decoded from the
// input and given to the operator prompt and to the clipboard reader: no
// input crashes either, every prompt answer is an `ack` for a stream the
// hub named, a value handed back is never empty and at most 4096 bytes of
// UTF-8, and clipboard texts are at most 262,144 bytes of UTF-8.

#include <cstdint>
#include <string_view>

#include "guac_protocol/decoder.hpp"
#include "handshake/prompt.hpp"
#include "session/input.hpp"
#include "support/check.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelko::fuzz::require;
    guac_protocol::Decoder decoder;
    auto got = decoder.feed(std::span<const std::uint8_t>(data, size));
    if (!got) {
        return 0;
    }
    auto [prompt, required] = gateway::handshake::Prompt::ask(
        {gateway::handshake::Credential::Username, gateway::handshake::Credential::Password});
    gateway::session::input::Clipboard clipboard;
    for (const auto& in : *got) {
        auto step = prompt.on_instruction(in);
        if (const auto* ack = std::get_if<guac_protocol::Instruction>(&step)) {
            require(ack->opcode == "ack" && ack->args.size() == 3, "an answer is an ack");
            require(!in.args.empty() && ack->args[0] == in.args[0], "the ack names the stream");
        } else if (const auto* value = std::get_if<gateway::handshake::Received>(&step)) {
            require(value->value.size() > 0 && value->value.size() <= 4096,
                    "a value is 1 to 4096 bytes");
            require(gateway::valid_utf8(value->value.view()), "a value is UTF-8");
        }
        auto action = clipboard.read(in);
        if (const auto* text = std::get_if<gateway::session::input::Text>(&action)) {
            require(text->text.size() <= 262144, "a clipboard text is at most 256 KiB");
            require(gateway::valid_utf8(text->text), "a clipboard text is UTF-8");
        }
    }
    return 0;
}
