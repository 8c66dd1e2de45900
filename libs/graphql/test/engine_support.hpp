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
#include "testing/node.hpp"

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
    return pelko::testing::run_node(script, input);
}

}  // namespace graphql::test
