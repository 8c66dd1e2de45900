#include "graphql/execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "detail/coercion_detail.hpp"
#include "detail/document_cache.hpp"
#include "detail/result_tree.hpp"
#include "detail/schema_data.hpp"
#include "graphql/cancelled.hpp"
#include "graphql/coercion.hpp"
#include "graphql/extension.hpp"
#include "graphql/parser.hpp"
#include "graphql/subscription.hpp"
#include "graphql/validation.hpp"

namespace graphql {

namespace json = boost::json;

namespace detail {

struct PathNode {
    const PathNode* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
};

struct Collected;

// The field nodes of one response key on one object type, with what the
// request learns about them once (the definition, the coerced arguments, the
// selection below them per object type).
struct FieldGroup {
    std::string_view key;
    std::vector<const ast::Field*> nodes;
    const Field* def = nullptr;
    bool introspection_root = false;  // __schema or __type
    bool typename_field = false;
    std::int8_t sync = -1;  // unknown, no, yes
    // Whether its resolver waits on this request (see `Execution::waits`):
    // unknown, no, yes.
    mutable std::int8_t waits = -1;
    std::optional<std::expected<json::object, Error>> args;
    // What the arguments whose input objects parse themselves gave, by name.
    std::vector<std::pair<std::string_view, std::any>> inputs;
    const Type* named = nullptr;  // the named type of the field's type, once looked up
    const Type* owner = nullptr;  // the object type the group was collected on
    // The selection below the field on the object type it was last
    // completed with (most fields meet one object type only).
    const Type* sub_type = nullptr;
    Collected* sub = nullptr;
    // How the field is completed, settled the first time it is met: a
    // built-in scalar (possibly non-null) whose resolver answers at once is
    // written straight to its slot; anything else takes the general path.
    enum class Plan : std::uint8_t { Unplanned, General, Int, Float, String, Boolean };
    Plan plan = Plan::Unplanned;
};

struct Collected {
    std::vector<FieldGroup> groups;
    std::int8_t sync = -1;
    // The response keys in order, copied once into the result tree they
    // were made for (numbered by the execution) and shared by every object
    // of this selection in it.
    const std::string_view* keys = nullptr;
    std::uint64_t keys_tree = 0;
};

}  // namespace detail

namespace {

using detail::CachedDocument;
using detail::Collected;
using detail::DocumentCache;
using detail::FieldGroup;
using detail::Node;
using detail::PathNode;
using detail::ResultArena;
using detail::ResultTree;

std::string quote(std::string_view text) {
    return json::serialize(json::value(text));
}

Path to_path(const PathNode* node) {
    std::size_t n = 0;
    for (auto* p = node; p; p = p->parent)
        ++n;
    Path out(n);
    for (auto* p = node; p; p = p->parent) {
        --n;
        if (p->is_index) {
            out[n] = p->index;
        } else {
            out[n] = std::string(p->key);
        }
    }
    return out;
}

TypeRef to_type_ref(const ast::Type& t) {
    TypeRef r;
    r.name = std::string(t.name);
    for (auto w : t.wraps) {
        r.wraps.push_back(w == ast::Wrap::List ? TypeRef::Wrap::List : TypeRef::Wrap::NonNull);
    }
    return r;
}

// One level of a field's type reference, without copying it: completion
// walks the wrappers of the declared type for every value it writes.
struct TypeAt {
    const TypeRef* ref;
    std::size_t depth = 0;

    TypeAt(const TypeRef& r, std::size_t d = 0) : ref(&r), depth(d) {}
    bool is_non_null() const {
        return depth < ref->wraps.size() && ref->wraps[depth] == TypeRef::Wrap::NonNull;
    }
    bool is_list() const {
        return depth < ref->wraps.size() && ref->wraps[depth] == TypeRef::Wrap::List;
    }
    bool is_named() const { return depth >= ref->wraps.size(); }
    TypeAt inner() const { return TypeAt(*ref, depth + 1); }
    const std::string& name() const { return ref->name; }
};

struct CollectKeyHash {
    std::size_t operator()(const std::pair<const Type*, const void*>& k) const {
        return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
};

LiteralKind literal_kind(ast::ValueKind k) {
    switch (k) {
        case ast::ValueKind::Int:
            return LiteralKind::Int;
        case ast::ValueKind::Float:
            return LiteralKind::Float;
        case ast::ValueKind::String:
            return LiteralKind::String;
        case ast::ValueKind::Boolean:
            return LiteralKind::Boolean;
        case ast::ValueKind::Enum:
            return LiteralKind::Enum;
        case ast::ValueKind::List:
            return LiteralKind::List;
        case ast::ValueKind::Object:
            return LiteralKind::Object;
        default:
            return LiteralKind::Null;
    }
}

// A literal as JSON, for scalar hooks and messages. Variables inside read
// their coerced values (null when absent).
json::value literal_json(const ast::Value& v, const json::object* vars) {
    switch (v.kind) {
        case ast::ValueKind::Variable: {
            if (vars) {
                auto it = vars->find(v.text);
                if (it != vars->end())
                    return it->value();
            }
            return nullptr;
        }
        case ast::ValueKind::Int: {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
            if (ec == std::errc() && p == v.text.data() + v.text.size())
                return i;
            return std::strtod(std::string(v.text).c_str(), nullptr);
        }
        case ast::ValueKind::Float:
            return std::strtod(std::string(v.text).c_str(), nullptr);
        case ast::ValueKind::String:
        case ast::ValueKind::Enum:
            return json::string(v.text);
        case ast::ValueKind::Boolean:
            return v.boolean;
        case ast::ValueKind::Null:
            return nullptr;
        case ast::ValueKind::List: {
            json::array a;
            a.reserve(v.list.size());
            for (const auto& e : v.list)
                a.push_back(literal_json(e, vars));
            return a;
        }
        case ast::ValueKind::Object: {
            json::object o(v.fields.size());
            for (const auto& f : v.fields)
                o[f.name] = literal_json(f.value, vars);
            return o;
        }
    }
    return nullptr;
}

// A literal as sent, for an input object that parses its values itself:
// like `literal_json`, but a variable that was not provided leaves its
// object member out, as if it had not been written.
std::optional<json::value> raw_literal(const ast::Value& v, const json::object& vars) {
    switch (v.kind) {
        case ast::ValueKind::Variable: {
            auto it = vars.find(v.text);
            if (it == vars.end())
                return std::nullopt;
            return it->value();
        }
        case ast::ValueKind::List: {
            json::array a;
            a.reserve(v.list.size());
            for (const auto& e : v.list)
                a.push_back(raw_literal(e, vars).value_or(nullptr));
            return a;
        }
        case ast::ValueKind::Object: {
            json::object o(v.fields.size());
            for (const auto& f : v.fields) {
                if (auto member = raw_literal(f.value, vars))
                    o[f.name] = std::move(*member);
            }
            return o;
        }
        default:
            return literal_json(v, nullptr);
    }
}

bool parses_itself(const Schema& schema, const TypeRef& type) {
    const Type* t = schema.find_type(type.name);
    return t && t->kind == TypeKind::InputObject && t->parse_input;
}

// Whether a document holds a mutation: a mutation's text is never kept
// beyond its request, as its arguments are what the caller changes (a
// password among them).
bool has_mutation(const ast::Document& document) {
    for (const auto& d : document.definitions()) {
        const auto* op = std::get_if<ast::OperationDefinition>(&d);
        if (op && op->operation == ast::OperationType::Mutation)
            return true;
    }
    return false;
}

// How much of the stack below the end of a request is zeroed: more than its
// deepest calls reach. AddressSanitizer puts guard zones around every local,
// which makes the same calls reach about four times as deep.
#if defined(__SANITIZE_ADDRESS__)
#define PELKO_STACK_GROWS_WITH_GUARDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKO_STACK_GROWS_WITH_GUARDS 1
#endif
#endif
#ifdef PELKO_STACK_GROWS_WITH_GUARDS
constexpr std::size_t kBurnedStack = 4 * 32 * 1024;
#else
constexpr std::size_t kBurnedStack = 32 * 1024;
#endif

// Zeroes the stack below the caller's frame: a short string lives inside its
// value, and the values a request's calls moved through their frames stay
// there once the calls have returned.
[[gnu::noinline]] void burn_stack() {
    char room[kBurnedStack];
    explicit_bzero(room, sizeof room);
    asm volatile("" : : "r"(room) : "memory");
}

using detail::wipe_strings;

// The GraphQL text of a literal, for messages.
std::string literal_text(const ast::Value& v) {
    switch (v.kind) {
        case ast::ValueKind::Variable:
            return "$" + std::string(v.text);
        case ast::ValueKind::Int:
        case ast::ValueKind::Float:
        case ast::ValueKind::Enum:
            return std::string(v.text);
        case ast::ValueKind::String:
            return quote(v.text);
        case ast::ValueKind::Boolean:
            return v.boolean ? "true" : "false";
        case ast::ValueKind::Null:
            return "null";
        case ast::ValueKind::List: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.list.size(); ++i) {
                if (i)
                    out += ", ";
                out += literal_text(v.list[i]);
            }
            return out + "]";
        }
        case ast::ValueKind::Object: {
            std::string out = "{";
            for (std::size_t i = 0; i < v.fields.size(); ++i) {
                if (i)
                    out += ", ";
                out += std::string(v.fields[i].name) + ": " + literal_text(v.fields[i].value);
            }
            return out + "}";
        }
    }
    return "";
}

bool builtin_accepts(std::string_view scalar, LiteralKind kind) {
    if (scalar == "Int")
        return kind == LiteralKind::Int;
    if (scalar == "Float")
        return kind == LiteralKind::Int || kind == LiteralKind::Float;
    if (scalar == "String")
        return kind == LiteralKind::String;
    if (scalar == "Boolean")
        return kind == LiteralKind::Boolean;
    if (scalar == "ID")
        return kind == LiteralKind::String || kind == LiteralKind::Int;
    return true;
}

bool is_builtin_scalar(std::string_view name) {
    return name == "Int" || name == "Float" || name == "String" || name == "Boolean" ||
           name == "ID";
}

std::string with_level(std::string message, const TypeRef& level) {
    return message + " (occurred while parsing " + quote(to_string(level.nullable())) + ")";
}

// A built-in scalar's value that is its own serialized form already, which
// the field can take as it is instead of passing through the serializer.
bool serialized_already(const Type& t, const json::value& v) {
    switch (v.kind()) {
        case json::kind::string:
            return t.name == "String" || t.name == "ID";
        case json::kind::int64:
            return t.name == "Int" && v.get_int64() >= std::numeric_limits<std::int32_t>::min() &&
                   v.get_int64() <= std::numeric_limits<std::int32_t>::max();
        case json::kind::bool_:
            return t.name == "Boolean";
        case json::kind::double_:
            return t.name == "Float" && std::isfinite(v.get_double());
        default:
            return false;
    }
}

// Coerces a literal (which may hold variables) to `type`. An unset result
// means "absent": a variable that was not provided.
struct LiteralCoercer {
    const Schema& schema;
    const json::object& vars;
    // The position being read is an `Int` marked wide.
    bool wide = false;

    using Result = std::expected<std::optional<json::value>, std::string>;

