// Input objects that parse their values themselves: what the parse is
// handed, what the resolver reads, and how a refusal reaches the client.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using test::json_text;
using test::run_query;

// This is what a successful parse yields and what both resolvers ask for by type. A member that
// was not sent stays an empty string, so {"name":"n"} gives name "n" and an empty value, and the
// take field answers "n=".
struct Pair {
    std::string name;
    std::string value;
};

// What the parse saw, one entry per call.
struct Seen {
    // Holds the serialized JSON of the values handed to the parse, in call order. The test and the
    // parser inside the schema share one Seen, so the test can read it after the query has run.
    std::vector<std::string> raw;
};

// Accepts {name: String, value: String} as sent; anything else fails with a
// fixed message that names no value.
InputParser pair_parser(std::shared_ptr<Seen> seen) {
    // The lambda copies the shared_ptr, so the log stays alive as long as the schema that holds
    // the parser.
    return [seen](json::value& raw) -> std::expected<std::any, InputFailure> {
        // Recorded before any check, so refused values appear in the log too, such as
        // {"name":"a","value":5} and null.
        seen->raw.push_back(json::serialize(raw));
        // Builds one and the same failure for both refusals. Its message and extensions turn up
        // unchanged in the response's error, next to the locations and path that the engine adds.
        auto refuse = [] {
            json::object extensions;
            extensions["code"] = "VALIDATION";
            return std::unexpected(InputFailure{.message = "Failed to parse \"Pair\": not a pair",
                                                .extensions = std::move(extensions)});
        };
        // An explicit null in the query gets this far: it is logged as "null" and refused here
        // because it is not an object.
        if (!raw.is_object())
            return refuse();
        Pair pair;
        // One member that is not a string refuses the whole value, so a partly filled Pair is
        // never returned.
        for (auto& [key, value] : raw.get_object()) {
            if (!value.is_string())
                return refuse();
            (key == "name" ? pair.name : pair.value) = std::string(value.get_string());
        }
        return parsed_input(std::move(pair));
    };
}

// The default of 7 on "extra" is there to be noticed. Were the engine to fill it in, the logged
// text would contain it, and the parser would refuse the value because 7 is not a string.
Type pair_type(std::shared_ptr<Seen> seen) {
    return Type{.kind = TypeKind::InputObject,
                .name = "Pair",
                .input_fields = {{.name = "name", .type = "String!"},
                                 {.name = "value", .type = "String"},
                                 {.name = "extra", .type = "Int", .default_value = json::value(7)}},
                .parse_input = pair_parser(std::move(seen))};
}

// Offers the parsed type as a required argument (take) and as a nullable one (maybe), since
// leaving it out or sending null matters for the second.
Schema pair_schema(std::shared_ptr<Seen> seen) {
    SchemaBuilder b;
    b.add(pair_type(seen));
    b.add(
        Type{.kind = TypeKind::Object,
             .name = "Query",
             .fields = {{.name = "take",
                         .type = "String",
                         .args = {{.name = "input", .type = "Pair!"}},
                         .resolve = [](const ResolveContext& ctx) -> std::expected<Output, Error> {
                             const Pair* pair = ctx.input<Pair>("input");
                             // Null means that no value was given. A refused parse does not end in
                             // this answer: the expected response then has an error at the field
                             // and null as its value.
                             if (!pair)
                                 return Output("none");
                             return Output(pair->name + "=" + pair->value);
                         }},
                        {.name = "maybe",
                         .type = "String",
                         .args = {{.name = "input", .type = "Pair"}},
                         .resolve = [](const ResolveContext& ctx) -> std::expected<Output, Error> {
                             // Needs to know no more than whether a Pair came back, which tells an
                             // argument left out ("none") from one that was parsed.
                             return Output(ctx.input<Pair>("input") ? "given" : "none");
                         }}}});
    auto schema = build(std::move(b));
    // An EXPECT, because the ASSERT macros of GoogleTest return without a value and so cannot be
    // used in a function that returns a Schema.
    EXPECT_TRUE(schema) << (schema ? "" : to_string(schema.error()));
    return std::move(*schema);
}

