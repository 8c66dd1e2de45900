#include "graphql/response_json.hpp"

#include <algorithm>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <cstring>
#include <string_view>

#include "detail/result_tree.hpp"

namespace graphql {

namespace json = boost::json;

namespace {

// Appends to the answer's text; a text outgrown is wiped before it is
// freed, as it may hold the data, and the data a secret.
void put(std::string& out, std::string_view piece) {
    if (out.size() + piece.size() > out.capacity()) {
        std::string larger;
        larger.reserve(std::max(out.capacity() * 2, out.size() + piece.size()));
        larger.append(out);
        explicit_bzero(out.data(), out.capacity());
        out.swap(larger);
    }
    out.append(piece);
}

// Any of the kinds the serializer starts from (value, object, array).
template <class Json>
void append(std::string& out, const Json& v) {
    json::serializer writer;
    writer.reset(&v);
    char buffer[4096];
    while (!writer.done()) {
        put(out, writer.read(buffer));
    }
}

}  // namespace

std::string serialize(const Response& response) {
    std::string out = "{";
    const auto member = [&out](std::string_view name) {
        if (out.size() > 1)
            put(out, ",");
        put(out, "\"");
        put(out, name);
        put(out, "\":");
    };
    if (!response.errors.empty()) {
        member("errors");
        const json::array errors = to_json(response.errors);
        append(out, errors);
    }
    if (const auto* tree = response.data.tree()) {
        member("data");
        detail::write_json(out, tree->root);
    } else if (response.data) {
        // Data that became a JSON value goes out as a tree's would, numbers
        // in the same form.
        member("data");
        detail::ResultArena arena;
        detail::Node root;
        detail::put_json(root, arena, *response.data);
        detail::write_json(out, root);
    }
    if (!response.extensions.empty()) {
        member("extensions");
        append(out, response.extensions);
    }
    put(out, "}");
    return out;
}

}  // namespace graphql
