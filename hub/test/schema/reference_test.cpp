/*
 * Prints the hub's schema as SDL and lets graphql-js, run in Node, judge it from outside. Each
 * test builds the schema with only a configuration, pipes the SDL to a short script on standard
 * input and reads its standard output. The first wants the single word "valid"; the second gets
 * the root field names back as JSON and compares them with the C++ types, then searches the SDL
 * for component names.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <regex>
#include <string>

#include "graphql/sdl.hpp"
#include "schema/schema.hpp"
#include "testing/node.hpp"

namespace hub::schema {
namespace {

// graphql-js builds the hub's schema from the SDL we print and finds it valid.
constexpr const char* kCheck = R"(
const { buildSchema, assertValidSchema } = require('graphql');
let sdl = '';
process.stdin.on('data', (d) => (sdl += d));
process.stdin.on('end', () => {
  try {
    assertValidSchema(buildSchema(sdl));
    process.stdout.write('valid');
  } catch (e) {
    process.stdout.write(String(e.message));
  }
});
)";

TEST(HubSchemaReference, PrintsSdlThatTheReferenceBuildsAndFindsValid) {
    Dependencies deps;
    deps.config = std::make_shared<config::Config>();
    graphql::Schema schema = build_schema(std::move(deps));
    ASSERT_FALSE(schema.query_type().fields.empty()) << "the hub declares no query field";
    const std::string sdl = graphql::print_schema(schema);
    auto verdict = pelko::testing::run_node(kCheck, sdl);
    // Stops here because `verdict` is dereferenced next. A schema that graphql-js rejects does not
    // end up here: the script catches the error and prints its message, which the comparison below
    // then shows.
    ASSERT_TRUE(verdict) << "node could not run";
    EXPECT_EQ(*verdict, "valid") << sdl;
}

// The three roots' field names as graphql-js reads them from the SDL.
constexpr const char* kRootOrder = R"(
const { buildSchema } = require('graphql');
let sdl = '';
process.stdin.on('data', (d) => (sdl += d));
process.stdin.on('end', () => {
  const schema = buildSchema(sdl);
  const names = (t) => (t ? Object.keys(t.getFields()) : []);
  process.stdout.write(JSON.stringify([
    names(schema.getQueryType()),
    names(schema.getMutationType()),
    names(schema.getSubscriptionType()),
  ]));
});
)";

TEST(HubSchemaReference, ReadsTheRootsInTheirOrderAndNoComponentObject) {
    Dependencies deps;
    deps.config = std::make_shared<config::Config>();
    graphql::Schema schema = build_schema(std::move(deps));
    const std::string sdl = graphql::print_schema(schema);
    auto read = pelko::testing::run_node(kRootOrder, sdl);
    ASSERT_TRUE(read) << "node could not run";
    const boost::json::array roots = boost::json::parse(*read).as_array();
    const graphql::Type* types[] = {&schema.query_type(), schema.mutation_type(),
                                    schema.subscription_type()};
    for (std::size_t i = 0; i < 3; ++i) {
        // The mutation and subscription roots come as pointers, so a missing one must end the test
        // before its fields are read.
        ASSERT_NE(types[i], nullptr);
        boost::json::array ours;
        for (const graphql::Field& f : types[i]->fields) {
            ours.emplace_back(f.name);
        }
        // JSON arrays are equal only in the same order, so a reordered field fails too.
        EXPECT_EQ(roots.at(i), boost::json::value(ours)) << types[i]->name;
    }
    for (auto slots : {query_slots(), mutation_slots(), subscription_slots()}) {
        for (const Slot& slot : slots) {
            // The word boundaries make it a whole-word search: `VpnMutation` inside a longer name
            // would not count.
            const std::regex named("\\b" + std::string(slot.object) + "\\b");
            EXPECT_FALSE(std::regex_search(sdl, named)) << slot.object << " is in the SDL";
        }
    }
}

}  // namespace
}  // namespace hub::schema
