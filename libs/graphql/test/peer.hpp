#pragma once

// Runs graphql-js (the reference implementation, from tools/peers) over a
// batch of documents and gives back its verdicts.

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace graphql::test {

inline std::optional<boost::json::array> run_peer(const std::optional<std::string>& sdl,
                                                  const std::vector<std::string>& documents) {
    boost::json::object request;
    request["sdl"] = sdl ? boost::json::value(*sdl) : boost::json::value(nullptr);
    boost::json::array docs;
    for (const auto& d : documents)
        docs.emplace_back(d);
    request["documents"] = std::move(docs);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("pelko-gql-peer-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(&documents)));
    std::filesystem::create_directories(dir);
    const auto in = dir / "request.json";
    std::ofstream(in) << boost::json::serialize(request);

    const std::string source = PELKO_SOURCE_DIR;
    const std::string command = "cd '" + source + "/tools/peers' && NODE_PATH='" + source +
                                "/tools/peers/node_modules' node '" + source +
                                "/libs/graphql/test/corpus/peer.js' < '" + in.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove_all(dir);
    if (status != 0)
        return std::nullopt;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(output, ec);
    if (ec || !parsed.is_array())
        return std::nullopt;
    return parsed.as_array();
}

}  // namespace graphql::test