    Result run(const TypeRef& type, const ast::Value& v) {
        if (v.kind == ast::ValueKind::Variable) {
            auto it = vars.find(v.text);
            if (it == vars.end())
                return std::optional<json::value>();
            const json::value& given = it->value();
            if (given.is_null() && type.is_non_null()) {
                return std::unexpected(
                    fmt::format("Expected input type {}, found null.", quote(to_string(type))));
            }
            // A variable of an item type used where a list is expected.
            TypeRef t = type.nullable();
            if (t.is_list() && !given.is_null() && !given.is_array()) {
                json::array a;
                a.push_back(given);
                return std::optional<json::value>(json::value(std::move(a)));
            }
            return std::optional<json::value>(given);
        }
        if (v.kind == ast::ValueKind::Null) {
            if (type.is_non_null()) {
                return std::unexpected(
                    fmt::format("Expected input type {}, found null.", quote(to_string(type))));
            }
            return std::optional<json::value>(json::value(nullptr));
        }
        TypeRef t = type.nullable();
        if (t.is_list()) {
            TypeRef item = t.inner();
            json::array out;
            detail::WipedOnExit<json::array> wiped{out};
            if (v.kind == ast::ValueKind::List) {
                for (const auto& e : v.list) {
                    auto c = run(item, e);
                    if (!c)
                        return std::unexpected(with_level(std::move(c.error()), t));
                    if (!*c) {
                        if (item.is_non_null()) {
                            return std::unexpected(
                                with_level(fmt::format("Expected input type {}, found null.",
                                                       quote(to_string(item))),
                                           t));
                        }
                        out.push_back(nullptr);
                    } else {
                        out.push_back(std::move(**c));
                    }
                }
            } else {
                auto c = run(item, v);
                if (!c)
                    return std::unexpected(with_level(std::move(c.error()), t));
                if (!*c)
                    return std::optional<json::value>();
                out.push_back(std::move(**c));
            }
            return std::optional<json::value>(json::value(std::move(out)));
        }
        const Type* named = schema.find_type(t.name);
        if (!named)
            return std::unexpected(fmt::format("Unknown type {}.", quote(t.name)));
        switch (named->kind) {
            case TypeKind::Scalar:
                return scalar(*named, v);
            case TypeKind::Enum: {
                if (v.kind != ast::ValueKind::Enum) {
                    return std::unexpected(fmt::format("Expected input type {}, found {}.",
                                                       quote(named->name), literal_text(v)));
                }
                if (!named->enum_value(v.text)) {
                    return std::unexpected(fmt::format(
                        "Failed to parse {}: Enumeration type does not contain value {}.",
                        quote(named->name), quote(v.text)));
                }
                return std::optional<json::value>(json::value(json::string(v.text)));
            }
            case TypeKind::InputObject:
                return object(*named, v);
            default:
                return std::unexpected(
                    fmt::format("Type {} is not an input type.", quote(named->name)));
        }
    }

    Result scalar(const Type& t, const ast::Value& v) {
        LiteralKind kind = literal_kind(v.kind);
        json::value as_json = literal_json(v, &vars);
        // The literal's own copy may be a secret written inline; the scalar
        // answers with a copy of its own, so this one is zeroed on every way
        // out.
        struct Wiped {
            json::value& value;
            ~Wiped() { wipe_strings(value); }
        } wiped{as_json};
        if (is_builtin_scalar(t.name) && !builtin_accepts(t.name, kind)) {
            return std::unexpected(
                fmt::format("Expected input type {}, found {}.", quote(t.name), literal_text(v)));
        }
        std::expected<json::value, std::string> parsed =
            wide && t.name == "Int"  ? detail::parse_wide_int(as_json)
            : t.scalar.parse_literal ? t.scalar.parse_literal(as_json, kind)
            : t.scalar.parse_value   ? t.scalar.parse_value(as_json)
                                     : std::expected<json::value, std::string>(as_json);
        if (parsed)
            return std::optional<json::value>(std::move(*parsed));
        if (detail::is_wrong_kind(parsed.error())) {
            return std::unexpected(
                fmt::format("Expected input type {}, found {}.", quote(t.name), literal_text(v)));
        }
        return std::unexpected(
            fmt::format("Failed to parse {}: {}", quote(t.name), parsed.error()));
    }

    Result object(const Type& t, const ast::Value& v) {
        if (v.kind != ast::ValueKind::Object) {
            return std::unexpected(
                fmt::format("Expected input type {}, found {}.", quote(t.name), literal_text(v)));
        }
        TypeRef level(t.name);
        for (const auto& f : v.fields) {
            if (!t.input_field(f.name)) {
                return std::unexpected(
                    fmt::format("Failed to parse {}: field {} is not defined by type {}.",
                                quote(t.name), quote(f.name), quote(t.name)));
            }
        }
        json::object out(t.input_fields.size());
        // A refused object (a one-of with two fields, a field missing) may
        // already hold a secret written inline or taken from a variable.
        detail::WipedOnExit<json::object> wiped{out};
        for (const auto& f : t.input_fields) {
            const ast::Value* given = nullptr;
            for (const auto& written : v.fields) {
                if (written.name == f.name)
                    given = &written.value;
            }
            std::optional<json::value> value;
            if (given) {
                auto c = LiteralCoercer{schema, vars, f.wide_int}.run(f.type, *given);
                if (!c)
                    return std::unexpected(with_level(std::move(c.error()), level));
                value = std::move(*c);
            }
            if (!value) {
                if (f.default_value) {
                    auto c = coerce_value(schema, f.type, *f.default_value, f.wide_int);
                    if (!c)
                        return std::unexpected(with_level(std::move(c.error()), level));
                    value = std::move(*c);
                } else if (f.type.is_non_null()) {
                    return std::unexpected(fmt::format(
                        "Failed to parse {}: field {} of required type {} was not provided.",
                        quote(t.name), quote(f.name), quote(to_string(f.type))));
                } else {
                    continue;
                }
            }
            out.emplace(f.name, std::move(*value));
        }
        if (t.one_of) {
            if (out.size() != 1) {
                return std::unexpected(fmt::format(
                    "Failed to parse {}: Oneof input objects requires have exactly one field",
                    quote(t.name)));
            }
            if (out.begin()->value().is_null()) {
                return std::unexpected(
                    fmt::format("Failed to parse {}: Oneof Input Objects require that exactly one "
                                "field must be supplied and that field must not be null",
                                quote(t.name)));
            }
        }
        return std::optional<json::value>(json::value(std::move(out)));
    }
};

}  // namespace

namespace detail {

struct Execution {
    // The variables and arguments may hold secrets (a password, a key sent
    // as a variable or written inline): their strings are zeroed before
    // they are freed.
    ~Execution() {
        for (auto& v : variables)
            wipe_strings(v.value());
        if (root_plan)
            wipe_arguments(*root_plan);
        for (auto& [key, collected] : cache) {
            if (collected)
                wipe_arguments(*collected);
        }
    }
    static void wipe_arguments(Collected& collected) {
        for (auto& g : collected.groups) {
            if (g.args && g.args->has_value()) {
                for (auto& a : **g.args)
                    wipe_strings(a.value());
            }
        }
    }

    // The request's (its Prepared outlives the execution): a copy of the
    // handle would count on the schema's one counter, which every serving
    // thread's requests share.
    const Schema& schema;
    const ast::Document& document;
    const ast::OperationDefinition& operation;
    json::object variables;
    ExtensionContext& ext_ctx;
    // The extensions with a field hook of their own, outermost first.
    const std::vector<std::shared_ptr<Extension>>& extensions;
    const Data* request_data;
    const Data* connection_data;
    Introspection request_introspection;
    Errors errors;
    std::unordered_map<std::pair<const Type*, const void*>, std::unique_ptr<Collected>,
                       CollectKeyHash>
        cache;
    // The root selection's plan, kept apart from the others: most requests
    // plan nothing else, and need no table for one.
    std::optional<Collected> root_plan;
    const Type* root_plan_type = nullptr;
    // Where the result being written lives, and its number among the
    // results of this execution (a subscription writes one per event).
    ResultArena* arena = nullptr;
    std::uint64_t tree_number = 0;

    // A new result tree to write into.
    std::shared_ptr<ResultTree> new_tree() {
        auto tree = std::make_shared<ResultTree>();
        arena = &tree->arena;
        ++tree_number;
        return tree;
    }

    bool introspection_allowed() const {
        return schema.options().introspection != Introspection::Disabled &&
               request_introspection != Introspection::Disabled;
    }
    bool introspection_only() const {
        return schema.options().introspection == Introspection::Only ||
               request_introspection == Introspection::Only;
    }

    // ------------------------------------------------------------ collection

    bool included(const ast::List<ast::Directive>& directives) {
        for (const auto& d : directives) {
            bool skip = d.name == "skip";
            if (!skip && d.name != "include")
                continue;
            bool flag = false;
            for (const auto& a : d.arguments) {
                if (a.name != "if")
                    continue;
                json::value v = literal_json(a.value, &variables);
                flag = v.is_bool() && v.get_bool();
            }
            if (skip == flag)
                return false;
        }
        return true;
    }

    bool applies(std::string_view condition, const Type& object) {
        if (condition.empty() || condition == object.name)
            return true;
        const Type* t = schema.find_type(condition);
        return t && schema.is_possible(*t, object);
    }