// Runs queries from start to end and checks two things for each: the full response text, and the
// exact list of values that reached the parser.
TEST(InputParse, ThePartsOwnParseReadsTheValueAsSentWhenTheArgumentIsRead) {
    struct Case {
        std::string query;
        json::object variables;
        // Compared as text, so the order of members counts. The location in an error is that of
        // the argument's value: in the second case column 32 is the "$" of $p, while the field
        // itself starts at column 20.
        std::string answer;
        // Length counts as well as content: the aliases a and b read the same variable and give
        // two entries, so the parse runs once for each argument.
        std::vector<std::string> handed;  // what the parse saw
    };
    // In the second case 5 does not fit the declared String, yet the request still executes. The
    // refusal comes from the parser, so the error carries the path "take" and the data holds a
    // null field.
    const std::vector<Case> cases = {
        // A variable is kept as sent: its declared default is not filled in
        // and a value of the wrong kind is no variable error.
        {"query($p: Pair!) { take(input: $p) }",
         {{"p", json::object{{"name", "a"}, {"value", "b"}}}},
         R"({"data":{"take":"a=b"}})",
         {R"({"name":"a","value":"b"})"}},
        {"query($p: Pair!) { take(input: $p) }",
         {{"p", json::object{{"name", "a"}, {"value", 5}}}},
         R"({"errors":[{"message":"Failed to parse \"Pair\": not a pair",)"
         R"("locations":[{"line":1,"column":32}],"path":["take"],)"
         R"("extensions":{"code":"VALIDATION"}}],"data":{"take":null}})",
         {R"({"name":"a","value":5})"}},
        // A literal: the variables inside it are put in, a variable that was
        // not provided leaves its member out.
        {R"(query($v: String) { take(input: {name: "n", value: $v}) })",
         {{"v", "s"}},
         R"({"data":{"take":"n=s"}})",
         {R"({"name":"n","value":"s"})"}},
        {R"(query($v: String) { take(input: {name: "n", value: $v}) })",
         {},
         R"({"data":{"take":"n="}})",
         {R"({"name":"n"})"}},
        // One variable read by two arguments reaches both parses whole.
        {"query($p: Pair!) { a: take(input: $p) b: take(input: $p) }",
         {{"p", json::object{{"name", "x"}, {"value", "y"}}}},
         R"({"data":{"a":"x=y","b":"x=y"}})",
         {R"({"name":"x","value":"y"})", R"({"name":"x","value":"y"})"}},
        // Left out, a nullable argument is not parsed; null is handed over.
        {"{ maybe }", {}, R"({"data":{"maybe":"none"}})", {}},
        {"{ maybe(input: null) }",
         {},
         R"({"errors":[{"message":)"
         R"("Failed to parse \"Pair\": not a pair","locations":[{"line":1,"column":16}],)"
         R"("path":["maybe"],"extensions":{"code":"VALIDATION"}}],"data":{"maybe":null}})",
         {"null"}},
    };
    for (const auto& c : cases) {
        // A fresh log and a schema built around it for each case, so entries from an earlier query
        // cannot be counted in this one.
        auto seen = std::make_shared<Seen>();
        Schema schema = pair_schema(seen);
        auto response = run_query(schema, c.query, c.variables);
        EXPECT_EQ(json_text(response), c.answer) << c.query;
        EXPECT_EQ(seen->raw, c.handed) << c.query;
    }
}

// Covers what is refused before any resolver runs: a literal with a wrong member type, a literal
// without the required name, and a null or absent variable for Pair!.
TEST(InputParse, TheEngineStillJudgesLiteralsAndNullVariablesWithoutCallingTheParse) {
    const std::vector<std::pair<std::string, json::object>> cases = {
        {"{ take(input: {name: 5}) }", {}},
        {"{ take(input: {value: \"v\"}) }", {}},
        {"query($p: Pair!) { take(input: $p) }", {{"p", nullptr}}},
        {"query($p: Pair!) { take(input: $p) }", {}},
    };
    for (const auto& [query, variables] : cases) {
        auto seen = std::make_shared<Seen>();
        Schema schema = pair_schema(seen);
        auto response = run_query(schema, query, variables);
        // No data at all marks a request refused before execution. A refusal by the parser would
        // instead leave data with a null field in it.
        EXPECT_FALSE(response.data) << query << " " << json_text(response);
        EXPECT_EQ(response.errors.size(), 1u) << query;
        // An empty log shows that the engine decided this by itself.
        EXPECT_TRUE(seen->raw.empty()) << query;
    }
}

// Expects the schema build to fail when the type is used inside a list or as a member of another
// input object. No query is run, so one log can serve both cases.
TEST(InputParse, SuchATypeStandsOnlyAsTheTypeOfAFieldArgument) {
    auto seen = std::make_shared<Seen>();
    const std::vector<std::pair<std::string, std::function<void(SchemaBuilder&)>>> cases = {
        {"in a list",
         [](SchemaBuilder& b) {
             b.add(Type{
                 .kind = TypeKind::Object,
                 .name = "Query",
                 .fields = {
                     {.name = "f", .type = "Int", .args = {{.name = "a", .type = "[Pair!]"}}}}});
         }},
        {"as an input field",
         [](SchemaBuilder& b) {
             // Here the field's argument is an ordinary input object and Pair sits one level below
             // it, so the build has to look at the members of input types too.
             b.add(Type{.kind = TypeKind::InputObject,
                        .name = "Outer",
                        .input_fields = {{.name = "pair", .type = "Pair"}}});
             b.add(
                 Type{.kind = TypeKind::Object,
                      .name = "Query",
                      .fields = {
                          {.name = "f", .type = "Int", .args = {{.name = "a", .type = "Outer"}}}}});
         }},
    };
    for (const auto& [what, declare] : cases) {
        SchemaBuilder b;
        // Pair is registered in both cases, so the build cannot fail merely because the name is
        // unknown.
        b.add(pair_type(seen));
        declare(b);
        auto schema = build(std::move(b));
        // Must stop the test on failure, since error() may be read only when the build did not
        // succeed.
        ASSERT_FALSE(schema) << what;
        EXPECT_NE(to_string(schema.error()).find("Pair parses its values itself"),
                  std::string::npos)
            << to_string(schema.error());
    }
}

}  // namespace
}  // namespace graphql
