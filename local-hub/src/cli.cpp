// Reading the command line.

#include "cli.hpp"

#include <cctype>

namespace pelko::local_hub {

namespace {

bool alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<Command> parse(const std::vector<std::string>& words) {
    Command command;
    std::vector<std::string> positional;
    bool tree_given = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::optional<std::string> value;
        if (word.starts_with("--") && word.find('=') != std::string::npos) {
            value = word.substr(word.find('=') + 1);
            word = word.substr(0, word.find('='));
        }
        const bool takes_value =
            word == "--root" || word == "--socket-folder" || word == "--tree" || word == "--relay";
        if (takes_value) {
            if (!value) {
                if (i + 1 >= words.size()) {
                    return std::nullopt;
                }
                value = words[++i];
            }
            if (value->empty()) {
                return std::nullopt;
            }
            if (word == "--root") {
                command.root = *value;
            } else if (word == "--socket-folder") {
                command.socket_folder = *value;
            } else if (word == "--tree") {
                command.tree = *value;
                tree_given = true;
            } else {
                command.relay = *value;
            }
            continue;
        }
        if (word.starts_with("-")) {
            return std::nullopt;
        }
        positional.push_back(word);
    }
    if (positional.empty()) {
        return std::nullopt;
    }
    const std::string& verb = positional[0];
    const std::size_t n = positional.size();
    if (verb == "install" && n == 1) {
        command.verb = Verb::Install;
    } else if (verb == "update" && n == 1) {
        command.verb = Verb::Update;
    } else if (verb == "remove" && n == 1) {
        command.verb = Verb::Remove;
    } else if (verb == "start" && n == 1) {
        command.verb = Verb::Start;
    } else if (verb == "stop" && n == 1) {
        command.verb = Verb::Stop;
    } else if (verb == "status" && n == 1) {
        command.verb = Verb::Status;
    } else if (verb == "run" && n == 1) {
        command.verb = Verb::Run;
    } else if (verb == "account" && n == 2 && positional[1] == "status") {
        command.verb = Verb::AccountStatus;
    } else if (verb == "account" && n == 3 && positional[1] == "totp-new") {
        command.verb = Verb::AccountTotpNew;
        command.name = positional[2];
    } else if (verb == "account" && n == 3 && positional[1] == "create") {
        command.verb = Verb::AccountCreate;
        command.name = positional[2];
    } else {
        return std::nullopt;
    }
    // An install takes the tree of the one before it where none is given.
    const bool takes_tree = command.verb == Verb::Install || command.verb == Verb::Update;
    const bool needs_tree = command.verb == Verb::Update;
    if ((tree_given && !takes_tree) || (needs_tree && !tree_given) ||
        (command.relay && command.verb != Verb::Install)) {
        return std::nullopt;
    }
    return command;
}

bool valid_relay(std::string_view relay) {
    if (relay.empty() || relay.size() > 261 || (!alnum(relay.front()) && relay.front() != '[')) {
        return false;
    }
    for (char c : relay) {
        if (!alnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
            return false;
        }
    }
    return true;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !alnum(name.front())) {
        return false;
    }
    for (char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace pelko::local_hub
