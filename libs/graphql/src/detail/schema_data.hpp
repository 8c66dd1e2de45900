#pragma once

#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detail/document_cache.hpp"
#include "graphql/schema.hpp"

namespace graphql::detail {

struct SchemaData {
    std::deque<Type> types;
    std::unordered_map<std::string_view, const Type*> by_name;
    std::vector<const Type*> ordered;
    std::deque<Directive> directive_store;
    std::vector<const Directive*> directives;
    const Type* query = nullptr;
    const Type* mutation = nullptr;
    const Type* subscription = nullptr;
    // Some argument or input field is an `Int` marked wide.
    bool has_wide_inputs = false;
    SchemaOptions options;
    std::vector<std::shared_ptr<const ExtensionFactory>> extensions;
    Data data;
    // The meta-fields every object answers, and the two of the query root.
    Field typename_field;
    Field schema_field;
    Field type_field;
    // Made with the options; requests on every thread share it.
    std::unique_ptr<DocumentCache> documents;
};

// The introspection types (__Schema, __Type, ...), with their resolvers.
std::vector<Type> introspection_types();
// The meta-fields __schema and __type of the query root.
Field schema_meta_field();
Field type_meta_field();
// The five built-in scalars.
std::vector<Type> builtin_scalars();

}  // namespace graphql::detail
