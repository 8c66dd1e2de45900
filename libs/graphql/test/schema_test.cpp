/*
 * Covers the way from declarations to a finished schema: what builds, which problem is reported
 * when it does not, which types are dropped, and how the result prints. The tests fill a
 * SchemaBuilder, move it into build, and look at the schema or at the list of problems that comes
 * back. The last test has graphql-js rebuild a large schema twice, from its printed SDL and from
 * its introspection answer, and both must print as the same text again.
 */
#include "graphql/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <typeindex>

#include "engine_support.hpp"
#include "graphql/sdl.hpp"

namespace graphql {
namespace {

namespace json = boost::json;

// These are empty because just their typeid is used: they give declarations two origins that can
// be told apart.
struct PageEnd {};
struct OtherRecord {};

// The tests do not tell the builder that this type is the query root, yet its fields are reached,
// so the name Query is enough. Renaming it here would leave the schemas below without that root.
Type query_with(std::vector<Field> fields) {
    return Type{.kind = TypeKind::Object, .name = "Query", .fields = std::move(fields)};
}

// Query.a, resolved plainly, asynchronously or either way, as asked.
Field answering_one(bool plain, bool later) {
    // at_once stays unset here. The cases that want a choice between the two resolvers set it on
    // the field they get back.
    Field f{.name = "a", .type = "Int"};
    if (plain) {
        f.resolve = [](const ResolveContext&) -> std::expected<Output, Error> { return Output(1); };
    }
    if (later) {
        f.resolve_async =
            [](const ResolveContext&) -> asio::awaitable<std::expected<Output, Error>> {
            co_return Output(1);
        };
    }
    return f;
}

// One set of declarations and its outcome. `declare` fills a fresh builder, and `problem` must
// equal a whole entry of the build error, not a part of one.
struct BuildCase {
    const char* what;
    std::function<void(SchemaBuilder&)> declare;
    const char* problem;  // empty: builds
};

TEST(Schema, ChecksDeclarationsWhenBuilt) {
    const BuildCase cases[] = {
        {"same origin twice",
         [](SchemaBuilder& b) {
             // The name and the origin are the same both times, so the second declaration is taken
             // as a repeat of the first and the schema builds.
             for (int i = 0; i < 2; ++i) {
                 b.add(Type{.name = "PageInfo",
                            .fields = {{.name = "hasNextPage", .type = "Boolean!"}},
                            .origin = std::type_index(typeid(PageEnd))});
             }
             b.add(query_with({{.name = "p", .type = "PageInfo!"}}));
         },
         ""},
        {"another origin under a taken name",
         [](SchemaBuilder& b) {
             b.add(Type{.name = "PageInfo",
                        .fields = {{.name = "hasNextPage", .type = "Boolean!"}},
                        .origin = std::type_index(typeid(PageEnd))});
             // The name is the same but the typeid is not, so this cannot pass as a repeat and the
             // name clashes.
             b.add(Type{.name = "PageInfo",
                        .fields = {{.name = "x", .type = "Int"}},
                        .origin = std::type_index(typeid(OtherRecord))});
             b.add(query_with({{.name = "p", .type = "PageInfo!"}}));
         },
         "Type \"PageInfo\" is declared twice."},
        {"a built-in name",
         [](SchemaBuilder& b) {
             // The kind matches the real String, which is a scalar too, and the name is refused
             // all the same.
             b.add(Type{.kind = TypeKind::Scalar, .name = "String"});
             b.add(query_with({{.name = "a", .type = "Int"}}));
         },
         "Type \"String\" is a built-in type."},
        {"an undeclared field type",
         [](SchemaBuilder& b) { b.add(query_with({{.name = "a", .type = "Missing"}})); },
         "The type of Query.a is \"Missing\", which is not declared."},
        {"an unreadable type text",
         [](SchemaBuilder& b) { b.add(query_with({{.name = "a", .type = "[Int"}})); },
         "The type of Query.a is not a valid type reference."},
        {"an input object as a field type",
         [](SchemaBuilder& b) {
             // `In` is declared, so the name resolves and the complaint is about its kind: an
             // input object can be the type of an argument or an input field, but not the result
             // of a field.
             b.add(Type{.kind = TypeKind::InputObject,
                        .name = "In",
                        .input_fields = {{.name = "x", .type = "Int"}}});
             b.add(query_with({{.name = "a", .type = "In"}}));
         },
         "The type of Query.a must be Output Type but got: In."},
        {"an interface field left out",
         [](SchemaBuilder& b) {
             b.add(Type{.kind = TypeKind::Interface,
                        .name = "Node",
                        .fields = {{.name = "id", .type = "ID!"}}});
             // Thing claims Node but has just `name`. Naming an interface does not bring its
             // fields along; the type has to declare them itself.
             b.add(Type{.name = "Thing",
                        .fields = {{.name = "name", .type = "String"}},
                        .interfaces = {"Node"}});
             b.add(query_with({{.name = "t", .type = "Thing"}}));
         },
         "Interface field Node.id expected but Thing does not provide it."},
        {"an interface field of a wider type",
         [](SchemaBuilder& b) {
             b.add(Type{.kind = TypeKind::Interface,
                        .name = "Node",
                        .fields = {{.name = "id", .type = "ID!"}}});
             // An implementation may narrow the type of an interface field but not widen it. ID
             // allows null where Node.id promises a value, so a query that reads id through Node
             // could get a null it was told not to expect.
             b.add(Type{.name = "Thing",
                        .fields = {{.name = "id", .type = "ID"}},
                        .interfaces = {"Node"}});
             b.add(query_with({{.name = "t", .type = "Thing"}}));
         },
         "Interface field Node.id expects type ID! but Thing.id is type ID."},
        {"a union of a scalar",
         [](SchemaBuilder& b) {
             // Int is known without a declaration, so this fails on the kind of the member and not
             // on an unknown name.
             b.add(Type{.kind = TypeKind::Union, .name = "U", .members = {"Int"}});
             b.add(query_with({{.name = "u", .type = "U"}}));
         },
         "Union type U can only include Object types, it cannot include Int."},
        {"a one-of input with a non-null field",
         [](SchemaBuilder& b) {
             // A one-of input is given with exactly one of its fields, so the others have to be
             // free to be absent. The non-null `a` would rule out choosing `b`; `b` itself is
             // nullable and fits.
             b.add(
                 Type{.kind = TypeKind::InputObject,
                      .name = "Pick",
                      .input_fields = {{.name = "a", .type = "Int!"}, {.name = "b", .type = "Int"}},
                      .one_of = true});
             b.add(query_with(
                 {{.name = "a", .type = "Int", .args = {{.name = "p", .type = "Pick"}}}}));
         },
         "OneOf input field Pick.a must be nullable."},
        {"an input object inside itself through non-null fields",
         [](SchemaBuilder& b) {
             // A value of Loop would need another Loop inside it, and that one another, without
             // end. A nullable or list type at some step of the circle would let it stop.
             b.add(Type{.kind = TypeKind::InputObject,
                        .name = "Loop",
                        .input_fields = {{.name = "again", .type = "Loop!"}}});
             b.add(query_with(
                 {{.name = "a", .type = "Int", .args = {{.name = "l", .type = "Loop"}}}}));
         },
         "Cannot reference Input Object \"Loop\" within itself through a series of non-null "
         "fields: \"again\"."},
        {"a default that does not fit",
         [](SchemaBuilder& b) {
             // Defaults are checked against the declared type when the schema is built, so a
             // string for an Int argument is found before a request uses it.
             b.add(query_with(
                 {{.name = "a",
                   .type = "Int",
                   .args = {{.name = "n", .type = "Int", .default_value = json::value("x")}}}}));
         },
         "Default value of argument Query.a(n:) is invalid: Expected input type \"Int\", found "
         "a string."},
        {"both resolvers, one chosen for each request",
         [](SchemaBuilder& b) {
             // Two resolvers are allowed when at_once is there to pick one for a request. The next
             // two cases take away one part each: first the choice, then the asynchronous
             // resolver.
             Field f = answering_one(true, true);
             f.at_once = [](const ExtensionContext&) { return true; };
             b.add(query_with({std::move(f)}));
         },
         ""},
        {"both resolvers, none chosen",
         [](SchemaBuilder& b) { b.add(query_with({answering_one(true, true)})); },
         "Field Query.a has both a plain and an asynchronous resolver."},
        {"a choice without both resolvers",
         [](SchemaBuilder& b) {
             Field f = answering_one(true, false);
             f.at_once = [](const ExtensionContext&) { return true; };
             b.add(query_with({std::move(f)}));
         },
         "Field Query.a chooses a resolver but has not both."},
        {"a reserved field name",
         [](SchemaBuilder& b) { b.add(query_with({{.name = "__secret", .type = "Int"}})); },
         "Name \"Query.__secret\" must not begin with \"__\", which is reserved by GraphQL "
         "introspection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own builder, because declarations pile up in it and build takes it by
        // move.
        SchemaBuilder b;
        c.declare(b);
        auto built = build(std::move(b));
        // `problem` is a plain char pointer, so it is wrapped to test its content for emptiness.
        if (std::string_view(c.problem).empty()) {
            EXPECT_TRUE(built) << (built ? "" : to_string(built.error()));
        } else {
            ASSERT_FALSE(built);
            // The error holds a list, and the expected text may be at any place in it. A case that
            // sets off further problems still passes.
            EXPECT_NE(
                std::find(built.error().problems.begin(), built.error().problems.end(), c.problem),
                built.error().problems.end())
                << to_string(built.error());
        }
    }
}

TEST(Schema, DropsTypesNoRootReaches) {
    SchemaBuilder b;
    // Orphan is valid by itself, so it goes without a problem being reported.
    b.add(Type{.name = "Orphan", .fields = {{.name = "a", .type = "Int"}}});
    b.add(Type{
        .kind = TypeKind::Interface, .name = "Node", .fields = {{.name = "id", .type = "ID!"}}});
    // Reached only as an implementation of an interface that is reached.
    b.add(
        Type{.name = "Device", .fields = {{.name = "id", .type = "ID!"}}, .interfaces = {"Node"}});
    b.add(query_with({{.name = "node", .type = "Node"}}));
    auto s = build(std::move(b));
    ASSERT_TRUE(s) << to_string(s.error());
    EXPECT_EQ(s->find_type("Orphan"), nullptr);
    // The built-in scalars follow the same rule, and no field here uses Float.
    EXPECT_EQ(s->find_type("Float"), nullptr);
    // This stops the test when the type is absent, because the next line dereferences the pointer.
    ASSERT_NE(s->find_type("Device"), nullptr);
    EXPECT_TRUE(s->is_possible(*s->find_type("Node"), *s->find_type("Device")));
    // The types come out in the order they were added, less the dropped one, with a blank line
    // between them and no newline at the end.
    EXPECT_EQ(print_schema(*s),
              "interface Node {\n  id: ID!\n}\n\ntype Device implements Node {\n  id: "
              "ID!\n}\n\ntype Query {\n  node: Node\n}");
}

// A schema that uses every kind of declaration the printer and introspection
// must render.
Schema rich_schema() {
    SchemaBuilder b;
    // The directive has a required argument, two locations and the repeatable mark, so those parts
    // of a definition all have something to print.
    b.add(Directive{.name = "tag",
                    .description = "Marks a field for tooling.",
                    .locations = {DirectiveLocation::FieldDefinition, DirectiveLocation::Object},
                    .args = {{.name = "name", .type = "String!"}},
                    .repeatable = true});
    // The two deprecations differ on purpose of printing: LEGACY has a reason of its own, while
    // the reason of OLD is GraphQL's default text, which graphql-js prints as a bare @deprecated.
    b.add(Type{.kind = TypeKind::Enum,
               .name = "Status",
               .description = "Health of a thing.",
               .values = {{.name = "UP", .description = "Answering."},
                          {.name = "DOWN"},
                          {.name = "LEGACY", .deprecation = "Use DOWN."},
                          {.name = "OLD", .deprecation = "No longer supported"}}});
    // No serialize function is set, and none is called: Cidr is used just for an input field, and
    // the test does not send a value of it.
    b.add(Type{.kind = TypeKind::Scalar,
               .name = "Cidr",
               .description = "An IP network.",
               .specified_by = "https://example.org/cidr"});
    // Defaults are given as JSON, but their text depends on the declared type: "UP" prints as the
    // bare enum value UP because the field is [Status!], while the default of `name` stays a
    // quoted string with escapes for its quotes and newline. The description brings a blank line
    // and quotes for the same kind of check on block strings.
    b.add(Type{
        .kind = TypeKind::InputObject,
        .name = "Filter",
        .description = "Which things to list.\n\nTwo paragraphs, \"quoted\".",
        .input_fields = {
            {.name = "statuses", .type = "[Status!]", .default_value = json::parse(R"(["UP"])")},
            {.name = "name", .type = "String", .default_value = json::value("a \"b\"\n")},
            {.name = "limit", .type = "Int!", .default_value = json::value(10)},
            {.name = "ratio", .type = "Float", .default_value = json::value(1.5)},
            {.name = "net", .type = "Cidr", .description = "Only inside it."}}});
    // Both fields are nullable and have no default, as a one-of input requires.
    b.add(Type{.kind = TypeKind::InputObject,
               .name = "Target",
               .input_fields = {{.name = "id", .type = "ID"}, {.name = "name", .type = "String"}},
               .one_of = true});
    b.add(Type{.kind = TypeKind::Interface,
               .name = "Node",
               .description = "Has an identifier.",
               .fields = {{.name = "id", .type = "ID!"}}});
    // An interface that implements another has to repeat its fields, so `id` is here again beside
    // `name`.
    b.add(Type{.kind = TypeKind::Interface,
               .name = "Named",
               .fields = {{.name = "id", .type = "ID!"}, {.name = "name", .type = "String"}},
               .interfaces = {"Node"}});
    // Device lists Node as well as Named. GraphQL wants a type to name the interfaces its own
    // interfaces implement, so leaving out Node would make the schema invalid.
    b.add(Type{.name = "Device",
               .fields = {{.name = "id", .type = "ID!"},
                          {.name = "name", .type = "String", .description = "What people call it."},
                          {.name = "status", .type = "Status!"},
                          {.name = "legacyName", .type = "String", .deprecation = "Use name."},
                          {.name = "peers",
                           .type = "[Device!]!",
                           .args = {{.name = "first",
                                     .type = "Int",
                                     .default_value = json::value(20),
                                     .description = "How many."},
                                    {.name = "filter",
                                     .type = "Filter",
                                     .default_value = json::parse(R"({"limit":3})")}}}},
               .interfaces = {"Node", "Named"}});
    // Site is reached just as a member of Thing, so it would drop out of the schema if the union
    // lost it.
    b.add(Type{.name = "Site", .fields = {{.name = "id", .type = "ID!"}}});
    b.add(Type{.kind = TypeKind::Union,
               .name = "Thing",
               .description = "Any thing.",
               .members = {"Device", "Site"}});
    // What is declared above has to be reachable from a root or it would not be printed. Filter
    // and Target come in through arguments, Status through Device, Cidr through Filter, and Site
    // through Thing.
    b.add(Type{
        .name = "Query",
        .fields = {
            {.name = "devices",
             .type = "[Device!]!",
             .args = {{.name = "filter", .type = "Filter"}}},
            {.name = "thing", .type = "Thing", .args = {{.name = "target", .type = "Target!"}}},
            {.name = "node", .type = "Node"},
            {.name = "long",
             .type = "String",
             .description = "A description long enough that it is printed over more "
                            "than one line by the reference printer."}}});
    b.add(Type{.name = "Mutation",
               .fields = {{.name = "rename",
                           .type = "Device",
                           .args = {{.name = "id", .type = "ID!"},
                                    {.name = "name", .type = "String!"}}}}});
    b.mutation("Mutation");
    auto s = build(std::move(b));
    if (!s)
        throw std::runtime_error(to_string(s.error()));
    return *s;
}

// The query text comes from graphql-js itself with these optional parts switched on, so the engine
// has to answer what real tools ask for and not a query written to suit it.
constexpr const char* kIntrospectionQueryScript = R"(
const { getIntrospectionQuery } = require('graphql');
process.stdout.write(getIntrospectionQuery({ descriptions: true, specifiedByUrl: true,
  directiveIsRepeatable: true, schemaDescription: true, inputValueDeprecation: true, oneOf: true }));
)";

// Reads both forms of the schema from standard input, then rebuilds, validates and prints each.
// The halves have their own try blocks, so one failure does not hide the other. A failure puts
// "error: " and the message where the SDL would be, and the comparison in the test then shows it.
constexpr const char* kRebuildScript = R"(
const { buildSchema, buildClientSchema, assertValidSchema, printSchema } = require('graphql');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const { sdl, introspection } = JSON.parse(input);
  const out = {};
  try {
    const fromSdl = buildSchema(sdl);
    assertValidSchema(fromSdl);
    out.sdl = printSchema(fromSdl);
  } catch (e) { out.sdl = 'error: ' + e.message; }
  try {
    const fromIntrospection = buildClientSchema(introspection);
    assertValidSchema(fromIntrospection);
    out.introspection = printSchema(fromIntrospection);
  } catch (e) { out.introspection = 'error: ' + e.message; }
  process.stdout.write(JSON.stringify(out));
});
)";

