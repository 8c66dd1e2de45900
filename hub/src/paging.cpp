/*
 * Describes a page's end to the GraphQL schema and wraps the values served under that description:
 * both resolvers read the PageEnd that output() put in as their parent object, so the type name
 * and the C++ type must agree between the two functions.
 */
#include "paging.hpp"

#include <typeindex>

#include "graphql/execution.hpp"

namespace hub::paging {

graphql::TypeRef register_page_end(graphql::SchemaBuilder& builder) {
    graphql::Type type;
    type.kind = graphql::TypeKind::Object;
    type.name = "PageInfo";
    // The code says PageEnd because "info" says nothing about what the
    // object holds; the API keeps the name clients know from other APIs.
    type.description = "Where a page ends and whether another page follows.";
    type.origin = std::type_index(typeid(PageEnd));

    graphql::Field has_next;
    has_next.name = "hasNextPage";
    has_next.type = "Boolean!";
    has_next.resolve =
        [](const graphql::ResolveContext& c) -> std::expected<graphql::Output, graphql::Error> {
        return graphql::Output(c.parent_as<PageEnd>()->has_next_page);
    };
    graphql::Field end;
    end.name = "endCursor";
    // Nullable, unlike hasNextPage, because the resolver answers null when the page has no cursor.
    end.type = "String";
    end.description = "The cursor to pass as `after` for the next page; null when there is none";
    end.resolve =
        [](const graphql::ResolveContext& c) -> std::expected<graphql::Output, graphql::Error> {
        const PageEnd* page = c.parent_as<PageEnd>();
        if (!page->end_cursor) {
            return graphql::Output(nullptr);
        }
        return graphql::Output(*page->end_cursor);
    };
    type.fields = {std::move(has_next), std::move(end)};
    builder.add(std::move(type));
    // The "!" is on the object, not its cursor: a default PageEnd still gives an object, with
    // hasNextPage false and endCursor null.
    return graphql::TypeRef("PageInfo!");
}

graphql::Output output(PageEnd page) {
    // The name must stay equal to type.name above, without the "!" of the field's type reference.
    return graphql::Output::object(std::move(page), "PageInfo");
}

}  // namespace hub::paging
