// The top-level fields of a mutation against graphql-js (tools/peers): the
// same schema and resolvers on both sides, each resolver writing what it did
// to a log, so that the two answers and the two logs can be compared. A
// non-null field that fails ends the operation there; a nullable one is null
// and the fields after it run.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "graphql/schema.hpp"
#include "graphql/sdl.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using Result = std::expected<Output, Error>;

// Shared by the resolvers, which append to it as they run, and by the test, which reads it. It
// lives for the whole program, so it has to be cleared before each document.
std::vector<std::string> effects;

// Records the change, and refuses it when asked to fail.
Result outcome(const ResolveContext& c) {
    // Dereferenced without a check because the argument is declared String!, so a request without
    // it is refused before the resolver is called.
    std::string text(c.arg("text")->as_string());
    // Logged before the refusal, just as the JavaScript resolver pushes before it throws. With the
    // order reversed, a failing field would leave no trace and the two logs would differ.
    effects.push_back(text);
    if (text == "fail") {
        return std::unexpected(c.error("refused"));
    }
    return Output(text);
}

// The single source of the schema for both sides: the test prints it as SDL and graphql-js builds
// its own from that text. A field added here also needs a resolver in the script's root object.
Schema make_schema() {
    SchemaBuilder b;
    // GraphQL requires a query root type. None of the documents selects this field.
    b.add(Type{.name = "Query", .fields = {{.name = "ok", .type = "Boolean"}}});
    // Its one field always fails and is non-null, so the null cannot stay there: it passes up to
    // the Item, and from there through item, which is Item!, to the whole data.
    b.add(Type{
        .name = "Item",
        .fields = {
            {.name = "must", .type = "String!", .resolve = [](const ResolveContext& c) -> Result {
                 return std::unexpected(c.error("refused"));
             }}}});
    const std::vector<InputValue> text = {{.name = "text", .type = "String!"}};
    b.add(Type{.name = "Mutation",
               .fields = {
                   {.name = "record", .type = "String!", .args = text, .resolve = outcome},
                   {.name = "later",
                    .type = "String!",
                    .args = text,
                    .resolve_async = [](const ResolveContext& c) -> asio::awaitable<Result> {
                        // Runs the same code as the synchronous fields, but inside a coroutine. An
                        // asio awaitable does not start until it is awaited, so the log entry
                        // shows when the engine really ran the field.
                        co_return outcome(c);
                    }},
                   {.name = "maybe", .type = "String", .args = text, .resolve = outcome},
                   {.name = "item",
                    .type = "Item!",
                    .args = text,
                    .resolve = [](const ResolveContext& c) -> Result {
                        // Logs and then succeeds with an empty object. The failure comes later,
                        // from the sub-field, so the log has "one" although the field ends in an
                        // error.
                        effects.emplace_back(c.arg("text")->as_string());
                        return Output(json::value(json::object{}));
                    }},
               }});
    b.mutation("Mutation");
    auto built = build(std::move(b));
    if (!built) {
        // An exception, because there is no schema to return; GoogleTest reports one that leaves a
        // test body as a failure.
        throw std::runtime_error(to_string(built.error()));
    }
    return *built;
}

// The same resolvers in graphql-js; for each document its answer and log.
constexpr const char* kReference = R"(
const { buildSchema, parse, execute } = require('graphql');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', async () => {
  const request = JSON.parse(input);
  const schema = buildSchema(request.sdl);
  let log = [];
  const outcome = ({ text }) => {
    log.push(text);
    if (text === 'fail') throw new Error('refused');
    return text;
  };
  const root = {
    record: outcome,
    later: async (args) => outcome(args),
    maybe: outcome,
    item: ({ text }) => {
      log.push(text);
      return { must: () => { throw new Error('refused'); } };
    },
  };
  const out = [];
  for (const text of request.documents) {
    log = [];
    const response = await execute({ schema, document: parse(text), rootValue: root });
    out.push({ response: JSON.parse(JSON.stringify(response)), log });
  }
  process.stdout.write(JSON.stringify(out));
});
)";

// Sends all documents to graphql-js in one run, then executes them one by one here and compares
// answer and log by index.
TEST(MutationReference, StopsAtTheFirstFailedNonNullFieldAsGraphqlJsDoes) {
    const Schema schema = make_schema();
    struct Case {
        const char* name;
        const char* document;
        std::vector<std::string> effects;  // what our engine must have done
    };
    // In "middle fails", a logs "one" and b logs "fail"; b is String!, so its null ends the
    // operation and c never logs "three". In "nullable fails", a is a plain String, so its null
    // stays in place and b still logs "two".
    const Case cases[] = {
        {"first fails", R"(mutation { a: record(text: "fail") b: record(text: "two") })", {"fail"}},
        {"middle fails",
         R"(mutation { a: record(text: "one") b: later(text: "fail") c: record(text: "three") })",
         {"one", "fail"}},
        {"none fails",
         R"(mutation { a: record(text: "one") b: later(text: "two") })",
         {"one", "two"}},
        {"nullable fails",
         R"(mutation { a: maybe(text: "fail") b: record(text: "two") })",
         {"fail", "two"}},
        {"a sub-field's null reaches the field",
         R"(mutation { a: item(text: "one") { must } b: record(text: "two") })",
         {"one"}},
    };
    json::object request;
    // Printing the schema under test keeps the two sides from drifting apart in types or
    // nullability.
    request["sdl"] = print_schema(schema);
    json::array documents;
    for (const Case& c : cases) {
        documents.emplace_back(c.document);
    }
    request["documents"] = std::move(documents);
    auto output = test::run_node(kReference, json::serialize(request));
    ASSERT_TRUE(output) << "node could not run graphql-js";
    const json::array reference = json::parse(*output).as_array();
    // Checked before the loop, which pairs case i with reference entry i.
    ASSERT_EQ(reference.size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Without this the log would still hold the entries of the previous document.
        effects.clear();
        const json::value ours = to_json(test::run_query(schema, c.document));
        EXPECT_EQ(effects, c.effects);
        // Holds our own log in JSON form, so that it can be compared with the one graphql-js
        // returned.
        json::array theirs_log;
        for (const std::string& e : effects) {
            theirs_log.emplace_back(e);
        }
        EXPECT_EQ(reference[i].at("log"), json::value(theirs_log));
        // Compared as JSON values, so the order of object members does not matter, while messages,
        // locations and paths do.
        EXPECT_EQ(ours, reference[i].at("response"))
            << json::serialize(ours) << "\n"
            << json::serialize(reference[i].at("response"));
    }
}

}  // namespace
}  // namespace graphql
