#pragma once

// The type system: types declared as plain records, gathered by a
// `SchemaBuilder`, checked and frozen by `build` into a shared `Schema`.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "graphql/error.hpp"
#include "graphql/value.hpp"

namespace graphql {

namespace asio = boost::asio;

class ResolveContext;
class ExtensionContext;
class ExtensionFactory;
class SubscriptionStream;
struct Type;
namespace ast {
struct Field;
}  // namespace ast

// A reference to a type as written in a field or argument: a named type
// wrapped in lists and non-null markers, outermost first. Built from its
// GraphQL text ("[String!]!"); a text that does not read is kept as invalid
// and refused by `build`.
struct TypeRef {
    enum class Wrap : std::uint8_t { List, NonNull };
    std::string name;
    std::vector<Wrap> wraps;

    TypeRef() = default;
    TypeRef(const char* text);
    TypeRef(std::string_view text);
    TypeRef(const std::string& text) : TypeRef(std::string_view(text)) {}

    bool valid() const { return !name.empty(); }
    bool is_non_null() const { return !wraps.empty() && wraps.front() == Wrap::NonNull; }
    bool is_list() const { return !wraps.empty() && wraps.front() == Wrap::List; }
    bool is_named() const { return wraps.empty(); }
    // The type inside the outermost wrapper.
    TypeRef inner() const;
    // The type without its outermost non-null marker (itself when nullable).
    TypeRef nullable() const;
    friend bool operator==(const TypeRef&, const TypeRef&) = default;
};
std::string to_string(const TypeRef& type);

enum class TypeKind : std::uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
std::string_view to_string(TypeKind kind);

// An argument of a field or directive, or a field of an input object. The
// default is written as a variable would carry it (an enum value as its name
// in a string) and is coerced against `type` when the schema is built.
struct InputValue {
    std::string name;
    TypeRef type;
    std::optional<boost::json::value> default_value;
    std::string description;
    // An `Int` (or list of them) that carries 64 bits: values past the
    // 32-bit range are read whole, also from a variable declared `Int`
    // that the operation uses here. The schema still calls the type `Int`.
    bool wide_int = false;

