#pragma once

// What an area sees of the schema's assembly: the root types it adds its
// fields to, and the shape of its registration.

#include <vector>

#include "graphql/schema.hpp"

namespace hub::schema {

// The root types while they are assembled: each area adds its root fields to
// them, in the order the roots offer a field to the areas.
struct Roots {
    std::vector<graphql::Field> query;
    std::vector<graphql::Field> mutation;
    std::vector<graphql::Field> subscription;
};

// One area's part of the schema: it registers the types it needs on the
// builder and adds its root fields.
using Component = void (*)(graphql::SchemaBuilder& builder, Roots& roots);

}  // namespace hub::schema