    void collect_into(const Type& object, const ast::SelectionSet& set, Collected& out,
                      std::vector<std::string_view>& visited) {
        for (const auto& selection : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&selection)) {
                if (!included(f->directives))
                    continue;
                std::string_view key = f->response_key();
                FieldGroup* group = nullptr;
                for (auto& g : out.groups) {
                    if (g.key == key) {
                        group = &g;
                        break;
                    }
                }
                if (!group) {
                    group = &out.groups.emplace_back();
                    group->key = key;
                    group->owner = &object;
                    group->def = schema.field_of(object, f->name);
                    group->typename_field = f->name == "__typename";
                    group->introspection_root = &object == &schema.query_type() &&
                                                (f->name == "__schema" || f->name == "__type");
                }
                group->nodes.push_back(f);
            } else if (const auto* s = std::get_if<ast::FragmentSpread>(&selection)) {
                if (!included(s->directives))
                    continue;
                if (std::find(visited.begin(), visited.end(), s->name) != visited.end())
                    continue;
                visited.push_back(s->name);
                const ast::FragmentDefinition* fragment = document.fragment(s->name);
                if (!fragment || !applies(fragment->type_condition, object))
                    continue;
                collect_into(object, fragment->selection_set, out, visited);
            } else if (const auto* i = std::get_if<ast::InlineFragment>(&selection)) {
                if (!included(i->directives))
                    continue;
                if (!applies(i->type_condition, object))
                    continue;
                collect_into(object, i->selection_set, out, visited);
            }
        }
    }

    Collected& collect_root(const Type& object) {
        if (root_plan && root_plan_type == &object)
            return *root_plan;
        std::vector<std::string_view> visited;
        if (!root_plan) {
            root_plan.emplace();
            root_plan_type = &object;
            collect_into(object, operation.selection_set, *root_plan, visited);
            return *root_plan;
        }
        auto& slot = cache[{&object, &operation.selection_set}];
        if (!slot) {
            slot = std::make_unique<Collected>();
            collect_into(object, operation.selection_set, *slot, visited);
        }
        return *slot;
    }

    Collected& collect_sub(const Type& object, FieldGroup& group) {
        if (group.sub_type == &object)
            return *group.sub;
        auto& slot = cache[{&object, &group}];
        if (!slot) {
            slot = std::make_unique<Collected>();
            std::vector<std::string_view> visited;
            for (const auto* node : group.nodes) {
                collect_into(object, node->selection_set, *slot, visited);
            }
        }
        group.sub_type = &object;
        group.sub = slot.get();
        return *slot;
    }

    // Whether a selection can be completed without waiting: no asynchronous
    // resolver, no field hooks, and no abstract type below it.
    bool is_sync(const Type& object, Collected& c) {
        if (c.sync >= 0)
            return c.sync == 1;
        c.sync = 1;  // provisional, for selections that reach themselves
        bool sync = true;
        for (auto& g : c.groups) {
            if (!group_sync(object, g)) {
                sync = false;
                break;
            }
        }
        c.sync = sync ? 1 : 0;
        return sync;
    }

    bool group_sync(const Type&, FieldGroup& g) {
        if (g.sync >= 0)
            return g.sync == 1;
        bool sync = true;
        if (g.typename_field || !g.def) {
            sync = true;
        } else if (waits(g) || !extensions.empty()) {
            sync = false;
        } else {
            const Type* t = schema.find_type(g.def->type.name);
            if (!t) {
                sync = true;
            } else if (t->is_leaf()) {
                sync = true;
            } else if (t->is_abstract()) {
                sync = false;
            } else {
                sync = is_sync(*t, collect_sub(*t, g));
            }
        }
        g.sync = sync ? 1 : 0;
        return sync;
    }

    // ------------------------------------------------------------ errors

    void record(Error e, const FieldGroup& g, const PathNode* path) {
        if (e.locations.empty())
            e.locations.push_back(g.nodes.front()->location);
        if (e.path.empty())
            e.path = to_path(path);
        errors.push_back(std::move(e));
    }

    // Records the error of a field and leaves it null; false when the null
    // must reach the parent.
    bool fail(Error e, const FieldGroup& g, const PathNode* path, const TypeRef& type, Node& slot) {
        record(std::move(e), g, path);
        slot.set_null();
        return !type.is_non_null();
    }

    // ------------------------------------------------------------ arguments

    const std::expected<json::object, Error>& arguments(FieldGroup& g) {
        if (g.args)
            return *g.args;
        const ast::Field& node = *g.nodes.front();
        // Sized once where arguments are written, as the variables are (the
        // defaults are no secrets).
        json::object out(node.arguments.empty() ? 0 : g.def->args.size());
        // Arguments refused halfway are freed here: what was read of them
        // is wiped first.
        detail::WipedOnExit<json::object> wiped{out};
        for (const auto& def : g.def->args) {
            const ast::Argument* given = nullptr;
            for (const auto& a : node.arguments) {
                if (a.name == def.name)
                    given = &a;
            }
            if (def.parsed_by_) {
                if (!read_input(g, def, given)) {
                    return *g.args;
                }
                continue;
            }
            std::optional<json::value> value;
            if (given) {
                auto c =
                    LiteralCoercer{schema, variables, def.wide_int}.run(def.type, given->value);
                if (!c) {
                    g.args = std::unexpected(Error{.message = std::move(c.error()),
                                                   .locations = {given->value.location}});
                    return *g.args;
                }
                value = std::move(*c);
            }
            if (!value) {
                if (def.default_value) {
                    auto c = coerce_value(schema, def.type, *def.default_value, def.wide_int);
                    if (c)
                        value = std::move(*c);
                } else if (def.type.is_non_null()) {
                    g.args = std::unexpected(Error{
                        .message = fmt::format(
                            "Field {} argument {} of type {} is required, but it was not provided.",
                            quote(node.name), quote(def.name), quote(to_string(def.type))),
                        .locations = {node.location}});
                    return *g.args;
                }
            }
            if (value)
                out.emplace(def.name, std::move(*value));
        }
        g.args = std::move(out);
        return *g.args;
    }

    // Hands an argument of an input object that parses itself its value as
    // sent; its failure becomes the arguments' error. An argument left out
    // without a default is not parsed.
    bool read_input(FieldGroup& g, const InputValue& def, const ast::Argument* given) {
        std::optional<json::value> raw;
        if (given)
            raw = raw_literal(given->value, variables);
        if (!raw && def.default_value)
            raw = *def.default_value;
        if (!raw)
            return true;
        auto parsed = def.parsed_by_->parse_input(*raw);
        wipe_strings(*raw);
        if (!parsed) {
            g.args = std::unexpected(
                Error{.message = std::move(parsed.error().message),
                      .locations = {given ? given->value.location : g.nodes.front()->location},
                      .extensions = std::move(parsed.error().extensions)});
            return false;
        }
        g.inputs.emplace_back(def.name, std::move(*parsed));
        return true;
    }

    // ------------------------------------------------------------ resolving

    void fill(ResolveContext& ctx, const Output& parent, const Type& type, FieldGroup& g,
              const PathNode* path, const json::object& args) {
        ctx.exec_ = this;
        ctx.parent_ = &parent;
        ctx.parent_type_ = &type;
        ctx.field_ = g.def;
        ctx.group_ = &g;
        ctx.path_ = path;
        ctx.args_ = &args;
    }

    static std::expected<Output, Error> default_resolve(const ResolveContext& ctx) {
        const Output& parent = ctx.parent();
        if (parent.kind() == Output::Kind::Json && parent.json().is_object()) {
            const auto& obj = parent.json().get_object();
            auto it = obj.find(ctx.definition().name);
            if (it != obj.end())
                return Output::borrow(it->value());
        }
        return Output();
    }

    std::expected<Output, Error> resolve_sync(const ResolveContext& ctx) {
        try {
            if (ctx.field_->resolve)
                return ctx.field_->resolve(ctx);
            return default_resolve(ctx);
        } catch (const std::exception&) {
            return std::unexpected(Error{.message = "Internal server error"});
        }
    }

    // Whether the field's resolver waits on this request: an asynchronous
    // one, unless the field chooses its plain one for the request.
    bool waits(const FieldGroup& g) {
        if (g.waits < 0) {
            const Field& f = *g.def;
            const bool chosen = f.resolve && f.at_once && f.at_once(ext_ctx);
            g.waits = f.resolve_async && !chosen ? 1 : 0;
        }
        return g.waits == 1;
    }

    asio::awaitable<std::expected<Output, Error>> resolve_raw(const ResolveContext& ctx) {
        if (ctx.field_->resolve_async && waits(*ctx.group_)) {
            try {
                co_return co_await ctx.field_->resolve_async(ctx);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) {
                    co_return std::unexpected(Error{.message = std::string(kCancelled)});
                }
                co_return std::unexpected(Error{.message = "Internal server error"});
            } catch (const std::exception&) {
                co_return std::unexpected(Error{.message = "Internal server error"});
            }
        }
        co_return resolve_sync(ctx);
    }

    asio::awaitable<std::expected<Output, Error>> resolve_hooked(std::size_t i,
                                                                 ExtensionContext& ctx,
                                                                 const ResolveInfo& info) {
        if (i == extensions.size())
            co_return co_await resolve_raw(info.context);
        Extension::NextResolve next = [this, i](ExtensionContext& c, const ResolveInfo& inf) {
            return resolve_hooked(i + 1, c, inf);
        };
        co_return co_await extensions[i]->resolve(ctx, info, next);
    }

    asio::awaitable<std::expected<Output, Error>> resolve_async(const ResolveContext& ctx,
                                                                const Type& parent_type,
                                                                const FieldGroup& g) {
        if (extensions.empty())
            co_return co_await resolve_raw(ctx);
        const ast::Field& node = *g.nodes.front();
        ResolveInfo info{
            .context = ctx,
            .parent_type = parent_type.name,
            .return_type = g.def->type,
            .field_name = node.name,
            .alias = node.alias,
            .introspection = g.introspection_root || parent_type.name.starts_with("__"),
            .field = node};
        co_return co_await resolve_hooked(0, ext_ctx, info);
    }

    // ------------------------------------------------------------ completion

    // The shared first steps of a field: meta-fields, unknown fields,
    // arguments. Gives the arguments to resolve with, or an answer already
    // written to `slot`.
    std::variant<const json::object*, bool> prepare(const Type& type, FieldGroup& g,
                                                    const PathNode* path, Node& slot) {
        if (g.typename_field) {
            slot.set_string(*arena, type.name);
            return true;
        }
        if (!g.def) {
            return fail(Error{.message = fmt::format("Cannot query field {} on type {}.",
                                                     quote(g.key), quote(type.name))},
                        g, path, TypeRef("String"), slot);
        }
        if (g.introspection_root && !introspection_allowed()) {
            slot.set_null();
            return true;
        }
        if (&type == &schema.query_type() && !g.introspection_root && introspection_only()) {
            slot.set_null();
            return true;
        }
        const auto& args = arguments(g);
        if (!args)
            return fail(args.error(), g, path, g.def->type, slot);
        return &*args;
    }

    bool execute_field_sync(const Type& type, const Output& parent, FieldGroup& g,
                            const PathNode* path, Node& slot) {
        auto prepared = prepare(type, g, path, slot);
        if (auto* done = std::get_if<bool>(&prepared))
            return *done;
        ResolveContext ctx;
        fill(ctx, parent, type, g, path, *std::get<const json::object*>(prepared));
        auto value = resolve_sync(ctx);
        if (!value)
            return fail(std::move(value.error()), g, path, g.def->type, slot);
        return complete_sync(g.def->type, g, *value, path, slot);
    }

    asio::awaitable<bool> execute_field_async(const Type& type, const Output& parent, FieldGroup& g,
                                              const PathNode* path, Node& slot) {
        auto prepared = prepare(type, g, path, slot);
        if (auto* done = std::get_if<bool>(&prepared))
            co_return *done;
        ResolveContext ctx;
        fill(ctx, parent, type, g, path, *std::get<const json::object*>(prepared));
        // A resolver that answers at once is called as it is; only the
        // selection below it waits.
        std::expected<Output, Error> value;
        if (extensions.empty() && !waits(g)) {
            value = resolve_sync(ctx);
        } else {
            value = co_await resolve_async(ctx, type, g);
        }
        if (!value)
            co_return fail(std::move(value.error()), g, path, g.def->type, slot);
        co_return co_await complete_async(g.def->type, g, *value, path, slot);
    }

    bool null_for_non_null(const FieldGroup& g, const PathNode* path, Node& slot,
                           const Type* parent_type) {
        std::string parent = parent_type ? parent_type->name : "";
        record(Error{.message = fmt::format("Cannot return null for non-nullable field {}.{}.",
                                            parent, g.nodes.front()->name)},
               g, path);
        slot.set_null();
        return false;
    }

    bool complete_leaf(const Type& t, const FieldGroup& g, const Output& value,
                       const PathNode* path, Node& slot) {
        if (value.kind() != Output::Kind::Json) {
            record(Error{.message = fmt::format("{} cannot represent a non-leaf value.", t.name)},
                   g, path);
            slot.set_null();
            return true;
        }
        // A borrowed text goes into the answer straight from its owner
        // wherever a string is its own serialized form.
        if (const std::string* text = value.borrowed_text();
            text != nullptr && ((t.kind == TypeKind::Enum && t.enum_value(*text)) ||
                                (t.kind != TypeKind::Enum &&
                                 (!t.scalar.serialize || t.name == "String" || t.name == "ID")))) {
            slot.set_string(*arena, *text);
            return true;
        }
        const json::value& v = value.json();
        if (t.kind == TypeKind::Enum) {
            if (v.is_string() && t.enum_value(v.get_string())) {
                slot.set_string(*arena, v.get_string());
            } else {
                record(Error{.message = fmt::format("Enum {} cannot represent value: {}",
                                                    quote(t.name), print_json_as_graphql(v))},
                       g, path);
                slot.set_null();
            }
            return true;
        }
        if (!t.scalar.serialize || serialized_already(t, v) ||
            (g.def && g.def->wide_int && t.name == "Int" && v.is_int64())) {
            detail::put_json(slot, *arena, v);
            return true;
        }
        auto s = t.scalar.serialize(v);
        if (s) {
            detail::put_json(slot, *arena, *s);
        } else {
            record(Error{.message = std::move(s.error())}, g, path);
            slot.set_null();
        }
        return true;
    }

    const Type* concrete_type(const Type& abstract, const Output& value, const FieldGroup& g,
                              const PathNode* path) {
        std::string name = value.type_name();
        if (name.empty() && value.kind() == Output::Kind::Json && value.json().is_object()) {
            auto it = value.json().get_object().find("__typename");
            if (it != value.json().get_object().end() && it->value().is_string()) {
                name = std::string(it->value().get_string());
            }
        }
        if (name.empty() && abstract.resolve_type)
            name = abstract.resolve_type(value);
        if (name.empty() && abstract.possible_types.size() == 1) {
            name = abstract.possible_types.front()->name;
        }
        if (name.empty()) {
            record(Error{.message = fmt::format(
                             "Abstract type {} must resolve to an Object type at runtime for "
                             "field {}. Either the {} type should provide a \"resolveType\" "
                             "function or each possible type should provide an \"isTypeOf\" "
                             "function.",
                             quote(abstract.name), quote(g.nodes.front()->name),
                             quote(abstract.name))},
                   g, path);
            return nullptr;
        }
        const Type* t = schema.find_type(name);
        if (!t || t->kind != TypeKind::Object || !schema.is_possible(abstract, *t)) {
            record(Error{.message =
                             fmt::format("Runtime Object type {} is not a possible type for {}.",
                                         quote(name), quote(abstract.name))},
                   g, path);
            return nullptr;
        }
        return t;
    }

    const Type* current_parent = nullptr;

    bool complete_sync(TypeAt type, FieldGroup& g, const Output& value, const PathNode* path,
                       Node& slot) {
        if (type.is_non_null()) {
            if (value.is_null())
                return null_for_non_null(g, path, slot, owner(g));
            bool ok = complete_sync(type.inner(), g, value, path, slot);
            if (!ok || slot.is_null()) {
                slot.set_null();
                return false;
            }
            return true;
        }
        if (value.is_null()) {
            slot.set_null();
            return true;
        }
        if (type.is_list()) {
            TypeAt item = type.inner();
            if (value.kind() == Output::Kind::List) {
                const auto& items = value.items();
                Node* out = slot.set_array(*arena, items.size());
                for (std::size_t i = 0; i < items.size(); ++i) {
                    PathNode node{path, {}, i, true};
                    if (!complete_sync(item, g, items[i], &node, out[i])) {
                        slot.set_null();
                        return true;
                    }
                }
                return true;
            }
            if (value.kind() == Output::Kind::Json && value.json().is_array()) {
                const auto& items = value.json().get_array();
                Node* out = slot.set_array(*arena, items.size());
                for (std::size_t i = 0; i < items.size(); ++i) {
                    PathNode node{path, {}, i, true};
                    if (!complete_sync(item, g, Output::borrow(items[i]), &node, out[i])) {
                        slot.set_null();
                        return true;
                    }
                }
                return true;
            }
            record(Error{.message =
                             fmt::format("Expected Iterable, but did not find one for field {}.{}.",
                                         owner(g) ? owner(g)->name : "", g.nodes.front()->name)},
                   g, path);
            slot.set_null();
            return true;
        }
        const Type* t = named_of(g, type);
        if (!t) {
            slot.set_null();
            return true;
        }
        if (t->is_leaf())
            return complete_leaf(*t, g, value, path, slot);
        if (t->is_abstract()) {
            t = concrete_type(*t, value, g, path);
            if (!t) {
                slot.set_null();
                return true;
            }
        }
        execute_object_sync(*t, value, collect_sub(*t, g), path, slot);
        return true;
    }

    asio::awaitable<bool> complete_async(TypeAt type, FieldGroup& g, const Output& value,
                                         const PathNode* path, Node& slot) {
        if (type.is_non_null()) {
            if (value.is_null())
                co_return null_for_non_null(g, path, slot, owner(g));
            TypeAt inner = type.inner();
            bool ok = co_await complete_async(inner, g, value, path, slot);
            if (!ok || slot.is_null()) {
                slot.set_null();
                co_return false;
            }
            co_return true;
        }
        if (value.is_null()) {
            slot.set_null();
            co_return true;
        }
        const Type* t = named_of(g, type);
        if (type.is_list() || !t || t->is_leaf()) {
            if (type.is_list() && value.kind() == Output::Kind::List && !item_sync(type, g)) {
                co_return co_await complete_list_async(type, g, value, path, slot);
            }
            if (type.is_list() && !item_sync(type, g)) {
                // A JSON array below an asynchronous selection: one item at a
                // time is enough for values already in memory.
                if (value.kind() == Output::Kind::Json && value.json().is_array()) {
                    std::vector<Output> items;
                    for (const auto& e : value.json().get_array())
                        items.push_back(Output::borrow(e));
                    Output listed = Output::list(std::move(items));
                    co_return co_await complete_list_async(type, g, listed, path, slot);
                }
            }
            co_return complete_sync(type, g, value, path, slot);
        }
        if (t->is_abstract()) {
            t = concrete_type(*t, value, g, path);
            if (!t) {
                slot.set_null();
                co_return true;
            }
        }
        Collected& sub = collect_sub(*t, g);
        if (is_sync(*t, sub)) {
            execute_object_sync(*t, value, sub, path, slot);
        } else {
            co_await execute_object_async(*t, value, sub, path, slot, false);
        }
        co_return true;
    }

    const Type* named_of(FieldGroup& g, TypeAt type) {
        if (!g.named)
            g.named = schema.find_type(type.name());
        return g.named;
    }

    bool item_sync(TypeAt list_type, FieldGroup& g) {
        const Type* t = named_of(g, list_type);
        if (!t || t->is_leaf())
            return true;
        if (t->is_abstract())
            return false;
        return is_sync(*t, collect_sub(*t, g));
    }

    asio::awaitable<bool> complete_list_async(TypeAt type, FieldGroup& g, const Output& value,
                                              const PathNode* path, Node& slot) {
        TypeAt item = type.inner();
        const auto& items = value.items();
        // The items' nodes stay where they are while the items complete:
        // the arena never moves what it handed out.
        Node* out = slot.set_array(*arena, items.size());
        std::vector<PathNode> nodes(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            nodes[i] = PathNode{path, {}, i, true};
        std::vector<bool> oks(items.size(), true);
        auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<bool>>(),
                                           asio::deferred));
        std::vector<Op> ops;
        ops.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            ops.push_back(asio::co_spawn(
                executor, complete_async(item, g, items[i], &nodes[i], out[i]), asio::deferred));
        }
        bool ok = true;
        if (!ops.empty()) {
            // Named, not temporaries: GCC 12 may destroy temporaries of a
            // co_await expression twice.
            auto group = asio::experimental::make_parallel_group(std::move(ops));
            auto waiting =
                group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            auto [order, exceptions, results] = co_await std::move(waiting);
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (exceptions[i] || !results[i])
                    ok = false;
            }
        }
        if (!ok)
            slot.set_null();
        co_return true;
    }

    // The object type a group's fields were looked up on, for messages.
    static const Type* owner(const FieldGroup& g) { return g.owner; }

    // The values of a new object of the selection, null to start with,
    // under the selection's keys.
    Node* open_object(Collected& c, Node& slot) {
        if (c.keys_tree != tree_number) {
            std::size_t chars = 0;
            for (const auto& g : c.groups)
                chars += g.key.size();
            auto* keys = static_cast<std::string_view*>(
                arena->take(c.groups.size() * sizeof(std::string_view), alignof(std::string_view)));
            char* at = static_cast<char*>(arena->take(chars, 1));
            for (std::size_t i = 0; i < c.groups.size(); ++i) {
                const std::string_view key = c.groups[i].key;
                std::memcpy(at, key.data(), key.size());
                ::new (&keys[i]) std::string_view(at, key.size());
                at += key.size();
            }
            c.keys = keys;
            c.keys_tree = tree_number;
        }
        return slot.set_object(*arena, c.keys, c.groups.size());
    }

    // Settles how a group of `type` is completed. The direct plan needs
    // everything `prepare` checks to be settled once for the request: a
    // field of the type with valid arguments, not gated by introspection,
    // no field hooks and a resolver that answers at once.
    void plan(const Type& type, FieldGroup& g) {
        using Plan = FieldGroup::Plan;
        g.plan = Plan::General;
        if (g.typename_field || !g.def || g.introspection_root || !extensions.empty() || waits(g))
            return;
        if (&type == &schema.query_type() && introspection_only())
            return;
        if (!arguments(g))
            return;
        const TypeRef& ref = g.def->type;
        if (ref.wraps.size() > 1 || (ref.wraps.size() == 1 && !ref.is_non_null()))
            return;
        const Type* t = named_of(g, TypeAt(ref));
        if (!t || t->kind != TypeKind::Scalar || !is_builtin_scalar(t->name))
            return;
        if (t->name == "Int") {
            if (g.def->wide_int)
                return;  // past the 32-bit range on the general path
            g.plan = Plan::Int;
        } else if (t->name == "Float") {
            g.plan = Plan::Float;
        } else if (t->name == "Boolean") {
            g.plan = Plan::Boolean;
        } else {
            g.plan = Plan::String;  // String and ID
        }
    }

    // Writes a resolved value of a built-in scalar that is its own
    // serialized form already; false for any other value.
    bool write_builtin(FieldGroup::Plan plan, const json::value& v, Node& slot) {
        using Plan = FieldGroup::Plan;
        switch (plan) {
            case Plan::Int:
                if (v.is_int64() && v.get_int64() >= std::numeric_limits<std::int32_t>::min() &&
                    v.get_int64() <= std::numeric_limits<std::int32_t>::max()) {
                    slot.set_int(v.get_int64());
                    return true;
                }
                return false;
            case Plan::Float:
                if (v.is_double() && std::isfinite(v.get_double())) {
                    slot.set_double(v.get_double());
                    return true;
                }
                return false;
            case Plan::Boolean:
                if (v.is_bool()) {
                    slot.set_bool(v.get_bool());
                    return true;
                }
                return false;
            case Plan::String:
                if (v.is_string()) {
                    slot.set_string(*arena, v.get_string());
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

    // A field planned as a built-in scalar: resolved and written at once;
    // values that need the serializer (and nulls) are completed as usual.
    bool execute_leaf_sync(const Type& type, const Output& parent, FieldGroup& g,
                           const PathNode* path, Node& slot) {
        ResolveContext ctx;
        fill(ctx, parent, type, g, path, **g.args);
        auto value = resolve_sync(ctx);
        if (!value)
            return fail(std::move(value.error()), g, path, g.def->type, slot);
        if (const std::string* text = value->borrowed_text();
            text != nullptr && g.plan == FieldGroup::Plan::String) {
            slot.set_string(*arena, *text);
            return true;
        }
        if (value->kind() == Output::Kind::Json && write_builtin(g.plan, value->json(), slot))
            return true;
        return complete_sync(g.def->type, g, *value, path, slot);
    }

    bool execute_group_sync(const Type& type, const Output& parent, FieldGroup& g,
                            const PathNode* path, Node& slot) {
        if (g.plan == FieldGroup::Plan::Unplanned)
            plan(type, g);
        if (g.plan == FieldGroup::Plan::General)
            return execute_field_sync(type, parent, g, path, slot);
        return execute_leaf_sync(type, parent, g, path, slot);
    }

    void execute_object_sync(const Type& type, const Output& parent, Collected& c,
                             const PathNode* path, Node& slot) {
        Node* values = open_object(c, slot);
        bool ok = true;
        for (std::size_t i = 0; i < c.groups.size(); ++i) {
            auto& g = c.groups[i];
            PathNode node{path, g.key, 0, false};
            if (!execute_group_sync(type, parent, g, &node, values[i]))
                ok = false;
        }
        if (!ok)
            slot.set_null();
    }

    asio::awaitable<void> execute_object_async(const Type& type, const Output& parent, Collected& c,
                                               const PathNode* path, Node& slot, bool serial) {
        Node* values = open_object(c, slot);
        bool ok = true;
        std::vector<PathNode> nodes(c.groups.size());
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < c.groups.size(); ++i) {
            auto& g = c.groups[i];
            nodes[i] = PathNode{path, g.key, 0, false};
            if (serial) {
                if (!co_await execute_field_async(type, parent, g, &nodes[i], values[i])) {
                    // A non-null mutation field failed: its null takes the
                    // whole data, so the fields after it do not run, lest
                    // they make changes whose answers are thrown away.
                    ok = false;
                    break;
                }
            } else if (group_sync(type, g)) {
                if (!execute_group_sync(type, parent, g, &nodes[i], values[i]))
                    ok = false;
            } else {
                pending.push_back(i);
            }
        }
        if (pending.size() == 1) {
            std::size_t i = pending.front();
            if (!co_await execute_field_async(type, parent, c.groups[i], &nodes[i], values[i])) {
                ok = false;
            }
        } else if (pending.size() > 1) {
            auto executor = co_await asio::this_coro::executor;
            using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<bool>>(),
                                               asio::deferred));
            std::vector<Op> ops;
            ops.reserve(pending.size());
            for (std::size_t i : pending) {
                ops.push_back(asio::co_spawn(
                    executor, execute_field_async(type, parent, c.groups[i], &nodes[i], values[i]),
                    asio::deferred));
            }
            // Named, not temporaries: GCC 12 may destroy temporaries of a
            // co_await expression twice.
            auto group = asio::experimental::make_parallel_group(std::move(ops));
            auto waiting =
                group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            auto [order, exceptions, results] = co_await std::move(waiting);
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (exceptions[i] || !results[i])
                    ok = false;
            }
        }
        if (!ok)
            slot.set_null();
    }

    // Runs the operation's root selection on `root`; gives the data.
    // Whether the root selection runs at once: every field answers at once,
    // and it is no mutation (whose fields run one after another).
    bool root_at_once(const Type& root_type, Collected& c) {
        return operation.operation != ast::OperationType::Mutation && is_sync(root_type, c);
    }
};

}  // namespace detail

