// Listing tools and checking arguments. The check knows the keywords the
// catalogue's schemas use: type, properties, additionalProperties, required,
// items, enum, $ref into $defs, anyOf, minimum, maximum and the integer
// formats.

#include "mcp/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json/json.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp {
namespace {

// Tells whether a value is of the type a schema names. Any number fits "number", but only one of
// integer kind fits "integer", so 1.5 fails there. A type name not listed here fits nothing.
bool is_type(const json::Value& v, std::string_view type) {
    switch (v.kind()) {
        case json::Kind::Null:
            return type == "null";
        case json::Kind::Bool:
            return type == "boolean";
        case json::Kind::String:
            return type == "string";
        case json::Kind::Array:
            return type == "array";
        case json::Kind::Object:
            return type == "object";
        case json::Kind::Number:
            return type == "number" ||
                   (type == "integer" && v.if_number()->kind() == json::NumberKind::Integer);
    }
    return false;
}

// The value's kind with its article, as it ends a refusal: "must be ..., not a string". Fractions
// and integers alike are "a number".
std::string type_name(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null:
            return "null";
        case json::Kind::Bool:
            return "a boolean";
        case json::Kind::String:
            return "a string";
        case json::Kind::Array:
            return "an array";
        case json::Kind::Object:
            return "an object";
        case json::Kind::Number:
            return "a number";
    }
    return "a value";
}

// Walks a schema and a value together. It keeps the whole schema by reference, since a $ref at any
// depth is looked up in the root's $defs, so the schema must outlive the checker.
struct Checker {
    const json::Value& root;

    // Returns the first misfit found, or nothing when the value fits. `at` is the path to the
    // value, empty at the top and growing by "/name" or "/index" with each step down. The schema
    // must be well formed, as the values of its keywords are dereferenced untested; the checked
    // value may have any shape.
    std::optional<std::string> check(const json::Value& s, const json::Value& v,
                                     const std::string& at) const {
        // A schema that is not an object holds no keywords, so it refuses nothing here.
        const json::Object* o = s.if_object();
        if (o == nullptr) {
            return std::nullopt;
        }
        if (const json::Value* ref = o->find("$ref")) {
            const std::string& r = *ref->if_string();
            const json::Value* defs = root.if_object()->find("$defs");
            // Cuts the 8 characters of the prefix, so "#/$defs/Kind" looks up "Kind".
            const json::Value* target =
                defs ? defs->if_object()->find(r.substr(std::string_view("#/$defs/").size()))
                     : nullptr;
            if (target) {
                // Only a misfit returns here: when the target fits, the keywords beside the $ref
                // are still checked.
                if (auto e = check(*target, v, at)) {
                    return e;
                }
            }
        }
        // One fitting option is enough. When none fits, the refusal is that of the first option,
        // so the order of options in the schema decides what the caller reads.
        if (const json::Value* any = o->find("anyOf")) {
            bool one = false;
            std::optional<std::string> first;
            for (const json::Value& option : *any->if_array()) {
                auto e = check(option, v, at);
                if (!e) {
                    one = true;
                    break;
                }
                if (!first) {
                    first = e;
                }
            }
            if (!one) {
                return first;
            }
        }
        if (const json::Value* type = o->find("type")) {
            bool ok = false;
            // `type` is one name or an array of names, of which one has to match; an array is how
            // a field can also take null.
            if (const std::string* t = type->if_string()) {
                ok = is_type(v, *t);
            } else {
                for (const json::Value& t : *type->if_array()) {
                    ok = ok || is_type(v, *t.if_string());
                }
            }
            if (!ok) {
                // The type is written as JSON, so its quotes show: 1.5 for an integer gives /limit
                // must be "integer", not a number.
                return fmt::format("{} must be {}, not {}", at, json::write(*type), type_name(v));
            }
        }
        if (const json::Value* values = o->find("enum")) {
            const auto& a = *values->if_array();
            if (std::find(a.begin(), a.end(), v) == a.end()) {
                return fmt::format("{} must be one of {}", at, json::write(*values));
            }
        }
        // From here on the keywords depend on the value's own kind; those meant for another kind
        // are passed over.
        if (const json::Number* n = v.if_number()) {
            if (auto e = bounds(*o, *n, at)) {
                return e;
            }
        }
        if (const json::Array* items = v.if_array()) {
            if (const json::Value* item = o->find("items")) {
                for (std::size_t i = 0; i < items->size(); ++i) {
                    // Indexes count from 0, so a misfit in the third item of /tags is reported at
                    // /tags/2.
                    if (auto e = check(*item, (*items)[i], fmt::format("{}/{}", at, i))) {
                        return e;
                    }
                }
            }
        }
        if (const json::Object* members = v.if_object()) {
            const json::Value* props = o->find("properties");
            const json::Object* p = props ? props->if_object() : nullptr;
            // Missing members are reported before any misfit inside those present. A member that
            // is present but null counts as given; its own schema decides whether null will do.
            if (const json::Value* required = o->find("required")) {
                for (const json::Value& name : *required->if_array()) {
                    if (!members->contains(*name.if_string())) {
                        return fmt::format("{}/{} is required", at, *name.if_string());
                    }
                }
            }
            const json::Value* extra = o->find("additionalProperties");
            for (const json::Member& m : *members) {
                const json::Value* ps = p ? p->find(m.key) : nullptr;
                // Holds the name unmarked, but goes into a message only for a property the schema
                // itself names.
                const std::string here = at + "/" + m.key;
                if (ps == nullptr) {
                    // Only a literal false refuses unknown members; with the keyword absent or of
                    // another kind they are skipped unchecked.
                    if (extra && extra->if_bool() && !*extra->if_bool()) {
                        // The name as sent, marked and cut: the refusal hands it on.
                        return fmt::format("{}/{} is not an argument of this tool", at,
                                           shown(m.key));
                    }
                    continue;
                }
                if (auto e = check(*ps, m.value, here)) {
                    return e;
                }
            }
        }
        return std::nullopt;
    }