TEST(Schema, PrintsSdlAndIntrospectionThatTheReferenceRebuildsAlike) {
    Schema s = rich_schema();
    // This one text is the measure for both halves below, so print_schema has to agree with the
    // graphql-js printer down to order and spacing.
    std::string sdl = print_schema(s);

    auto query = test::run_node(kIntrospectionQueryScript, "");
    // Node with the graphql package is required: without it the test fails and is not skipped.
    ASSERT_TRUE(query) << "node could not run";
    // Introspection goes through ordinary execution, like a client's query, and has to finish
    // without errors before its data is of use.
    Response introspection = test::run_query(s, *query);
    ASSERT_TRUE(introspection.errors.empty()) << test::json_text(introspection);
    // Data may be unset in a response, and the next step dereferences it.
    ASSERT_TRUE(introspection.data);

    json::object input{{"sdl", sdl}, {"introspection", *introspection.data}};
    auto out = test::run_node(kRebuildScript, json::serialize(input));
    ASSERT_TRUE(out);
    json::value rebuilt = json::parse(*out);
    // Whole texts are compared, so a lost description, a changed default or a different order of
    // types fails as surely as a wrong type.
    EXPECT_EQ(std::string(rebuilt.at("sdl").as_string()), sdl);
    EXPECT_EQ(std::string(rebuilt.at("introspection").as_string()), sdl);
}

}  // namespace
}  // namespace graphql
