#pragma once

// The gateway's command line: `listen <address:port>` or the hidden
// `session`, each with `--secret-file <path>`, the optional
// `--loopback-devices`, and `--other-gateway <host:port>` with any
// `--pass rdp|vnc`.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

inline constexpr std::string_view usage =
    "usage: pelko-gateway listen <address:port> --secret-file <path> [--loopback-devices] "
    "[--other-gateway <host:port> [--pass rdp|vnc]]";

// What of the command line was not read: the word that was wrong, or what
// is missing; said before the usage line.
struct UsageError {
    std::string said;
};

struct Options {
    // The file of the 32 bytes the hub sends first; never empty once read.
    std::string secret_file;
    // Devices on the loopback are served too.
    bool loopback_devices = false;
    std::vector<std::string> pass;
    std::optional<std::string> other_gateway;

    static std::expected<Options, UsageError> read(std::span<const std::string> words);
};

// The command line's two forms.
struct ListenCommand {
    std::string address;
    Options options;
};
struct SessionCommand {
    Options options;
};

std::expected<std::variant<ListenCommand, SessionCommand>, UsageError> read_command(
    std::span<const std::string> words);

}  // namespace gateway
