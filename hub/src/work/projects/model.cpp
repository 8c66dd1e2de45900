/*
 * Translates hosting kinds, resource states and repository signs between their enums, lower-case
 * words and GraphQL names. Everything rests on parallel tables indexed by the enum's numeric
 * value: word, api_name and kind_of index into them, and the parse functions search the words and
 * turn the position back into the enum. The enumerators must therefore count up from 0 in table
 * order. The register functions build the schema enums from the same name tables, so api_name and
 * the schema cannot drift apart.
 */
#include "work/projects/model.hpp"

#include <array>
#include <typeindex>

namespace hub::work::projects {

namespace {

// A new kind needs an entry at the same position in both tables. With a larger size but too few
// entries the code still compiles, leaving an empty view at the end.
constexpr std::array<std::string_view, 4> kind_words = {"cloudflare", "vercel", "server",
                                                        "desktop_application"};
constexpr std::array<std::string_view, 4> kind_names = {"CLOUDFLARE", "VERCEL", "SERVER",
                                                        "DESKTOP_APPLICATION"};
constexpr std::array<std::string_view, 2> state_words = {"found", "confirmed"};
constexpr std::array<std::string_view, 2> state_names = {"FOUND_IN_REPOSITORY", "CONFIRMED"};
constexpr std::array<std::string_view, 2> state_descriptions = {
    "Found in the repository; the hub removes it when its last sign goes.",
    "Confirmed; no sync removes it."};
// The three sign tables go together by position: index 4 is "compose_file", COMPOSE_FILE and
// ResourceKind::Server.
constexpr std::array<std::string_view, 6> sign_words = {"wrangler_config",   "vercel_json",
                                                        "vercel_deployment", "dockerfile",
                                                        "compose_file",      "shell_conf"};
constexpr std::array<std::string_view, 6> sign_names = {"WRANGLER_CONFIG",   "VERCEL_JSON",
                                                        "VERCEL_DEPLOYMENT", "DOCKERFILE",
                                                        "COMPOSE_FILE",      "SHELL_CONF"};
constexpr std::array<ResourceKind, 6> sign_kinds = {
    ResourceKind::Cloudflare, ResourceKind::Vercel, ResourceKind::Vercel,
    ResourceKind::Server,     ResourceKind::Server, ResourceKind::DesktopApplication};

// Matches exactly, case included: "server" is found at index 2, "Server" is not found and gives
// nullopt. E appears only in the return type, so callers must name it; N is deduced.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& words, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// Tags naming the registered types, so that each registers once.
struct ResourceKindType {};
struct ResourceStateType {};
struct RepositorySignType {};

template <std::size_t N>
graphql::Type enum_type(std::string_view name, std::string_view description,
                        const std::array<std::string_view, N>& values, std::type_index origin) {
    graphql::Type t;
    t.kind = graphql::TypeKind::Enum;
    t.name = std::string(name);
    t.description = std::string(description);
    // Values enter the schema in table order and without descriptions; register_resource_state
    // fills those in afterwards.
    for (auto v : values) {
        t.values.push_back(graphql::EnumValue{.name = std::string(v)});
    }
    t.origin = origin;
    return t;
}

}  // namespace

// The value must be a declared enumerator, as the index is not checked; this holds for all the
// lookups below. The returned view points at a string literal, so it stays valid for the whole
// run.
std::string_view word(ResourceKind kind) {
    return kind_words[static_cast<std::size_t>(kind)];
}
std::string_view word(ResourceState state) {
    return state_words[static_cast<std::size_t>(state)];
}
std::string_view word(Sign sign) {
    return sign_words[static_cast<std::size_t>(sign)];
}
std::string_view api_name(ResourceKind kind) {
    return kind_names[static_cast<std::size_t>(kind)];
}
std::string_view api_name(ResourceState state) {
    return state_names[static_cast<std::size_t>(state)];
}
std::string_view api_name(Sign sign) {
    return sign_names[static_cast<std::size_t>(sign)];
}

std::optional<ResourceKind> parse_kind(std::string_view text) {
    return find<ResourceKind>(kind_words, text);
}
std::optional<Sign> parse_sign(std::string_view text) {
    return find<Sign>(sign_words, text);
}

// Several signs can lead to one kind: a Dockerfile and a compose file both mean Server.
ResourceKind kind_of(Sign sign) {
    return sign_kinds[static_cast<std::size_t>(sign)];
}

graphql::TypeRef register_resource_kind(graphql::SchemaBuilder& builder) {
    builder.add(enum_type("ResourceKind",
                          "Where a project runs. Only hosting: a service that holds data about "
                          "the operator is never\na resource.",
                          kind_names, std::type_index(typeid(ResourceKindType))));
    return graphql::TypeRef("ResourceKind");
}

graphql::TypeRef register_resource_state(graphql::SchemaBuilder& builder) {
    auto t = enum_type("ResourceState", "Whether the operator has confirmed a proposal.",
                       state_names, std::type_index(typeid(ResourceStateType)));
    // Descriptions are paired with values by position, so a new state needs an entry in both
    // tables. This has to happen before the type is moved into the builder.
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        t.values[i].description = std::string(state_descriptions[i]);
    }
    builder.add(std::move(t));
    return graphql::TypeRef("ResourceState");
}

graphql::TypeRef register_repository_sign(graphql::SchemaBuilder& builder) {
    builder.add(enum_type("RepositorySign", "What a repository shows about where it runs.",
                          sign_names, std::type_index(typeid(RepositorySignType))));
    return graphql::TypeRef("RepositorySign");
}

}  // namespace hub::work::projects
