// Reading the command line.

#include "options.hpp"

namespace gateway {
namespace {

// Reads the arguments strictly from left to right into a command, or into one message about the
// first problem met. read_command picks the form by its first word and passes the rest to
// Options::read, which consumes the leading options, then --other-gateway with its value, then
// --pass pairs. An option that comes too late is therefore refused. Nothing is opened or resolved
// here: the path and the addresses are kept as given.
std::unexpected<UsageError> refused(std::string said) {
    return std::unexpected(UsageError{std::move(said)});
}

}  // namespace

std::expected<Options, UsageError> Options::read(std::span<const std::string> words) {
    Options out;
    bool loopback_given = false;
    while (!words.empty() && (words[0] == "--secret-file" || words[0] == "--loopback-devices")) {
        if (words[0] == "--loopback-devices") {
            if (loopback_given) {
                return refused("--loopback-devices is given twice");
            }
            loopback_given = true;
            out.loopback_devices = true;
            words = words.subspan(1);
            continue;
        }
        // An empty path is refused below, so a non-empty one proves that the option was already
        // seen.
        if (!out.secret_file.empty()) {
            return refused("--secret-file is given twice");
        }
        if (words.size() < 2 || words[1].empty()) {
            return refused("--secret-file needs a path");
        }
        out.secret_file = words[1];
        words = words.subspan(2);
    }
    if (!words.empty() && words[0] != "--other-gateway") {
        return refused(words[0] == "--pass" ? "--pass is taken only after --other-gateway"
                                            : "unknown argument " + words[0]);
    }
    // Words still left start with --other-gateway here, so a single one means that its value is
    // missing.
    if (words.size() == 1) {
        return refused("--other-gateway needs <host:port>");
    }
    if (!words.empty()) {
        out.other_gateway = words[1];
    }
    // Words 0 and 1 are the option and its value, so pairs start at 2: with "--other-gateway h:1
    // --pass rdp --pass vnc" the loop visits 2 and 4. Without the option the list is empty and the
    // loop does not run.
    for (std::size_t i = 2; i < words.size(); i += 2) {
        if (words[i] != "--pass") {
            return refused(words[i] == "--secret-file" || words[i] == "--loopback-devices"
                               ? words[i] + " comes before --other-gateway"
                               : "unknown argument " + words[i]);
        }
        if (i + 1 == words.size()) {
            return refused("--pass needs rdp or vnc");
        }
        if (words[i + 1] != "rdp" && words[i + 1] != "vnc") {
            return refused("--pass takes rdp or vnc, not " + words[i + 1]);
        }
        out.pass.push_back(words[i + 1]);
    }
    if (out.secret_file.empty()) {
        return refused("--secret-file <path> is needed");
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
    if (words.empty()) {
        return refused("a command is needed");
    }
    // Only a lone "listen" gets this far; with more words it returned above.
    if (words[0] == "listen") {
        return refused("listen needs <address:port>");
    }
    return refused("unknown command " + words[0]);
}

}  // namespace gateway