// -------------------------------------------------------------- ResolveContext

const Schema& ResolveContext::schema() const {
    return exec_->schema;
}
const ast::Field& ResolveContext::node() const {
    return *group_->nodes.front();
}
const std::vector<const ast::Field*>& ResolveContext::nodes() const {
    return group_->nodes;
}
const ast::Document& ResolveContext::document() const {
    return exec_->document;
}
std::string_view ResolveContext::response_key() const {
    return group_->key;
}
Path ResolveContext::path() const {
    return to_path(path_);
}

Error ResolveContext::error(std::string message) const {
    return Error{.message = std::move(message),
                 .locations = {group_->nodes.front()->location},
                 .path = to_path(path_)};
}

void ResolveContext::add_error(Error e) const {
    exec_->record(std::move(e), *group_, path_);
}

const std::any* ResolveContext::parsed_input_any(std::string_view name) const {
    for (const auto& [arg, value] : group_->inputs) {
        if (arg == name)
            return &value;
    }
    return nullptr;
}

std::array<const Data*, 4> ResolveContext::data_chain() const {
    return {&exec_->ext_ctx.execution_data(), exec_->request_data, exec_->connection_data,
            &exec_->schema.data()};
}

// -------------------------------------------------------------- requests

std::expected<Request, std::string> request_from_json(const json::value& body) {
    if (!body.is_object())
        return std::unexpected("the request must be a JSON object");
    const auto& o = body.get_object();
    Request r;
    auto query = o.find("query");
    if (query == o.end() || !query->value().is_string()) {
        return std::unexpected("the request must hold the query as a string");
    }
    r.query = std::string(query->value().get_string());
    // A refused request is freed here, with what it took of the body.
    auto refused = [&r](std::string why) {
        wipe(r);
        return std::unexpected(std::move(why));
    };
    if (auto it = o.find("operationName"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_string())
            return refused("operationName must be a string");
        r.operation_name = std::string(it->value().get_string());
    }
    if (auto it = o.find("variables"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_object())
            return refused("variables must be an object");
        r.variables = it->value().get_object();
    }
    if (auto it = o.find("extensions"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_object())
            return refused("extensions must be an object");
        r.extensions = it->value().get_object();
    }
    return r;
}

