#pragma once

// The gateway's command line: `listen <address:port>` or the hidden
// `session`, each with `--other-gateway <host:port>` and any `--pass rdp|vnc`.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

inline constexpr std::string_view usage =
    "usage: pelko-gateway listen <address:port> [--other-gateway <host:port> [--pass rdp|vnc]]";

struct UsageError {};

struct Options {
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
