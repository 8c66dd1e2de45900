#include "graphql/response_json.hpp"

#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "detail/result_tree.hpp"

namespace graphql {

namespace json = boost::json;

namespace {

// Any of the kinds the serializer starts from (value, object, array).
template <class Json>
void append(std::string& out, const Json& v) {
    json::serializer writer;
    writer.reset(&v);
    char buffer[4096];
    while (!writer.done()) {
        out.append(writer.read(buffer));
    }
}

}  // namespace

std::string serialize(const Response& response) {
    std::string out = "{";
    const auto member = [&out](std::string_view name) {
        if (out.size() > 1)
            out.push_back(',');
        out.push_back('"');
        out.append(name);
        out.append("\":");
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
    out.push_back('}');
    return out;
}

}  // namespace graphql
