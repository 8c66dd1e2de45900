/*
 * Builds the single line sent to the device from a fixed program and its arguments.
 */
#include "fleet/ssh/link/command.hpp"

namespace hub::fleet::ssh::link::command {

std::string FixedCommand::line() const {
    std::string out(program);
    for (const Argument& a : arguments) {
        out.push_back(' ');
        if (const auto* text = std::get_if<std::string_view>(&a)) {
            out.append(*text);
        } else {
            // The variant has just two alternatives, so this one must be held.
            out.append(std::get<devices::MacAddress>(a).to_string());
        }
    }
    return out;
}

FixedCommand wake_on_lan(const devices::MacAddress& mac) {
    return FixedCommand{"wakeonlan", {mac}};
}

}  // namespace hub::fleet::ssh::link::command