    // Checks a number against minimum and maximum, both inclusive, then against the range of its
    // integer format.
    static std::optional<std::string> bounds(const json::Object& o, const json::Number& n,
                                             const std::string& at) {
        const double value = n.to_double();
        if (const json::Value* min = o.find("minimum");
            min && value < min->if_number()->to_double()) {
            return fmt::format("{} must be at least {}", at, min->if_number()->text());
        }
        if (const json::Value* max = o.find("maximum");
            max && value > max->if_number()->to_double()) {
            return fmt::format("{} must be at most {}", at, max->if_number()->text());
        }
        const json::Value* format = o.find("format");
        const std::string* f = format ? format->if_string() : nullptr;
        // The format ranges concern integers only; whether a fraction is allowed at all was
        // settled by `type`.
        if (f == nullptr || n.kind() != json::NumberKind::Integer) {
            return std::nullopt;
        }
        // A format not named below sets no range. The conversions return nothing for a number they
        // cannot hold, which counts as out of range; 256 converts, but is over the 255 of uint8.
        bool fits = true;
        if (*f == "uint8") {
            fits = n.to_uint64() && *n.to_uint64() <= 255;
        } else if (*f == "uint32") {
            fits = n.to_uint64() && *n.to_uint64() <= std::numeric_limits<std::uint32_t>::max();
        } else if (*f == "int32") {
            fits = n.to_int64() && *n.to_int64() >= std::numeric_limits<std::int32_t>::min() &&
                   *n.to_int64() <= std::numeric_limits<std::int32_t>::max();
        } else if (*f == "int64") {
            fits = n.to_int64().has_value();
        }
        if (!fits) {
            return fmt::format("{} is out of range for {}", at, *f);
        }
        return std::nullopt;
    }
};

}  // namespace

// Rebuilds a value with the members of every object, at any depth, inserted in key order. Arrays
// keep their order, since there it carries meaning.
json::Value sorted(const json::Value& value) {
    if (const json::Object* o = value.if_object()) {
        // Pointers are sorted rather than members, which spares a copy of each subtree; they stay
        // valid because `value` is not changed meanwhile.
        std::vector<const json::Member*> members;
        for (const json::Member& m : *o) {
            members.push_back(&m);
        }
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
        json::Object out;
        for (const json::Member* m : members) {
            out.insert(m->key, sorted(m->value));
        }
        return out;
    }
    if (const json::Array* a = value.if_array()) {
        json::Array out;
        for (const json::Value& v : *a) {
            out.push_back(sorted(v));
        }
        return out;
    }
    return value;
}

// Builds what a client is told of one tool. Both schemas of the entry must be set, as they are
// dereferenced here.
json::Value listed(const Entry& entry) {
    json::Object tool;
    tool.insert("name", entry.name);
    tool.insert("description", entry.definition.description);
    tool.insert("inputSchema", *entry.definition.inputSchema);
    tool.insert("outputSchema", *entry.definition.outputSchema);
    json::Object annotations;
    annotations.insert("readOnlyHint", entry.definition.access == Access::read);
    // True only for a tool whose effect is to remove; other writing tools are listed with false.
    annotations.insert("destructiveHint", entry.definition.effect == Effect::removes);
    tool.insert("annotations", std::move(annotations));
    // Sorting comes last and reaches into the schemas too, so the order of the inserts above does
    // not matter.
    return sorted(tool);
}

// Checks a call's arguments against the tool's schema: nothing when they fit, otherwise the
// sentence for the refusal.
std::optional<std::string> misfit(const json::Value& schema, const json::Value& arguments) {
    Checker c{schema};
    auto e = c.check(schema, arguments, "");
    // At the top the path is empty, so a misfit of the arguments as a whole starts with " must"
    // and needs a subject. Deeper ones already start with their path, as in "/device is required".
    if (e && e->starts_with(" must")) {
        return "the arguments" + *e;
    }
    return e;
}

}  // namespace cli::mcp