void wipe(Request& request) {
    explicit_bzero(request.query.data(), request.query.capacity());
    for (auto& v : request.variables)
        wipe_strings(v.value());
}

json::value to_json(const Response& response) {
    json::object out;
    if (!response.errors.empty())
        out.emplace("errors", to_json(response.errors));
    if (const auto* tree = response.data.tree()) {
        out.emplace("data", detail::to_json(tree->root, out.storage()));
    } else if (response.data) {
        out.emplace("data", *response.data);
    }
    if (!response.extensions.empty())
        out.emplace("extensions", response.extensions);
    return out;
}

namespace detail {

// Whether `e` has a hook of its own for `member` rather than the default
// one, which only calls `next`. GCC gives the function that a virtual member
// pointer reaches for one object; a hook reached through an adjusting thunk
// counts as its own, which keeps the stage on the hooked path.
template <class Member>
bool hooks(Extension& e, Extension& plain, Member member) {
#if defined(__GNUC__) && !defined(__clang__)
    using Hook = void (*)();
    return reinterpret_cast<Hook>(e.*member) != reinterpret_cast<Hook>(plain.*member);
#else
    // clang (the fuzz targets' compiler) has no such conversion: every
    // extension then takes the hooked path, which is right for all of them.
    (void)e;
    (void)plain;
    (void)member;
    return true;
#endif
}

// Ends an execution made in a request's own memory (which goes with the
// request) or on its own.
struct ExecutionEnd {
    bool in_request = false;
    void operator()(Execution* exec) const {
        if (in_request) {
            exec->~Execution();
        } else {
            delete exec;
        }
    }
};

// A stage's result: given at once, or the task that gives it.
template <class T>
class Soon {
  public:
    Soon(T&& value) : ready_(std::move(value)) {}
    Soon(asio::awaitable<T>&& task) : task_(std::move(task)) {}

    bool ready() const { return ready_.has_value(); }
    T& value() { return *ready_; }
    asio::awaitable<T> task() && {
        if (ready_)
            return given(std::move(*ready_));
        return std::move(task_);
    }

  private:
    static asio::awaitable<T> given(T value) { co_return value; }

    std::optional<T> ready_;
    asio::awaitable<T> task_;
};

// A request's state is one block of about two kilobytes, larger than the
// sizes the allocator keeps per thread, so that each request took it through
// the allocator's shared bins (a search, a split and a merge on each side).
// Each thread keeps a few freed blocks of that size for its next requests
// instead; a block freed on another thread joins that thread's blocks.
namespace {

struct RequestBlocks {
    static constexpr std::size_t most = 4;
    std::size_t count = 0;
    bool closed = false;  // the thread is ending: blocks go straight back
    void* kept[most];
};
thread_local RequestBlocks t_request_blocks;
// Hands the blocks back at the thread's end (the record above has no
// destructor, so it can still be read by frees that come later).
struct RequestBlocksEnd {
    bool armed = false;
    ~RequestBlocksEnd() {
        auto& blocks = t_request_blocks;
        blocks.closed = true;
        while (blocks.count > 0)
            ::operator delete(blocks.kept[--blocks.count]);
    }
};
thread_local RequestBlocksEnd t_request_blocks_end;

void* take_request_block(std::size_t size) {
    auto& blocks = t_request_blocks;
    if (blocks.count > 0)
        return blocks.kept[--blocks.count];
    return ::operator new(size);
}

void give_request_block(void* block) {
    auto& blocks = t_request_blocks;
    if (blocks.closed || blocks.count == RequestBlocks::most) {
        ::operator delete(block);
        return;
    }
    // Touched so that its destructor is registered for this thread, which
    // may keep blocks that other threads took.
    t_request_blocks_end.armed = true;
    blocks.kept[blocks.count++] = block;
}

}  // namespace

// Everything one request holds while it runs: its extensions, the parsed
// document, the chosen operation and its coerced variables.
struct Prepared {
    // A Prepared's block comes from the thread's kept ones.
    static void* operator new(std::size_t size) {
        return size == sizeof(Prepared) ? take_request_block(size) : ::operator new(size);
    }
    static void operator delete(void* block, std::size_t size) {
        if (size == sizeof(Prepared))
            give_request_block(block);
        else
            ::operator delete(block);
    }

    // The schema's handle, unless the caller keeps the schema for the
    // request's whole life (`execute_now_kept`); `schema` names it either
    // way.
    std::optional<Schema> held_schema;
    const Schema& schema;
    Request request;
    Data connection;
    bool has_connection = false;
    // A single request's own memory: its execution, and its extensions when
    // their factories make them in memory given (not a stream's: those may
    // be held by the streams they wrap, which outlive this). Declared before
    // what is made in it, so that it goes after them.
    alignas(std::max_align_t) std::byte request_room[1024];
    std::optional<std::pmr::monotonic_buffer_resource> request_memory;
    // Those of the extensions that hook fields: a field passes through these alone, so
    // that without any a resolver that answers at once is called directly.
    std::vector<std::shared_ptr<Extension>> field_hooks;
    // Each extension's place in the stages it hooks, with the `next` each of
    // its hooks is given, made once: a stage passes only through the
    // extensions that hook it, and a stage's levels keep no frames of their
    // own between the hooks.
    struct Level {
        std::shared_ptr<Extension> extension;
        bool request = false;
        bool parse = false;
        bool validation = false;
        bool execute = false;
        // Its hooks of the lighter form.
        bool parsed = false;
        bool validated = false;
        bool responded = false;
        bool around = false;
        Extension::NextRequest next_request;
        Extension::NextParse next_parse;
        Extension::NextValidation next_validation;
        Extension::NextExecute next_execute;
        Extension::NextAround next_around;
    };
    std::vector<Level> levels;
    // Run by `execute_now`: each stage goes on at once where it can.
    bool at_once = false;
    std::optional<ExtensionContext> ctx;
    std::optional<ast::Document> document;

    // Whether the extensions are made in the request's own memory (a single
    // request's, not a stream's).
    enum class Made { Apart, InRequest };

