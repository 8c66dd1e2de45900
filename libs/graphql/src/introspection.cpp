// The introspection types, answered from the schema's own records. Values
// are views into the schema, which outlives every request that reads it.

#include <boost/json.hpp>

#include "detail/schema_data.hpp"
#include "graphql/coercion.hpp"
#include "graphql/execution.hpp"

namespace graphql::detail {

namespace {

namespace json = boost::json;

// A type as introspection shows it: a named type, or one wrapper level of a
// type reference held by the schema.
struct TypeView {
    // The type at the bottom of the reference. It is set even while the view still stands on a
    // wrapper, so code that reads it has to check wrapped() first.
    const Type* named = nullptr;
    // Null when the view was made straight from a Type. Otherwise it points at a reference stored
    // in the schema, never at a copy, so it must not be aimed at a temporary.
    const TypeRef* ref = nullptr;
    // Index into ref->wraps of the level being shown, counted from the outermost wrapper. Each
    // ofType step adds one. For "[Int!]!" depth 0 is the outer non-null, 1 the list, 2 the inner
    // non-null, and 3 is Int itself.
    std::size_t depth = 0;

    // True while depth still points at a wrapper. A view without a reference is never wrapped, and
    // neither is a plain "Int", whose wraps are empty, so the index into wraps is only used when
    // it is in range.
    bool wrapped() const { return ref && depth < ref->wraps.size(); }
};

using Result = std::expected<Output, Error>;

// Schema records keep an absent text as an empty string, while introspection reports it as null. A
// default-constructed Output is that null.
Output text_or_null(const std::string& s) {
    return s.empty() ? Output() : Output(s);
}

// Unlike text_or_null, this looks at presence and not at length: a deprecation with an empty
// reason gives an empty string, and null means not deprecated. That agrees with isDeprecated,
// which also tests only for presence.
Output deprecation(const std::optional<std::string>& d) {
    return d ? Output(*d) : Output();
}

// Starts at the outermost wrapper and looks up the base type once, so later ofType steps just
// carry the pointer along. The address of ref is kept, so callers pass the member of a schema
// record. The name must resolve in the schema, because kind dereferences named once the wrappers
// are used up.
Output view_of(const Schema& schema, const TypeRef& ref) {
    return Output::object(TypeView{schema.find_type(ref.name), &ref, 0});
}

// For a type that is named directly, with no wrappers around it. The pointer must not be null;
// callers whose lookup may find nothing test it first and return a null Output instead.
Output view_of(const Type* t) {
    return Output::object(TypeView{t, nullptr, 0});
}

// Only an explicit boolean true counts. A missing argument or a value of another type reads as
// false, the same as the default declared in deprecated_arg().
bool include_deprecated(const ResolveContext& c) {
    const auto* v = c.arg("includeDeprecated");
    return v && v->is_bool() && v->get_bool();
}

// Works only for resolvers on __Type, whose parent is stored as a TypeView by value. The other
// introspection types store a pointer to the schema record and read it through their own small
// lambdas.
const TypeView& view(const ResolveContext& c) {
    return *c.parent_as<TypeView>();
}

// Shared by field arguments, directive arguments and input fields. It hands out pointers to the
// elements, so the vector must be the one held by the schema and not a local copy.
Output input_values(const std::vector<InputValue>& values) {
    std::vector<Output> out;
    out.reserve(values.size());
    // The loop variable has to be a reference, since its address is stored. Constness matters too:
    // &v must be a const InputValue*, the very type input_value_type() asks parent_as for.
    for (const auto& v : values)
        out.push_back(Output::object(&v));
    return Output::list(std::move(out));
}

// Shorthand for the tables below. Type strings such as "[__Type!]!" turn into a TypeRef at the
// call, and the result has neither a description nor a deprecation, so introspection shows these
// fields as current.
Field field(std::string name, TypeRef type, SyncResolver resolve,
            std::vector<InputValue> args = {}) {
    return Field{.name = std::move(name),
                 .type = std::move(type),
                 .args = std::move(args),
                 .resolve = std::move(resolve)};
}

// Builds a fresh list on each call, because every field owns its arguments. The default of false
// is what clients see in defaultValue for this argument.
std::vector<InputValue> deprecated_arg() {
    return {{.name = "includeDeprecated",
             .type = "Boolean",
             .default_value = boost::json::value(false)}};
}

// Sets only what an introspection object needs. Interfaces, possible types and enum values keep
// their defaults, so these types list no interfaces when they are introspected themselves.
Type object(std::string name, std::string description, std::vector<Field> fields) {
    Type t;
    t.kind = TypeKind::Object;
    t.name = std::move(name);
    t.description = std::move(description);
    t.fields = std::move(fields);
    return t;
}

// These resolvers never look at their parent; they take everything from c.schema(). This is why
// schema_meta_field() can return a mere placeholder as the object.
Type schema_type() {
    return object(
        "__Schema",
        "A GraphQL Schema defines the capabilities of a GraphQL server. It exposes all available "
        "types and directives on the server, as well as the entry points for query, mutation, and "
        "subscription operations.",
        {
            field("description", "String",
                  [](const ResolveContext&) -> Result { return Output(); }),
            field("types", "[__Type!]!",
                  [](const ResolveContext& c) -> Result {
                      std::vector<Output> out;
                      // Passes on whatever the schema lists, in the order it lists it, with no
                      // filtering here.
                      for (const auto* t : c.schema().types())
                          out.push_back(view_of(t));
                      return Output::list(std::move(out));
                  }),
            field("queryType", "__Type!",
                  [](const ResolveContext& c) -> Result {
                      // The query root comes back as a reference, so there is no null case, which
                      // fits the non-null "__Type!" of this field. The mutation and subscription
                      // roots are pointers and may be absent.
                      return view_of(&c.schema().query_type());
                  }),
            field("mutationType", "__Type",
                  [](const ResolveContext& c) -> Result {
                      // A schema without mutations gives a null pointer here, which must become a
                      // null Output before view_of, or kind would later dereference it.
                      const Type* t = c.schema().mutation_type();
                      return t ? view_of(t) : Output();
                  }),
            field("subscriptionType", "__Type",
                  [](const ResolveContext& c) -> Result {
                      const Type* t = c.schema().subscription_type();
                      return t ? view_of(t) : Output();
                  }),
            field("directives", "[__Directive!]!",
                  [](const ResolveContext& c) -> Result {
                      std::vector<Output> out;
                      // The schema supplies directives as pointers already, so d itself is stored,
                      // not its address; directive_type() reads it back as a const Directive*.
                      for (const auto* d : c.schema().directives())
                          out.push_back(Output::object(d));
                      return Output::list(std::move(out));
                  }),
        });
}

Type type_type() {
    // Gives null for a list or non-null level, so fields that describe a named type answer null
    // there instead of leaking details of the type underneath. The resolvers capture this lambda
    // by copy because they outlive this function.
    auto named_only = [](const ResolveContext& c) -> const Type* {
        const auto& v = view(c);
        return v.wrapped() ? nullptr : v.named;
    };
    return object(
        "__Type",
        "The fundamental unit of any GraphQL Schema is the type. There are many kinds of types in "
        "GraphQL as represented by the `__TypeKind` enum.\n\nDepending on the kind of a type, "
        "certain fields describe information about that type. Scalar types provide no information "
        "beyond a name, description and optional `specifiedByURL`, while Enum types provide their "
        "values. Object and Interface types provide the fields they describe. Abstract types, "
        "Union and Interface, provide the Object types possible at runtime. List and NonNull types "
        "compose other types.",
        {
            field("kind", "__TypeKind!",
                  [](const ResolveContext& c) -> Result {
                      const auto& v = view(c);
                      // The wrapper has to be tested before the named type. Otherwise "[Int!]"
                      // would report SCALAR at all three levels instead of LIST, NON_NULL and then
                      // SCALAR.
                      if (v.wrapped()) {
                          return Output(v.ref->wraps[v.depth] == TypeRef::Wrap::List ? "LIST"
                                                                                     : "NON_NULL");
                      }
                      // The text must be one of the names that introspection_types() registers for
                      // __TypeKind, so a new TypeKind needs an entry there as well.
                      return Output(std::string(to_string(v.named->kind)));
                  }),
            field("name", "String",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      return t ? Output(t->name) : Output();
                  }),
            field("description", "String",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      return t ? text_or_null(t->description) : Output();
                  }),
            field("specifiedByURL", "String",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      return t ? text_or_null(t->specified_by) : Output();
                  }),
            field(
                "fields", "[__Field!]",
                [named_only](const ResolveContext& c) -> Result {
                    const Type* t = named_only(c);
                    // Kinds that cannot have fields answer null, not an empty list. The null test
                    // comes first, as t is null for wrappers.
                    if (!t || (t->kind != TypeKind::Object && t->kind != TypeKind::Interface)) {
                        return Output();
                    }
                    bool all = include_deprecated(c);
                    std::vector<Output> out;
                    for (const auto& f : t->fields) {
                        // With three fields of which one is deprecated, the default call returns
                        // two and includeDeprecated: true returns all three. The address of the
                        // schema's own field is stored, not a copy.
                        if (all || !f.deprecation)
                            out.push_back(Output::object(&f));
                    }
                    return Output::list(std::move(out));
                },
                deprecated_arg()),
            field("interfaces", "[__Type!]",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      if (!t || (t->kind != TypeKind::Object && t->kind != TypeKind::Interface)) {
                          return Output();
                      }
                      std::vector<Output> out;
                      for (const auto& i : t->interfaces) {
                          // Interfaces are recorded by name, so each one needs a lookup, and each
                          // name must belong to a type in the schema. The possible types below are
                          // held as pointers and need none.
                          out.push_back(view_of(c.schema().find_type(i)));
                      }
                      return Output::list(std::move(out));
                  }),
            field("possibleTypes", "[__Type!]",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      // Only abstract types have a set of possible types; other kinds and wrappers
                      // answer null.
                      if (!t || !t->is_abstract())
                          return Output();
                      std::vector<Output> out;
                      for (const auto* p : t->possible_types)
                          out.push_back(view_of(p));
                      return Output::list(std::move(out));
                  }),
            field(
                "enumValues", "[__EnumValue!]",
                [named_only](const ResolveContext& c) -> Result {
                    const Type* t = named_only(c);
                    if (!t || t->kind != TypeKind::Enum)
                        return Output();
                    bool all = include_deprecated(c);
                    std::vector<Output> out;
                    for (const auto& v : t->values) {
                        // Same filter as for fields: deprecated values are left out unless asked
                        // for. The stored pointer is read back in enum_value_type().
                        if (all || !v.deprecation)
                            out.push_back(Output::object(&v));
                    }
                    return Output::list(std::move(out));
                },
                deprecated_arg()),
            field(
                "inputFields", "[__InputValue!]",
                [named_only](const ResolveContext& c) -> Result {
                    const Type* t = named_only(c);
                    if (!t || t->kind != TypeKind::InputObject)
                        return Output();
                    return input_values(t->input_fields);
                },
                deprecated_arg()),
            field("ofType", "__Type",
                  [](const ResolveContext& c) -> Result {
                      const auto& v = view(c);
                      // This ends the chain: a named type has no inner type, so a client following
                      // ofType stops at null.
                      if (!v.wrapped())
                          return Output();
                      // Moves one wrapper inwards by making a new view and leaves the parent view
                      // untouched. For "[Int!]" the depths run 0, 1, 2, and at 2 wrapped() turns
                      // false and the view shows Int.
                      return Output::object(TypeView{v.named, v.ref, v.depth + 1});
                  }),
            field("isOneOf", "Boolean",
                  [named_only](const ResolveContext& c) -> Result {
                      const Type* t = named_only(c);
                      // Three outcomes: null for wrappers and for kinds other than input objects,
                      // false for an ordinary input object, true for one marked one_of.
                      if (!t || t->kind != TypeKind::InputObject)
                          return Output();
                      return Output(t->one_of);
                  }),
        });
}

