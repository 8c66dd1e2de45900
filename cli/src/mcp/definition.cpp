// Input schemas from field tables, and result shapes from result rows.

#include "mcp/definition.hpp"

#include <string>
#include <utility>

namespace cli::mcp {
namespace schema {
namespace {

// Builds the JSON schemas that describe a tool's input and result. The field builders each make a
// Field holding a small schema, its presence and the enumerations it refers to, and record()
// assembles a list of them into one object schema. define() joins such an input schema to a name
// and access level, starting with an empty result schema. returns() then fills in the result
// schema, and or_null() adjusts one of its rows, so or_null() has to come after returns().
json::Object of_type(std::string_view type) {
    json::Object o;
    o.insert("type", type);
    return o;
}

// Gives only the reference, for example {"$ref": "#/$defs/Color"} for an Enum named Color. The
// caller must also add the Enum to the field's uses, or record() writes no definition for the
// reference to reach.
json::Value ref_to(const Enum& e) {
    json::Object o;
    o.insert("$ref", "#/$defs/" + std::string(e.name));
    return o;
}

Field make(std::string_view name, json::Value schema, Presence presence,
           std::string_view description) {
    Field f;
    f.name = name;
    f.schema = std::move(schema);
    f.presence = presence;
    f.description = description;
    return f;
}

// Only unsigned fields get a minimum, and a maximum is written only when passed: uint8 yields 0 to
// 255, uint32 just the minimum 0, and the signed types neither bound.
Field integer(std::string_view name, std::string_view format, std::string_view description,
              Presence presence, bool unsigned_,
              std::optional<std::uint64_t> maximum = std::nullopt) {
    json::Object o = of_type("integer");
    o.insert("format", format);
    if (unsigned_) {
        o.insert("minimum", 0);
    }
    if (maximum) {
        o.insert("maximum", *maximum);
    }
    return make(name, std::move(o), presence, description);
}

Field list(std::string_view name, json::Value items, std::string_view description,
           Presence presence) {
    json::Object o = of_type("array");
    o.insert("items", std::move(items));
    Field f = make(name, std::move(o), presence, description);
    // Set here so that each list builder gets [] as its default without doing it itself.
    if (presence == Presence::defaulted) {
        f.default_value = json::Array{};
    }
    return f;
}

// The field's schema widened to admit null.
json::Value nullable(json::Value schema) {
    // The schema must be a JSON object, since the pointer is used unchecked. The field builders in
    // this namespace keep to that.
    json::Object* o = schema.if_object();
    if (o->empty()) {
        return schema;  // any value, null included
    }
    if (json::Value* type = o->find("type"); type && type->if_string()) {
        // The old type is copied into the array before being overwritten: "string" becomes
        // ["string", "null"]. A minimum or maximum beside it can stay, because JSON Schema applies
        // those to numbers only.
        json::Array both{*type, "null"};
        *type = std::move(both);
        return schema;
    }
    // A schema without a plain type word, such as a $ref, cannot be widened in place, so null
    // becomes a second alternative next to it.
    json::Object any;
    any.insert("anyOf", json::Array{std::move(schema), json::Value(of_type("null"))});
    return any;
}

}  // namespace

Field text(std::string_view name, std::string_view description, Presence presence) {
    return make(name, of_type("string"), presence, description);
}

Field flag(std::string_view name, std::string_view description, Presence presence) {
    return make(name, of_type("boolean"), presence, description);
}

Field flag_off(std::string_view name, std::string_view description) {
    Field f = make(name, of_type("boolean"), Presence::defaulted, description);
    f.default_value = false;
    return f;
}

Field uint8(std::string_view name, std::string_view description, Presence presence) {
    return integer(name, "uint8", description, presence, true, 255);
}

Field uint32(std::string_view name, std::string_view description, Presence presence) {
    return integer(name, "uint32", description, presence, true);
}

Field int32(std::string_view name, std::string_view description, Presence presence) {
    return integer(name, "int32", description, presence, false);
}

Field int64(std::string_view name, std::string_view description, Presence presence) {
    return integer(name, "int64", description, presence, false);
}

Field untyped(std::string_view name, std::string_view description, Presence presence) {
    return make(name, json::Object{}, presence, description);
}

// The field keeps a pointer to e, so the Enum must still exist when record() reads it.
Field one_of(std::string_view name, const Enum& e, std::string_view description,
             Presence presence) {
    Field f = make(name, ref_to(e), presence, description);
    f.uses.push_back(&e);
    return f;
}

Field texts(std::string_view name, std::string_view description, Presence presence) {
    return list(name, of_type("string"), description, presence);
}

Field int64s(std::string_view name, std::string_view description, Presence presence) {
    json::Object item = of_type("integer");
    item.insert("format", "int64");
    return list(name, std::move(item), description, presence);
}

Field values(std::string_view name, std::string_view description, Presence presence) {
    return list(name, json::Object{}, description, presence);
}

// With Presence::optional the list itself may be null, but its items may not: the widening touches
// the outer array schema only.
Field many_of(std::string_view name, const Enum& e, std::string_view description,
              Presence presence) {
    Field f = list(name, ref_to(e), description, presence);
    f.uses.push_back(&e);
    return f;
}

Fields page() {
    return {uint32("limit", "How many to return, 1 to 100 (default 25).", Presence::optional),
            text("after", "The `nextCursor` of the previous result, to get the next page.",
                 Presence::optional)};
}

Fields merged(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each field goes through in turn: null is admitted if it is optional, then its notes are added,
// then it is stored under its name. A required text `id` and an optional uint8 `n` give properties
// id with type "string" and n with type ["integer", "null"], and required holds only "id".
json::Value record(const Fields& fields) {
    json::Object root;
    root.insert("$schema", draft_2020_12);
    root.insert("type", "object");
    root.insert("additionalProperties", false);
    json::Object properties;
    json::Array required;
    json::Object defs;
    for (const Field& f : fields) {
        // Works on a copy, so the caller's fields keep the schema without null. Widening comes
        // before the notes below, which puts the description beside an anyOf and not inside its
        // first alternative.
        json::Value s = f.presence == Presence::optional ? nullable(f.schema) : f.schema;
        json::Object& o = *s.if_object();
        if (!f.description.empty()) {
            o.insert("description", f.description);
        }
        if (f.presence == Presence::defaulted) {
            o.insert("default", f.default_value);
        }
        if (f.write_only) {
            o.insert("writeOnly", true);
        }
        // The reference o points into s, so everything added through it has to be done before this
        // move.
        properties.insert(std::string(f.name), std::move(s));
        if (f.presence == Presence::required) {
            required.emplace_back(f.name);
        }
        // The definitions of all fields go into one object at the root, because the references
        // made by ref_to() start from the root.
        for (const Enum* e : f.uses) {
            json::Object d = of_type("string");
            json::Array names;
            for (std::string_view v : e->values) {
                names.emplace_back(v);
            }
            d.insert("enum", std::move(names));
            if (!e->description.empty()) {
                d.insert("description", e->description);
            }
            defs.insert(std::string(e->name), std::move(d));
        }
    }
    // Empty parts are left out. A record with no fields keeps only its type and
    // additionalProperties false, so it admits {} and nothing else.
    if (!properties.empty()) {
        root.insert("properties", std::move(properties));
    }
    if (!required.empty()) {
        root.insert("required", std::move(required));
    }
    if (!defs.empty()) {
        root.insert("$defs", std::move(defs));
    }
    return root;
}

}  // namespace schema

Schema input_schema(const schema::Fields& fields) {
    return std::make_shared<const json::Value>(schema::record(fields));
}

Definition define(std::string_view name, Access access, Effect effect, std::string_view description,
                  Schema input) {
    // One empty schema shared by every definition that has not called returns(). It is never
    // altered, as returns() and or_null() put a new schema in its place.
    static const Schema empty = std::make_shared<const json::Value>(json::Object{});
    return Definition{name, description, std::move(input), empty, access, effect};
}

Definition Definition::returns(std::initializer_list<ResultField> rows) && {
    json::Object properties;
    auto row = [&](std::string_view name, std::string_view type, std::string_view description) {
        json::Object p;
        p.insert("type", type);
        p.insert("description", description);
        // A repeated name replaces the earlier row. As "truncated" and "note" are added last,
        // their wording wins over a caller's row of the same name.
        if (json::Value* old = properties.find(name)) {
            *old = std::move(p);
        } else {
            properties.insert(std::string(name), std::move(p));
        }
    };
    for (const ResultField& r : rows) {
        row(r.name, r.type, r.description);
    }
    row("truncated", "boolean", "True when the result was cut to fit.");
    row("note", "string", "Why it was cut and how to get the rest.");
    json::Object shape;
    shape.insert("type", "object");
    shape.insert("properties", std::move(properties));
    outputSchema = std::make_shared<const json::Value>(std::move(shape));
    return std::move(*this);
}

Definition Definition::or_null(std::string_view name) && {
    // The stored schema is const and may be shared with other definitions, so the change is made
    // on a copy that then replaces it.
    json::Value shape = *outputSchema;
    json::Object* properties = nullptr;
    if (json::Object* root = shape.if_object()) {
        if (json::Value* p = root->find("properties")) {
            properties = p->if_object();
        }
    }
    json::Value* row = properties ? properties->find(name) : nullptr;
    json::Value* type = row && row->if_object() ? row->if_object()->find("type") : nullptr;
    // Without such a row, or when its type is already an array, the shape stays as it is, so a
    // second call for the same name changes nothing. A row of type "integer" becomes ["integer",
    // "null"].
    if (type && type->if_string()) {
        json::Array both{*type, "null"};
        *type = std::move(both);
    }
    outputSchema = std::make_shared<const json::Value>(std::move(shape));
    return std::move(*this);
}

}  // namespace cli::mcp
