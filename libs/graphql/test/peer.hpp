/*
 * Sends an optional schema text and a list of documents to a Node script as one JSON object, and
 * returns the JSON array it answers with, or no value when the run or the parsing fails.
 */
#pragma once

// Runs graphql-js (the reference implementation, from tools/peers) over a
// batch of documents and gives back its verdicts.

#include <boost/json.hpp>

#include "testing/node.hpp"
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

    const std::string source = PELKO_SOURCE_DIR;
    auto output = pelko::testing::run_node_file(source + "/libs/graphql/test/corpus/peer.js",
                                                boost::json::serialize(request));
    if (!output)
        return std::nullopt;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*output, ec);
    // Valid JSON that is an object or a scalar counts as a failed run too, so a caller that gets a
    // value can rely on an array.
    if (ec || !parsed.is_array())
        return std::nullopt;
    return parsed.as_array();
}

}  // namespace graphql::test