Type field_type() {
    // The parent holds a pointer, so parent_as gives a pointer to that pointer and one dereference
    // yields the schema's record. The type must match what the "fields" resolver stored.
    auto f = [](const ResolveContext& c) { return *c.parent_as<const Field*>(); };
    return object(
        "__Field",
        "Object and Interface types are described by a list of Fields, each of which has a name, "
        "potentially a list of arguments, and a return type.",
        {
            field("name", "String!",
                  [f](const ResolveContext& c) -> Result { return Output(f(c)->name); }),
            field(
                "description", "String",
                [f](const ResolveContext& c) -> Result { return text_or_null(f(c)->description); }),
            field(
                "args", "[__InputValue!]!",
                [f](const ResolveContext& c) -> Result { return input_values(f(c)->args); },
                deprecated_arg()),
            field(
                "type", "__Type!",
                [f](const ResolveContext& c) -> Result { return view_of(c.schema(), f(c)->type); }),
            field("isDeprecated", "Boolean!",
                  [f](const ResolveContext& c) -> Result {
                      // Tests presence only, so a field deprecated with an empty reason still
                      // reports true.
                      return Output(f(c)->deprecation.has_value());
                  }),
            field(
                "deprecationReason", "String",
                [f](const ResolveContext& c) -> Result { return deprecation(f(c)->deprecation); }),
        });
}