    // Filled by `build` on field arguments: the input object of the
    // argument's type when it parses its values itself.
    const Type* parsed_by_ = nullptr;
};

using SyncResolver = std::function<std::expected<Output, Error>(const ResolveContext&)>;
using AsyncResolver =
    std::function<asio::awaitable<std::expected<Output, Error>>(const ResolveContext&)>;
// A subscription root field: makes the stream of source values, each of which
// is then resolved like a query field's value.
using Subscriber =
    std::function<asio::awaitable<std::expected<SubscriptionStream, Error>>(const ResolveContext&)>;

struct Field {
    std::string name;
    TypeRef type;
    std::vector<InputValue> args;
    std::string description;
    std::optional<std::string> deprecation;  // the reason; set means deprecated
    // Cost of selecting this field for the complexity limit; unset counts 1.
    std::optional<unsigned> cost;
    // A cost that depends on the field's arguments as the document writes
    // them (a variable's value is not known yet); when set it is counted
    // instead of `cost`, with the cost of the selected sub-fields beside.
    std::function<unsigned(const ast::Field&)> cost_of;
    // At most one of the two resolvers is set, unless `at_once` is. With
    // neither, the field reads the member of the same name from a JSON
    // object parent (null otherwise).
    SyncResolver resolve;
    AsyncResolver resolve_async;
    // With both resolvers set: chooses one for each request before it runs,
    // from what the request carries. True takes `resolve`, for a request
    // that holds what the field answers from (so the request may answer at
    // once), false `resolve_async`. Both give the field's answer.
    std::function<bool(const ExtensionContext&)> at_once;
    Subscriber subscribe;  // only on fields of the subscription root
    // An `Int` field (or list of them) that carries 64 bits: values past the
    // 32-bit range are written whole. The schema still calls the type `Int`.
    bool wide_int = false;
};

struct EnumValue {
    std::string name;
    std::string description;
    std::optional<std::string> deprecation;
};

// How a literal in a document was written, for a scalar's literal parser.
enum class LiteralKind : std::uint8_t { Int, Float, String, Boolean, Null, Enum, List, Object };

// The hooks of a custom scalar. Each gives back the coerced value, or the
// reason it cannot ("Failed to parse \"T\": " is put in front by the engine).
// Without `parse_literal`, a literal is handed to `parse_value` as JSON.
struct ScalarHooks {
    std::function<std::expected<boost::json::value, std::string>(const boost::json::value&)>
        parse_value;
    std::function<std::expected<boost::json::value, std::string>(const boost::json::value&,
                                                                 LiteralKind)>
        parse_literal;
    std::function<std::expected<boost::json::value, std::string>(const boost::json::value&)>
        serialize;
};

// Why an input object's own parse refused a value: the message of the field
// error and its extensions, both as they stand.
struct InputFailure {
    std::string message;
    boost::json::object extensions;
};

// The own parse of an input object, for inputs whose values must never be
// echoed in an error nor kept as JSON (secrets). Literals are still
// validated against the declared fields, but nothing is coerced: a variable
// of such a type is kept as sent, and when an argument of the type is read,
// the value as sent (the variable's value, or the literal as JSON with the
// variables inside it put in and absent ones left out) is handed over here.
// The parse may take its strings over and wipe them. It gives the record the
// resolver reads with `ResolveContext::input<T>` (an `std::any` holding a
// `std::shared_ptr<T>`, see `parsed_input`); a failure fails the field with
// its message and extensions, located at the argument's value. Such a type
// may only be the type of a field argument (nullable or not).
using InputParser = std::function<std::expected<std::any, InputFailure>(boost::json::value& raw)>;

template <class T>
std::any parsed_input(T value) {
    return std::any(std::make_shared<T>(std::move(value)));
}

// Gives the concrete object type name of a value of an interface or union,
// for values that do not name it themselves.
using TypeResolver = std::function<std::string(const Output&)>;

struct Type {
    TypeKind kind = TypeKind::Object;
    std::string name;
    std::string description;
    std::vector<Field> fields;             // Object, Interface
    std::vector<std::string> interfaces;   // Object, Interface
    std::vector<std::string> members;      // Union
    std::vector<EnumValue> values;         // Enum, in declared order
    std::vector<InputValue> input_fields;  // InputObject
    bool one_of = false;                   // InputObject: exactly one field given
    InputParser parse_input;               // InputObject: reads its values itself
    ScalarHooks scalar;                    // Scalar
    std::string specified_by;              // Scalar: its specification address
    TypeResolver resolve_type;             // Interface, Union
    // The C++ record this type was made from. Registering the same name again
    // from the same origin is a no-op; from another origin it is refused.
    std::optional<std::type_index> origin;

    // Filled by `build`:
    std::vector<const Type*> possible_types;  // Interface, Union: the object types
    const Field* field(std::string_view name) const;
    const EnumValue* enum_value(std::string_view name) const;
    const InputValue* input_field(std::string_view name) const;
    bool is_leaf() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum; }
    bool is_abstract() const { return kind == TypeKind::Interface || kind == TypeKind::Union; }
    bool is_input() const {
        return kind == TypeKind::Scalar || kind == TypeKind::Enum || kind == TypeKind::InputObject;
    }
    bool is_output() const { return kind != TypeKind::InputObject; }

    std::unordered_map<std::string_view, std::size_t> index_;  // filled by `build`
};

enum class DirectiveLocation : std::uint8_t {
    Query,
    Mutation,
    Subscription,
    Field,
    FragmentDefinition,
    FragmentSpread,
    InlineFragment,
    VariableDefinition,
    Schema,
    Scalar,
    Object,
    FieldDefinition,
    ArgumentDefinition,
    Interface,
    Union,
    Enum,
    EnumValue,
    InputObject,
    InputFieldDefinition,
};
std::string_view to_string(DirectiveLocation location);

