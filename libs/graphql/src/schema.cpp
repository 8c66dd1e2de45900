/*
 * Turns declared types and directives into a checked, linked schema that queries can look things
 * up in. Declarations pile up in a SchemaBuilder, together with complaints about repeats, and
 * `build` hands them to SchemaBuild, whose `run` validates names, references, interfaces and
 * cycles. It then drops types that cannot be reached, moves the rest to their final place and
 * links them by pointer. Default values are checked last, because coercing them needs the linked
 * data. The Schema methods at the end only read that data, so they expect a schema that came out
 * of a successful build.
 */
#include "graphql/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "detail/schema_data.hpp"
#include "graphql/coercion.hpp"

namespace graphql {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and accented letters are
// refused.
bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// The empty test comes first, as front() may not be called on an empty view. `_a1` passes and `1a`
// fails. A leading `__` passes too: that rule depends on where the name stands and is left to
// `check_names`.
bool valid_name(std::string_view name) {
    if (name.empty() || !is_name_start(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(), is_name_char);
}

// Only spaces and tabs count as blank, so a line break inside a type reference makes it fail to
// parse.
void skip_blank(std::string_view text, std::size_t& i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
}

// Reads `[` Type `]` | Name, then an optional `!`.
bool read_type(std::string_view text, std::size_t& i, TypeRef& out, int depth) {
    // Bounds the recursion, which goes one call deeper per `[`. A name inside 32 brackets is read
    // at depth 32 and accepted; with 33 brackets the parse fails.
    if (depth > 32)
        return false;
    skip_blank(text, i);
    std::vector<TypeRef::Wrap> wraps;
    if (i < text.size() && text[i] == '[') {
        ++i;
        TypeRef inner;
        if (!read_type(text, i, inner, depth + 1))
            return false;
        skip_blank(text, i);
        if (i >= text.size() || text[i] != ']')
            return false;
        ++i;
        // Wraps are stored from the outermost to the innermost. For `[Int!]` the inner call
        // returns Int with {NonNull}, and putting List ahead of it gives {List, NonNull}.
        out.name = std::move(inner.name);
        out.wraps.clear();
        out.wraps.push_back(TypeRef::Wrap::List);
        out.wraps.insert(out.wraps.end(), inner.wraps.begin(), inner.wraps.end());
    } else {
        // The scan also takes a leading digit, so `valid_name` has to judge the piece afterwards.
        // It refuses `1a`, and the empty piece left when something like `]` or `!` stands where a
        // name is due.
        std::size_t start = i;
        while (i < text.size() && is_name_char(text[i]))
            ++i;
        std::string_view name = text.substr(start, i - start);
        if (!valid_name(name))
            return false;
        out.name = std::string(name);
        out.wraps.clear();
    }
    skip_blank(text, i);
    if (i < text.size() && text[i] == '!') {
        ++i;
        // The `!` is read last but applies to everything before it, so it goes to the front:
        // `[Int!]!` ends as {NonNull, List, NonNull}. One `!` is taken per level; the second of
        // `Int!!` stays unread and makes the constructor discard the result.
        out.wraps.insert(out.wraps.begin(), TypeRef::Wrap::NonNull);
    }
    return true;
}

}  // namespace

// Lets a literal such as "Boolean!" initialize a TypeRef member directly; going through
// string_view would take two user-defined conversions, which the language does not chain. The
// pointer must not be null.
TypeRef::TypeRef(const char* text) : TypeRef(std::string_view(text)) {}

// Text that does not parse leaves the reference as default-constructed, without throwing or
// reporting. The build finds out later, when `named` asks `valid()` and can say where the
// reference stands.
TypeRef::TypeRef(std::string_view text) {
    std::size_t i = 0;
    // Parsed on the side because a failure can come after a name was already read: for `Int x` the
    // parse succeeds with Int, but the rest of the text is unread and nothing may be kept.
    TypeRef parsed;
    if (read_type(text, i, parsed, 0)) {
        skip_blank(text, i);
        if (i == text.size())
            *this = std::move(parsed);
    }
}

// Takes off the outermost wrap. A bare name comes back unchanged, so a recursion that peels with
// this must first test that there is a wrap, or it would not end.
TypeRef TypeRef::inner() const {
    TypeRef t = *this;
    if (!t.wraps.empty())
        t.wraps.erase(t.wraps.begin());
    return t;
}

// Removes an outer `!` and nothing deeper: `[Int!]!` becomes `[Int!]`.
TypeRef TypeRef::nullable() const {
    return is_non_null() ? inner() : *this;
}

// Builds the text from the inside out, hence the reverse walk over wraps kept outermost first. Int
// with {NonNull, List, NonNull} grows as `Int!`, `[Int!]`, `[Int!]!`.
std::string to_string(const TypeRef& type) {
    std::string inner = type.name;
    for (auto it = type.wraps.rbegin(); it != type.wraps.rend(); ++it) {
        inner = *it == TypeRef::Wrap::List ? "[" + inner + "]" : inner + "!";
    }
    return inner;
}

// The spellings are those of GraphQL's `__TypeKind` enum, which clients compare literally, so they
// must not be reworded.
std::string_view to_string(TypeKind kind) {
    switch (kind) {
        case TypeKind::Scalar:
            return "SCALAR";
        case TypeKind::Object:
            return "OBJECT";
        case TypeKind::Interface:
            return "INTERFACE";
        case TypeKind::Union:
            return "UNION";
        case TypeKind::Enum:
            return "ENUM";
        case TypeKind::InputObject:
            return "INPUT_OBJECT";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, which
    // lets a compiler warn when a new kind is added but not named here.
    return "";
}

// Spelled as in GraphQL's `__DirectiveLocation`, with the same rule as for kinds: a new enumerator
// needs a case, or it is written as an empty string.
std::string_view to_string(DirectiveLocation location) {
    switch (location) {
        case DirectiveLocation::Query:
            return "QUERY";
        case DirectiveLocation::Mutation:
            return "MUTATION";
        case DirectiveLocation::Subscription:
            return "SUBSCRIPTION";
        case DirectiveLocation::Field:
            return "FIELD";
        case DirectiveLocation::FragmentDefinition:
            return "FRAGMENT_DEFINITION";
        case DirectiveLocation::FragmentSpread:
            return "FRAGMENT_SPREAD";
        case DirectiveLocation::InlineFragment:
            return "INLINE_FRAGMENT";
        case DirectiveLocation::VariableDefinition:
            return "VARIABLE_DEFINITION";
        case DirectiveLocation::Schema:
            return "SCHEMA";
        case DirectiveLocation::Scalar:
            return "SCALAR";
        case DirectiveLocation::Object:
            return "OBJECT";
        case DirectiveLocation::FieldDefinition:
            return "FIELD_DEFINITION";
        case DirectiveLocation::ArgumentDefinition:
            return "ARGUMENT_DEFINITION";
        case DirectiveLocation::Interface:
            return "INTERFACE";
        case DirectiveLocation::Union:
            return "UNION";
        case DirectiveLocation::Enum:
            return "ENUM";
        case DirectiveLocation::EnumValue:
            return "ENUM_VALUE";
        case DirectiveLocation::InputObject:
            return "INPUT_OBJECT";
        case DirectiveLocation::InputFieldDefinition:
            return "INPUT_FIELD_DEFINITION";
    }
    return "";
}

// Works before and after linking. `run` fills `index_` only once the types are in their final
// place; until then, as when `check_implements` calls this, the fields are searched one by one.
// The index holds positions, so fields may not be inserted, removed or reordered after the build.
const Field* Type::field(std::string_view name) const {
    if (!index_.empty()) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &fields[it->second];
    }
    for (const auto& f : fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

// The pointer returned leads into the type's own list and lasts as long as that list is left
// alone. Case matters, as it does for GraphQL names in general.
const EnumValue* Type::enum_value(std::string_view name) const {
    for (const auto& v : values) {
        if (v.name == name)
            return &v;
    }
    return nullptr;
}

const InputValue* Type::input_field(std::string_view name) const {
    for (const auto& f : input_fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

// Joins the problems on one line in the order they were found, as in `invalid schema; first;
// second`. Without problems just the opening words remain.
std::string to_string(const SchemaError& error) {
    std::string out = "invalid schema";
    for (const auto& p : error.problems) {
        out += "; ";
        out += p;
    }
    return out;
}

// ---------------------------------------------------------------- builder

namespace {

// Argument types are given as text and go through the TypeRef parser like a user's. The directives
// also pass the same checks in `run`, so a mistake made here would make every build fail.
std::vector<Directive> builtin_directives() {
    using L = DirectiveLocation;
    std::vector<Directive> out;
    out.push_back(
        {.name = "include",
         .description = "Directs the executor to include this field or fragment only when "
                        "the `if` argument is true.",
         .locations = {L::Field, L::FragmentSpread, L::InlineFragment},
         .args = {{.name = "if", .type = "Boolean!", .description = "Included when true."}}});
    out.push_back(
        {.name = "skip",
         .description = "Directs the executor to skip this field or fragment when the "
                        "`if` argument is true.",
         .locations = {L::Field, L::FragmentSpread, L::InlineFragment},
         .args = {{.name = "if", .type = "Boolean!", .description = "Skipped when true."}}});
    // `reason` is nullable and has a default, so the directive can be used without arguments. That
    // default is coerced against String at the end of the build, like a user's own.
    out.push_back(
        {.name = "deprecated",
         .description = "Marks an element of a GraphQL schema as no longer supported.",
         .locations = {L::FieldDefinition, L::ArgumentDefinition, L::InputFieldDefinition,
                       L::EnumValue},
         .args = {{.name = "reason",
                   .type = "String",
                   .default_value = boost::json::value("No longer supported"),
                   .description = "Explains why this element was deprecated, usually also "
                                  "including a suggestion for how to access supported similar "
                                  "data. Formatted using the Markdown syntax, as specified by "
                                  "[CommonMark](https://commonmark.org/)."}}});
    out.push_back(
        {.name = "specifiedBy",
         .description = "Exposes a URL that specifies the behavior of this scalar.",
         .locations = {L::Scalar},
         .args = {{.name = "url",
                   .type = "String!",
                   .description = "The URL that specifies the behavior of this scalar."}}});
    out.push_back({.name = "oneOf",
                   .description =
                       "Indicates exactly one field must be supplied and this field must "
                       "not be `null`.",
                   .locations = {L::InputObject}});
    return out;
}

}  // namespace

// The built-ins go in before anything the caller adds. That is what lets `add` recognize a second
// `Int` or `@skip` as a repeat, and it puts them ahead in the finished lists.
SchemaBuilder::SchemaBuilder() {
    for (auto& t : detail::builtin_scalars())
        types_.push_back(std::move(t));
    for (auto& d : builtin_directives())
        directives_.push_back(std::move(d));
}

// The first declaration of a name is the one kept. A repeat is dropped, and may leave a problem
// for `run` to report, so calls can be chained without testing after each.
SchemaBuilder& SchemaBuilder::add(Type type) {
    for (auto& existing : types_) {
        if (existing.name != type.name)
            continue;
        // Having no origin is part of the test: a scalar of one of these names that carries an
        // origin is not taken for the built-in and is judged as an ordinary repeat.
        bool builtin =
            !existing.origin && existing.kind == TypeKind::Scalar &&
            (existing.name == "Int" || existing.name == "Float" || existing.name == "String" ||
             existing.name == "Boolean" || existing.name == "ID");
        if (builtin) {
            // Adding a built-in name is refused whatever the new type's origin is, as this branch
            // comes before the origins are compared.
            errors_.push_back(fmt::format("Type \"{}\" is a built-in type.", type.name));
        } else if (!(existing.origin && type.origin && *existing.origin == *type.origin)) {
            // Two declarations with equal origins are the same type arriving twice, for instance
            // through two fields that use it, and the second is dropped silently. When either has
            // no origin they cannot be matched, and the repeat is a problem.
            errors_.push_back(fmt::format("Type \"{}\" is declared twice.", type.name));
        }
        return *this;
    }
    types_.push_back(std::move(type));
    return *this;
}

// Directives have no origin to compare, so a second one of the same name is a problem in every
// case, the built-in ones included.
SchemaBuilder& SchemaBuilder::add(Directive directive) {
    for (const auto& existing : directives_) {
        if (existing.name == directive.name) {
            errors_.push_back(fmt::format("Directive \"@{}\" is declared twice.", directive.name));
            return *this;
        }
    }
    directives_.push_back(std::move(directive));
    return *this;
}

// Only the name is stored; `run` looks it up. The type may therefore be added before or after this
// call, and a later call replaces the name.
SchemaBuilder& SchemaBuilder::query(std::string type_name) {
    query_ = std::move(type_name);
    return *this;
}
// An empty name means that the schema has no mutation root, which is allowed, unlike an empty
// query name.
SchemaBuilder& SchemaBuilder::mutation(std::string type_name) {
    mutation_ = std::move(type_name);
    return *this;
}
SchemaBuilder& SchemaBuilder::subscription(std::string type_name) {
    subscription_ = std::move(type_name);
    return *this;
}
SchemaBuilder& SchemaBuilder::options(SchemaOptions options) {
    options_ = options;
    return *this;
}
// Factories are kept in the order of the calls, and the finished schema lists them in that order.
SchemaBuilder& SchemaBuilder::extension(std::shared_ptr<const ExtensionFactory> factory) {
    extensions_.push_back(std::move(factory));
    return *this;
}

// ---------------------------------------------------------------- build

struct SchemaBuild {
    // Held by reference and taken apart by `run`, which moves its errors, types, directives,
    // extensions and data out. A SchemaBuild is therefore good for one run.
    SchemaBuilder& b;
    // Shared ownership from the start, since `check_default` lends the data to a temporary Schema
    // while it is still being built.
    std::shared_ptr<detail::SchemaData> d = std::make_shared<detail::SchemaData>();
    // Checks add to this list and carry on, so that one build reports as many mistakes as it can
    // find instead of the first.
    std::vector<std::string> problems;
    // Both the keys, which are views of the type names, and the pointers depend on where the types
    // are stored. Whenever the types move, the map has to be cleared and filled again, as `run`
    // does halfway.
    std::unordered_map<std::string_view, Type*> all;

    void problem(std::string p) { problems.push_back(std::move(p)); }

    // Takes the bare name, without brackets or `!`. Null means undeclared; the callers decide
    // whether that is a problem.
    Type* lookup(std::string_view name) {
        auto it = all.find(name);
        return it == all.end() ? nullptr : it->second;
    }

    void check_names(const Type& t) {
        if (!valid_name(t.name))
            problem(fmt::format("Name \"{}\" is not a valid name.", t.name));
        // The introspection types go through the same check as the user's, and their own members
        // may use the reserved prefix.
        bool introspection = t.name.starts_with("__");
        // The two tests exclude each other, so a bad name gives one problem, not two.
        auto check_member = [&](std::string_view name, std::string_view what) {
            if (!valid_name(name)) {
                problem(fmt::format("{} name \"{}.{}\" is not a valid name.", what, t.name, name));
            } else if (name.starts_with("__") && !introspection) {
                problem(fmt::format(
                    "Name \"{}.{}\" must not begin with \"__\", which is reserved by GraphQL "
                    "introspection.",
                    t.name, name));
            }
        };
        // One set serves fields, input fields and enum values in turn and is cleared in between,
        // as a name has to be unique within its own list only.
        std::set<std::string_view> seen;
        for (const auto& f : t.fields) {
            check_member(f.name, "Field");
            if (!seen.insert(f.name).second) {
                problem(fmt::format("Field \"{}.{}\" is declared twice.", t.name, f.name));
            }
            // A fresh set for each field: two fields of a type may both have an argument `first`,
            // one field may not have it twice.
            std::set<std::string_view> args;
            for (const auto& a : f.args) {
                check_member(a.name, "Argument");
                if (!args.insert(a.name).second) {
                    problem(fmt::format("Argument \"{}.{}({}:)\" is declared twice.", t.name,
                                        f.name, a.name));
                }
            }
        }
        seen.clear();
        for (const auto& f : t.input_fields) {
            check_member(f.name, "Input field");
            if (!seen.insert(f.name).second) {
                problem(fmt::format("Input field \"{}.{}\" is declared twice.", t.name, f.name));
            }
        }
        seen.clear();
        for (const auto& v : t.values) {
            check_member(v.name, "Enum value");
            // In GraphQL text these three words are literals, so an enum value of that name could
            // not be written in a query.
            if (v.name == "true" || v.name == "false" || v.name == "null") {
                problem(fmt::format("Enum type \"{}\" cannot include value: {}.", t.name, v.name));
            }
            if (!seen.insert(v.name).second) {
                problem(fmt::format("Enum value \"{}.{}\" is declared twice.", t.name, v.name));
            }
        }
    }

    // Null means that the problem has already been reported. Callers test the result before
    // looking at its kind, which keeps one bad reference from giving a second, misleading message.
    const Type* named(const TypeRef& ref, std::string_view where) {
        if (!ref.valid()) {
            problem(fmt::format("The type of {} is not a valid type reference.", where));
            return nullptr;
        }
        Type* t = lookup(ref.name);
        if (!t)
            problem(
                fmt::format("The type of {} is \"{}\", which is not declared.", where, ref.name));
        return t;
    }

    // Coerces the default as if it had been supplied as a value of the declared type. Type lookups
    // through the temporary schema read `d->by_name`, so this may run only after `run` has filled
    // it.
    void check_default(const InputValue& v, std::string_view where) {
        if (!v.default_value)
            return;
        Schema partial;
        // Shares the data instead of copying it; the temporary schema lets go of it on return.
        partial.data_ = d;
        auto coerced = coerce_value(partial, v.type, *v.default_value, v.wide_int);
        if (!coerced) {
            problem(fmt::format("Default value of {} is invalid: {}", where, coerced.error()));
        }
    }

    // `field_argument`: whether the value is an argument of a field, the one
    // place where an input object that parses its values itself may stand.
    void check_input_value(const InputValue& v, std::string_view where,
                           bool field_argument = false) {
        const Type* t = named(v.type, where);
        // The null test matters: `named` has then already reported the reference.
        if (t && !t->is_input()) {
            problem(fmt::format("The type of {} must be Input Type but got: {}.", where,
                                to_string(v.type)));
        }
        // Nullability is peeled off first, so for such a type Foo both `Foo` and `Foo!` are
        // accepted as an argument, while `[Foo]` is refused, as is use in an input field or a
        // directive.
        if (t && t->kind == TypeKind::InputObject && t->parse_input &&
            (!field_argument || !v.type.nullable().is_named())) {
            problem(
                fmt::format("{} parses its values itself: it can only be the type of a field "
                            "argument, not of {} ({}).",
                            t->name, where, to_string(v.type)));
        }
    }

    void check_fields(const Type& t) {
        if (t.fields.empty()) {
            problem(fmt::format("Type {} must define one or more fields.", t.name));
        }
        for (const auto& f : t.fields) {
            std::string where = fmt::format("{}.{}", t.name, f.name);
            const Type* ft = named(f.type, where);
            if (ft && !ft->is_output()) {
                problem(fmt::format("The type of {} must be Output Type but got: {}.", where,
                                    to_string(f.type)));
            }
            // Two resolvers need `at_once` to pick between them; without it the choice would be
            // open. A field with neither passes.
            if (f.resolve && f.resolve_async && !f.at_once) {
                problem(
                    fmt::format("Field {} has both a plain and an asynchronous resolver.", where));
            }
            // The opposite case: a chooser with one resolver or none has nothing to choose
            // between.
            if (f.at_once && !(f.resolve && f.resolve_async)) {
                problem(fmt::format("Field {} chooses a resolver but has not both.", where));
            }
            for (const auto& a : f.args) {
                // The `true` marks these values as field arguments; the calls for input fields and
                // directive arguments leave it false.
                check_input_value(a, fmt::format("{}({}:)", where, a.name), true);
            }
        }
    }

    // Holds the type against each interface it lists. Where one step fails so that the next would
    // make no sense, it continues with the next interface or field instead of adding follow-on
    // problems.
    void check_implements(const Type& t) {
        std::set<std::string_view> seen;
        for (const auto& iname : t.interfaces) {
            if (!seen.insert(iname).second) {
                problem(fmt::format("Type {} can only implement {} once.", t.name, iname));
                continue;
            }
            const Type* i = lookup(iname);
            if (!i || i->kind != TypeKind::Interface) {
                problem(fmt::format(
                    "Type {} must only implement Interface types, it cannot implement {}.", t.name,
                    iname));
                continue;
            }
            if (i->name == t.name) {
                problem(fmt::format("Type {} cannot implement itself.", t.name));
                continue;
            }
            // Looking at the interface's direct list is enough, since the interface goes through
            // this same check. If A implements B and B implements C, A has to name C as well;
            // `possible` relies on that.
            for (const auto& transitive : i->interfaces) {
                if (std::find(t.interfaces.begin(), t.interfaces.end(), transitive) ==
                    t.interfaces.end()) {
                    problem(
                        fmt::format("Type {} must implement {} because it is implemented by {}.",
                                    t.name, transitive, i->name));
                }
            }
            for (const auto& ifield : i->fields) {
                // The index is still empty at this stage, so this is a search through the field
                // list.
                const Field* own = t.field(ifield.name);
                if (!own) {
                    problem(
                        fmt::format("Interface field {}.{} expected but {} does not provide it.",
                                    i->name, ifield.name, t.name));
                    continue;
                }
                // A field may narrow what the interface promises: `Int!` satisfies `Int`, and an
                // Object satisfies an interface it implements. The reverse would break queries
                // written against the interface.
                if (!sub_type(own->type, ifield.type)) {
                    problem(
                        fmt::format("Interface field {}.{} expects type {} but {}.{} is type {}.",
                                    i->name, ifield.name, to_string(ifield.type), t.name, own->name,
                                    to_string(own->type)));
                }
                // Arguments must match exactly, unlike results: a query written against the
                // interface has to be valid for the implementing type, so not even `Int!` for
                // `Int` is let through.
                for (const auto& iarg : ifield.args) {
                    auto it = std::find_if(own->args.begin(), own->args.end(),
                                           [&](const auto& a) { return a.name == iarg.name; });
                    if (it == own->args.end()) {
                        problem(fmt::format(
                            "Interface field argument {}.{}({}:) expected but {}.{} does not "
                            "provide it.",
                            i->name, ifield.name, iarg.name, t.name, own->name));
                    } else if (!(it->type == iarg.type)) {
                        problem(fmt::format(
                            "Interface field argument {}.{}({}:) expects type {} but {}.{}({}:) "
                            "is type {}.",
                            i->name, ifield.name, iarg.name, to_string(iarg.type), t.name,
                            own->name, iarg.name, to_string(it->type)));
                    }
                }
                // Extra arguments are fine while they can be omitted, since a query through the
                // interface cannot supply them. `Int` passes, `Int!` with a default passes, `Int!`
                // without one does not.
                for (const auto& arg : own->args) {
                    bool declared = std::any_of(ifield.args.begin(), ifield.args.end(),
                                                [&](const auto& a) { return a.name == arg.name; });
                    if (!declared && arg.type.is_non_null() && !arg.default_value) {
                        problem(fmt::format(
                            "Object field {}.{} includes required argument {} that is missing from "
                            "the Interface field {}.{}.",
                            t.name, own->name, arg.name, i->name, ifield.name));
                    }
                }
            }
        }
    }

    // Goes by the declared names, as `possible_types` is filled only later. Looking at the direct
    // interfaces is enough because `check_implements` demands that inherited ones be listed too.
    bool possible(const Type& super, const Type& sub) {
        if (super.name == sub.name)
            return true;
        if (super.kind == TypeKind::Union) {
            return std::find(super.members.begin(), super.members.end(), sub.name) !=
                   super.members.end();
        }
        if (super.kind == TypeKind::Interface) {
            return std::find(sub.interfaces.begin(), sub.interfaces.end(), super.name) !=
                   sub.interfaces.end();
        }
        return false;
    }

    // Peels both references together, non-null before list. For `[Int!]!` against `[Int]`, the
    // outer `!` is dropped, both lists are opened, and `Int!` against `Int` drops the last `!` and
    // is equal. Swapped, it fails at the first step, as `[Int]` may be null.
    bool sub_type(const TypeRef& sub, const TypeRef& super) {
        if (sub == super)
            return true;
        if (super.is_non_null()) {
            return sub.is_non_null() && sub_type(sub.inner(), super.inner());
        }
        if (sub.is_non_null())
            return sub_type(sub.inner(), super);
        if (super.is_list())
            return sub.is_list() && sub_type(sub.inner(), super.inner());
        // What is expected is a bare name by now, so a list cannot fit, whatever it holds.
        if (sub.is_list())
            return false;
        // Two different names can match only when the expected one is an interface or a union. An
        // undeclared name gives false here and is reported where the reference itself is checked.
        const Type* a = lookup(super.name);
        const Type* b = lookup(sub.name);
        return a && b && a->is_abstract() && possible(*a, *b);
    }

    // Input objects may not refer to themselves through non-null fields only.
    void check_input_cycles(const Type& start) {
        // The field names from `start` to the type being visited, kept for the message.
        std::vector<std::string_view> path;
        std::unordered_set<std::string_view> on_path;
        std::function<bool(const Type&)> visit = [&](const Type& t) -> bool {
            // Names are not taken out again on the way back, so within one walk a type is visited
            // once at most. That also ends the walk when it enters a loop that does not contain
            // `start`; such a loop is reported when the walk starts from one of its own types.
            on_path.insert(t.name);
            for (const auto& f : t.input_fields) {
                // A nullable field or a list ends the chain, since null or an empty list is a
                // finite value. `[A!]!` is therefore skipped although both of its levels are
                // non-null.
                if (!f.type.is_non_null() || !f.type.inner().is_named())
                    continue;
                const Type* ft = lookup(f.type.name);
                if (!ft || ft->kind != TypeKind::InputObject)
                    continue;
                path.push_back(f.name);
                // With `A.b: B!` and `B.a: A!` the walk from A comes back here with the path
                // `b.a`. Starting from B it finds `a.b`, so both types get a problem.
                if (ft->name == start.name) {
                    std::string joined;
                    for (auto p : path)
                        joined += (joined.empty() ? "" : ".") + std::string(p);
                    problem(fmt::format(
                        "Cannot reference Input Object \"{}\" within itself through a series of "
                        "non-null fields: \"{}\".",
                        start.name, joined));
                    // One cycle per starting type is reported; the true return unwinds the whole
                    // walk.
                    return true;
                }
                if (!on_path.contains(ft->name) && visit(*ft))
                    return true;
                // Not reached when a cycle was found, as the path has then served its purpose.
                path.pop_back();
            }
            return false;
        };
        visit(start);
    }

    // Covers what can be checked from the declarations alone. Defaults are left to
    // `check_defaults`, after linking.
    void check_type(const Type& t) {
        check_names(t);
        switch (t.kind) {
            case TypeKind::Object:
            case TypeKind::Interface:
                check_fields(t);
                check_implements(t);
                break;
            case TypeKind::Union: {
                if (t.members.empty()) {
                    problem(
                        fmt::format("Union type {} must define one or more member types.", t.name));
                }
                std::set<std::string_view> seen;
                for (const auto& m : t.members) {
                    // A repeated member is still looked up below, so a name that is both repeated
                    // and wrong gives both problems.
                    if (!seen.insert(m).second) {
                        problem(
                            fmt::format("Union type {} can only include type {} once.", t.name, m));
                    }
                    const Type* mt = lookup(m);
                    if (!mt || mt->kind != TypeKind::Object) {
                        problem(fmt::format(
                            "Union type {} can only include Object types, it cannot include {}.",
                            t.name, m));
                    }
                }
                break;
            }
            case TypeKind::Enum:
                if (t.values.empty()) {
                    problem(fmt::format("Enum type {} must define one or more values.", t.name));
                }
                break;
            case TypeKind::InputObject:
                if (t.input_fields.empty()) {
                    problem(fmt::format("Input Object type {} must define one or more fields.",
                                        t.name));
                }
                for (const auto& f : t.input_fields) {
                    check_input_value(f, fmt::format("{}.{}", t.name, f.name));
                    // Exactly one field of such an object is supplied, so the others must be
                    // allowed to be absent. A default is refused next for a related reason: it
                    // would supply a field the client did not choose.
                    if (t.one_of && f.type.is_non_null()) {
                        problem(fmt::format("OneOf input field {}.{} must be nullable.", t.name,
                                            f.name));
                    }
                    if (t.one_of && f.default_value) {
                        problem(fmt::format("OneOf input field {}.{} cannot have a default value.",
                                            t.name, f.name));
                    }
                }
                check_input_cycles(t);
                break;
            case TypeKind::Scalar:
                break;
        }
    }

    // Separate from `check_type` because it runs at the other end of the build, on the types that
    // were kept.
    void check_defaults(const Type& t) {
        for (const auto& f : t.fields) {
            for (const auto& a : f.args) {
                check_default(a, fmt::format("argument {}.{}({}:)", t.name, f.name, a.name));
            }
        }
        for (const auto& f : t.input_fields) {
            check_default(f, fmt::format("input field {}.{}", t.name, f.name));
        }
    }

    // The steps depend on their order: collect, index by name, check, find what is reachable,
    // move, index again, link, check defaults. There are two exits with problems, one before
    // anything is linked and one after the defaults.
    std::expected<Schema, SchemaError> run() {
        // Repeats noted while the builder was filled come first in the report.
        problems = std::move(b.errors_);
        for (auto& t : detail::introspection_types())
            b.types_.push_back(std::move(t));
        // Starts after the last type was added, as adding more could move the stored types and
        // leave these pointers dangling.
        for (auto& t : b.types_)
            all.emplace(t.name, &t);

        // The query root is required, so an empty or unknown name is a problem here, whereas the
        // other two roots are looked up only when a name was given.
        Type* query = lookup(b.query_);
        if (!query || query->kind != TypeKind::Object) {
            problem(fmt::format("Query root type must be Object type, it cannot be {}.", b.query_));
        }
        Type* mutation = b.mutation_.empty() ? nullptr : lookup(b.mutation_);
        if (!b.mutation_.empty() && (!mutation || mutation->kind != TypeKind::Object)) {
            problem(
                fmt::format("Mutation root type must be Object type if provided, it cannot be {}.",
                            b.mutation_));
        }
        Type* subscription = b.subscription_.empty() ? nullptr : lookup(b.subscription_);
        if (!b.subscription_.empty() && (!subscription || subscription->kind != TypeKind::Object)) {
            problem(fmt::format(
                "Subscription root type must be Object type if provided, it cannot be {}.",
                b.subscription_));
        }
        for (const auto& t : b.types_)
            check_type(t);
        for (const auto& dir : b.directives_) {
            if (!valid_name(dir.name))
                problem(fmt::format("Name \"{}\" is not a valid name.", dir.name));
            if (dir.locations.empty()) {
                problem(fmt::format("Directive @{} must include one or more locations.", dir.name));
            }
            for (const auto& a : dir.args)
                check_input_value(a, fmt::format("@{}({}:)", dir.name, a.name));
        }
        // The rest takes for granted that references resolve and the roots are Objects, so nothing
        // is moved or linked while a problem stands.
        if (!problems.empty())
            return std::unexpected(SchemaError{std::move(problems)});

        // Reachability: from the roots, the introspection types and the
        // directives; an interface reached brings its implementations along.
        std::unordered_set<std::string_view> reached;
        // An explicit stack instead of recursion, so a long chain of types does not deepen the
        // call stack.
        std::vector<const Type*> stack;
        // A type is marked when it is pushed, not when it is popped, so types that refer to each
        // other are put on the stack once and the loop ends.
        auto reach = [&](std::string_view name) {
            if (reached.contains(name))
                return;
            Type* t = lookup(name);
            if (!t)
                return;
            reached.insert(t->name);
            stack.push_back(t);
        };
        reach(b.query_);
        if (mutation)
            reach(b.mutation_);
        if (subscription)
            reach(b.subscription_);
        for (const auto& t : b.types_) {
            if (t.name.starts_with("__"))
                reach(t.name);
        }
        for (const auto& dir : b.directives_) {
            for (const auto& a : dir.args)
                reach(a.type.name);
        }
        while (!stack.empty()) {
            const Type* t = stack.back();
            stack.pop_back();
            for (const auto& f : t->fields) {
                reach(f.type.name);
                for (const auto& a : f.args)
                    reach(a.type.name);
            }
            for (const auto& i : t->interfaces)
                reach(i);
            for (const auto& m : t->members)
                reach(m);
            for (const auto& f : t->input_fields)
                reach(f.type.name);
            // A field of an interface type may return an Object that nothing else mentions, so the
            // implementations are searched for here. A union needs no such search, as it lists its
            // members itself.
            if (t->kind == TypeKind::Interface) {
                for (const auto& other : b.types_) {
                    if (std::find(other.interfaces.begin(), other.interfaces.end(), t->name) !=
                        other.interfaces.end()) {
                        reach(other.name);
                    }
                }
            }
        }

        // What was not reached is left behind: `find_type` will not know it and introspection will
        // not list it. That goes for built-in scalars too, so a schema without a Float has no
        // Float type. The dropped types have been checked all the same, apart from their defaults.
        for (auto& t : b.types_) {
            if (!reached.contains(t.name))
                continue;
            d->types.push_back(std::move(t));
        }
        // The old entries point at types that have just been moved from. The new ones are taken
        // once `d->types` is complete, so later growth cannot invalidate them.
        all.clear();
        for (auto& t : d->types) {
            all.emplace(t.name, &t);
            d->by_name.emplace(t.name, &t);
            d->ordered.push_back(&t);
        }
        for (auto& t : d->types) {
            // Gives `Type::field` its quick path; the positions are final from here on.
            for (std::size_t i = 0; i < t.fields.size(); ++i)
                t.index_.emplace(t.fields[i].name, i);
            for (auto& f : t.fields) {
                for (auto& a : f.args) {
                    const Type* at = lookup(a.type.name);
                    // Links the argument straight to the type that parses it. `check_input_value`
                    // has made sure that the argument is that type itself, perhaps non-null, and
                    // not a list of it.
                    if (at && at->kind == TypeKind::InputObject && at->parse_input)
                        a.parsed_by_ = at;
                    d->has_wide_inputs = d->has_wide_inputs || a.wide_int;
                }
            }
            // One flag for the whole schema, set as soon as one argument or input field is marked,
            // which saves looking through the types to find out.
            for (const auto& f : t.input_fields)
                d->has_wide_inputs = d->has_wide_inputs || f.wide_int;
            if (t.kind == TypeKind::Union) {
                // The lookup cannot give null: each member was checked to be a declared Object,
                // and reaching the union reached its members.
                for (const auto& m : t.members)
                    t.possible_types.push_back(lookup(m));
            } else if (t.kind == TypeKind::Interface) {
                // Interfaces that implement this one are left out, since a value at run time is an
                // Object. The order follows the schema's type list.
                for (const auto* other : d->ordered) {
                    if (other->kind == TypeKind::Object && possible(t, *other)) {
                        t.possible_types.push_back(other);
                    }
                }
            }
        }
        // Built-in directives first, in their usual order, then the schema's own.
        for (auto& dir : b.directives_)
            d->directive_store.push_back(std::move(dir));
        // A separate loop, so that the pointers are taken when the store no longer grows.
        for (const auto& dir : d->directive_store)
            d->directives.push_back(&dir);
        // The roots are looked up again because the pointers found at the start lead to moved-from
        // types. Those now serve only to tell whether there is a mutation or a subscription.
        d->query = lookup(b.query_);
        d->mutation = mutation ? lookup(b.mutation_) : nullptr;
        d->subscription = subscription ? lookup(b.subscription_) : nullptr;
        d->options = b.options_;
        d->documents = std::make_unique<detail::DocumentCache>(b.options_.document_cache);
        d->extensions = std::move(b.extensions_);
        d->data = std::move(b.data_);
        // Kept outside the types' own field lists, so it is not listed with them; `field_of` hands
        // it out for whatever type is asked about.
        d->typename_field = Field{.name = "__typename",
                                  .type = "String!",
                                  .description = "The name of the current Object type at runtime."};
        d->schema_field = detail::schema_meta_field();
        d->type_field = detail::type_meta_field();

        // Only now can the temporary schema in `check_default` look types up by name.
        for (const auto& t : d->types)
            check_defaults(t);
        for (const auto& dir : d->directive_store) {
            for (const auto& a : dir.args)
                check_default(a, fmt::format("argument @{}({}:)", dir.name, a.name));
        }
        if (!problems.empty())
            return std::unexpected(SchemaError{std::move(problems)});

        Schema s;
        // Gives up this build's share of the data, the second reason why `run` cannot be repeated.
        s.data_ = std::move(d);
        return s;
    }
};

// Taken by value because `run` empties it. A caller that passes its builder without std::move
// keeps it intact.
std::expected<Schema, SchemaError> build(SchemaBuilder builder) {
    SchemaBuild run{builder};
    return run.run();
}

// ---------------------------------------------------------------- Schema

const Type* Schema::find_type(std::string_view name) const {
    // Knows the types that were kept, the introspection types among them. The name is given bare,
    // so `Int!` finds nothing.
    auto it = data_->by_name.find(name);
    return it == data_->by_name.end() ? nullptr : it->second;
}

// The name comes without the `@`. A plain search is enough for a list this short in most schemas.
const Directive* Schema::find_directive(std::string_view name) const {
    for (const auto* d : data_->directives) {
        if (d->name == name)
            return d;
    }
    return nullptr;
}

// Dereferenced without a test, as a build without a query root fails. The other two roots may be
// absent and are returned as pointers, null for none.
const Type& Schema::query_type() const {
    return *data_->query;
}
const Type* Schema::mutation_type() const {
    return data_->mutation;
}
const Type* Schema::subscription_type() const {
    return data_->subscription;
}
// In the order of declaration: built-in scalars that are used, then the types added, then the
// introspection types. The pointers lead into the schema's data and must not outlive it.
const std::vector<const Type*>& Schema::types() const {
    return data_->ordered;
}
const std::vector<const Directive*>& Schema::directives() const {
    return data_->directives;
}
const SchemaOptions& Schema::options() const {
    return data_->options;
}
const std::vector<std::shared_ptr<const ExtensionFactory>>& Schema::extensions() const {
    return data_->extensions;
}
const Data& Schema::data() const {
    return data_->data;
}

// The members are compared by address, so both types have to come from this schema; a copy of a
// Type matches only by having the same name as `super`. `possible_types` holds Objects, so that is
// what can be found in an interface or a union.
bool Schema::is_possible(const Type& super, const Type& sub) const {
    if (&super == &sub || super.name == sub.name)
        return true;
    if (!super.is_abstract())
        return false;
    return std::find(super.possible_types.begin(), super.possible_types.end(), &sub) !=
           super.possible_types.end();
}

// Follows the same steps as `sub_type` in the build, but over the linked types. `String!` fits
// where `String` is expected and not the other way round; a name the schema does not know gives
// false unless the two references are equal.
bool Schema::is_sub_type(const TypeRef& sub, const TypeRef& super) const {
    if (sub == super)
        return true;
    if (super.is_non_null())
        return sub.is_non_null() && is_sub_type(sub.inner(), super.inner());
    if (sub.is_non_null())
        return is_sub_type(sub.inner(), super);
    if (super.is_list())
        return sub.is_list() && is_sub_type(sub.inner(), super.inner());
    if (sub.is_list())
        return false;
    const Type* a = find_type(super.name);
    const Type* b = find_type(sub.name);
    return a && b && is_possible(*a, *b);
}

// The place to resolve a field name in a query, as `Type::field` alone does not know the
// introspection fields. The prefix test lets ordinary names skip the comparisons, and its size
// test comes before the characters are read.
const Field* Schema::field_of(const Type& type, std::string_view name) const {
    if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
        if (name == "__typename")
            return &data_->typename_field;
        // `__schema` and `__type` exist on the query root alone. It is recognized by address, so
        // the type passed must be the schema's own; elsewhere these names fall through to the
        // ordinary search.
        if (&type == data_->query) {
            if (name == "__schema")
                return &data_->schema_field;
            if (name == "__type")
                return &data_->type_field;
        }
    }
    return type.field(name);
}

}  // namespace graphql
