// Reading the command line.

#include "cli.hpp"

#include <cctype>

namespace pelko::local_hub {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool asks_help(std::string_view word) {
    return word == "--help" || word == "-h";
}

// What help_asked falls back to when the words name no command, as in "--help" or "account
// --help". A new command or option has to be added here by hand, as well as in command_helps,
// parse and usage_text.
constexpr std::string_view launcher_help =
    "usage: pelko-local-hub [--root FOLDER] [--socket-folder FOLDER] COMMAND\n"
    "Runs the whole hub (PostgreSQL, the hub, the gateway, the link) on this computer as a\n"
    "systemd user service of this user, on a loopback port. Commands:\n"
    "  install [--tree TREE] [--relay HOST[:PORT]]\n"
    "                         install the hub's programs and start the hub\n"
    "  update --tree TREE     replace the installed programs with newer ones\n"
    "  remove                 stop the hub, remove its service and programs; the data stays\n"
    "  start                  start the installed hub\n"
    "  stop                   stop it\n"
    "  status                 print the hub's state as one JSON line\n"
    "  run                    supervise the hub in the foreground, as its service does\n"
    "  account status         print the operator account as one JSON line\n"
    "  account totp-new NAME  print a new TOTP secret and its otpauth:// URI\n"
    "  account create NAME    create the operator from 3 piped lines: password, secret, code\n"
    "  --help                 print this help; COMMAND --help prints a command's\n"
    "Options, before or after the command:\n"
    "  --root FOLDER           the hub folder (default $XDG_DATA_HOME/pelko/hub, else\n"
    "                          ~/.local/share/pelko/hub)\n"
    "  --socket-folder FOLDER  the database server's socket folder (default db/socket in it)\n"
    "A first hub: install --tree /usr/lib/postgresql/15 (Debian's PostgreSQL 15), then\n"
    "account totp-new NAME and account create NAME make the operator account.\n";

// One command's help. The words are one or two, joined by a single space, because help_asked
// compares them with at most two joined words.
struct CommandHelp {
    std::string_view words;  // the command's words, as they begin its usage
    std::string_view text;
};

// Serves two readers: help_asked takes the text, and what_is_wrong takes the words as its list of
// known commands. A command left out here would be called unknown there whenever its words are
// refused.
constexpr CommandHelp command_helps[] = {
    {"install",
     "usage: pelko-local-hub install [--tree TREE] [--relay HOST[:PORT]]\n"
     "Copies the programs beside this launcher into the hub folder, registers the systemd\n"
     "user unit and starts the hub; on an installed hub, copies them again and restarts it.\n"
     "  --tree TREE        the PostgreSQL 15 server tree (/usr/lib/postgresql/15 on Debian);\n"
     "                     needed at the first install, later the recorded one is taken\n"
     "  --relay HOST:PORT  the device link's relay: an address of this computer's that the\n"
     "                     devices reach, which the hub then runs itself, or another relay\n"
     "It prints where the hub listens and what to do next.\n"},
    {"update",
     "usage: pelko-local-hub update --tree TREE\n"
     "Replaces the installed programs with those beside this launcher when they are newer,\n"
     "and prints {\"updated\":true} or {\"updated\":false}.\n"},
    {"remove",
     "usage: pelko-local-hub remove\n"
     "Stops the hub and removes its unit and programs; the database, the vault key and the\n"
     "settings stay.\n"},
    {"start", "usage: pelko-local-hub start\nStarts the installed hub's service.\n"},
    {"stop", "usage: pelko-local-hub stop\nStops the installed hub's service.\n"},
    {"status",
     "usage: pelko-local-hub status\n"
     "Prints {\"installed\":B,\"running\":B} and the hub's recorded state as one JSON line.\n"},
    {"run",
     "usage: pelko-local-hub run\n"
     "Starts the database, the migrations, the gateway, the hub and the link in that order\n"
     "and keeps them up, until SIGTERM: what the installed service runs.\n"},
    {"account status",
     "usage: pelko-local-hub account status\n"
     "Prints the operator account (pelko-hub operator show) while the hub is ready.\n"},
    {"account totp-new",
     "usage: pelko-local-hub account totp-new NAME\n"
     "Prints a new TOTP secret and its otpauth:// URI for an authenticator app: the first\n"
     "step of the operator account.\n"},
    {"account create",
     "usage: pelko-local-hub account create NAME\n"
     "Creates the operator NAME from three lines on standard input: the password, the\n"
     "secret of account totp-new and the code the app shows now.\n"},
};

}  // namespace