Type input_value_type() {
    // Serves arguments and input fields alike, since both reach this type through input_values().
    auto v = [](const ResolveContext& c) { return *c.parent_as<const InputValue*>(); };
    return object(
        "__InputValue",
        "Arguments provided to Fields or Directives and the input fields of an InputObject are "
        "represented as Input Values which describe their type and optionally a default value.",
        {
            field("name", "String!",
                  [v](const ResolveContext& c) -> Result { return Output(v(c)->name); }),
            field(
                "description", "String",
                [v](const ResolveContext& c) -> Result { return text_or_null(v(c)->description); }),
            field(
                "type", "__Type!",
                [v](const ResolveContext& c) -> Result { return view_of(c.schema(), v(c)->type); }),
            field("defaultValue", "String",
                  [v](const ResolveContext& c) -> Result {
                      const InputValue* iv = v(c);
                      // No default is reported as null. A default that is itself the value null is
                      // present, so it goes on to be printed as a literal.
                      if (!iv->default_value)
                          return Output();
                      // The stored default is coerced to the argument's type before printing. If
                      // that fails, the raw value is printed instead, so a default that does not
                      // coerce does not fail the introspection query.
                      auto coerced =
                          coerce_value(c.schema(), iv->type, *iv->default_value, iv->wide_int);
                      // The result is a string holding a GraphQL literal, not a JSON value. The
                      // type is needed for printing because JSON alone cannot tell an enum name
                      // from a string: both are JSON strings, but only the latter is quoted in
                      // GraphQL.
                      return Output(print_literal(c.schema(), iv->type,
                                                  coerced ? *coerced : *iv->default_value));
                  }),
            field("isDeprecated", "Boolean!",
                  [](const ResolveContext&) -> Result { return Output(false); }),
            field("deprecationReason", "String",
                  [](const ResolveContext&) -> Result { return Output(); }),
        });
}