    // The request's text and variables may hold secrets (a password written
    // inline or sent as a variable): zeroed before they are freed.
    ~Prepared() {
        const bool may_hold_secrets =
            !request.variables.empty() || request.query.find('"') != std::string::npos;
        wipe(request);
        if (may_hold_secrets)
            burn_stack();
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    Prepared(Schema&& s, Request&& r, Data&& conn, bool with_connection, Made made)
        : Prepared(nullptr, std::move(s), std::move(r), std::move(conn), with_connection, made) {}
    // On a schema the caller keeps.
    Prepared(const Schema& kept, Request&& r, Made made)
        : Prepared(&kept, std::nullopt, std::move(r), Data{}, false, made) {}

  private:
    Prepared(const Schema* kept, std::optional<Schema>&& s, Request&& r, Data&& conn,
             bool with_connection, Made made)
        : held_schema(std::move(s)),
          schema(kept ? *kept : *held_schema),
          request(std::move(r)),
          connection(std::move(conn)),
          has_connection(with_connection) {
        if (made == Made::InRequest)
            request_memory.emplace(request_room, sizeof request_room);
        const auto& factories = schema.extensions();
        static Extension plain;
        levels.reserve(factories.size());
        for (const auto& f : factories) {
            std::shared_ptr<Extension> extension =
                request_memory ? f->create(*request_memory) : f->create();
            Extension& e = *extension;
            if (hooks(e, plain, &Extension::resolve))
                field_hooks.push_back(extension);
            const std::size_t k = levels.size();
            Level& level = levels.emplace_back(Level{
                .extension = std::move(extension),
                .request = hooks(e, plain, &Extension::request),
                .parse = hooks(e, plain, &Extension::parse),
                .validation = hooks(e, plain, &Extension::validation),
                .execute = hooks(e, plain, &Extension::execute),
                .parsed = hooks(e, plain, &Extension::parsed),
                .validated = hooks(e, plain, &Extension::validated),
                .responded = hooks(e, plain, &Extension::responded),
                .around = hooks(e, plain, &Extension::around),
            });
            // Only the hooks an extension has are handed a `next`.
            if (level.request) {
                level.next_request = [this, k](ExtensionContext& c) {
                    return request_from(k + 1, c);
                };
            }
            if (level.parse) {
                level.next_parse = [this, k](ExtensionContext& c, std::string_view q) {
                    return parse_from(k + 1, c, q);
                };
            }
            if (level.validation) {
                level.next_validation = [this, k](ExtensionContext& c) {
                    return validation_from(k + 1, c);
                };
            }
            if (level.execute) {
                level.next_execute = [this, k](ExtensionContext& c, std::string_view n) {
                    return execute_from(k + 1, c, n);
                };
            }
            if (level.around) {
                level.next_around = [this, k](ExtensionContext& c) -> Answer {
                    if (at_once)
                        return within_now(k, c);
                    return within(k, c);
                };
            }
        }
        ctx.emplace(schema, request, has_connection ? &connection : nullptr);
    }

  public:
    // The schema's documents: the innermost parse answers from them, and
    // what it parsed anew joins them once the innermost validation has
    // judged it. Hooks may hand on another document than the one parsed;
    // only the very tree that was cached or parsed here is matched.
    std::shared_ptr<const CachedDocument> cached;
    std::optional<ast::Document> parsed_here;

    std::expected<ast::Document, Error> parse_text(std::string_view q) {
        DocumentCache* documents = schema.impl().documents.get();
        if (!documents || !documents->keeps(q))
            return parse(q);
        if (auto hit = documents->find(q)) {
            if (!hit->document)
                return std::unexpected(hit->parse_error);
            cached = std::move(hit);
            return cached->document->share();
        }
        auto made = parse(q);
        if (!made) {
            documents->keep(CachedDocument::unparsable(q, made.error()));
            return made;
        }
        parsed_here = made->share();
        return made;
    }

    Errors validate_document() {
        if (cached && document->same_tree(*cached->document))
            return cached->validation;
        Errors errors = validate(schema, *document, validation_options(schema));
        if (parsed_here && document->same_tree(*parsed_here) && !has_mutation(*parsed_here)) {
            schema.impl().documents->keep(CachedDocument::parsed(std::move(*parsed_here), errors));
            parsed_here.reset();
        }
        return errors;
    }

    // The first level from k on whose extension awaits the stage (a full
    // hook), or the number of levels.
    std::size_t awaited_from(std::size_t k, bool Level::*stage) const {
        while (k < levels.size() && !(levels[k].*stage))
            ++k;
        return k;
    }
    // Whether a level from k to j (j included, when it is a level) has a
    // hook of the lighter form.
    bool looks_between(std::size_t k, std::size_t j, bool Level::*look) const {
        for (; k <= j && k < levels.size(); ++k) {
            if (levels[k].*look)
                return true;
        }
        return false;
    }
    // Hands the result to the lighter hooks of the levels from k to j, the
    // innermost first, as their full hooks would have seen it return.
    template <class Result, class Hook>
    void look_between(std::size_t k, std::size_t j, bool Level::*look, Hook hook,
                      ExtensionContext& c, Result& result) {
        for (std::size_t i = std::min(j + 1, levels.size()); i-- > k;) {
            if (levels[i].*look)
                ((*levels[i].extension).*hook)(c, result);
        }
    }

    // The stage from the k-th extension on: the next one that awaits it (or
    // the engine's own step), then the lighter hooks on the way back. Not
    // coroutines: each gives the hook's own task, unless a lighter hook
    // waits for its result.
    std::expected<ast::Document, Error> parse_here(std::size_t k, ExtensionContext& c,
                                                   std::string_view q) {
        auto result = parse_text(q);
        look_between(k, levels.size(), &Level::parsed, &Extension::parsed, c, result);
        return result;
    }
    asio::awaitable<std::expected<ast::Document, Error>> parse_from(std::size_t k,
                                                                    ExtensionContext& c,
                                                                    std::string_view q) {
        const std::size_t j = awaited_from(k, &Level::parse);
        if (j == levels.size())
            return parse_now(k, c, q);
        if (looks_between(k, j, &Level::parsed))
            return parse_then(k, j, c, q);
        return levels[j].extension->parse(c, q, levels[j].next_parse);
    }
    asio::awaitable<std::expected<ast::Document, Error>> parse_now(std::size_t k,
                                                                   ExtensionContext& c,
                                                                   std::string_view q) {
        co_return parse_here(k, c, q);
    }
    asio::awaitable<std::expected<ast::Document, Error>> parse_then(std::size_t k, std::size_t j,
                                                                    ExtensionContext& c,
                                                                    std::string_view q) {
        auto result = co_await levels[j].extension->parse(c, q, levels[j].next_parse);
        look_between(k, j, &Level::parsed, &Extension::parsed, c, result);
        co_return result;
    }

    Errors validation_here(std::size_t k, ExtensionContext& c) {
        Errors errors = validate_document();
        look_between(k, levels.size(), &Level::validated, &Extension::validated, c, errors);
        return errors;
    }
    asio::awaitable<Errors> validation_from(std::size_t k, ExtensionContext& c) {
        const std::size_t j = awaited_from(k, &Level::validation);
        if (j == levels.size())
            return validation_now(k, c);
        if (looks_between(k, j, &Level::validated))
            return validation_then(k, j, c);
        return levels[j].extension->validation(c, levels[j].next_validation);
    }
    asio::awaitable<Errors> validation_now(std::size_t k, ExtensionContext& c) {
        co_return validation_here(k, c);
    }
    asio::awaitable<Errors> validation_then(std::size_t k, std::size_t j, ExtensionContext& c) {
        Errors errors = co_await levels[j].extension->validation(c, levels[j].next_validation);
        look_between(k, j, &Level::validated, &Extension::validated, c, errors);
        co_return errors;
    }

    // Keeps the parsed document; the error response when parsing failed.
    std::optional<Response> take_parsed(std::expected<ast::Document, Error>& parsed) {
        if (!parsed) {
            Response r;
            r.errors.push_back(std::move(parsed.error()));
            return r;
        }
        document.emplace(std::move(*parsed));
        ctx->set_document(&*document);
        return std::nullopt;
    }
    // The error response of a document that validation refused.
    static std::optional<Response> refused_by(Errors& errors) {
        if (errors.empty())
            return std::nullopt;
        Response r;
        r.errors = std::move(errors);
        return r;
    }

    // Parse and validate; an error response when either fails.
    asio::awaitable<std::optional<Response>> check() {
        std::optional<std::expected<ast::Document, Error>> parsed;
        if (awaited_from(0, &Level::parse) < levels.size()) {
            auto hooked_parse = co_await parse_from(0, *ctx, request.query);
            parsed.emplace(std::move(hooked_parse));
        } else {
            parsed.emplace(parse_here(0, *ctx, request.query));
        }
        if (auto refused = take_parsed(*parsed))
            co_return refused;
        Errors errors;
        if (awaited_from(0, &Level::validation) < levels.size()) {
            errors = co_await validation_from(0, *ctx);
        } else {
            errors = validation_here(0, *ctx);
        }
        co_return refused_by(errors);
    }

    // The same, at once where no full hook of parsing or validation waits.
    Soon<std::optional<Response>> check_now() {
        if (awaited_from(0, &Level::parse) < levels.size())
            return check();
        auto parsed = parse_here(0, *ctx, request.query);
        if (auto refused = take_parsed(parsed))
            return refused;
        if (awaited_from(0, &Level::validation) < levels.size())
            return validation_then_check();
        Errors errors = validation_here(0, *ctx);
        return refused_by(errors);
    }
    asio::awaitable<std::optional<Response>> validation_then_check() {
        Errors errors = co_await validation_from(0, *ctx);
        co_return refused_by(errors);
    }

    std::expected<const ast::OperationDefinition*, Error> select_operation() const {
        const ast::OperationDefinition* only = nullptr;
        for (const auto& definition : document->definitions()) {
            const auto* op = std::get_if<ast::OperationDefinition>(&definition);
            if (!op)
                continue;
            if (request.operation_name.empty()) {
                if (only) {
                    return std::unexpected(Error{
                        .message =
                            "Must provide operation name if query contains multiple operations."});
                }
                only = op;
            } else if (op->name == request.operation_name) {
                return op;
            }
        }
        if (request.operation_name.empty()) {
            if (!only)
                return std::unexpected(Error{.message = "Must provide an operation."});
            return only;
        }
        return std::unexpected(Error{
            .message = fmt::format("Unknown operation named {}.", quote(request.operation_name))});
    }

    // Where the operation uses its variables: as an `Int` marked wide (an
    // argument or input field) or anywhere else.
    struct VariableUses {
        std::vector<std::string_view> wide;
        std::vector<std::string_view> other;
        std::vector<std::string_view> fragments;  // those walked
    };

    // The variables used only as an `Int` marked wide, which therefore take
    // 64-bit values. The document is valid: every field it names exists.
    std::vector<std::string_view> wide_variables(const ast::OperationDefinition& op) {
        // Without variables there is no use to look for.
        if (!schema.impl().has_wide_inputs || op.variables.empty())
            return {};
        const Type* root = op.operation == ast::OperationType::Query ? &schema.query_type()
                           : op.operation == ast::OperationType::Mutation
                               ? schema.mutation_type()
                               : schema.subscription_type();
        VariableUses uses;
        uses_in(root, op.selection_set, uses);
        std::vector<std::string_view> out;
        for (std::string_view name : uses.wide) {
            if (std::find(uses.other.begin(), uses.other.end(), name) == uses.other.end())
                out.push_back(name);
        }
        return out;
    }

    void uses_in(const Type* parent, const ast::SelectionSet& set, VariableUses& uses) {
        if (!parent)
            return;
        for (const auto& selection : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&selection)) {
                const Field* def = schema.field_of(*parent, f->name);
                if (!def)
                    continue;
                for (const auto& a : f->arguments) {
                    for (const auto& arg : def->args) {
                        if (arg.name == a.name)
                            uses_of(arg.type, arg.wide_int, a.value, uses);
                    }
                }
                uses_in(schema.find_type(def->type.name), f->selection_set, uses);
            } else if (const auto* i = std::get_if<ast::InlineFragment>(&selection)) {
                const Type* on =
                    i->type_condition.empty() ? parent : schema.find_type(i->type_condition);
                uses_in(on, i->selection_set, uses);
            } else if (const auto* spread = std::get_if<ast::FragmentSpread>(&selection)) {
                auto& walked = uses.fragments;
                if (std::find(walked.begin(), walked.end(), spread->name) != walked.end())
                    continue;
                walked.push_back(spread->name);
                if (const auto* fragment = document->fragment(spread->name))
                    uses_in(schema.find_type(fragment->type_condition), fragment->selection_set,
                            uses);
            }
        }
    }

