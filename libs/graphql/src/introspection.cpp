#include "detail/schema_data.hpp"

namespace graphql::detail {

std::vector<Type> introspection_types() {
    return {};
}
Field schema_meta_field() {
    return Field{.name = "__schema", .type = "__Schema!"};
}
Field type_meta_field() {
    return Field{.name = "__type", .type = "__Type", .args = {{.name = "name", .type = "String!"}}};
}

}  // namespace graphql::detail