struct Directive {
    std::string name;
    std::string description;
    std::vector<DirectiveLocation> locations;
    std::vector<InputValue> args;
    bool repeatable = false;
};

enum class Introspection : std::uint8_t { Enabled, Disabled, Only };

// Parsed and validated documents kept by their query text, so that a text
// sent again is neither parsed nor validated again (its request still goes
// through every extension hook, operation selection and variable coercion).
// The bounds hold for the whole schema, over all threads; the least used
// documents make room. `entries` 0: none is kept.
struct DocumentCacheOptions {
    std::size_t entries = 1024;
    std::size_t bytes = 16 * 1024 * 1024;
    // Longer texts are parsed for each request.
    std::size_t max_text = 64 * 1024;
};

struct SchemaOptions {
    std::optional<unsigned> depth_limit;
    std::optional<unsigned> complexity_limit;
    bool suggestions = true;  // "Did you mean …?" in validation messages
    Introspection introspection = Introspection::Enabled;
    DocumentCacheOptions document_cache;
};

// Gathers the declarations of one schema. Adding checks name uniqueness at
// once; everything else is checked by `build`.
class SchemaBuilder {
  public:
    SchemaBuilder();

    // Adds a type. A name already taken by a type of another origin (or with
    // no origin) is recorded as a build error; from the same origin it is
    // ignored, so a shared type may be registered by each of its users.
    SchemaBuilder& add(Type type);
    SchemaBuilder& add(Directive directive);
    SchemaBuilder& query(std::string type_name);
    SchemaBuilder& mutation(std::string type_name);
    SchemaBuilder& subscription(std::string type_name);
    SchemaBuilder& options(SchemaOptions options);
    SchemaBuilder& extension(std::shared_ptr<const ExtensionFactory> factory);
    // Shared data every resolver can read by type.
    Data& data() { return data_; }

  private:
    friend struct SchemaBuild;
    std::vector<Type> types_;
    std::vector<Directive> directives_;
    std::string query_ = "Query";
    std::string mutation_;
    std::string subscription_;
    SchemaOptions options_;
    std::vector<std::shared_ptr<const ExtensionFactory>> extensions_;
    Data data_;
    std::vector<std::string> errors_;
};

struct SchemaError {
    std::vector<std::string> problems;
};
std::string to_string(const SchemaError& error);

namespace detail {
struct SchemaData;
}

// A checked, immutable schema, shared by handle.
class Schema {
  public:
    const Type* find_type(std::string_view name) const;
    const Directive* find_directive(std::string_view name) const;
    const Type& query_type() const;
    const Type* mutation_type() const;
    const Type* subscription_type() const;
    // Every type that is reachable from the roots, in registration order,
    // the built-in scalars and introspection types included.
    const std::vector<const Type*>& types() const;
    const std::vector<const Directive*>& directives() const;
    const SchemaOptions& options() const;
    const std::vector<std::shared_ptr<const ExtensionFactory>>& extensions() const;
    const Data& data() const;
    // Whether `sub` can stand where `super` is expected (same type, an
    // implementation of an interface, or a member of a union).
    bool is_possible(const Type& super, const Type& sub) const;
    bool is_sub_type(const TypeRef& sub, const TypeRef& super) const;
    // The field named on a type, including __typename, __schema and __type.
    const Field* field_of(const Type& type, std::string_view name) const;

    const detail::SchemaData& impl() const { return *data_; }

  private:
    friend struct SchemaBuild;
    std::shared_ptr<const detail::SchemaData> data_;
};

// Checks the declarations (names, references, kinds in input and output
// places, interface implementations, union members, one-of input objects,
// input object cycles, defaults), drops the types no root reaches, and
// freezes the rest.
std::expected<Schema, SchemaError> build(SchemaBuilder builder);

}  // namespace graphql
