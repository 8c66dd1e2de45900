/*
 * Small factory functions each fill one schema part and hand it back by value, and a last function
 * strings their results into a SchemaBuilder. Types refer to each other by name in GraphQL
 * notation such as `[Pet!]!`, so one may be mentioned before it is added; Query, which comes
 * first, relies on that. The builder is returned unbuilt, and the caller passes it to build().
 * Names, types and costs set here reappear in the expected messages and counts of the validation
 * tests, so a change here can shift those results.
 */
#pragma once

// The schema the validation tests run against: every kind of type, an
// interface below another, unions, enums, required and defaulted inputs, a
// one-of input, a custom scalar, all three roots and a few directives.

#include <charconv>
#include <string>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/schema.hpp"

namespace graphql::test {

// `cost` replaces the 1 that a field otherwise adds to a query's complexity; sub-fields are added
// on top. With 10, `{ expensive { id name } }` measures 10 + 1 + 1 = 12.
inline Field field(std::string name, TypeRef type, std::vector<InputValue> args = {},
                   std::optional<unsigned> cost = std::nullopt) {
    Field f;
    f.name = std::move(name);
    f.type = std::move(type);
    f.args = std::move(args);
    f.cost = cost;
    return f;
}

// Costs its literal `first` (absent: 5; a variable or anything but a
// small unsigned literal: 50) beside its sub-fields.
inline Field paged_field() {
    Field f;
    f.name = "paged";
    f.type = "[Device]";
    InputValue first;
    first.name = "first";
    first.type = "Int";
    f.args.push_back(std::move(first));
    // Gets the field as written in the document, so the cost can follow its arguments:
    // `paged(first: 30) { id name }` measures 30 + 2 = 32.
    f.cost_of = [](const ast::Field& at) -> unsigned {
        for (const auto& a : at.arguments) {
            if (a.name == "first") {
                // A variable has no number to read in the document, so a flat 50 stands in for it.
                if (a.value.is_variable()) {
                    return 50;
                }
                unsigned n = 0;
                const char* end = a.value.text.data() + a.value.text.size();
                // The end pointer bounds the read, so the text needs no terminating NUL.
                auto [stop, ec] = std::from_chars(a.value.text.data(), end, n);
                // Both tests are needed: `ec` catches text with no leading digit, such as -1, and
                // numbers too big for unsigned, while `stop == end` catches a partial read, such
                // as the 3 of 3.5.
                return ec == std::errc() && stop == end ? n : 50;
            }
        }
        return 5;
    };
    return f;
}

// Serves for field arguments, directive arguments and input object fields alike. Leaving out the
// default makes a non-null type required, while `Int!` with a default may be omitted.
inline InputValue arg(std::string name, TypeRef type,
                      std::optional<boost::json::value> default_value = std::nullopt) {
    InputValue v;
    v.name = std::move(name);
    v.type = std::move(type);
    v.default_value = std::move(default_value);
    return v;
}

// Also builds interfaces, through `kind`; `interfaces` lists the names of those the type
// implements.
inline Type object(std::string name, std::vector<Field> fields,
                   std::vector<std::string> interfaces = {}, TypeKind kind = TypeKind::Object) {
    Type t;
    t.kind = kind;
    t.name = std::move(name);
    t.fields = std::move(fields);
    t.interfaces = std::move(interfaces);
    return t;
}

inline Type enumeration(std::string name, std::vector<std::string> values) {
    Type t;
    t.kind = TypeKind::Enum;
    t.name = std::move(name);
    // `values` is this function's own copy, so its strings can be moved out.
    for (auto& v : values)
        t.values.push_back(EnumValue{std::move(v), {}, {}});
    return t;
}

// A one-of input takes exactly one field, and not null, so its fields have to be nullable and
// without defaults, as those of `Lookup` are.
inline Type input(std::string name, std::vector<InputValue> fields, bool one_of = false) {
    Type t;
    t.kind = TypeKind::InputObject;
    t.name = std::move(name);
    t.input_fields = std::move(fields);
    t.one_of = one_of;
    return t;
}

inline Type union_of(std::string name, std::vector<std::string> members) {
    Type t;
    t.kind = TypeKind::Union;
    t.name = std::move(name);
    t.members = std::move(members);
    return t;
}

inline Directive directive(std::string name, std::vector<DirectiveLocation> locations,
                           std::vector<InputValue> args = {}, bool repeatable = false) {
    Directive d;
    d.name = std::move(name);
    d.locations = std::move(locations);
    d.args = std::move(args);
    d.repeatable = repeatable;
    return d;
}

inline SchemaBuilder validation_schema_builder() {
    using L = DirectiveLocation;
    SchemaBuilder b;
    // Dog, Cat and Human implement Named, so their `name` must accept the same `upper` argument as
    // the interface's. Making the field in one place keeps the four alike.
    const auto name_field = [] {
        return field("name", "String", {arg("upper", "Boolean", false)});
    };
    // The arguments of `echo` are all nullable, so a test can pass any one alone. In `need`,
    // `required` and `reqList` must be given, but `withDefault` may be left out.
    b.add(object(
        "Query",
        {
            field("node", "Node", {arg("id", "ID!")}),
            field("dog", "Dog"),
            field("cat", "Cat"),
            field("human", "Human", {arg("id", "ID")}),
            field("pet", "Pet"),
            field("pets", "[Pet]"),
            field("catOrHuman", "CatOrHuman"),
            field("devices", "[Device!]!",
                  {arg("filter", "DeviceFilter"), arg("first", "Int", 20), arg("order", "Order")}),
            field("device", "Device", {arg("lookup", "Lookup!")}),
            field("find", "Device", {arg("lookup", "Lookup")}),
            field("echo", "String",
                  {arg("int", "Int"), arg("float", "Float"), arg("string", "String"),
                   arg("bool", "Boolean"), arg("id", "ID"), arg("status", "Status"),
                   arg("list", "[Int]"), arg("nested", "[[Int!]!]"), arg("cidr", "Cidr"),
                   arg("filter", "DeviceFilter")}),
            field("need", "String",
                  {arg("required", "Int!"), arg("reqList", "[Int!]!"),
                   arg("withDefault", "Int!", 1)}),
            field("expensive", "[Device]", {}, 10u),
            paged_field(),
        }));
    b.add(object("Node", {field("id", "ID!")}, {}, TypeKind::Interface));
    // An interface that implements another repeats its fields, hence `id` here.
    b.add(object("Named", {field("id", "ID!"), name_field()}, {"Node"}, TypeKind::Interface));
    // Implementing Named means listing Node as well, since GraphQL wants inherited interfaces
    // spelled out.
    b.add(object("Dog",
                 {field("id", "ID!"), name_field(), field("barks", "Boolean"),
                  field("nickname", "String"), field("owner", "Human"),
                  field("doesKnowCommand", "Boolean", {arg("command", "DogCommand!")}),
                  field("isHouseTrained", "Boolean!", {arg("atOtherHomes", "Boolean", true)}),
                  field("status", "Status")},
                 {"Named", "Node"}));
    // `nickname` is Int here but String on Dog, so selecting both under one response key
    // conflicts, even though no pet is both.
    b.add(object("Cat",
                 {field("id", "ID!"), name_field(), field("meows", "Boolean"),
                  field("nickname", "Int"), field("lives", "[Int!]!")},
                 {"Named", "Node"}));
    b.add(object("Human",
                 {field("id", "ID!"), name_field(), field("pets", "[Pet!]!"),
                  field("friends", "[Human]", {arg("first", "Int", 10), arg("after", "String")}),
                  field("relative", "Human")},
                 {"Named", "Node"}));
    // The two unions share only Cat: a CatOrHuman fragment can apply within Pet, a Human one
    // cannot.
    b.add(union_of("Pet", {"Dog", "Cat"}));
    b.add(union_of("CatOrHuman", {"Cat", "Human"}));
    b.add(enumeration("DogCommand", {"SIT", "HEEL", "DOWN"}));
    // DOWN is also a DogCommand value, so whether it is valid depends on neither enum alone but on
    // the type expected at that place.
    b.add(enumeration("Status", {"UP", "DOWN", "DEGRADED"}));
    b.add(enumeration("Order", {"ASC", "DESC"}));
    Type cidr;
    cidr.kind = TypeKind::Scalar;
    cidr.name = "Cidr";
    b.add(std::move(cidr));
    // `nested` refers back to its own type, which works because it is nullable: a value can end.
    // The enum default is given as the string "ASC".
    b.add(input("DeviceFilter", {arg("status", "[Status!]"), arg("search", "String"),
                                 arg("site", "ID"), arg("near", "Cidr"),
                                 arg("nested", "DeviceFilter"), arg("order", "Order", "ASC")}));
    b.add(input("NewDevice", {arg("name", "String!"), arg("port", "Int", 22),
                              arg("tags", "[String!]"), arg("address", "Cidr")}));
    b.add(input("Lookup", {arg("id", "ID"), arg("name", "String"), arg("address", "Cidr")}, true));
    // `parent` leads back to Device, which lets a test nest a selection to any depth; `site` and
    // Site's `devices` form a second loop.
    b.add(object("Device",
                 {field("id", "ID!"), field("name", "String!"), field("status", "Status!"),
                  field("tags", "[String!]!"), field("parent", "Device"), field("site", "Site")}));
    b.add(object("Site",
                 {field("id", "ID!"), field("name", "String"), field("devices", "[Device!]!")}));
    b.add(object("Mutation", {field("createDevice", "Device", {arg("input", "NewDevice!")}),
                              field("deleteDevice", "Boolean", {arg("id", "ID!")})}));
    // Two root fields, so that a document can select more than the single one GraphQL allows a
    // subscription.
    b.add(object("Subscription", {field("deviceChanged", "Device", {arg("id", "ID")}),
                                  field("eventAdded", "String")}));
    b.add(directive("onField", {L::Field}, {arg("tag", "String")}));
    b.add(directive("again", {L::Field, L::FragmentSpread, L::InlineFragment}, {arg("n", "Int")},
                    true));
    b.add(directive("onQuery", {L::Query}));
    b.add(directive("onVariable", {L::VariableDefinition}));
    // `req` is non-null without a default, so using the directive without it is an error.
    b.add(directive("needsArg", {L::Field}, {arg("req", "Int!")}));
    // Only these two roots are named by a call; Query gets none.
    b.mutation("Mutation");
    b.subscription("Subscription");
    // Still open to changes: a caller can set options before building.
    return b;
}

}  // namespace graphql::test
