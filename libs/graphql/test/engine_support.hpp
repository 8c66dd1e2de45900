#pragma once

// Helpers for the engine's tests: running coroutines to their end, requests
// in one line, and the Node.js peers from tools/peers.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "graphql/execution.hpp"

namespace graphql::test {

// How long one test's coroutine may take before it counts as hung.
inline constexpr auto kTestDeadline = std::chrono::seconds(10);

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    auto until = std::chrono::steady_clock::now() + kTestDeadline;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("test coroutine hung");
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
}

inline Response run_query(const Schema& schema, std::string query,
                          boost::json::object variables = {}, std::string operation = {}) {
    boost::asio::io_context io;
    Request r;
    r.query = std::move(query);
    r.variables = std::move(variables);
    r.operation_name = std::move(operation);
    return run(io, execute(schema, std::move(r)));
}

inline std::string json_text(const Response& r) {
    return boost::json::serialize(to_json(r));
}

// Runs `script` with node in tools/peers, `input` on its standard input;
// gives its standard output, or none when it failed.
inline std::optional<std::string> run_node(const std::string& script, const std::string& input) {
    const std::string source = PELKO_SOURCE_DIR;
    auto dir = std::filesystem::temp_directory_path() /
               ("pelko-gql-core-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script.js") << script;
    std::ofstream(dir / "input.txt") << input;
    std::string command = "cd '" + source + "/tools/peers' && NODE_PATH='" + source +
                          "/tools/peers/node_modules' node '" + (dir / "script.js").string() +
                          "' < '" + (dir / "input.txt").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    if (status != 0)
        return std::nullopt;
    return output;
}

}  // namespace graphql::test
