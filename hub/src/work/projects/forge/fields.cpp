/*
 * Turns optional texts and instants into GraphQL outputs, an empty optional becoming null, and
 * fills in the type origins and input values that a schema is built from. It keeps no state of its
 * own, and `time_or_null` formats through `time`.
 */
#include "work/projects/forge/fields.hpp"

#include "scalars.hpp"

namespace hub::work::projects::forge::fields {

namespace gql = ::graphql;

// An empty string stays an empty string; only a missing value becomes null.
gql::Output text_or_null(const std::optional<std::string>& value) {
    return value ? gql::Output(*value) : gql::Output(nullptr);
}

gql::Output time(clock::Instant at) {
    return gql::Output(scalars::date_time_text(at));
}

gql::Output time_or_null(const std::optional<clock::Instant>& at) {
    return at ? time(*at) : gql::Output(nullptr);
}

void add(gql::SchemaBuilder& builder, gql::Type type, std::type_index origin) {
    // Replaces whatever origin the type already carried.
    type.origin = origin;
    builder.add(std::move(type));
}

gql::InputValue argument(std::string name, std::string type,
                         std::optional<boost::json::value> default_value) {
    return input_field(std::move(name), std::move(type), {}, std::move(default_value));
}

gql::InputValue input_field(std::string name, std::string type, std::string description,
                            std::optional<boost::json::value> default_value) {
    gql::InputValue v;
    v.name = std::move(name);
    v.type = gql::TypeRef(std::move(type));
    v.description = std::move(description);
    v.default_value = std::move(default_value);
    return v;
}

}  // namespace hub::work::projects::forge::fields
