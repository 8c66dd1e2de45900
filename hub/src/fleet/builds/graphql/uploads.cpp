/*
 * Shows a presigned upload address to the builder as a GraphQL object with its name, address,
 * headers and expiry. `upload_url_output` wraps the address in a struct of this file, and the
 * resolvers made by `member` read their answers from that struct. Each header becomes an object of
 * its own while the `headers` field is resolved. Both object types must be registered through
 * `register_types` before a field can return them.
 */
#include "fleet/builds/graphql/uploads.hpp"

#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::builds::graphql::uploads {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// The values behind the two objects.
struct UploadUrlFields {
    publishing::UploadUrl url;
};
// GraphQL has no pair type, so each name and value from the address's header list is put in this
// struct, which serves as the parent of BuildUploadHeader.
struct UploadHeaderFields {
    std::string name;
    std::string value;
};

template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        const V* parent = c.parent_as<V>();
        // A parent of another type ends in an internal error here instead of a read through a null
        // pointer.
        if (!parent) {
            return std::unexpected(api_errors::internal(
                api_errors::UnregisteredDependency("an upload object without its record")));
        }
        return pick(*parent);
    };
    return f;
}

gql::Type url_type() {
    using U = UploadUrlFields;
    gql::Type t = gql::object_type(
        "BuildUploadUrl", "One presigned upload address.",
        {member<U>("name", "String!", "The file name as the builder sent it.",
                   [](const U& u) { return gql::Output(u.url.name); }),
         member<U>("url", "String!", "The address of one HTTP PUT of the file.",
                   [](const U& u) { return gql::Output(u.url.url); }),
         member<U>("headers", "[BuildUploadHeader!]!",
                   "The headers the PUT must send exactly as given: Content-Length, "
                   "Cache-Control and Content-Type.",
                   [](const U& u) {
                       // The headers keep the order of `url.headers` and their text is passed on
                       // unchanged, which matters because the PUT has to repeat them exactly.
                       std::vector<gql::Output> items;
                       items.reserve(u.url.headers.size());
                       for (const auto& [name, value] : u.url.headers) {
                           items.push_back(gql::Output::object(UploadHeaderFields{name, value},
                                                               "BuildUploadHeader"));
                       }
                       return gql::Output::list(std::move(items));
                   }),
         member<U>("expiresAt", "DateTime!", "When the address stops working.", [](const U& u) {
             return gql::Output(scalars::date_time_text(u.url.expires_at));
         })});
    // The origin is the wrapper struct, not `publishing::UploadUrl`, and so agrees with what
    // `upload_url_output` wraps.
    t.origin = std::type_index(typeid(U));
    return t;
}

gql::Type header_type() {
    using H = UploadHeaderFields;
    gql::Type t = gql::object_type(
        "BuildUploadHeader", "One header of an upload.",
        {member<H>("name", "String!", "", [](const H& h) { return gql::Output(h.name); }),
         member<H>("value", "String!", "", [](const H& h) { return gql::Output(h.value); })});
    t.origin = std::type_index(typeid(H));
    return t;
}

}  // namespace

gql::Output upload_url_output(publishing::UploadUrl url) {
    return gql::Output::object(UploadUrlFields{std::move(url)}, "BuildUploadUrl");
}

// The two belong together: the `headers` field of the first type names the second.
void register_types(gql::SchemaBuilder& builder) {
    builder.add(url_type());
    builder.add(header_type());
}

}  // namespace hub::fleet::builds::graphql::uploads
