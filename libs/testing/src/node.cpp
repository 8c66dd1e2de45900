/*
 * Runs JavaScript under Node.js through the shell and hands back what it wrote to standard output.
 * A script given as text is first put in a file and then takes the same path as a script file. The
 * input reaches it through a file too, and the scratch folders are removed before the result is
 * returned.
 */
#include "testing/node.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace pelko::testing {
namespace {

std::filesystem::path scratch_folder() {
    static std::atomic<unsigned> next{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("pelko-node-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::create_directories(dir);
    return dir;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::optional<std::string> run_node_file(const std::filesystem::path& script,
                                         const std::string& input) {
    const std::string peers = std::string(PELKO_SOURCE_DIR) + "/tools/peers";
    const auto dir = scratch_folder();
    const auto in = dir / "input";
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the shell opens it.
    std::ofstream(in) << input;
    // The shell changes folder first, so the script's path is made absolute against this process's
    // own folder beforehand.
    const std::string command = "cd " + quoted(peers) + " && NODE_PATH=" +
                                quoted(peers + "/node_modules") + " node " +
                                quoted(std::filesystem::absolute(script).string()) + " < " +
                                quoted(in.string());
    std::optional<std::string> output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string text;
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        // A non-zero exit, from node or from a failed cd, gives nullopt and drops what was
        // printed.
        if (::pclose(pipe) == 0) {
            output = std::move(text);
        }
    }
    std::filesystem::remove_all(dir);
    return output;
}

std::optional<std::string> run_node(const std::string& script, const std::string& input) {
    const auto dir = scratch_folder();
    // .cjs: scripts given as text load their packages with require().
    const auto file = dir / "script.cjs";
    std::ofstream(file) << script;
    auto output = run_node_file(file, input);
    std::filesystem::remove_all(dir);
    return output;
}

}  // namespace pelko::testing