    void uses_of(const TypeRef& type, bool wide, const ast::Value& v, VariableUses& uses) {
        switch (v.kind) {
            case ast::ValueKind::Variable:
                (wide ? uses.wide : uses.other).push_back(v.text);
                return;
            case ast::ValueKind::List: {
                const TypeRef list = type.nullable();
                const TypeRef item = list.is_list() ? list.inner() : list;
                for (const auto& element : v.list)
                    uses_of(item, wide, element, uses);
                return;
            }
            case ast::ValueKind::Object: {
                const Type* input = schema.find_type(type.name);
                for (const auto& f : v.fields) {
                    const InputValue* fd = input ? input->input_field(f.name) : nullptr;
                    if (fd)
                        uses_of(fd->type, fd->wide_int, f.value, uses);
                }
                return;
            }
            default:
                return;
        }
    }

    std::expected<json::object, Errors> coerce_variables(const ast::OperationDefinition& op) {
        // Sized once: a table that grows leaves the short strings it held in
        // freed memory.
        json::object out(op.variables.size());
        Errors errors;
        const std::vector<std::string_view> wide = wide_variables(op);
        for (const auto& def : op.variables) {
            TypeRef type = to_type_ref(def.type);
            const bool wide_int = std::find(wide.begin(), wide.end(), def.name) != wide.end();
            auto it = request.variables.find(def.name);
            if (it == request.variables.end()) {
                if (def.default_value) {
                    json::object none;
                    auto c = LiteralCoercer{schema, none, wide_int}.run(type, *def.default_value);
                    if (c && *c)
                        out.emplace(def.name, std::move(**c));
                } else if (type.is_non_null()) {
                    errors.push_back(Error{
                        .message =
                            fmt::format("Variable \"${}\" of required type {} was not provided.",
                                        def.name, quote(to_string(type))),
                        .locations = {def.location}});
                }
                continue;
            }
            if (it->value().is_null() && type.is_non_null()) {
                errors.push_back(Error{
                    .message = fmt::format("Variable \"${}\" of non-null type {} must not be null.",
                                           def.name, quote(to_string(type))),
                    .locations = {def.location}});
                continue;
            }
            if (parses_itself(schema, type)) {
                // Kept as sent, and taken out of the request: the argument's
                // own parse reads it, and nothing else keeps a copy.
                out.emplace(def.name, std::move(it->value()));
                continue;
            }
            std::string failed_at;
            auto c = coerce_value(schema, type, it->value(), wide_int, &failed_at);
            if (!c) {
                // Where the value went wrong, never the value: it may be a
                // secret sent in the wrong shape.
                errors.push_back(Error{
                    .message =
                        failed_at.empty()
                            ? fmt::format("Variable \"${}\" got invalid value; {}", def.name,
                                          c.error())
                            : fmt::format("Variable \"${}\" got invalid value at \"{}{}\"; {}",
                                          def.name, def.name, failed_at, c.error()),
                    .locations = {def.location}});
                continue;
            }
            out.emplace(def.name, std::move(*c));
        }
        if (!errors.empty())
            return std::unexpected(std::move(errors));
        return out;
    }

    std::unique_ptr<Execution, ExecutionEnd> start(const ast::OperationDefinition& op,
                                                   json::object vars) {
        void* at = request_memory ? request_memory->allocate(sizeof(Execution), alignof(Execution))
                                  : ::operator new(sizeof(Execution));
        return std::unique_ptr<Execution, ExecutionEnd>(
            ::new (at) Execution{
                .schema = schema,
                .document = *document,
                .operation = op,
                .variables = std::move(vars),
                .ext_ctx = *ctx,
                .extensions = field_hooks,
                .request_data = &request.data,
                .connection_data = has_connection ? &connection : nullptr,
                .request_introspection = request.introspection,
                .errors = {},
                .cache = {},
            },
            ExecutionEnd{.in_request = request_memory.has_value()});
    }

    // The execution of the selected operation on its root type, or the
    // response that refuses it (no such operation, a subscription, invalid
    // variables, no mutation type).
    struct Started {
        std::unique_ptr<Execution, ExecutionEnd> exec;
        const Type* root = nullptr;
        bool mutation = false;
    };
    std::variant<Response, Started> start_single() {
        Response r;
        auto op = select_operation();
        if (!op) {
            r.errors.push_back(std::move(op.error()));
            return r;
        }
        if ((*op)->operation == ast::OperationType::Subscription) {
            r.errors.push_back(Error{.message = std::string(kSubscriptionsNotSupported)});
            return r;
        }
        auto vars = coerce_variables(**op);
        if (!vars) {
            r.errors = std::move(vars.error());
            return r;
        }
        const bool mutation = (*op)->operation == ast::OperationType::Mutation;
        const Type* root = mutation ? schema.mutation_type() : &schema.query_type();
        if (!root) {
            r.errors.push_back(Error{.message = "Schema is not configured for mutations.",
                                     .locations = {(*op)->location}});
            return r;
        }
        return Started{.exec = start(**op, std::move(*vars)), .root = root, .mutation = mutation};
    }

    static Response finished(Execution& exec, std::shared_ptr<ResultTree> data) {
        Response r;
        r.data = ResponseData::of(std::move(data));
        r.errors = std::move(exec.errors);
        return r;
    }

    // Selects the operation and runs it, unless it is a subscription.
    asio::awaitable<Response> execute_single(std::string_view) {
        auto started = start_single();
        if (auto* refused = std::get_if<Response>(&started))
            co_return std::move(*refused);
        Started& run = std::get<Started>(started);
        Execution& exec = *run.exec;
        Output root_value;
        // The root selection, here rather than in a coroutine of its own.
        std::shared_ptr<ResultTree> data = exec.new_tree();
        Collected& c = exec.collect_root(*run.root);
        if (exec.root_at_once(*run.root, c)) {
            exec.execute_object_sync(*run.root, root_value, c, nullptr, data->root);
        } else {
            co_await exec.execute_object_async(*run.root, root_value, c, nullptr, data->root,
                                               run.mutation);
        }
        co_return finished(exec, std::move(data));
    }

    // The same, at once when every root field answers at once.
    Answer execute_single_now() {
        auto started = start_single();
        if (auto* refused = std::get_if<Response>(&started))
            return std::move(*refused);
        auto& [exec, root, mutation] = std::get<Started>(started);
        std::shared_ptr<ResultTree> data = exec->new_tree();
        Collected& c = exec->collect_root(*root);
        if (!exec->root_at_once(*root, c))
            return root_async(std::move(exec), std::move(data), root, &c, mutation);
        Output root_value;
        exec->execute_object_sync(*root, root_value, c, nullptr, data->root);
        return finished(*exec, std::move(data));
    }
    static asio::awaitable<Response> root_async(std::unique_ptr<Execution, ExecutionEnd> exec,
                                                std::shared_ptr<ResultTree> data, const Type* root,
                                                Collected* c, bool serial) {
        Output root_value;
        co_await exec->execute_object_async(*root, root_value, *c, nullptr, data->root, serial);
        co_return finished(*exec, std::move(data));
    }

    asio::awaitable<Response> execute_from(std::size_t k, ExtensionContext& c,
                                           std::string_view name) {
        for (; k < levels.size(); ++k) {
            if (levels[k].execute)
                return levels[k].extension->execute(c, name, levels[k].next_execute);
        }
        return execute_single(name);
    }
    Answer execute_now_from(std::size_t k, ExtensionContext& c, std::string_view name) {
        for (; k < levels.size(); ++k) {
            if (levels[k].execute)
                return levels[k].extension->execute(c, name, levels[k].next_execute);
        }
        return execute_single_now();
    }

    // The request under every full request hook, then the lighter ones from
    // the k-th level on.
    asio::awaitable<Response> whole(std::size_t k, ExtensionContext& c) {
        std::optional<Response> answer;
        if (auto refused = co_await check()) {
            answer.emplace(std::move(*refused));
        } else {
            auto executed = co_await execute_from(0, *ctx, request.operation_name);
            answer.emplace(std::move(executed));
        }
        look_between(k, levels.size(), &Level::responded, &Extension::responded, c, *answer);
        co_return std::move(*answer);
    }

    // The same, at once where neither a check nor the execution waits; the
    // `responded` hooks are the caller's.
    Answer checked_and_executed() {
        auto checked = check_now();
        if (!checked.ready())
            return executed_after(std::move(checked).task());
        if (auto& refused = checked.value())
            return std::move(*refused);
        return execute_now_from(0, *ctx, request.operation_name);
    }
    asio::awaitable<Response> executed_after(asio::awaitable<std::optional<Response>> checking) {
        std::optional<Response> refused = co_await std::move(checking);
        if (refused)
            co_return std::move(*refused);
        auto executed = co_await execute_from(0, *ctx, request.operation_name);
        co_return executed;
    }

    // The first level from k on that holds the rest of the request: a full
    // request hook or one that wraps it; or the number of levels.
    std::size_t wrapped_from(std::size_t k) const {
        while (k < levels.size() && !levels[k].request && !levels[k].around)
            ++k;
        return k;
    }
    // Hands the response to the `responded` hooks of the levels in [k, end),
    // the innermost first.
    void look_responses(std::size_t k, std::size_t end, ExtensionContext& c, Response& response) {
        for (std::size_t i = std::min(end, levels.size()); i-- > k;) {
            if (levels[i].responded)
                levels[i].extension->responded(c, response);
        }
    }
    bool looks_at_responses(std::size_t k, std::size_t end) const {
        for (; k < end && k < levels.size(); ++k) {
            if (levels[k].responded)
                return true;
        }
        return false;
    }
    asio::awaitable<Response> then_look(std::size_t k, std::size_t end, ExtensionContext& c,
                                        asio::awaitable<Response> task) {
        Response response = co_await std::move(task);
        look_responses(k, end, c, response);
        co_return response;
    }
    // Hands an answer to the `responded` hooks of [k, end): at once when it
    // is ready, else in a task that waits for it. The answer stays where it
    // is (a response is moved as little as it can be on its way out).
    void look(std::size_t k, std::size_t end, ExtensionContext& c, Answer& answer) {
        if (!looks_at_responses(k, end))
            return;
        if (answer.ready()) {
            look_responses(k, end, c, answer.response());
        } else {
            answer = then_look(k, end, c, std::move(answer).task());
        }
    }

