// pelko: the operator's command line.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "contexts/config.hpp"
#include "environment.hpp"
#include "hub_commands.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/permission_change.hpp"
#include "mcp/server.hpp"
#include "mcp/untrusted.hpp"

namespace {

constexpr std::string_view usage =
    "usage:\n"
    "  pelko mcp [--hub ORIGIN] [--toolsets SET,...] [--write SET,...] [--read-only]\n"
    "  pelko mcp permissions show [--hub ORIGIN] [--json]\n"
    "  pelko mcp permissions reset [--hub ORIGIN]\n"
    "  pelko check create --from-file FILE [--hub ORIGIN]\n"
    "  pelko notify deliveries [--hub ORIGIN] [--channel ID] [--limit N]\n";

// What --help prints: the usage and the token every command sends.
constexpr std::string_view help =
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

int print_help() {
    std::fputs(usage.data(), stdout);
    std::fputs(help.data(), stdout);
    return 0;
}

// What `pelko mcp --help` prints: the server's own options and the tool sets
// by the words its options take.
constexpr std::string_view mcp_usage =
    "usage: pelko mcp [--hub ORIGIN] [--toolsets SET,...] [--write SET,...] [--read-only]\n"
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
    "  {\"current\": \"office\", \"contexts\": {\"office\": {\"hub\": "
    "\"https://hub.example.lan\"}}}\n"
    "\n"
    "Each tool is allowed, asked about or off, per hub: the levels are saved in\n"
    "config.json, set in the desktop's Settings > MCP and listed by\n"
    "pelko mcp permissions show; pelko mcp permissions reset forgets them.\n"
    "\n"
    "Tool sets, by the word --toolsets and --write take, with their read and\n"
    "change tools (the desktop's Settings > MCP shows a set by its word,\n"
    "capitalised, or by the name given here):\n";

// The desktop's names of the sets whose name is not their word.
constexpr std::pair<cli::mcp::ToolSet, std::string_view> desktop_names[] = {
    {cli::mcp::ToolSet::web, "Web interfaces"},
    {cli::mcp::ToolSet::retention, "Data retention"},
    {cli::mcp::ToolSet::sources, "Integrations"},
};

int print_mcp_help() {
    std::string out(mcp_usage);
    const std::vector<cli::mcp::Entry> entries = cli::mcp::catalogue();
    for (const cli::mcp::ToolSet set : cli::mcp::tool_sets()) {
        std::size_t reads = 0;
        std::size_t changes = 0;
        for (const cli::mcp::Entry& e : entries) {
            if (e.set == set) {
                ++(e.kind() == cli::mcp::Kind::read ? reads : changes);
            }
        }
        std::string line =
            fmt::format("  {:<14} {} read, {} change", cli::mcp::word(set), reads, changes);
        for (const auto& [named, name] : desktop_names) {
            if (named == set) {
                line += fmt::format(" (the desktop's {})", name);
            }
        }
        out += line + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

// What `pelko mcp` says once at start when it has no token for the hub; its
// next: line, like every other, is a command to paste.
constexpr std::string_view no_token_warning =
    "pelko: PELKO_TOKEN is not set, so the hub will refuse every tool call. Set it to an API key "
    "or a signed-in token: pelko --help says which.\n"
    "next: pelko --help\n";

// A failure with the command to run next, which carries the options given
// that it needs as well.
int fail(const cli::Failure& f, const cli::commands::Carried& given) {
    if (const auto* input = f.input()) {
        std::fprintf(stderr, "pelko: %s\nnext: %s\n", input->message.c_str(),
                     cli::commands::next_line(input->next, given).c_str());
    } else {
        std::fprintf(stderr, "pelko: %s\n", f.display().c_str());
    }
    return 1;
}

int permissions(std::string_view what, const std::vector<std::string_view>& args) {
    std::optional<std::string> hub;
    bool as_json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--hub" && i + 1 < args.size()) {
            hub = std::string(args[++i]);
        } else if (args[i].starts_with("--hub=")) {
            hub = std::string(args[i].substr(6));
        } else if (args[i] == "--json" && what == "show") {
            as_json = true;
        } else {
            std::fprintf(stderr, "pelko: unknown argument %.*s\n%.*s",
                         static_cast<int>(args[i].size()), args[i].data(),
                         static_cast<int>(usage.size()), usage.data());
            return 2;
        }
    }
    auto folder = cli::environment::process_config_dir();
    if (!folder) {
        std::fprintf(
            stderr,
            "pelko: this computer has no configuration folder: set HOME or XDG_CONFIG_HOME\n");
        return 1;
    }
    const cli::commands::Carried given = cli::commands::carried(hub);
    cli::Next command("pelko mcp permissions");
    command.add(what);
    if (as_json) {
        command.add("--json");
    }
    auto origin = cli::commands::hub_of(*folder, hub, command);
    if (!origin) {
        return fail(origin.error(), given);
    }
    auto out = what == "show" ? cli::commands::permissions_show(*folder, *origin, as_json)
                              : cli::commands::permissions_reset(*folder, *origin);
    if (!out) {
        return fail(out.error(), given);
    }
    std::fputs(out->c_str(), stdout);
    return 0;
}

std::optional<std::vector<cli::mcp::ToolSet>> sets(std::string_view list, std::string_view option,
                                                   const cli::commands::Carried& given) {
    std::vector<cli::mcp::ToolSet> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view word = cli::mcp::trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (word.empty()) {
            continue;
        }
        auto set = cli::mcp::tool_set_named(word);
        if (!set) {
            std::fprintf(stderr, "pelko: %.*s names no tool set: %s\nnext: %s\n",
                         static_cast<int>(option.size()), option.data(),
                         cli::mcp::untrusted(word).c_str(),
                         cli::commands::next_line("pelko mcp permissions show", given).c_str());
            return std::nullopt;
        }
        out.push_back(*set);
    }
    return out;
}

