#pragma once

// Every outside program of a release build as a plain record: the hardened
// git calls, the gates, the bundler runs with their generated
// configuration, the programs' compilation and the database tree script.
// Nothing runs here; the workshop finds the program and runs the command.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/error.hpp"

namespace pelko_desktop::builder::plan {

namespace fs = std::filesystem;

enum class Program {
    Git,
    PackageRunner,
    Tar,
    Codesign,
    Lipo,
    Xcrun,
    BuildTool,
    LinkToolchain,
    Shell
};

// The file name looked for in the search folders; the shell is the fixed
// path "/bin/sh".
std::string_view program_name(Program program);

struct Command {
    std::vector<std::string> args;
    fs::path cwd;
    std::vector<std::pair<std::string, std::string>> env;
    bool answer_on_stderr = false;
    Program program = Program::Git;

    friend bool operator==(const Command&, const Command&) = default;
};

// Where clones and fetches come from: the address and the one transport git
// may use for it.
struct Source {
    std::string address;
    std::string scheme;
};

// The toolchains of the product's own build.
inline constexpr std::string_view package_runner = "npm";
// Below HOME; its programs are in "bin" there.
inline constexpr std::string_view package_runner_folder = ".local";
inline constexpr std::string_view build_tool = "make";
inline constexpr std::string_view output_variable = "PELKO_TARGET_DIR";
inline constexpr std::string_view colour_variable = "PELKO_COLOR";
// The toolchain variables kept from the application's environment.
inline constexpr std::string_view toolchain_variables[] = {"CC", "CXX", "CCACHE_DIR"};

// The desktop application's project inside the repository, its bundler
// configuration and the npm script that runs the bundler.
inline constexpr std::string_view shell_project = "desktop";
inline constexpr std::string_view shell_configuration = "desktop/bundler.json";
inline constexpr std::string_view shell_tool = "bundler";

// The programs the application carries: package (build target) and program
// name, in the bundle's order.
struct Carried {
    std::string_view package;
    std::string_view program;
};
inline constexpr Carried carried_programs[] = {
    {"pelko-cli", "pelko"},       {"pelko-local-hub", "pelko-local-hub"},
    {"pelko-hub", "pelko-hub"},   {"pelko-gateway", "pelko-gateway"},
    {"pelko-link", "pelko-link"},
};

inline constexpr std::string_view linux_target = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view mac_target = "universal-apple-darwin";

// The sixteen arguments in front of every git command.
const std::vector<std::string>& hardening();

Command git(const fs::path& folder, std::vector<std::string> arguments);
Command git_over(const Source& source, const fs::path& folder, std::vector<std::string> arguments);
Command clone(const Source& source, const fs::path& into);
Command fetch(const Source& source, const fs::path& clone);
Command ancestry(const fs::path& clone, std::string_view commit);
std::vector<Command> checkout(const fs::path& clone, std::string_view commit);
Command gates(const fs::path& clone, std::string_view base_reference);
Command bundler(const fs::path& clone, std::vector<std::string> arguments,
                std::string_view configuration);
// The bundle settings, and the build and bundle configurations as compact
// JSON with their members in byte order.
std::string bundle_configuration(bool mac, std::string_view version,
                                 const std::optional<std::string>& identity, bool updater);
// What the desktop's release build is compiled with: the updater public key
// its releases are checked with and the release host it reads the feed from.
struct BuildSettings {
    std::string updater_public_key;
    std::string release_host;
};
std::vector<Command> bundle(const fs::path& clone, bool mac, std::string_view version,
                            const std::optional<std::string>& identity,
                            const BuildSettings& settings = {});

// The staged place of a program for a target, where the bundler takes it.
fs::path staged_as(const fs::path& clone, std::string_view program, std::string_view target);

namespace compiled_programs {
Command build(const fs::path& clone, bool mac, std::string_view version);
}

namespace tree {
std::expected<Command, BuilderError> build(const fs::path& clone, bool mac, const fs::path& work,
                                           const std::optional<std::string>& identity);
}

}  // namespace pelko_desktop::builder::plan