// Looks for a help word anywhere and, apart from that, picks out the words that could name a
// command. It is far more lenient than parse: unknown options are passed over and surplus words do
// no harm, so "install --bogus --help" still prints install's help. parse itself refuses --help as
// an unknown option, so this has to be asked first. The returned view points at constant text and
// outlives the words.
std::optional<std::string_view> help_asked(const std::vector<std::string>& words) {
    std::vector<std::string_view> positional;
    bool asked = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (asks_help(word)) {
            asked = true;
        } else if ((word == "--root" || word == "--socket-folder" || word == "--tree" ||
                    word == "--relay") &&
                   i + 1 < words.size()) {
            // So "--root --help" asks for no help: --help is the folder's name there. The
            // "--root=X" form needs no step of its own, since it begins with "-" and is passed
            // over below.
            ++i;  // its value, whatever it reads
        } else if (!word.starts_with("-")) {
            positional.push_back(word);
        }
    }
    if (!asked) {
        return std::nullopt;
    }
    // The longest command the words begin with.
    std::optional<std::string_view> found;
    std::size_t longest = 0;
    for (const CommandHelp& h : command_helps) {
        std::string joined;
        // Tries the first word, then the first two. For "account create bob", "account" matches no
        // entry and "account create" does; for "install foo", "install" matches and the longer try
        // changes nothing.
        for (std::size_t n = 0; n < positional.size() && n < 2; ++n) {
            joined += (n == 0 ? "" : " ") + std::string(positional[n]);
            if (joined == h.words && h.words.size() > longest) {
                found = h.text;
                longest = h.words.size();
            }
        }
    }
    return found ? *found : launcher_help;
}

// Splits the words into options and positional words, then matches the verb together with the
// exact number of positional words, and last checks that the options suit the verb. Options may
// stand anywhere, and one given twice keeps its last value. A change to what is accepted here
// needs the same change in what_is_wrong, which walks the words again to explain a refusal.
std::optional<Command> parse(const std::vector<std::string>& words) {
    Command command;
    std::vector<std::string> positional;
    bool tree_given = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::optional<std::string> value;
        // Splits at the first "=", so "--tree=/a=b" gives the value "/a=b". Only words with two
        // dashes are split.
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
                // Takes the next word whatever it is, even one that begins with a dash, and moves
                // past it so that it is not read again as a command.
                value = words[++i];
            }
            // Refuses "--root=" as well as an empty word after "--root".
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
    // Matching on the count as well refuses surplus words: "start now" has n == 2 and falls
    // through to the end.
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

// Goes over the words as parse does and returns the first trouble it meets: options in the order
// given, then the command, then its count of words, then options that do not suit it. It expects
// words that parse has refused; the last answer for update rests on that.
std::string what_is_wrong(const std::vector<std::string>& words) {
    std::vector<std::string> positional;
    std::vector<std::string> options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        const bool joined = word.starts_with("--") && word.find('=') != std::string::npos;
        if (joined) {
            word = word.substr(0, word.find('='));
        }
        const bool takes_value =
            word == "--root" || word == "--socket-folder" || word == "--tree" || word == "--relay";
        if (takes_value) {
            // In the joined form the word has already been cut to its name, so a value is there
            // only if the full word is longer than the name and its "=": "--tree=" has 7
            // characters against 6 + 1 and fails, "--tree=x" has 8 and passes.
            const bool given = joined ? words[i].size() > word.size() + 1
                                      : i + 1 < words.size() && !words[i + 1].empty();
            if (!given) {
                return word + " needs a value";
            }
            // A value in a word of its own is skipped; a joined one was part of this word.
            i += joined ? 0 : 1;
            options.push_back(word);
            continue;
        }
        if (word.starts_with("-")) {
            return "unknown option " + word;
        }
        positional.push_back(word);
    }
    if (positional.empty()) {
        return {};
    }
    const std::string& verb = positional[0];
    bool known = false;
    for (const CommandHelp& h : command_helps) {
        // The second test lets "account" count as known, though the table holds it only with a
        // second word. The added space keeps "acc" from matching.
        known = known || h.words == verb || h.words.starts_with(verb + " ");
    }
    if (!known) {
        return "unknown command " + verb;
    }
    // The command's words, and how many it takes.
    std::string command = verb;
    // Counts the command's own words too: 1 for "stop", 2 for "account status", 3 for "account
    // create NAME".
    std::size_t takes = 1;
    if (verb == "account") {
        if (positional.size() < 2) {
            return "account needs status, totp-new NAME or create NAME";
        }
        const std::string& sub = positional[1];
        if (sub != "status" && sub != "totp-new" && sub != "create") {
            return "unknown command account " + sub;
        }
        command += " " + sub;
        takes = sub == "status" ? 2 : 3;
        // Only the two commands with a NAME can be short here, since two words are already
        // certain.
        if (positional.size() < takes) {
            return command + " needs NAME";
        }
    }
    // Names the first surplus word: "stop now" gives "stop takes nothing after it: now", and
    // "account create bob x" gives "account create takes nothing after NAME: x".
    if (positional.size() > takes) {
        return command + " takes nothing after " +
               (takes == 3 ? std::string("NAME") : std::string("it")) + ": " + positional[takes];
    }
    for (const auto& option : options) {
        if ((option == "--tree" && verb != "install" && verb != "update") ||
            (option == "--relay" && verb != "install")) {
            return command + " takes no " + option;
        }
    }
    // With the word count and the options already found right, a missing tree is all that parse
    // can have refused an update for.
    if (verb == "update") {
        return "update needs --tree TREE";
    }
    return {};
}

// Checks the length, the first character and the set of characters, not how they are put together.
// The brackets and colons let an IPv6 address such as "[::1]:443" through; a space, slash or "@"
// is refused.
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

// "bob.1" passes, while ".bob" fails on its first character and an empty name before that
// character is read.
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