int mcp(const std::vector<std::string_view>& args) {
    std::optional<std::string> hub;
    cli::mcp::Flags flags;
    // The lists are read once the hub is known, so that a refusal of one
    // suggests a command for that hub.
    std::vector<std::pair<std::string_view, std::string_view>> lists;
    cli::Next command("pelko mcp");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--hub" && has_value) {
            hub = std::string(args[++i]);
        } else if ((args[i] == "--toolsets" || args[i] == "--write") && has_value) {
            lists.emplace_back(args[i], args[i + 1]);
            command.add(args[i]).typed(args[i + 1], "SET,...");
            ++i;
        } else if (args[i] == "--read-only") {
            flags.read_only = true;
            command.add("--read-only");
        } else if (args[i] == "--help" || args[i] == "-h") {
            return print_mcp_help();
        } else {
            std::fprintf(stderr, "pelko: unknown argument %.*s\n%.*s",
                         static_cast<int>(args[i].size()), args[i].data(),
                         static_cast<int>(usage.size()), usage.data());
            return 2;
        }
    }
    const cli::commands::Carried given = cli::commands::carried(hub);
    for (const auto& [option, list] : lists) {
        auto named = sets(list, option, given);
        if (!named) {
            return 1;
        }
        (option == "--toolsets" ? flags.toolsets : flags.write) = std::move(*named);
    }
    auto folder = cli::environment::process_config_dir();
    if (!folder) {
        std::fprintf(
            stderr,
            "pelko: this computer has no configuration folder: set HOME or XDG_CONFIG_HOME\n");
        return 1;
    }
    auto origin = cli::commands::hub_of(*folder, hub, command);
    if (!origin) {
        return fail(origin.error(), given);
    }
    // Levels that do not load stop the server before it serves.
    auto config = cli::contexts::Config::load(*folder);
    if (!config) {
        return fail(cli::Failure{config.error()}, given);
    }
    if (auto saved = cli::mcp::saved_in(*config, *origin); !saved) {
        return fail(saved.error(), given);
    }
    const char* token = std::getenv("PELKO_TOKEN");
    const cli::mcp::Token kind = token == nullptr || *token == '\0' ? cli::mcp::Token::unspecified
                                 : std::string_view(token).starts_with("pelko_")
                                     ? cli::mcp::Token::api_key
                                     : cli::mcp::Token::other;
    std::optional<std::string> secret;
    if (token != nullptr && *token != '\0') {
        secret = std::string(token);
    } else {
        // The server still starts and lists its tools, so an agent that
        // started it sees them; the person reading its log learns why every
        // call is refused.
        std::fputs(no_token_warning.data(), stderr);
    }
    const cli::hub::Client client(*origin, std::move(secret));
    std::ios::sync_with_stdio(false);
    return cli::mcp::serve(std::cin, std::cout,
                           cli::mcp::ServeOptions{*folder, *origin, flags, kind, &client});
}