Type enum_value_type() {
    // Pairs with the const EnumValue* stored by the enumValues resolver; changing the stored type
    // on one side requires the same change on the other.
    auto v = [](const ResolveContext& c) { return *c.parent_as<const EnumValue*>(); };
    return object(
        "__EnumValue",
        "One possible value for a given Enum. Enum values are unique values, not a placeholder "
        "for a string or numeric value. However an Enum value is returned in a JSON response as a "
        "string.",
        {
            field("name", "String!",
                  [v](const ResolveContext& c) -> Result { return Output(v(c)->name); }),
            field(
                "description", "String",
                [v](const ResolveContext& c) -> Result { return text_or_null(v(c)->description); }),
            field("isDeprecated", "Boolean!",
                  [v](const ResolveContext& c) -> Result {
                      return Output(v(c)->deprecation.has_value());
                  }),
            field(
                "deprecationReason", "String",
                [v](const ResolveContext& c) -> Result { return deprecation(v(c)->deprecation); }),
        });
}

Type directive_type() {
    // Reads the pointer placed by the "directives" resolver of __Schema, which is the only place
    // here that hands out directives.
    auto d = [](const ResolveContext& c) { return *c.parent_as<const Directive*>(); };
    return object(
        "__Directive",
        "A Directive provides a way to describe alternate runtime execution and type validation "
        "behavior in a GraphQL document.\n\nIn some cases, you need to provide options to alter "
        "GraphQL's execution behavior in ways field arguments will not suffice, such as "
        "conditionally including or skipping a field. Directives provide this by describing "
        "additional information to the executor.",
        {
            field("name", "String!",
                  [d](const ResolveContext& c) -> Result { return Output(d(c)->name); }),
            field(
                "description", "String",
                [d](const ResolveContext& c) -> Result { return text_or_null(d(c)->description); }),
            field("isRepeatable", "Boolean!",
                  [d](const ResolveContext& c) -> Result { return Output(d(c)->repeatable); }),
            field("locations", "[__DirectiveLocation!]!",
                  [d](const ResolveContext& c) -> Result {
                      std::vector<Output> out;
                      // Locations are returned as enum names, so each text must appear in the
                      // __DirectiveLocation list at the end of introspection_types().
                      for (auto l : d(c)->locations)
                          out.push_back(Output(std::string(to_string(l))));
                      return Output::list(std::move(out));
                  }),
            field(
                "args", "[__InputValue!]!",
                [d](const ResolveContext& c) -> Result { return input_values(d(c)->args); },
                deprecated_arg()),
        });
}

