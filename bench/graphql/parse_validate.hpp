#pragma once

// The parse-plus-validate case of the GraphQL benchmark: one document of
// about 2 KB, read and checked over and over against one schema, by this
// engine (`parse_and_validate`) and by graphql-js (parse_validate.js, run by
// node with the same SDL and document).

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "graphql/parser.hpp"
#include "graphql/schema.hpp"
#include "graphql/validation.hpp"

namespace bench {

// A document of about 2 KB for `schema_sdl_for_parse_validate`: variables,
// arguments with input objects, fragments on interfaces and unions, aliases
// and directives, so that every kind of rule has work to do.
inline std::string parse_validate_document() {
    return R"(query DeviceOverview($filter: DeviceFilter, $first: Int = 20, $withSite: Boolean = true, $order: Order) {
  devices(filter: $filter, first: $first, order: $order) {
    ...DeviceCore
    site @include(if: $withSite) { id name devices { id name status } }
    parent { ...DeviceCore parent { ...DeviceCore } }
  }
  up: devices(filter: {status: [UP], search: "rack", order: DESC}) { id name status }
  down: devices(filter: {status: [DOWN, DEGRADED], nested: {search: "edge"}}) { id name tags }
  node(id: "6f1c2b9e-4d2a-4c55-9a3e-1b2c3d4e5f60") {
    id
    ... on Named { name }
    ... on Dog { barks nickname owner { ...HumanFields } doesKnowCommand(command: SIT) isHouseTrained }
    ... on Cat { meows lives }
    ... on Human { ...HumanFields }
  }
  pet { __typename ... on Dog { name barks } ... on Cat { name meows } }
  catOrHuman { __typename ... on Cat { nickname } ... on Human { name relative { name } } }
  echo(int: 42, float: 1.5, string: "text with \"quotes\"", bool: true, id: "x", status: UP,
       list: [1, 2, 3], nested: [[1, 2], [3]], filter: {search: "a", site: "b", order: ASC})
  find(lookup: {name: "core-switch"}) { id name status site { name } }
  device(lookup: {id: "0b6a2d47-1f8e-4e7e-8c0a-7f3a6b5c4d21"}) { ...DeviceCore }
  dog { ...DogFields owner { ...HumanFields relative { ...HumanFields } } }
  cat { id name(upper: true) meows lives nickname }
  human(id: "7") { ...HumanFields friends(first: 5) { id name friends(first: 2) { id } } }
  expensive { ...DeviceCore site { id } }
}

fragment DogFields on Dog {
  id
  name
  barks
  nickname
  status
  isHouseTrained(atOtherHomes: false)
}

fragment DeviceCore on Device {
  id
  name
  status
  tags
}

fragment HumanFields on Human {
  id
  name
  pets { __typename ... on Dog { name } ... on Cat { name } }
  friends(first: 5) { id name friends(first: 2) { id } }
}
)";
}

// Reads and validates the document `iterations` times; gives back how many
// runs found it valid, so that the work cannot be optimised away.
inline std::size_t parse_and_validate(const graphql::Schema& schema, std::string_view document,
                                      std::size_t iterations) {
    const auto options = graphql::validation_options(schema);
    std::size_t valid = 0;
    for (std::size_t i = 0; i < iterations; ++i) {
        auto doc = graphql::parse(document);
        if (!doc)
            continue;
        valid += graphql::validate(schema, *doc, options).empty();
    }
    return valid;
}

// Runs of `parse_and_validate` per second, over at least `minimum` time.
inline double parse_validate_rate(
    const graphql::Schema& schema, std::string_view document,
    std::chrono::milliseconds minimum = std::chrono::milliseconds(1000)) {
    using clock = std::chrono::steady_clock;
    std::size_t runs = 0;
    const auto start = clock::now();
    auto elapsed = clock::duration::zero();
    do {
        runs += 100;
        parse_and_validate(schema, document, 100);
        elapsed = clock::now() - start;
    } while (elapsed < minimum);
    return static_cast<double>(runs) / std::chrono::duration<double>(elapsed).count();
}

// The same rate for graphql-js, measured by node running parse_validate.js
// (from `source_dir`/bench/graphql, with the packages of
// `source_dir`/tools/peers) on the schema given as SDL; none when node or
// the packages are missing.
inline std::optional<double> reference_parse_validate_rate(
    const std::string& source_dir, const std::string& sdl, std::string_view document,
    std::chrono::milliseconds minimum = std::chrono::milliseconds(1000)) {
    boost::json::object request;
    request["sdl"] = sdl;
    request["document"] = document;
    request["milliseconds"] = minimum.count();
    const auto path = std::filesystem::temp_directory_path() /
                      ("pelko-bench-pv-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << boost::json::serialize(request);
    const std::string command = "cd '" + source_dir + "/tools/peers' && NODE_PATH='" + source_dir +
                                "/tools/peers/node_modules' node '" + source_dir +
                                "/bench/graphql/parse_validate.js' < '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    if (status != 0)
        return std::nullopt;
    boost::system::error_code ec;
    const auto reply = boost::json::parse(output, ec);
    if (ec || !reply.is_object() || !reply.as_object().contains("rate"))
        return std::nullopt;
    return reply.at("rate").to_number<double>();
}

}  // namespace bench
