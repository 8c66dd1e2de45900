#include <gtest/gtest.h>

#include <memory>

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
    ASSERT_TRUE(verdict) << "node could not run";
    EXPECT_EQ(*verdict, "valid") << sdl;
}

}  // namespace
}  // namespace hub::schema