std::optional<std::string> token_from_environment() {
    const char* token = std::getenv("PELKO_TOKEN");
    if (token == nullptr || *token == '\0') {
        return std::nullopt;
    }
    return std::string(token);
}

// `pelko check create` and `pelko notify deliveries`, for the person at the
// command line.
int on_hub(std::string_view what, const std::vector<std::string_view>& args) {
    std::optional<std::string> hub;
    std::optional<std::string> file;
    std::optional<std::string> channel;
    int limit = cli::commands::default_deliveries;
    // The command as typed, its own options with it, for the next: lines.
    cli::Next command(what == "check" ? "pelko check create" : "pelko notify deliveries");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--hub" && has_value) {
            hub = std::string(args[++i]);
        } else if (what == "check" && args[i] == "--from-file" && has_value) {
            file = std::string(args[++i]);
            command.add("--from-file").typed(*file, "FILE");
        } else if (what == "notify" && args[i] == "--channel" && has_value) {
            channel = std::string(args[++i]);
            command.add("--channel").typed(*channel, "ID");
        } else if (what == "notify" && args[i] == "--limit" && has_value) {
            // A limit out of range is refused; the command suggested next
            // asks for the nearest one that is not, or for the usual number
            // in place of a text that is no number.
            std::string_view n = args[++i];
            const bool number = !n.empty() && n.find_first_not_of("0123456789") == n.npos;
            n.remove_prefix(std::min(n.find_first_not_of('0'), n.size()));
            limit = !number || n.empty() ? 0
                    : n.size() > 9       ? cli::commands::most_deliveries + 1
                                         : std::stoi(std::string(n));
            command.add("--limit").add(
                std::to_string(number ? std::clamp(limit, 1, cli::commands::most_deliveries)
                                      : cli::commands::default_deliveries));
        } else {
            std::fprintf(stderr, "pelko: unknown argument %.*s\n%.*s",
                         static_cast<int>(args[i].size()), args[i].data(),
                         static_cast<int>(usage.size()), usage.data());
            return 2;
        }
    }
    if (what == "check" && !file) {
        std::fprintf(stderr, "pelko: give the check's file with --from-file FILE\n%.*s",
                     static_cast<int>(usage.size()), usage.data());
        return 2;
    }
    auto folder = cli::environment::process_config_dir();
    if (!folder && !hub) {
        std::fprintf(stderr,
                     "pelko: this computer has no configuration folder: give the hub with --hub\n");
        return 1;
    }
    const cli::commands::Carried given = cli::commands::carried(hub);
    auto origin = cli::commands::hub_of(folder ? *folder : std::filesystem::path(), hub, command);
    if (!origin) {
        return fail(origin.error(), given);
    }
    const cli::hub::Client client(*origin, token_from_environment(), cli::hub::Actor::user);
    auto out = what == "check" ? cli::commands::check_create_from_file(client, *file, command)
                               : cli::commands::notify_deliveries(client, channel, limit, command);
    if (!out) {
        return fail(out.error(), given);
    }
    std::fputs(out->c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "mcp" && args[1] == "permissions" &&
        (args[2] == "show" || args[2] == "reset")) {
        return permissions(args[2], std::vector<std::string_view>(args.begin() + 3, args.end()));
    }
    if (!args.empty() && args[0] == "mcp" &&
        (args.size() == 1 || args[1].starts_with("--") || args[1] == "-h")) {
        return mcp(std::vector<std::string_view>(args.begin() + 1, args.end()));
    }
    if (args.size() >= 2 && ((args[0] == "check" && args[1] == "create") ||
                             (args[0] == "notify" && args[1] == "deliveries"))) {
        return on_hub(args[0], std::vector<std::string_view>(args.begin() + 2, args.end()));
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        return print_help();
    }
    std::fputs(usage.data(), stderr);
    return 2;
}
