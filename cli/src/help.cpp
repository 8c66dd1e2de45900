// The help texts of pelko and its commands.

#include "help.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "checks/kinds.hpp"
#include "hub_commands.hpp"
#include "mcp/catalogue.hpp"

namespace cli::help {
namespace {

// Serves as the answer to an unreadable command line, as the start of pelko's own help and as the
// fallback of of(), so a new command or option is added here as well as in its own help.
constexpr std::string_view all_usage =
    "usage:\n"
    "  pelko mcp [--hub ORIGIN] [--toolsets SET,...] [--write SET,...] [--read-only]\n"
    "  pelko mcp permissions show [--hub ORIGIN] [--json]\n"
    "  pelko mcp permissions reset [--hub ORIGIN]\n"
    "  pelko check create --from-file FILE [--hub ORIGIN]\n"
    "  pelko notify deliveries [--hub ORIGIN] [--channel ID] [--limit N]\n";

// What `pelko --help` adds to the usage: the token every command sends.
constexpr std::string_view pelko_help =
    "\n"
    "Each command's --help says what it does and reads (pelko check create --help\n"
    "gives the fields of a check's file and the kinds of check).\n"
    "\n"
    "PELKO_TOKEN is the token pelko sends to the hub, one of two kinds:\n"
    "  an API key (it begins \"pelko_\"): made in Settings > API keys and shown once;\n"
    "    a read key changes nothing, and pelko mcp never lists the tools that need\n"
    "    sign-in for an API key;\n"
    "  a signed-in token: the one of your own sign-in, which the desktop keeps in\n"
    "    the keyring (secret-tool lookup service app.pelko.desktop account ORIGIN).\n"
    "Without --hub, the hub of the current context is used (pelko mcp --help says\n"
    "how to make one). pelko mcp's levels (allow, ask, off) are saved per hub in\n"
    "config.json and set in the desktop's Settings > MCP; --write SET allows the\n"
    "change tools of SET that have no saved level (pelko mcp --help names the sets).\n";

// The option every hub command takes, as each help names it.
constexpr std::string_view hub_option =
    "  --hub ORIGIN   the hub: an https origin, or http on a loopback host; without\n"
    "                 it, the hub of the current context (pelko mcp --help says how\n"
    "                 to make one)\n";

// A ready-made row: two spaces, the key padded to 14 and one space put the text at column 17,
// where row() puts it for a key width of 14. The other rows laid out by hand keep to the same
// column, since they are printed under one another.
constexpr std::string_view token_read =
    "  PELKO_TOKEN    the token sent to the hub: an API key or a signed-in token\n"
    "                 (pelko --help says which)\n";

// Stands in the help of both permissions commands, after a line that says whether the file is only
// read or also written.
constexpr std::string_view levels_read =
    "  config.json    the levels saved per hub, in $XDG_CONFIG_HOME/pelko, else\n"
    "                 ~/.config/pelko; the desktop's Settings > MCP sets them\n";

// What `pelko mcp --help` prints: the server's own options and the tool sets
// by the words its options take.
constexpr std::string_view mcp_usage =
    "usage: pelko mcp [--hub ORIGIN] [--toolsets SET,...] [--write SET,...]\n"
    "                 [--read-only]\n"
    "\n"
    "Serves the hub's assistant tools over the Model Context Protocol on standard\n"
    "input and output, for a coding agent to start. PELKO_TOKEN is the hub token:\n"
    "an API key, which is never offered the tools that need sign-in, or a signed-in\n"
    "token (pelko --help says more).\n"
    "\n"
    "  --hub ORIGIN       the hub: an https origin, or http on a loopback host;\n"
    "                     without it, the hub of the current context\n"
    "  --toolsets SET,... offer only the tools of these sets\n"
    "  --write SET,...    allow the change tools of these sets that have no saved\n"
    "                     level\n"
    "  --read-only        offer no change tool\n"
    "\n"
    "The current context is the one that \"current\" names in config.json\n"
    "($XDG_CONFIG_HOME/pelko, else ~/.config/pelko), for instance\n"
    "  {\"current\": \"office\",\n"
    "   \"contexts\": {\"office\": {\"hub\": \"https://hub.example.lan\"}}}\n"
    "\n"
    "Each tool is allowed, asked about or off, per hub: the levels are saved in\n"
    "config.json, set in the desktop's Settings > MCP and listed by\n"
    "pelko mcp permissions show; pelko mcp permissions reset forgets them.\n"
    "\n"
    "Tool sets, by the word --toolsets and --write take, with their read and\n"
    "change tools (the desktop's Settings > MCP shows a set by its word,\n"
    "capitalised, or by the name given here):\n";

// The desktop's names of the sets whose name is not their word.
constexpr std::pair<mcp::ToolSet, std::string_view> desktop_names[] = {
    {mcp::ToolSet::web, "Web interfaces"},
    {mcp::ToolSet::retention, "Data retention"},
    {mcp::ToolSet::sources, "Integrations"},
};

// Counts the tools from the catalogue each time, so the numbers follow it without an edit here.
// Sets come in the order of tool_sets(), and one without tools would still get its line, with 0
// read and 0 change.
std::string mcp_help() {
    std::string out(mcp_usage);
    const std::vector<mcp::Entry> entries = mcp::catalogue();
    for (const mcp::ToolSet set : mcp::tool_sets()) {
        std::size_t reads = 0;
        std::size_t changes = 0;
        for (const mcp::Entry& e : entries) {
            if (e.set == set) {
                // The conditional picks which counter is raised; whatever is not a read counts as
                // a change.
                ++(e.kind() == mcp::Kind::read ? reads : changes);
            }
        }
        std::string line =
            fmt::format("  {:<14} {} read, {} change", mcp::word(set), reads, changes);
        // Only sets in the table get the addition: the web set's line ends in " (the desktop's Web
        // interfaces)", while a set that is not there ends after its counts.
        for (const auto& [named, name] : desktop_names) {
            if (named == set) {
                line += fmt::format(" (the desktop's {})", name);
            }
        }
        out += line + "\n";
    }
    return out;
}

// Ends in "It reads:" because of() puts the rows of what is read and of the options straight after
// it; text added below that line would part the heading from its rows.
constexpr std::string_view show_help =
    "usage: pelko mcp permissions show [--hub ORIGIN] [--json]\n"
    "\n"
    "Prints each assistant tool of the hub with the level pelko mcp gives it\n"
    "(allow, ask or off), its set and whether it reads or changes, after a\n"
    "summary; nothing is sent to the hub. A tool without a saved level is\n"
    "allowed when it reads and off when it changes.\n"
    "\n"
    "It reads:\n";

constexpr std::string_view show_options = "  --json         the same as one JSON object\n";

// Ends in "It reads and writes:", which fits the config.json row that follows: this command
// changes that file, where show only reads it.
constexpr std::string_view reset_help =
    "usage: pelko mcp permissions reset [--hub ORIGIN]\n"
    "\n"
    "Forgets the levels saved for the hub, also levels that no longer load (a\n"
    "level or set that does not exist, which stops pelko mcp): its read tools are\n"
    "then allowed and its change tools off. Nothing is sent to the hub; the other\n"
    "hubs' levels stay.\n"
    "\n"
    "It reads and writes:\n";

// Continued by the token's row, not by that of config.json's levels: this command asks the hub,
// and the saved levels play no part in it.
constexpr std::string_view deliveries_help =
    "usage: pelko notify deliveries [--hub ORIGIN] [--channel ID] [--limit N]\n"
    "\n"
    "Lists the hub's latest deliveries of notifications, newest first, one a line:\n"
    "when, the kind of notice, the channel, and delivered or failed with the HTTP\n"
    "code and the reason of a failure, which the assistant's tools leave out (it\n"
    "can hold the channel's address). A read key may list them.\n"
    "\n"
    "It reads:\n";

constexpr std::string_view deliveries_options =
    "  --channel ID   only the deliveries of the channel with this id\n"
    "  --limit N      how many, 1 to 200 (25 when not given)\n";

// check_create_help goes on from the last line here with the rows of FILE, the token and the hub.
constexpr std::string_view check_help =
    "usage: pelko check create --from-file FILE [--hub ORIGIN]\n"
    "\n"
    "Adds the check that FILE describes to a device of the hub, as you: the hub's\n"
    "audit trail names you, not an assistant. Unlike the assistant's tool it takes\n"
    "the settings that hold secrets (an HTTP check's headers, body and auth, an\n"
    "SNMP check's community and passwords), and prints none of them back; keep the\n"
    "file owner-only (chmod 600). A port outside 1 to 65535 and a device the hub\n"
    "does not know are refused before the check is made.\n"
    "\n"
    "It reads:\n";

// The file's example, in the help whole: it adds an HTTP check that signs in.
constexpr std::string_view check_example =
    "For example, this file adds to the device nas an HTTP check of its admin page\n"
    "that signs in with a password, every five minutes:\n"
    "\n"
    "    {\"device\": \"nas\", \"name\": \"admin page\",\n"
    "     \"config\": {\"http\": {\"url\": \"https://10.10.0.5:5001/\",\n"
    "                         \"auth\": {\"basic\": {\"username\": \"admin\",\n"
    "                                            \"password\": \"s3cret\"}}}},\n"
    "     \"intervalSeconds\": 300}\n";

// The longest line row() makes by wrapping. It is counted in bytes, so a character of several
// bytes counts as more than one column.
constexpr std::size_t width = 79;

// The text up to its first space outside brackets and braces, so that a
// piece of JSON in it stays on one line.
std::size_t word_end(std::string_view text) {
    // For {"a": 1} x the space inside the braces is passed at depth 1, and the word ends at index
    // 8, after the closing brace. Round brackets do not count, and a bracket inside quotes counts
    // like any other.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        depth += c == '[' || c == '{' ? 1 : c == ']' || c == '}' ? -1 : 0;
        // At or below zero, so that a stray closing bracket does not keep the rest of the text
        // from being split.
        if (c == ' ' && depth <= 0) {
            return i;
        }
    }
    // No such space is left: the whole text is the last word.
    return std::string_view::npos;
}

// "  key    text", the text wrapped at word ends to the width, its further
// lines under its first.
std::string row(std::string_view key, std::string_view text, std::size_t key_width) {
    // Where the text starts: two spaces, the key's column and one space, so 17 for a key width of
    // 14 and 24 for 21.
    const std::size_t indent = 2 + key_width + 1;
    std::string out = fmt::format("  {:<{}} ", key, key_width);
    std::size_t column = out.size();
    // The padding widens a short key but never cuts a long one. A key of 16 in a column of 14
    // makes 2 + 16 + 1 = 19, which is past 17.
    if (out.size() > indent) {
        // A key longer than its column puts its text on a line of its own.
        out += "\n" + std::string(indent, ' ');
        column = indent;
    }
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = word_end(text);
        const std::string_view word = text.substr(0, end);
        // The last word has to be told apart here: npos + 1 wraps round to 0, which would give the
        // same text again and never end the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The 1 is the space before the word. At column 70 a word of 8 still fits, as 70 + 1 + 8 =
        // 79, and one of 9 moves to the next line. The first word of a line is placed whatever its
        // length, so a long piece of JSON may run over the width but is not cut.
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            // The word now opens a line, so no space goes before it.
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + "\n";
}

// The rows of fields and kinds come from the tables check_fields and checks::kinds, so an entry
// added there shows up here by itself. The other parts are fixed text, and their order matters, as
// each heading belongs to the rows after it.
std::string check_create_help() {
    std::string out(check_help);
    // The limit is plain text here, not taken from a constant, so it has to be kept in step by
    // hand.
    out += row("FILE", "one JSON object of the fields below, at most 1048576 bytes", 14);
    out += token_read;
    out += hub_option;
    out += "\nThe file's fields (the numbers in brackets are the hub's defaults):\n";
    for (const commands::CheckField& f : commands::check_fields) {
        // The wider key column leaves 79 - 24 = 55 columns for the text.
        out += row(f.key, f.holds, 21);
    }
    out +=
        "\nThe kinds of check, each the one key of config, with its settings (* marks\n"
        "one it cannot go without, brackets a default):\n";
    for (const checks::Kind& k : checks::kinds) {
        out += row(k.key, k.settings, 14);
    }
    out += "\n";
    // Added as it stands and not through row(), which would treat its line feeds and indents as
    // part of the words and wrap the JSON anew.
    out += check_example;
    return out;
}

}  // namespace

// The view is of a constant, so it stays valid for as long as the program runs.
std::string_view usage() {
    return all_usage;
}

// Each help is put together anew from its parts. The switch has no default, so that a compiler
// that warns of unhandled enumerators can point at a new Command without a help; the return after
// it covers a value outside the enum.
std::string of(Command command) {
    switch (command) {
        case Command::pelko:
            return std::string(all_usage) + std::string(pelko_help);
        case Command::mcp:
            return mcp_help();
        case Command::permissions_show:
            return std::string(show_help) + std::string(levels_read) + std::string(hub_option) +
                   std::string(show_options);
        case Command::permissions_reset:
            return std::string(reset_help) + std::string(levels_read) + std::string(hub_option);
        case Command::check_create:
            return check_create_help();
        case Command::notify_deliveries:
            return std::string(deliveries_help) + std::string(token_read) +
                   std::string(hub_option) + std::string(deliveries_options);
    }
    return std::string(all_usage);
}

}  // namespace cli::help
