#pragma once

// What an area sees of the schema's assembly: the shape of a component of a
// merged object (a root type, or an area's own object inside one), the slot
// that places it in the object's declared order, and the merge itself.

#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "graphql/schema.hpp"

namespace hub::schema {

// One component of a merged object: registers the types its fields use and
// appends its top-level fields, in their own order. It gives fields to the
// one object whose slot it holds.
using Component = void (*)(graphql::SchemaBuilder& builder, std::vector<graphql::Field>& fields);

// A component's place in a merged object's declared order, under the
// component's own object name. A slot without a component is kept for an
// area still to come.
struct Slot {
    std::string_view object;
    Component component = nullptr;
};

// Appends the fields of the slots' components to `fields`, in declared order
// and each component's fields in its own order, for the merged object named
// `merged`. A field name given twice (also in another letter case), or an
// object name of two slots, is a fault of the program: the hub stops, naming
// both owners. Each component's fields are also registered as an object type
// under its object name, which no root reaches: the build drops it, and a
// type of that name elsewhere stops the build.
void merge(graphql::SchemaBuilder& builder, std::string_view merged, std::span<const Slot> slots,
           std::vector<graphql::Field>& fields);

// Marks a type that several components of one area register: with one origin
// for all of them, a registration after the first is a no-op.
template <class Origin>
graphql::Type shared_type(graphql::Type type) {
    type.origin = std::type_index(typeid(Origin));
    return type;
}

}  // namespace hub::schema
