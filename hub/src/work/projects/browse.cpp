/*
 * Translates project orders to and from their names, checks the browse input and describes both
 * types to the GraphQL schema. The two name tables serve the lookups, the parser and the enum
 * registration alike, so the schema offers exactly the names that `parse_api_name` accepts.
 * `validate` only judges the input and changes nothing in it.
 */
#include "work/projects/browse.hpp"

#include <array>
#include <typeindex>

#include "encoding/text.hpp"

namespace hub::work::projects::browse {

namespace {

// Both tables are indexed by the value of `ProjectOrder` and must keep its order: LastCommit is 1,
// so "commit" and "LAST_COMMIT". A new enumerator needs an entry in each.
constexpr std::array<std::string_view, 5> words = {"name", "commit", "created", "count", "stars"};
constexpr std::array<std::string_view, 5> names = {"NAME", "LAST_COMMIT", "CREATED", "COMMIT_COUNT",
                                                   "STARS"};

// True when nothing but Unicode white space is left of the text.
bool blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = encoding::text::next_code_point(text, i);
        // Text that does not decode counts as not blank. An empty text never enters the loop and
        // is blank.
        if (!c || !encoding::text::is_white_space(*c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view word(ProjectOrder order) {
    return words[static_cast<std::size_t>(order)];
}

std::string_view api_name(ProjectOrder order) {
    return names[static_cast<std::size_t>(order)];
}

std::optional<ProjectOrder> parse_api_name(std::string_view name) {
    // The match is exact, case included: "STARS" gives Stars, "stars" gives nothing.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<ProjectOrder>(i);
        }
    }
    return std::nullopt;
}

std::expected<void, page::Refusal> validate(const ProjectBrowse& browse) {
    if (browse.language) {
        const auto& l = *browse.language;
        // The limit counts bytes, not characters: 64 two-byte letters just fit.
        if (blank(l) || l.size() > most_language_bytes || l.find('\0') != std::string::npos) {
            return std::unexpected(
                page::Refusal{"Give a primary language of 1 to 128 bytes.", "language"});
        }
    }
    const bool negative = (browse.min_size_kib && *browse.min_size_kib < 0) ||
                          (browse.max_size_kib && *browse.max_size_kib < 0);
    // Compared only when both bounds are given. Equal bounds pass, and so does 0.
    const bool crossed =
        browse.min_size_kib && browse.max_size_kib && *browse.min_size_kib > *browse.max_size_kib;
    if (negative || crossed) {
        return std::unexpected(
            page::Refusal{"Use nonnegative repository sizes, with the minimum first.", "browse"});
    }
    return {};
}

graphql::TypeRef register_project_order(graphql::SchemaBuilder& builder) {
    graphql::Type t;
    t.kind = graphql::TypeKind::Enum;
    t.name = "ProjectOrder";
    for (auto n : names) {
        t.values.push_back(graphql::EnumValue{.name = std::string(n)});
    }
    t.origin = std::type_index(typeid(ProjectOrder));
    builder.add(std::move(t));
    return graphql::TypeRef("ProjectOrder");
}

graphql::TypeRef register_project_browse(graphql::SchemaBuilder& builder) {
    // Registered first, because the "order" field below refers to the enum by name.
    register_project_order(builder);
    graphql::Type t;
    t.kind = graphql::TypeKind::InputObject;
    t.name = "ProjectBrowse";
    // No type is marked as required, matching the optional members of `ProjectBrowse`.
    t.input_fields = {
        graphql::InputValue{.name = "order", .type = "ProjectOrder"},
        graphql::InputValue{.name = "language", .type = "String"},
        graphql::InputValue{.name = "minSizeKib", .type = "Int"},
        graphql::InputValue{.name = "maxSizeKib", .type = "Int"},
    };
    t.origin = std::type_index(typeid(ProjectBrowse));
    builder.add(std::move(t));
    return graphql::TypeRef("ProjectBrowse");
}

}  // namespace hub::work::projects::browse
