#pragma once

// The catalogue's closed words: where a project runs, whether the operator
// confirmed it, and what a repository shows about it; each word as stored
// and as the API shows it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "graphql/schema.hpp"
#include "ids.hpp"

namespace hub::work::projects {

using ids::ProjectId;
using ids::RepositoryId;
using ids::ResourceId;
using ids::SourceAccountId;

// In declaration order, which is their order wherever kinds are sorted.
enum class ResourceKind : std::uint8_t { Cloudflare, Vercel, Server, DesktopApplication };
enum class ResourceState : std::uint8_t { Found, Confirmed };
enum class Sign : std::uint8_t {
    WranglerConfig,
    VercelJson,
    VercelDeployment,
    Dockerfile,
    ComposeFile,
    ShellConf,
};

// The stored words: "cloudflare", ...; "found", "confirmed"; "wrangler_config", ...
std::string_view word(ResourceKind kind);
std::string_view word(ResourceState state);
std::string_view word(Sign sign);

// The value whose stored word is exactly `text`, byte for byte.
std::optional<ResourceKind> parse_kind(std::string_view text);
std::optional<Sign> parse_sign(std::string_view text);

// The resource kind each sign implies.
ResourceKind kind_of(Sign sign);

// One stored resource of a project as the proposals see it.
struct Held {
    ResourceId id;
    ResourceKind kind = ResourceKind::Server;
    ResourceState state = ResourceState::Found;
    friend bool operator==(const Held&, const Held&) = default;
};

// The GraphQL enums (each registered once, whoever asks first); each gives
// the type's name as a field or argument declares it.
::graphql::TypeRef register_resource_kind(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_resource_state(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_repository_sign(::graphql::SchemaBuilder& builder);

// The API's value names: "CLOUDFLARE", ...; "FOUND_IN_REPOSITORY", ...; "WRANGLER_CONFIG", ...
std::string_view api_name(ResourceKind kind);
std::string_view api_name(ResourceState state);
std::string_view api_name(Sign sign);

}  // namespace hub::work::projects