// Takes pairs of name and description and keeps their order. No deprecation is set, so every value
// shows up in enumValues even without includeDeprecated.
Type enumeration(std::string name, std::string description,
                 std::vector<std::pair<std::string, std::string>> values) {
    Type t;
    t.kind = TypeKind::Enum;
    t.name = std::move(name);
    t.description = std::move(description);
    for (auto& [n, d] : values)
        t.values.push_back({.name = n, .description = d});
    return t;
}

}  // namespace

// The types refer to each other by name, as in "[__Field!]", so they may be added in any order,
// but each name used has to end up in the schema. String and Boolean are used as well but not
// built here, so they must come from elsewhere.
std::vector<Type> introspection_types() {
    std::vector<Type> out;
    out.push_back(schema_type());
    out.push_back(type_type());
    out.push_back(enumeration(
        "__TypeKind", "An enum describing what kind of type a given `__Type` is.",
        {{"SCALAR", "Indicates this type is a scalar."},
         {"OBJECT",
          "Indicates this type is an object. `fields` and `interfaces` are valid fields."},
         {"INTERFACE",
          "Indicates this type is an interface. `fields`, `interfaces`, and `possibleTypes` are "
          "valid fields."},
         {"UNION", "Indicates this type is a union. `possibleTypes` is a valid field."},
         {"ENUM", "Indicates this type is an enum. `enumValues` is a valid field."},
         {"INPUT_OBJECT",
          "Indicates this type is an input object. `inputFields` is a valid field."},
         {"LIST", "Indicates this type is a list. `ofType` is a valid field."},
         {"NON_NULL", "Indicates this type is a non-null. `ofType` is a valid field."}}));
    out.push_back(field_type());
    out.push_back(input_value_type());
    out.push_back(enum_value_type());
    out.push_back(directive_type());
    // These names are the range of the "locations" field. Adding a directive location means adding
    // it here too, spelled as to_string spells it.
    out.push_back(enumeration(
        "__DirectiveLocation",
        "A Directive can be adjacent to many parts of the GraphQL language, a "
        "__DirectiveLocation describes one such possible adjacencies.",
        {{"QUERY", "Location adjacent to a query operation."},
         {"MUTATION", "Location adjacent to a mutation operation."},
         {"SUBSCRIPTION", "Location adjacent to a subscription operation."},
         {"FIELD", "Location adjacent to a field."},
         {"FRAGMENT_DEFINITION", "Location adjacent to a fragment definition."},
         {"FRAGMENT_SPREAD", "Location adjacent to a fragment spread."},
         {"INLINE_FRAGMENT", "Location adjacent to an inline fragment."},
         {"VARIABLE_DEFINITION", "Location adjacent to a variable definition."},
         {"SCHEMA", "Location adjacent to a schema definition."},
         {"SCALAR", "Location adjacent to a scalar definition."},
         {"OBJECT", "Location adjacent to an object type definition."},
         {"FIELD_DEFINITION", "Location adjacent to a field definition."},
         {"ARGUMENT_DEFINITION", "Location adjacent to an argument definition."},
         {"INTERFACE", "Location adjacent to an interface definition."},
         {"UNION", "Location adjacent to a union definition."},
         {"ENUM", "Location adjacent to an enum definition."},
         {"ENUM_VALUE", "Location adjacent to an enum value definition."},
         {"INPUT_OBJECT", "Location adjacent to an input object type definition."},
         {"INPUT_FIELD_DEFINITION", "Location adjacent to an input object field definition."}}));
    return out;
}

// Entry point for a query's __schema field. It returns a non-null dummy object because the type is
// "__Schema!": a null would be an error, whereas any object lets execution go on to the resolvers
// of schema_type().
Field schema_meta_field() {
    return Field{.name = "__schema",
                 .type = "__Schema!",
                 .description = "Access the current type schema of this server.",
                 .resolve = [](const ResolveContext&) -> Result {
                     return Output::object(0);  // the schema itself is read from the context
                 }};
}

Field type_meta_field() {
    return Field{.name = "__type",
                 .type = "__Type",
                 .args = {{.name = "name", .type = "String!"}},
                 .description = "Request the type information of a single type.",
                 .resolve = [](const ResolveContext& c) -> Result {
                     const auto* name = c.arg("name");
                     // Guards get_string(), which needs a string value. An absent or non-string
                     // name gives null and not an error.
                     if (!name || !name->is_string())
                         return Output();
                     // An unknown name is an ordinary answer of null, which the nullable "__Type"
                     // allows. A match gives a view without a reference, so it starts at the named
                     // type and its ofType is null.
                     const Type* t = c.schema().find_type(name->get_string());
                     return t ? view_of(t) : Output();
                 }};
}

}  // namespace graphql::detail
