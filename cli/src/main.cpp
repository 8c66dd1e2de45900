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
#include "help.hpp"
#include "hub_commands.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/permission_change.hpp"
#include "mcp/server.hpp"
#include "mcp/untrusted.hpp"

namespace {

const std::string_view usage = cli::help::usage();

int print_help(cli::help::Command command) {
    std::fputs(cli::help::of(command).c_str(), stdout);
    return 0;
}

bool asks_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

// `--hub ORIGIN` and `--hub=ORIGIN`, wherever a command takes a hub: whether
// args[i] is that option, and whether it came with its origin, which it
// then moves past into `hub`. An origin never begins with "-", so a word
// that does is the next option, not the hub.
enum class HubOption { other, taken, without_origin };
HubOption read_hub(const std::vector<std::string_view>& args, std::size_t& i,
                   std::optional<std::string>& hub) {
    if (args[i].starts_with("--hub=")) {
        const std::string_view origin = args[i].substr(6);
        if (origin.empty()) {
            return HubOption::without_origin;
        }
        hub = std::string(origin);
        return HubOption::taken;
    }
    if (args[i] != "--hub") {
        return HubOption::other;
    }
    if (i + 1 >= args.size() || args[i + 1].starts_with("-")) {
        return HubOption::without_origin;
    }
    hub = std::string(args[++i]);
    return HubOption::taken;
}

int hub_without_origin() {
    std::fprintf(stderr, "pelko: --hub needs an origin\n%.*s", static_cast<int>(usage.size()),
                 usage.data());
    return 2;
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
        if (const auto read = read_hub(args, i, hub); read != HubOption::other) {
            if (read == HubOption::without_origin) {
                return hub_without_origin();
            }
        } else if (args[i] == "--json" && what == "show") {
            as_json = true;
        } else if (asks_help(args[i])) {
            return print_help(what == "show" ? cli::help::Command::permissions_show
                                             : cli::help::Command::permissions_reset);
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
    // Levels are kept per origin, and a hub of this computer may serve
    // either scheme: an address typed without one says which it took.
    if (hub && hub->find("://") == std::string::npos) {
        const std::string taken = origin->as_text();
        if (auto plain = cli::hub::Origin::parse("http" + taken.substr(taken.find("://")))) {
            std::fprintf(stderr,
                         "pelko: %s has no scheme, so it is taken as %s; the levels of a hub that "
                         "serves plain HTTP there are those of %s\n",
                         cli::mcp::untrusted(cli::mcp::trim(*hub)).c_str(), taken.c_str(),
                         plain->as_text().c_str());
        }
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
        if (const auto read = read_hub(args, i, hub); read != HubOption::other) {
            if (read == HubOption::without_origin) {
                return hub_without_origin();
            }
        } else if ((args[i] == "--toolsets" || args[i] == "--write") && has_value) {
            lists.emplace_back(args[i], args[i + 1]);
            command.add(args[i]).typed(args[i + 1], "SET,...");
            ++i;
        } else if (args[i] == "--read-only") {
            flags.read_only = true;
            command.add("--read-only");
        } else if (asks_help(args[i])) {
            return print_help(cli::help::Command::mcp);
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
    // Without a hub given or named the server still serves, so that the
    // assistant that started it shows why; its log says it as well.
    const auto* no_hub = !origin && !hub ? origin.error().input() : nullptr;
    if (!origin && no_hub == nullptr) {
        return fail(origin.error(), given);
    }
    // Levels that do not load stop the server before it serves.
    auto config = cli::contexts::Config::load(*folder);
    if (!config) {
        return fail(cli::Failure{config.error()}, given);
    }
    if (no_hub != nullptr) {
        fail(origin.error(), given);
        const std::string next = cli::commands::next_line(no_hub->next, given);
        std::ios::sync_with_stdio(false);
        return cli::mcp::serve(
            std::cin, std::cout,
            cli::mcp::ServeOptions{.folder = *folder,
                                   .flags = flags,
                                   .no_hub = no_hub->message + " Start the server as " + next +
                                             ", or name a current context (pelko mcp --help "
                                             "says how)."});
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
        if (const auto read = read_hub(args, i, hub); read != HubOption::other) {
            if (read == HubOption::without_origin) {
                return hub_without_origin();
            }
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
        } else if (asks_help(args[i])) {
            return print_help(what == "check" ? cli::help::Command::check_create
                                              : cli::help::Command::notify_deliveries);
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

// The commands whose first words name a group, with the commands of each.
constexpr std::pair<std::string_view, std::string_view> groups[] = {
    {"check", "create"},
    {"notify", "deliveries"},
    {"mcp permissions", "show or reset"},
};

// What in a command line that names no command is wrong, before the usage
// is printed: nothing for an empty one, which asks for the usage.
std::optional<std::string> not_read(const std::vector<std::string_view>& args) {
    if (args.empty()) {
        return std::nullopt;
    }
    if (asks_help(args[0])) {
        return fmt::format("{} takes nothing after it: pelko COMMAND --help gives a command's help",
                           args[0]);
    }
    if (args[0].starts_with("-")) {
        return fmt::format("unknown option {}", cli::mcp::untrusted(args[0]));
    }
    std::string typed(args[0]);
    std::size_t words = 1;
    if (args[0] == "mcp" && args.size() > 1 && args[1] == "permissions") {
        typed = "mcp permissions";
        words = 2;
    }
    for (const auto& [group, commands] : groups) {
        if (typed == group && args.size() == words) {
            return fmt::format("{} needs one of its commands: {}", group, commands);
        }
    }
    if (args.size() > words &&
        (typed == "mcp" || std::any_of(std::begin(groups), std::end(groups),
                                       [&](const auto& g) { return g.first == typed; }))) {
        typed += " " + std::string(args[words]);
    }
    return fmt::format("unknown command {}", cli::mcp::untrusted(typed));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("pelko %s\n", PELKO_VERSION);
        return 0;
    }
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
    if (args.size() == 1 && asks_help(args[0])) {
        return print_help(cli::help::Command::pelko);
    }
    // The first word of a command, asked for help, gives that of its
    // commands.
    if (args.size() == 2 && asks_help(args[1]) && (args[0] == "check" || args[0] == "notify")) {
        return print_help(args[0] == "check" ? cli::help::Command::check_create
                                             : cli::help::Command::notify_deliveries);
    }
    if (args.size() == 3 && args[0] == "mcp" && args[1] == "permissions" && asks_help(args[2])) {
        print_help(cli::help::Command::permissions_show);
        std::fputs("\n", stdout);
        return print_help(cli::help::Command::permissions_reset);
    }
    if (const auto wrong = not_read(args)) {
        std::fprintf(stderr, "pelko: %s\n", wrong->c_str());
    }
    std::fputs(usage.data(), stderr);
    return 2;
}
