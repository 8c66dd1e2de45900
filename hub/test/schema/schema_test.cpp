#include "schema/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "paging.hpp"
#include "testing/async.hpp"

namespace hub::schema {
namespace {

namespace json = boost::json;
using graphql::Output;

// What the test area's mutation fields did, in order.
std::vector<std::string>& effects() {
    static std::vector<std::string> log;
    return log;
}

// A small area: a self-nesting object to reach any depth, a page end, and
// mutations with visible side effects.
void test_area(graphql::SchemaBuilder& builder, Roots& roots) {
    graphql::Type node;
    node.name = "Node";
    graphql::Field child;
    child.name = "child";
    child.type = "Node";
    child.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output::object(0, "Node");
    };
    graphql::Field value;
    value.name = "value";
    value.type = "Int";
    value.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output(7);
    };
    node.fields = {child, value};
    builder.add(node);

    graphql::Field root = child;
    root.name = "node";
    roots.query.push_back(root);
    graphql::Field plain = value;
    plain.name = "value";
    roots.query.push_back(plain);

    graphql::Field page;
    page.name = "page";
    page.type = paging::register_page_end(builder);
    page.args = {{"rows", "Boolean!", {}, {}}};
    page.resolve = [](const graphql::ResolveContext& c) -> std::expected<Output, graphql::Error> {
        if (c.arg("rows")->as_bool()) {
            return paging::output({.has_next_page = true, .end_cursor = "c1.x"});
        }
        return paging::output({});
    };
    roots.query.push_back(page);

    graphql::Field record;
    record.name = "record";
    record.type = "String";
    record.args = {{"text", "String!", {}, {}}};
    record.resolve = [](const graphql::ResolveContext& c) -> std::expected<Output, graphql::Error> {
        std::string text(c.arg("text")->as_string());
        effects().push_back(text);
        if (text == "fail") {
            return std::unexpected(
                api_errors::coded("That did not work.", api_errors::ErrorCode::Conflict));
        }
        return Output(text);
    };
    roots.mutation.push_back(record);

    graphql::Field ticks;
    ticks.name = "ticks";
    ticks.type = "Int";
    ticks.subscribe = [](const graphql::ResolveContext&)
        -> boost::asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> {
        co_return graphql::SubscriptionStream(
            []() -> boost::asio::awaitable<graphql::SubscriptionStream::Event> {
                co_return std::nullopt;
            });
    };
    roots.subscription.push_back(ticks);
}

class HubSchema : public ::testing::Test {
  protected:
    static graphql::Schema make(
        graphql::Introspection introspection = graphql::Introspection::Disabled) {
        Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        deps.clock = clock::system_clock();
        return build_schema(std::move(deps),
                            {.introspection = introspection, .components = {&test_area}});
    }

    json::value run(const std::string& query) {
        effects().clear();
        graphql::Request request;
        request.query = query;
        // The operator's own session: the sign-in guard lets everything pass.
        fleet::access::identity::Identity session;
        session.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        request.data.set(session);
        auto response =
            pelko::testing::run_awaitable(graphql::execute(schema_, std::move(request)));
        return graphql::to_json(response);
    }

    static std::string first_message(const json::value& response) {
        return std::string(response.at("errors").at(0).at("message").as_string());
    }

    graphql::Schema schema_ = make();
};

std::string nested(int depth) {
    std::string q = "{ ";
    for (int i = 1; i < depth; ++i) {
        q += i == 1 ? "node { " : "child { ";
    }
    q += "value";
    for (int i = 1; i < depth; ++i) {
        q += " }";
    }
    return q + " }";
}

std::string wide(int fields) {
    std::string q = "{";
    for (int i = 0; i < fields; ++i) {
        q += " a" + std::to_string(i) + ": value";
    }
    return q + " }";
}

TEST_F(HubSchema, RunsTenLevelsAndRefusesEleven) {
    EXPECT_FALSE(run(nested(10)).as_object().contains("errors"));
    json::value deep = run(nested(11));
    EXPECT_EQ(first_message(deep), "Query is nested too deep.");
    EXPECT_EQ(deep.at("errors").as_array().size(), 1u);
}

