#pragma once

// The error record of a GraphQL response, shared by parsing, validation and
// execution.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace graphql {

// A position in the request's text, both counted from 1. Columns count
// UTF-16 code units, as clients do.
struct Location {
    unsigned line = 0;
    unsigned column = 0;
    friend bool operator==(const Location&, const Location&) = default;
};

// One step of a response path: a response key or a list index.
using PathSegment = std::variant<std::string, std::size_t>;
using Path = std::vector<PathSegment>;

struct Error {
    std::string message;
    std::vector<Location> locations;
    Path path;
    // Ordered: written out in insertion order.
    boost::json::object extensions;
    // The cause behind the error, for whoever handles the response on the
    // server (logging, masking). Never written to a client.
    std::shared_ptr<const void> source;
};

using Errors = std::vector<Error>;

// `message`, then `locations`, `path` and `extensions` when not empty.
boost::json::value to_json(const Error& error);
boost::json::array to_json(const Errors& errors);

}  // namespace graphql
