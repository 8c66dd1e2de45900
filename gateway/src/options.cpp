// Reading the command line.

#include "options.hpp"

namespace gateway {

std::expected<Options, UsageError> Options::read(std::span<const std::string> words) {
    Options out;
    if (words.empty()) {
        return out;
    }
    if (words.size() % 2 != 0 || words[0] != "--other-gateway") {
        return std::unexpected(UsageError{});
    }
    out.other_gateway = words[1];
    for (std::size_t i = 2; i < words.size(); i += 2) {
        if (words[i] != "--pass" || (words[i + 1] != "rdp" && words[i + 1] != "vnc")) {
            return std::unexpected(UsageError{});
        }
        out.pass.push_back(words[i + 1]);
    }
    return out;
}

std::expected<std::variant<ListenCommand, SessionCommand>, UsageError> read_command(
    std::span<const std::string> words) {
    if (words.size() >= 2 && words[0] == "listen") {
        auto options = Options::read(words.subspan(2));
        if (!options) {
            return std::unexpected(options.error());
        }
        return ListenCommand{words[1], std::move(*options)};
    }
    if (!words.empty() && words[0] == "session") {
        auto options = Options::read(words.subspan(1));
        if (!options) {
            return std::unexpected(options.error());
        }
        return SessionCommand{std::move(*options)};
    }
    return std::unexpected(UsageError{});
}

}  // namespace gateway
