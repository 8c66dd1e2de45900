/*
 * Turns errors into the JSON form a GraphQL response carries. The message is written for every
 * error, while locations, path and extensions appear only when they are not empty. The list form
 * converts each error with the single one, keeping their order.
 */
#include "graphql/error.hpp"

namespace graphql {

boost::json::value to_json(const Error& error) {
    boost::json::object out;
    out["message"] = error.message;
    if (!error.locations.empty()) {
        boost::json::array locations;
        for (const auto& l : error.locations) {
            locations.push_back(boost::json::object{{"line", l.line}, {"column", l.column}});
        }
        out["locations"] = std::move(locations);
    }
    if (!error.path.empty()) {
        boost::json::array path;
        for (const auto& segment : error.path) {
            if (const auto* key = std::get_if<std::string>(&segment)) {
                path.emplace_back(*key);
            } else {
                // Indexes stay numbers beside string keys: a path of "items" then 0 becomes
                // ["items",0].
                path.emplace_back(static_cast<std::uint64_t>(std::get<std::size_t>(segment)));
            }
        }
        out["path"] = std::move(path);
    }
    if (!error.extensions.empty())
        out["extensions"] = error.extensions;
    return out;
}

boost::json::array to_json(const Errors& errors) {
    boost::json::array out;
    out.reserve(errors.size());
    for (const auto& e : errors)
        out.push_back(to_json(e));
    return out;
}

}  // namespace graphql
