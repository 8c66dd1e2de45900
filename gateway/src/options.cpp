// Reading the command line.

#include "options.hpp"

namespace gateway {

std::expected<Options, UsageError> Options::read(std::span<const std::string> words) {
    Options out;
    bool loopback_given = false;
    while (!words.empty() && (words[0] == "--secret-file" || words[0] == "--loopback-devices")) {
        if (words[0] == "--loopback-devices") {
            if (loopback_given) {
                return std::unexpected(UsageError{});
            }
            loopback_given = true;
            out.loopback_devices = true;
            words = words.subspan(1);
            continue;
        }
        if (words.size() < 2 || words[1].empty() || !out.secret_file.empty()) {
            return std::unexpected(UsageError{});
        }
        out.secret_file = words[1];
        words = words.subspan(2);
    }
    if (out.secret_file.empty()) {
        return std::unexpected(UsageError{});
    }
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
