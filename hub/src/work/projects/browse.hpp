#pragma once

// How the projects list is filtered and ordered: the browse input with its
// order, their checks, and their GraphQL registrations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "graphql/schema.hpp"
#include "work/projects/page.hpp"

namespace hub::work::projects::browse {

enum class ProjectOrder : std::uint8_t { Name, LastCommit, Created, CommitCount, Stars };

// The word the list query receives: "name", "commit", "created", "count", "stars".
std::string_view word(ProjectOrder order);
// "NAME", "LAST_COMMIT", ...
std::string_view api_name(ProjectOrder order);
std::optional<ProjectOrder> parse_api_name(std::string_view name);

struct ProjectBrowse {
    std::optional<ProjectOrder> order;
    std::optional<std::string> language;
    std::optional<std::int32_t> min_size_kib;
    std::optional<std::int32_t> max_size_kib;
};

inline constexpr std::size_t most_language_bytes = 128;

// The first failure, on the field `language` or `browse`.
std::expected<void, page::Refusal> validate(const ProjectBrowse& browse);

// The enum "ProjectOrder" and the input object "ProjectBrowse" (each once).
::graphql::TypeRef register_project_order(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_project_browse(::graphql::SchemaBuilder& builder);

}  // namespace hub::work::projects::browse
