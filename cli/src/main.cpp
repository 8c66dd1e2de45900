// pelko: the operator's command line.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "environment.hpp"

namespace {

constexpr std::string_view usage =
    "usage:\n"
    "  pelko mcp permissions show [--hub ORIGIN] [--json]\n"
    "  pelko mcp permissions reset [--hub ORIGIN]\n";

int fail(const cli::Failure& f) {
    if (const auto* input = f.input()) {
        std::fprintf(stderr, "pelko: %s\nnext: %s\n", input->message.c_str(), input->next.c_str());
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
    auto origin = cli::commands::hub_of(*folder, hub);
    if (!origin) {
        return fail(origin.error());
    }
    auto out = what == "show" ? cli::commands::permissions_show(*folder, *origin, as_json)
                              : cli::commands::permissions_reset(*folder, *origin);
    if (!out) {
        return fail(out.error());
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
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    std::fputs(usage.data(), stderr);
    return 2;
}
