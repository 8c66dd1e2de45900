#pragma once

// What one step command works with: the claim of the job slot, the step
// environment, the product repository and the clone folder; and the steps
// on the clone: the trust check, a fresh clone, the checkout, the proof that
// the clone holds exactly the commit, the gates and the bundle sequence.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "builder/child.hpp"
#include "builder/environment.hpp"
#include "builder/error.hpp"
#include "builder/plan.hpp"

namespace pelko_desktop::builder {

namespace fs = std::filesystem;

// The paths below .git that make a clone untrusted, in the order tested.
extern const std::vector<std::string_view> untrusted_paths;
// The local configuration names a trusted clone may hold.
bool config_is_clones(const std::vector<std::string>& names);

template <class T>
using Awaited = boost::asio::awaitable<std::expected<T, BuilderError>>;

struct Workshop {
    Claim claim;
    Environment environment;
    plan::Source remote;
    fs::path folder;
    plan::BuildSettings build_settings;

    std::expected<fs::path, BuilderError> program(plan::Program kind) const;
    Variables variables(const plan::Command& command) const;

    Awaited<void> run(plan::Command command);
    Awaited<std::vector<std::string>> read(plan::Command command);
    Awaited<void> run_all(std::vector<plan::Command> commands);
    // The step's outcome with its kept answer lines.
    Awaited<Answer> read_answer(plan::Command command);

    boost::asio::awaitable<bool> trusted_clone();
    Awaited<void> clone_anew();
    std::expected<void, BuilderError> forget_index() const;
    Awaited<void> committed(std::vector<std::string> paths, std::string commit);
    Awaited<void> at(std::string commit);
    Awaited<void> checkout(std::string commit);
    Awaited<void> gates(std::string commit);

    // The bundle sequence: the canonical path of the updater file.
    Awaited<fs::path> bundle(std::string commit, std::string version, bool mac);
    Awaited<void> stage(std::vector<std::pair<fs::path, fs::path>> copies,
                        std::vector<std::string> names, bool mac);
    Awaited<void> check_staged(std::vector<std::string> names, bool mac);
};

// The start of an ELF header of a 64-bit little-endian x86-64 program.
bool linux_program(std::string_view header);

}  // namespace pelko_desktop::builder