    // The request from the k-th level on: inside the first level that holds
    // it (its wrapping hook around its full hook around its `responded`),
    // and the `responded` hooks of the levels before it on the way back.
    asio::awaitable<Response> request_from(std::size_t k, ExtensionContext& c) {
        const std::size_t j = wrapped_from(k);
        if (j == levels.size())
            return whole(k, c);
        if (!levels[j].around) {
            auto inner = levels[j].extension->request(c, levels[j].next_request);
            if (looks_at_responses(k, j + 1))
                return then_look(k, j + 1, c, std::move(inner));
            return inner;
        }
        auto inner = levels[j].extension->around(c, levels[j].next_around).task();
        if (looks_at_responses(k, j))
            return then_look(k, j, c, std::move(inner));
        return inner;
    }
    // What the j-th level's wrapping hook holds: its full hook (else the
    // levels after it), then its `responded`.
    asio::awaitable<Response> within(std::size_t j, ExtensionContext& c) {
        auto inner = levels[j].request ? levels[j].extension->request(c, levels[j].next_request)
                                       : request_from(j + 1, c);
        if (levels[j].responded)
            return then_look(j, j + 1, c, std::move(inner));
        return inner;
    }

    // The same, at once where nothing waits.
    Answer request_now(std::size_t k, ExtensionContext& c) {
        const std::size_t j = wrapped_from(k);
        const bool whole = j == levels.size();
        Answer answer = whole ? checked_and_executed() : held_at(j, c);
        look(k, whole || !levels[j].around ? j + 1 : j, c, answer);
        return answer;
    }
    Answer held_at(std::size_t j, ExtensionContext& c) {
        if (levels[j].around)
            return levels[j].extension->around(c, levels[j].next_around);
        return levels[j].extension->request(c, levels[j].next_request);
    }
    Answer within_now(std::size_t j, ExtensionContext& c) {
        Answer answer = levels[j].request
                            ? Answer(levels[j].extension->request(c, levels[j].next_request))
                            : request_now(j + 1, c);
        look(j, j + 1, c, answer);
        return answer;
    }
};

}  // namespace detail

CachedDocuments cached_documents(const Schema& schema) {
    const auto& documents = schema.impl().documents;
    if (!documents)
        return {};
    auto held = documents->held();
    return {.entries = held.entries, .bytes = held.bytes};
}

asio::awaitable<Response> execute(Schema schema, Request request, ExecuteOptions options) {
    if (options.serial_executor) {
        // Nothing else runs on the executor meanwhile: the fields' tasks need
        // no strand to keep them apart.
        detail::Prepared prepared(std::move(schema), std::move(request), Data{}, false,
                                  detail::Prepared::Made::InRequest);
        auto running = prepared.request_from(0, *prepared.ctx);
        co_return co_await std::move(running);
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto prepared = std::make_shared<detail::Prepared>(
        std::move(schema), std::move(request), Data{}, false, detail::Prepared::Made::InRequest);
    auto body = [prepared]() -> asio::awaitable<Response> {
        co_return co_await prepared->request_from(0, *prepared->ctx);
    };
    auto running = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(running);
}

namespace {

// The rest of a request that `execute_now` began, holding its state until
// the rest is done (the rest's frames refer to it); on a strand of the
// caller's executor unless the caller's is serial.
asio::awaitable<Response> go_on(std::unique_ptr<detail::Prepared> prepared,
                                asio::awaitable<Response> rest, bool serial) {
    std::optional<Response> response;
    {
        auto running = std::move(rest);
        if (serial) {
            auto done = co_await std::move(running);
            response.emplace(std::move(done));
        } else {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            auto spawned = asio::co_spawn(strand, std::move(running), asio::use_awaitable);
            auto done = co_await std::move(spawned);
            response.emplace(std::move(done));
        }
    }
    prepared.reset();
    co_return std::move(*response);
}

}  // namespace

namespace {

Answer run_now(std::unique_ptr<detail::Prepared> prepared, const ExecuteOptions& options) {
    prepared->at_once = true;
    Answer answer = prepared->request_now(0, *prepared->ctx);
    if (!answer.ready())
        answer = go_on(std::move(prepared), std::move(answer).task(), options.serial_executor);
    return answer;
}

}  // namespace

Answer execute_now(Schema schema, Request request, ExecuteOptions options) {
    return run_now(std::make_unique<detail::Prepared>(std::move(schema), std::move(request), Data{},
                                                      false, detail::Prepared::Made::InRequest),
                   options);
}

Answer execute_now_kept(const Schema& schema, Request&& request, ExecuteOptions options) {
    return run_now(std::make_unique<detail::Prepared>(schema, std::move(request),
                                                      detail::Prepared::Made::InRequest),
                   options);
}

// -------------------------------------------------------------- streams

namespace {

struct StreamState {
    detail::Prepared prepared;
    bool started = false;
    bool finished = false;
    // A subscription: its source stream and the execution that resolves
    // each event against the field's selection.
    std::optional<SubscriptionStream> source;
    std::unique_ptr<detail::Execution, detail::ExecutionEnd> exec;
    const Type* root = nullptr;
    detail::FieldGroup* field = nullptr;

    StreamState(Schema s, Request r, Data c)
        : prepared(std::move(s), std::move(r), std::move(c), true, detail::Prepared::Made::Apart) {}

    asio::awaitable<std::optional<Response>> first() {
        started = true;
        if (auto refused = co_await prepared.check()) {
            finished = true;
            co_return std::move(*refused);
        }
        auto op = prepared.select_operation();
        if (!op) {
            finished = true;
            Response r;
            r.errors.push_back(std::move(op.error()));
            co_return r;
        }
        if ((*op)->operation != ast::OperationType::Subscription) {
            finished = true;
            co_return co_await prepared.execute_from(0, *prepared.ctx,
                                                     prepared.request.operation_name);
        }
        auto vars = prepared.coerce_variables(**op);
        if (!vars) {
            finished = true;
            Response r;
            r.errors = std::move(vars.error());
            co_return r;
        }
        root = prepared.schema.subscription_type();
        if (!root) {
            finished = true;
            Response r;
            r.errors.push_back(Error{.message = "Schema is not configured for subscriptions.",
                                     .locations = {(*op)->location}});
            co_return r;
        }
        exec = prepared.start(**op, std::move(*vars));
        detail::Collected& c = exec->collect_root(*root);
        if (c.groups.empty()) {
            finished = true;
            co_return std::nullopt;
        }
        field = &c.groups.front();
        if (!field->def || !field->def->subscribe) {
            finished = true;
            Response r;
            Error e{.message = fmt::format("Cannot query field {} on type {}.", quote(field->key),
                                           quote(root->name)),
                    .locations = {field->nodes.front()->location},
                    .path = {std::string(field->key)}};
            r.errors.push_back(std::move(e));
            r.data = nullptr;
            co_return r;
        }
        const auto& args = exec->arguments(*field);
        detail::PathNode node{nullptr, field->key, 0, false};
        if (!args) {
            finished = true;
            Response r;
            exec->record(args.error(), *field, &node);
            r.errors = std::move(exec->errors);
            r.data = nullptr;
            co_return r;
        }
        ResolveContext ctx;
        Output root_value;
        exec->fill(ctx, root_value, *root, *field, &node, *args);
        std::expected<SubscriptionStream, Error> stream =
            std::unexpected(Error{.message = "Internal server error"});
        try {
            auto made = co_await field->def->subscribe(ctx);
            stream = std::move(made);
        } catch (const std::exception&) {
        }
        if (!stream) {
            finished = true;
            Response r;
            exec->record(std::move(stream.error()), *field, &node);
            r.errors = std::move(exec->errors);
            r.data = nullptr;
            co_return r;
        }
        source.emplace(std::move(*stream));
        co_return co_await event();
    }

    asio::awaitable<std::optional<Response>> event() {
        auto item = co_await source->next();
        if (!item) {
            finished = true;
            co_return std::nullopt;
        }
        Response r;
        detail::PathNode node{nullptr, field->key, 0, false};
        if (!*item) {
            exec->record(std::move(item->error()), *field, &node);
            r.errors = std::move(exec->errors);
            exec->errors.clear();
            r.data = nullptr;
            co_return r;
        }
        auto tree = exec->new_tree();
        const std::string_view key = field->key;
        Node& slot =
            tree->root.set_object(tree->arena, detail::put_keys(tree->arena, &key, 1), 1)[0];
        bool ok;
        const Output& event_value = **item;
        if (field->def->resolve || field->def->resolve_async) {
            // The field resolves each event itself, with the event as parent.
            ResolveContext ctx;
            exec->fill(ctx, event_value, *root, *field, &node, *exec->arguments(*field));
            auto value = co_await exec->resolve_async(ctx, *root, *field);
            if (!value) {
                ok = exec->fail(std::move(value.error()), *field, &node, field->def->type, slot);
            } else {
                ok = co_await exec->complete_async(field->def->type, *field, *value, &node, slot);
            }
        } else {
            ok = co_await exec->complete_async(field->def->type, *field, event_value, &node, slot);
        }
        if (!ok)
            tree->root.set_null();
        r.data = ResponseData::of(std::move(tree));
        r.errors = std::move(exec->errors);
        exec->errors.clear();
        co_return r;
    }

    asio::awaitable<std::optional<Response>> next() {
        if (finished)
            co_return std::nullopt;
        if (!started)
            co_return co_await first();
        co_return co_await event();
    }
};

}  // namespace

ResponseStream execute_stream(Schema schema, Request request, Data connection_data) {
    auto state = std::make_shared<StreamState>(std::move(schema), std::move(request),
                                               std::move(connection_data));
    ResponseStream inner([state]() { return state->next(); });
    auto& levels = state->prepared.levels;
    // The first extension wraps all the others, so it is applied last.
    for (std::size_t i = levels.size(); i-- > 0;) {
        inner = levels[i].extension->subscribe(*state->prepared.ctx, std::move(inner));
    }
    return ResponseStream([state, inner = std::move(inner)]() mutable { return inner.next(); });
}

// -------------------------------------------------------------- extensions

asio::awaitable<Response> Extension::request(ExtensionContext& ctx, const NextRequest& next) {
    co_return co_await next(ctx);
}

asio::awaitable<std::expected<ast::Document, Error>> Extension::parse(ExtensionContext& ctx,
                                                                      std::string_view query,
                                                                      const NextParse& next) {
    co_return co_await next(ctx, query);
}

asio::awaitable<Errors> Extension::validation(ExtensionContext& ctx, const NextValidation& next) {
    co_return co_await next(ctx);
}

asio::awaitable<Response> Extension::execute(ExtensionContext& ctx, std::string_view name,
                                             const NextExecute& next) {
    co_return co_await next(ctx, name);
}

asio::awaitable<std::expected<Output, Error>> Extension::resolve(ExtensionContext& ctx,
                                                                 const ResolveInfo& info,
                                                                 const NextResolve& next) {
    co_return co_await next(ctx, info);
}

void Extension::parsed(ExtensionContext&, std::expected<ast::Document, Error>&) {}
void Extension::validated(ExtensionContext&, Errors&) {}
void Extension::responded(ExtensionContext&, Response&) {}
Answer Extension::around(ExtensionContext& ctx, const NextAround& next) {
    return next(ctx);
}

std::shared_ptr<Extension> ExtensionFactory::create(std::pmr::memory_resource&) const {
    return create();
}

ResponseStream Extension::subscribe(ExtensionContext&, ResponseStream stream) {
    return stream;
}

}  // namespace graphql
