#pragma once

// The hub's one GraphQL schema: the root types merged from the areas'
// components in their declared order, the limits and settings of a request,
// the request extensions in their order, and the shared services resolvers
// reach by type. Serving and tests include it; areas see `area.hpp`.

#include <span>
#include <vector>

#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"
#include "schema/dependencies.hpp"

namespace hub::schema {

// The declared order of each root type's components, the first declared
// first: the roots list their fields in this order.
std::span<const Slot> query_slots();
std::span<const Slot> mutation_slots();
std::span<const Slot> subscription_slots();

// The root types while they are assembled, filled slot by slot.
struct Roots {
    std::vector<graphql::Field> query;
    std::vector<graphql::Field> mutation;
    std::vector<graphql::Field> subscription;
};

// A test's own stand-in for areas: registers what it needs and adds fields
// to any of the roots.
using TestArea = void (*)(graphql::SchemaBuilder& builder, Roots& roots);

inline constexpr unsigned kDepthLimit = 10;
inline constexpr unsigned kComplexityLimit = 500;

struct BuildOptions {
    // The hub serves no introspection; tests of the schema's shape switch it on.
    graphql::Introspection introspection = graphql::Introspection::Disabled;
    // Empty: the hub's own components. Otherwise these areas alone.
    std::vector<TestArea> areas;
    // Added after the hub's components (or `areas`).
    std::vector<TestArea> added;
    // The batching of every loader the schema makes.
    graphql::LoaderOptions loaders;
};

// Builds the schema. A root field declared twice, or two types of one name,
// are faults of the program: the hub stops here, before it serves.
graphql::Schema build_schema(Dependencies dependencies, BuildOptions options = {});

}  // namespace hub::schema
