/*
 * Presents web interfaces and suggestions to the GraphQL engine. The output functions wrap model
 * values as objects under a type name, and `register_types` describes the types of those names,
 * whose field resolvers read the wrapped value back. The two sides meet only through the name and
 * the C++ type, so both must agree with what is registered here.
 */
#include "fleet/web_interfaces/graphql/objects.hpp"

#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::web_interfaces::graphql {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// A field that is computed from its parent alone. `V` is the C++ type the parent object was
// wrapped from; it must fit the type the field is listed under, because the parent is dereferenced
// without a check.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    // `pick` is captured by value, since the resolver lives on in the schema after this call has
    // returned.
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

// Notes on the schema type which C++ type it stands for.
template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

}  // namespace

// Keeps the order of `all`; no interfaces give an empty list, not null.
gql::Output interfaces_output(const std::vector<WebInterface>& all) {
    std::vector<gql::Output> items;
    items.reserve(all.size());
    for (const WebInterface& i : all) {
        items.push_back(gql::Output::object(i, "WebInterface"));
    }
    return gql::Output::list(std::move(items));
}

gql::Output suggestions_output(const std::vector<Suggestion>& all) {
    std::vector<gql::Output> items;
    items.reserve(all.size());
    for (const Suggestion& s : all) {
        items.push_back(gql::Output::object(s, "WebInterfaceSuggestion"));
    }
    return gql::Output::list(std::move(items));
}

void register_types(gql::SchemaBuilder& builder) {
    // These spellings are shared: `input_of` compares against "SYSTEM_BROWSER", the input's
    // default is "PELKO_TAB", and the `openIn` field below answers with `graphql_name`. A change
    // to one has to reach the others.
    builder.add(
        with_origin<OpenIn>(gql::enum_type("OpenIn", {}, {{"PELKO_TAB"}, {"SYSTEM_BROWSER"}})));
    builder.add(with_origin<WebInterface>(gql::object_type(
        "WebInterface", {},
        {member<WebInterface>("id", "ID!",
                              [](const WebInterface& i) { return gql::Output(i.id.to_string()); }),
         member<WebInterface>(
             "deviceId", "ID!",
             [](const WebInterface& i) { return gql::Output(i.device.to_string()); }),
         member<WebInterface>("label", "String!",
                              [](const WebInterface& i) { return gql::Output(i.label); }),
         member<WebInterface>("url", "String!",
                              [](const WebInterface& i) { return gql::Output(i.url); }),
         member<WebInterface>(
             "openIn", "OpenIn!",
             [](const WebInterface& i) { return gql::Output(graphql_name(i.open_in)); }),
         member<WebInterface>(
             "pinnedFingerprintSha256", "String",
             [](const WebInterface& i) {
                 // An unpinned interface answers null, which is why the type has no "!".
                 // `pinnedAt` tests the same pin, so the two fields are null together.
                 return i.pin ? gql::Output(i.pin->fingerprint.rendered(std::nullopt))
                              : gql::Output(nullptr);
             },
             "Lower-case hex, 64 digits."),
         member<WebInterface>("pinnedAt", "DateTime", [](const WebInterface& i) {
             return i.pin ? gql::Output(scalars::date_time_text(i.pin->accepted_at))
                          : gql::Output(nullptr);
         })})));
    // `checkId` is the only id a suggestion has, and the one the accept and dismiss mutations
    // take.
    builder.add(with_origin<Suggestion>(gql::object_type(
        "WebInterfaceSuggestion", {},
        {member<Suggestion>("checkId", "ID!",
                            [](const Suggestion& s) { return gql::Output(s.check.to_string()); }),
         member<Suggestion>("url", "String!",
                            [](const Suggestion& s) { return gql::Output(s.url); }),
         member<Suggestion>("label", "String!",
                            [](const Suggestion& s) { return gql::Output(s.label); })})));
}

}  // namespace hub::fleet::web_interfaces::graphql
