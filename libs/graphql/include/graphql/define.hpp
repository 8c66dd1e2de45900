#pragma once

// Short forms for declaring schema types and fields, so that an area's
// registration reads as its list of types.

#include <string>
#include <utility>
#include <vector>

#include "graphql/schema.hpp"

namespace graphql {

// A field without arguments or resolver: it reads the member of its name
// from a JSON object parent until a resolver is set.
inline Field field(std::string name, TypeRef type, std::string description = {}) {
    Field f;
    f.name = std::move(name);
    f.type = std::move(type);
    f.description = std::move(description);
    return f;
}

inline Type object_type(std::string name, std::string description, std::vector<Field> fields) {
    Type t;
    t.kind = TypeKind::Object;
    t.name = std::move(name);
    t.description = std::move(description);
    t.fields = std::move(fields);
    return t;
}

inline Type enum_type(std::string name, std::string description, std::vector<EnumValue> values) {
    Type t;
    t.kind = TypeKind::Enum;
    t.name = std::move(name);
    t.description = std::move(description);
    t.values = std::move(values);
    return t;
}

inline Type input_type(std::string name, std::string description, std::vector<InputValue> fields) {
    Type t;
    t.kind = TypeKind::InputObject;
    t.name = std::move(name);
    t.description = std::move(description);
    t.input_fields = std::move(fields);
    return t;
}

}  // namespace graphql
