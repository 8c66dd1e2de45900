// The build steps' environment, rebuilt from a short keep list.

#include "builder/environment.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "builder/plan.hpp"

// The C library's array of NAME=value strings, ended by a null pointer.
extern char** environ;

namespace pelko_desktop::builder {
namespace {

namespace fs = std::filesystem;

// With a repeated name the earliest entry wins, whereas applied in child.cpp keeps the last.
std::optional<std::string> first(const Variables& vars, std::string_view name) {
    for (const auto& [n, v] : vars) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// Compared component by component: a trailing or doubled slash makes no
// difference.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        // Iterating "/usr/bin/" ends with an empty component; without it the path equals
        // "/usr/bin". Links and ".." are not resolved.
        if (!part.empty()) {
            out.push_back(part.string());
        }
    }
    return out;
}

}  // namespace

Variables Environment::of_process() {
    Variables out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// Copies the variables on the keep list that the parent has, and builds the search folders from
// PATH, the home folder and fixed places, in that order.
Environment Environment::from_parent(const Variables& parent) {
    Environment env;
    std::vector<std::string_view> keep = {"HOME",   "USER",     "LOGNAME", "LANG",
                                          "LC_ALL", "LC_CTYPE", "TMPDIR"};
    for (auto name : plan::toolchain_variables) {
        keep.push_back(name);
    }
    for (auto name : keep) {
        if (auto v = first(parent, name)) {
            env.inherited.emplace_back(std::string(name), *v);
        }
    }

    auto home = first(parent, "HOME");
    // A home that is empty or relative adds no search folder, though the variable itself has
    // already been inherited as it was.
    if (home && (home->empty() || home->front() != '/')) {
        home.reset();
    }
    std::vector<fs::path> candidates;
    if (auto path = first(parent, "PATH")) {
        std::string_view rest(*path);
        while (true) {
            const auto colon = rest.find(':');
            // Empty entries, as in "/a::/b", become empty paths and are dropped below for not
            // being absolute.
            candidates.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    // make keeps no per-user folder of its own; npm's is below HOME.
    if (home) {
        candidates.push_back(fs::path(*home) / plan::package_runner_folder / "bin");
    }
    // Last in the list, so folders from PATH take precedence; they are there even when PATH is
    // unset.
    for (auto fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
        candidates.emplace_back(fixed);
    }
    std::vector<std::vector<std::string>> seen;
    for (auto& c : candidates) {
        if (!c.is_absolute()) {
            continue;
        }
        auto parts = components(c);
        // The first occurrence stays, which preserves the search order.
        if (std::find(seen.begin(), seen.end(), parts) != seen.end()) {
            continue;
        }
        seen.push_back(std::move(parts));
        env.folders.push_back(std::move(c));
    }
    return env;
}

Variables Environment::for_step(const Variables& step) const {
    Variables out = inherited;
    std::string path;
    bool joinable = true;
    for (const auto& f : folders) {
        const auto text = f.string();
        // PATH has no way to escape a colon. A single folder containing one, possible through
        // HOME, leaves the whole PATH empty.
        if (text.find(':') != std::string::npos) {
            joinable = false;
            break;
        }
        path += path.empty() ? "" : ":";
        path += text;
    }
    out.emplace_back("PATH", joinable ? path : std::string());
    out.emplace_back("CI", "true");
    out.emplace_back("NO_COLOR", "1");
    out.emplace_back(std::string(plan::colour_variable), "never");
    // Git then fails when it needs credentials instead of waiting at a terminal prompt.
    out.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // Together with the next line this keeps the computer's and the user's git settings out of the
    // build.
    out.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    out.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    out.emplace_back("GIT_NO_REPLACE_OBJECTS", "1");
    // Nothing can exist below /dev/null, so git finds no graft file.
    out.emplace_back("GIT_GRAFT_FILE", "/dev/null/pelko-has-no-grafts");
    // The step's own variables come last, so applied lets them override everything above.
    out.insert(out.end(), step.begin(), step.end());
    return out;
}

}  // namespace pelko_desktop::builder
