#include "fleet/events/enums.hpp"

#include <typeindex>

#include "graphql/define.hpp"

namespace hub::fleet::events::enums {

namespace {

// The enum of a closed set, its values named as the API writes them.
template <class E, std::size_t N>
graphql::Type enum_of(std::string_view name, std::string_view description,
                      const std::array<E, N>& all) {
    std::vector<graphql::EnumValue> values;
    for (E v : all) {
        values.push_back(graphql::EnumValue{std::string(graphql_name(v)), {}, std::nullopt});
    }
    graphql::Type t =
        graphql::enum_type(std::string(name), std::string(description), std::move(values));
    t.origin = std::type_index(typeid(E));
    return t;
}

template <class E, std::size_t N>
std::optional<E> from_graphql(std::string_view name, const std::array<E, N>& all) {
    for (E v : all) {
        if (graphql_name(v) == name) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace

graphql::Type severity_type() {
    return enum_of(graphql_enums::severity_name, graphql_enums::severity_description,
                   all_severities);
}

graphql::Type source_type() {
    return enum_of(graphql_enums::source_name, graphql_enums::source_description, all_sources);
}

graphql::Type actor_kind_type() {
    auto t = enum_of(graphql_enums::actor_kind_name, graphql_enums::actor_kind_description,
                     all_actor_kinds);
    t.values[0].description = std::string(graphql_enums::actor_user_description);
    t.values[1].description = std::string(graphql_enums::actor_agent_description);
    t.values[2].description = std::string(graphql_enums::actor_hub_description);
    return t;
}

graphql::Type token_kind_type() {
    return enum_of(graphql_enums::token_kind_name, graphql_enums::token_kind_description,
                   all_token_kinds);
}

std::vector<graphql::Type> all_types() {
    return {severity_type(), source_type(), actor_kind_type(), token_kind_type()};
}

std::optional<Severity> severity_from_graphql(std::string_view name) {
    return from_graphql(name, all_severities);
}
std::optional<Source> source_from_graphql(std::string_view name) {
    return from_graphql(name, all_sources);
}
std::optional<ActorKind> actor_kind_from_graphql(std::string_view name) {
    return from_graphql(name, all_actor_kinds);
}
std::optional<TokenKind> token_kind_from_graphql(std::string_view name) {
    return from_graphql(name, all_token_kinds);
}

}  // namespace hub::fleet::events::enums
