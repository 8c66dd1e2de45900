#include "fleet/sessions/tunnel/client.hpp"

#include <string>

#include "fleet/sessions/tunnel/decimal.hpp"

namespace hub::fleet::sessions::tunnel::client {

std::optional<std::uint32_t> stream_index(std::string_view text) {
    const auto value = decimal(text);
    if (!value || *value >= kStreams) {
        return std::nullopt;
    }
    return value;
}

bool ack(const guac_protocol::Instruction& in) {
    return in.args.size() >= 3 && decimal(in.args[0]) && decimal(in.args[2]);
}

std::optional<guac_protocol::Instruction> size(const guac_protocol::Instruction& in) {
    if (in.args.size() != 2 && in.args.size() != 3) {
        return std::nullopt;
    }
    const auto width = decimal(in.args[0]);
    const auto height = decimal(in.args[1]);
    if (!width || !height || *width < 1 || *width > 8192 || *height < 1 || *height > 8192) {
        return std::nullopt;
    }
    guac_protocol::Instruction out("size", {std::to_string(*width), std::to_string(*height)});
    if (in.args.size() == 3) {
        const auto dpi = decimal(in.args[2]);
        if (!dpi || *dpi < 48 || *dpi > 480) {
            return std::nullopt;
        }
        out.args.push_back(std::to_string(*dpi));
    }
    return out;
}

bool object(const guac_protocol::Instruction& in) {
    return !in.args.empty() && decimal(in.args[0]).has_value();
}

bool internal(const guac_protocol::Instruction& in) {
    return !in.args.empty() && in.args[0] == "ping";
}

}  // namespace hub::fleet::sessions::tunnel::client
