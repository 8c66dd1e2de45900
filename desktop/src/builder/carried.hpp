#pragma once

// The carried programs' compiled and staged files, the build's scratch
// folders on disk, and the tool check of a build computer.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/environment.hpp"
#include "builder/error.hpp"
#include "builder/plan.hpp"

namespace pelko_desktop::builder {

namespace fs = std::filesystem;

namespace compiled_programs {
// Where the release build leaves a program.
fs::path built(const fs::path& clone, bool mac, std::string_view target, std::string_view program);
// (compiled file, staged file) for each carried program and target.
std::vector<std::pair<fs::path, fs::path>> copies(const fs::path& clone, bool mac);
}  // namespace compiled_programs

namespace tree {
// The database tree's work folder, a sibling of the clone.
std::expected<fs::path, BuilderError> work_folder(const fs::path& clone);
}  // namespace tree

namespace on_disk {
// The folder anew: empty, owner-only, below a parent only this user can
// change; "bundle" otherwise.
std::expected<void, BuilderError> renew(const fs::path& folder);
// Nothing at the path; "dirty" otherwise.
std::expected<void, BuilderError> absent(const fs::path& path);
}  // namespace on_disk

namespace tools {

// One prerequisite of a release build, in the order of declaration.
enum class Tool {
    Git,
    PackageRunner,
    Compiler,
    TestRunner,
    LinkToolchain,
    Postgres,
    ShellPackages,
    TreeTools,
    UpdaterPublicKey,
    SigningIdentity,
    MacArm,
    MacIntel,
};

std::string_view id(Tool tool);

// What a machine offers the check: its search folders and a file test.
struct Machine {
    std::vector<fs::path> folders;
    std::function<bool(const fs::path&)> is_file;
    // The updater public key compiled into this application (minisign).
    std::string updater_public_key;
};

Machine this_machine(const Environment& environment);

// The updater public key and release host this application was built with,
// which the release builds it makes are built with too.
plan::BuildSettings compiled_settings();

// The tools a Linux x86-64 build needs that the machine lacks, in
// declaration order.
std::vector<Tool> missing(const Machine& machine);

}  // namespace tools

}  // namespace pelko_desktop::builder
