/*
 * Builds a small schema around the event enums and queries it, to pin what a client can send and
 * what introspection shows. The echo field takes an argument of each of the four enum types, so
 * one request covers their parsing as well as their descriptions. The last checks call the
 * conversions from GraphQL names directly.
 */
#include "fleet/events/enums.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "graphql/execution.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events::enums {
namespace {

using Result = std::expected<graphql::Output, graphql::Error>;

// The enums as a client sees them: registered, described, and read back.
TEST(Enums, ClientsSeeTheFourSetsWithTheirDescriptions) {
    graphql::SchemaBuilder b;
    for (auto& t : all_types()) {
        b.add(std::move(t));
    }
    b.add(graphql::Type{.kind = graphql::TypeKind::Object,
                        .name = "Query",
                        .fields = {{.name = "echo",
                                    .type = "[EventSource!]",
                                    .args = {{.name = "sources", .type = "[EventSource!]"},
                                             {.name = "min", .type = "Severity"},
                                             {.name = "actor", .type = "ActorKind"},
                                             {.name = "token", .type = "TokenKind"}},
                                    .resolve = [](const graphql::ResolveContext& c) -> Result {
                                        // Returns `sources` alone. The other three arguments are
                                        // there to be parsed and validated against their enums.
                                        return graphql::Output(*c.arg("sources"));
                                    }}}});
    b.subscription("");
    // The __type queries below need introspection to be enabled.
    b.options(graphql::SchemaOptions{.introspection = graphql::Introspection::Enabled});
    auto schema = graphql::build(std::move(b));
    ASSERT_TRUE(schema.has_value()) << graphql::to_string(schema.error());
    graphql::Request r;
    // `sources` is a list but gets the single value VPN. GraphQL wraps a single value given for a
    // list type, so the answer is ["VPN"]. The aliases `a` and `s` keep the two __type results
    // apart.
    r.query =
        R"({ echo(sources: VPN, min: WARNING, actor: HUB, token: API_KEY)
             a: __type(name: "ActorKind") { description enumValues { name description } }
             s: __type(name: "Severity") { description enumValues { name } } })";
    auto response = pelko::testing::run_async(
        [&](boost::asio::any_io_executor) { return graphql::execute(*schema, std::move(r)); });
    // Compared as one string, so the order of the enum values and the exact wording of the
    // descriptions are fixed here as well.
    EXPECT_EQ(
        boost::json::serialize(graphql::to_json(response)),
        R"({"data":{"echo":["VPN"],"a":{"description":"Who did a recorded action.","enumValues":[{"name":"USER","description":"A person: the operator in the client, at the command line or through a script."},{"name":"AGENT","description":"An AI agent."},{"name":"HUB","description":"The code of Pelko, which no person and no AI agent asked."}]},"s":{"description":"How much an event needs the operator's attention. Ordered: `Info < Warning < Error`.","enumValues":[{"name":"INFO"},{"name":"WARNING"},{"name":"ERROR"}]}}})");
    EXPECT_EQ(source_from_graphql("NOTIFICATION"), Source::Notification);
    EXPECT_EQ(token_kind_from_graphql("API_KEY"), TokenKind::ApiKey);
    // Names are matched with their case: INFO is the GraphQL spelling, and "info" is refused.
    EXPECT_FALSE(severity_from_graphql("info").has_value());
}

}  // namespace
}  // namespace hub::fleet::events::enums
