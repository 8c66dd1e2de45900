#pragma once

// The syntax tree of an executable document. Names and literal texts are
// views into the document's own copy of the source (or into its arena, for
// strings whose escapes were decoded), so a `Document` must outlive every
// view taken from it. Lists live in the document's arena.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "graphql/error.hpp"

namespace graphql::ast {

template <class T>
using List = std::pmr::vector<T>;

enum class ValueKind : std::uint8_t {
    Variable,
    Int,
    Float,
    String,
    Boolean,
    Null,
    Enum,
    List,
    Object
};

struct ObjectField;

// A value as written: a literal, or a variable reference (in which case
// `text` is the variable's name without "$").
struct Value {
    ValueKind kind = ValueKind::Null;
    Location location;
    // Variable: the name; Int, Float: the literal as written; String: the
    // decoded contents; Enum: the name. Empty otherwise.
    std::string_view text;
    bool boolean = false;      // Boolean
    bool block = false;        // String: written as a block string
    List<Value> list;          // List
    List<ObjectField> fields;  // Object, in written order

    bool is_variable() const { return kind == ValueKind::Variable; }
};

struct ObjectField {
    std::string_view name;
    Location location;
    Value value;
};

struct Argument {
    std::string_view name;
    Location location;
    Value value;
};

struct Directive {
    std::string_view name;
    Location location;
    List<Argument> arguments;
};

// A type as written in a variable definition: a named type wrapped in list
// and non-null markers, outermost first ("[Int!]!" is NonNull, List, NonNull
// around "Int").
enum class Wrap : std::uint8_t { List, NonNull };
struct Type {
    std::string_view name;
    List<Wrap> wraps;
    Location location;

    bool is_non_null() const { return !wraps.empty() && wraps.front() == Wrap::NonNull; }
};

struct Field;
struct FragmentSpread;
struct InlineFragment;
using Selection = std::variant<Field, FragmentSpread, InlineFragment>;

struct SelectionSet {
    Location location;  // the opening brace; unset when there is no set
    List<Selection> selections;

    bool empty() const { return selections.empty(); }
};

struct Field {
    std::string_view alias;  // empty without an alias
    std::string_view name;
    Location location;  // the alias when there is one, else the name
    List<Argument> arguments;
    List<Directive> directives;
    SelectionSet selection_set;

    std::string_view response_key() const { return alias.empty() ? name : alias; }
};

struct FragmentSpread {
    std::string_view name;
    Location location;  // the "..."
    List<Directive> directives;
    Location name_location;
};

struct InlineFragment {
    std::string_view type_condition;  // empty without one
    Location location;                // the "..."
    Location type_condition_location;
    List<Directive> directives;
    SelectionSet selection_set;
};

enum class OperationType : std::uint8_t { Query, Mutation, Subscription };
std::string_view to_string(OperationType type);

struct VariableDefinition {
    std::string_view name;  // without "$"
    Location location;      // the "$"
    Type type;
    std::optional<Value> default_value;
    List<Directive> directives;
    Location name_location;
};

struct OperationDefinition {
    OperationType operation = OperationType::Query;
    std::string_view name;  // empty for an anonymous operation
    Location location;      // the keyword, or the "{" of the shorthand form
    List<VariableDefinition> variables;
    List<Directive> directives;
    SelectionSet selection_set;
    Location name_location;  // unset for an anonymous operation
};

struct FragmentDefinition {
    std::string_view name;
    std::string_view type_condition;
    Location location;  // the "fragment" keyword
    Location type_condition_location;
    List<Directive> directives;
    SelectionSet selection_set;
    Location name_location;
};

// A schema, type or directive definition or extension. It is read so that
// its syntax is checked, but only what names it is kept: documents that hold
// one are refused by validation.
struct TypeSystemDefinition {
    enum class Kind : std::uint8_t { Schema, SchemaExtension, Type, TypeExtension, Directive };
    Kind kind = Kind::Type;
    std::string_view name;  // empty for schema definitions and extensions
    Location location;
};

using Definition = std::variant<OperationDefinition, FragmentDefinition, TypeSystemDefinition>;

// A parsed document: a handle on a tree that is never changed once the
// parser has made it, so that several handles (`share`) may read one tree at
// once, from any thread. The tree owns the arena its lists live in and the
// copy of the source its names point into; everything it holds is in the
// arena, so it is released with the arena as a whole instead of node by node.
class Document {
  public:
    // An empty document whose first arena block suits a source of about
    // `source_size` bytes.
    explicit Document(std::size_t source_size = 0);
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    std::string_view source() const { return tree_ ? tree_->source : std::string_view(); }
    std::pmr::memory_resource* arena() const { return tree_ ? &tree_->arena : nullptr; }

    const List<Definition>& definitions() const {
        return tree_ ? tree_->definitions : empty_definitions();
    }

    // Look-ups over the definitions, in document order.
    std::vector<const OperationDefinition*> operations() const;
    const FragmentDefinition* fragment(std::string_view name) const;

    // Another handle on the same tree.
    Document share() const;
    bool same_tree(const Document& other) const { return tree_ == other.tree_; }
    // The memory the tree holds (its arena's blocks).
    std::size_t bytes() const { return tree_ ? tree_->upstream.bytes : 0; }

  private:
    friend struct DocumentBuilder;

    // A handle on no tree yet.
    explicit Document(std::nullptr_t) {}

    // Counts what the arena takes, for those that bound what they keep.
    struct Counted final : std::pmr::memory_resource {
        std::size_t bytes = 0;
        void* do_allocate(std::size_t n, std::size_t align) override {
            void* p = std::pmr::new_delete_resource()->allocate(n, align);
            bytes += n;
            return p;
        }
        // A document's strings may be secrets written inline (a password
        // of a sign-in): its blocks are zeroed before they are freed.
        void do_deallocate(void* p, std::size_t n, std::size_t align) override {
            explicit_bzero(p, n);
            std::pmr::new_delete_resource()->deallocate(p, n, align);
        }
        bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
            return this == &other;
        }
    };
    struct Tree {
        explicit Tree(std::size_t first_block) : arena(first_block, &upstream) {
            ::new (&definitions) List<Definition>(&arena);
        }
        Tree(const Tree&) = delete;
        ~Tree() {}

        // Declared first so that they are destroyed last.
        Counted upstream;
        std::pmr::monotonic_buffer_resource arena;
        std::string_view source;
        // Never destroyed: its memory is the arena's (see above).
        union {
            List<Definition> definitions;
        };
    };
    static const List<Definition>& empty_definitions();

    std::shared_ptr<Tree> tree_;
};

// What the parser alone uses to fill a document it has just made, before
// anyone else holds it.
struct DocumentBuilder {
    // Copies `text` into the arena and makes it the document's source.
    static std::string_view adopt_source(Document& document, std::string_view text);
    // Keeps a string in the arena (decoded string literals).
    static std::string_view keep(Document& document, std::string_view text);
    static List<Definition>& definitions(Document& document) { return document.tree_->definitions; }
};

}  // namespace graphql::ast