TEST_F(HubSchema, RefusesComplexityOverFiveHundredBeforeAnythingElse) {
    EXPECT_FALSE(run(wide(500)).as_object().contains("errors"));
    EXPECT_EQ(first_message(run(wide(501))), "Query is too complex.");

    // Over both limits, and invalid besides: only the complexity is reported.
    std::string both = wide(501);
    both.pop_back();
    both += " nope " + nested(11).substr(1);
    json::value r = run(both);
    EXPECT_EQ(r.at("errors").as_array().size(), 1u);
    EXPECT_EQ(first_message(r), "Query is too complex.");
}

TEST_F(HubSchema, AnswersTypenameAndHidesIntrospection) {
    EXPECT_EQ(json::serialize(run("{ __typename }")), R"({"data":{"__typename":"Query"}})");
    EXPECT_EQ(
        json::serialize(run("{ __schema { types { name } } __type(name: \"Node\") { name } }")),
        R"({"data":{"__schema":null,"__type":null}})");
}

TEST_F(HubSchema, SuggestsNoFieldNames) {
    std::string message = first_message(run("{ valu }"));
    EXPECT_EQ(message, "Cannot query field \"valu\" on type \"Query\".");
}

TEST_F(HubSchema, RefusesSubscriptionsOverSingleRequests) {
    EXPECT_EQ(first_message(run("subscription { ticks }")),
              "Subscriptions are not supported on this transport.");
}

TEST_F(HubSchema, RunsMutationFieldsInOrderPastAFailure) {
    json::value r = run(
        R"(mutation { a: record(text: "fail") b: record(text: "two") c: record(text: "three") })");
    EXPECT_EQ(effects(), (std::vector<std::string>{"fail", "two", "three"}));
    EXPECT_EQ(json::serialize(r.at("data")), R"({"a":null,"b":"two","c":"three"})");
    EXPECT_EQ(r.at("errors").at(0).at("path"), json::parse(R"(["a"])"));
    EXPECT_EQ(r.at("errors").at(0).at("extensions").at("code"), "CONFLICT");
}

TEST_F(HubSchema, RunsOneMutationOncePerResponseKey) {
    json::value r = run(R"(mutation { x: record(text: "once") x: record(text: "once") })");
    EXPECT_EQ(effects(), (std::vector<std::string>{"once"}));
    EXPECT_EQ(json::serialize(r.at("data")), R"({"x":"once"})");
}

TEST_F(HubSchema, ResolvesPageEnds) {
    EXPECT_EQ(
        json::serialize(run("{ page(rows: false) { hasNextPage endCursor __typename } }")),
        R"({"data":{"page":{"hasNextPage":false,"endCursor":null,"__typename":"PageInfo"}}})");
    EXPECT_EQ(json::serialize(run("{ page(rows: true) { endCursor } }")),
              R"({"data":{"page":{"endCursor":"c1.x"}}})");
}

TEST_F(HubSchema, DescribesPageInfoForIntrospectingTests) {
    graphql::Schema open = make(graphql::Introspection::Enabled);
    const graphql::Type* page = open.find_type("PageInfo");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->description, "Where a page ends and whether another page follows.");
    EXPECT_EQ(to_string(page->field("hasNextPage")->type), "Boolean!");
    EXPECT_EQ(to_string(page->field("endCursor")->type), "String");
}

void twice(graphql::SchemaBuilder&, Roots& roots) {
    graphql::Field f;
    f.name = "value";
    f.type = "Int";
    roots.query.push_back(f);
}

TEST(HubSchemaDeathTest, StopsWhenTwoAreasDeclareOneRootField) {
    EXPECT_DEATH(
        {
            Dependencies deps;
            build_schema(std::move(deps), {.components = {&twice, &twice}});
        },
        "two areas declare the field Query.value");
}

}  // namespace
}  // namespace hub::schema
