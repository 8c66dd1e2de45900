#pragma once

// The launcher's command line: one command with its words and options.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::local_hub {

enum class Verb {
    Install,
    Update,
    Remove,
    Start,
    Stop,
    Status,
    Run,
    AccountStatus,
    AccountTotpNew,
    AccountCreate,
};

struct Command {
    Verb verb = Verb::Status;
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> socket_folder;
    std::string tree;                  // install (empty: the recorded one), update
    std::optional<std::string> relay;  // install
    std::string name;                  // account totp-new, create
};

inline constexpr std::string_view usage_text =
    "usage: pelko-local-hub [--root FOLDER] [--socket-folder FOLDER] install [--tree TREE] "
    "[--relay HOST[:PORT]] | update --tree TREE | remove | start | stop | status | run | "
    "account status | account totp-new NAME | account create NAME";

// The command, or nothing for a wrong command line.
std::optional<Command> parse(const std::vector<std::string>& words);

// What is wrong with words that parse refuses, for a line before the
// usage ("unknown command bogus", "unknown option --bogus"); empty where
// the usage alone says it (no command at all).
std::string what_is_wrong(const std::vector<std::string>& words);

// The help that the words ask for with --help (or -h), printed on standard
// output: that of the command they name, else the launcher's own; nothing
// when they ask for none.
std::optional<std::string_view> help_asked(const std::vector<std::string>& words);

// Whether a relay is a host name or address with an optional port.
bool valid_relay(std::string_view relay);

// Whether an operator name has the hub's form: 1 to 64 ASCII letters,
// digits, ".", "_" or "-", beginning with a letter or digit.
bool valid_name(std::string_view name);

}  // namespace pelko::local_hub
