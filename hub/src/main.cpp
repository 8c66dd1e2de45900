// pelko-hub: one multi-threaded runtime, on which `run` carries out the mode
// the command line names, with one lane per hardware thread for serving's
// connections. Every failure ends as one line on standard error and exit
// status 1.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "run.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "start_error.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("pelko-hub %s\n", PELKO_VERSION);
        return 0;
    }
    // Before any other thread runs: the allocator's limits hold for the whole
    // process, and answers of megabytes reuse the pages of the one before.
    runtime::keep_freed_memory();
    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace(runtime::RuntimeOptions{.lanes = runtime::hardware_threads()});
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        std::abort();
    }
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    auto result =
        rt->block_on(hub::run(std::move(words), hub::config::process_environment(), rt->lanes()));
    if (!result) {
        fmt::print(stderr, "pelko-hub: {}\n", hub::to_string(result.error()));
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
