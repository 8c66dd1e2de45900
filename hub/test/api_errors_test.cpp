#include "api_errors.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "graphql/execution.hpp"
#include "pg/pool.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace hub::api_errors {
namespace {

namespace json = boost::json;

TEST(ApiErrors, ListsInvalidFieldsInOrder) {
    std::vector<FieldError> fields{FieldError::make("name", "The name is empty."),
                                   FieldError::make("ssh.port", "The port is 1 to 65535.")};
    ApiError e = invalid(fields);
    EXPECT_EQ(e.message, "Some input is not valid.");
    EXPECT_EQ(json::serialize(e.extensions),
              R"({"code":"VALIDATION","fields":[{"field":"name","message":"The name is empty."},)"
              R"({"field":"ssh.port","message":"The port is 1 to 65535."}]})");
    EXPECT_EQ(field_names(fields), "name, ssh.port");
    EXPECT_EQ(field_names({}), "");
    EXPECT_EQ(json::serialize(invalid({}).extensions), R"({"code":"VALIDATION","fields":[]})");
}

TEST(ApiErrors, KeepsInternalCausesOutOfTheMessage) {
    pg::Error db{
        .kind = pg::ErrorKind::Statement, .sqlstate = "23505", .message = "duplicate key secret"};
    ApiError e = internal(db);
    EXPECT_EQ(e.message, "Something went wrong on the hub. Try again.");
    EXPECT_EQ(e.message.size(), 43u);
    EXPECT_EQ(e.extensions.at("code"), "INTERNAL");
    ASSERT_NE(fault_of(e), nullptr);
    std::vector<std::string> causes = chain(*fault_of(e));
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(causes[0], "database error");
    EXPECT_NE(causes[1].find("duplicate key secret"), std::string::npos);
    EXPECT_EQ(fault_of(e)->stated_words(), nullptr);
}

TEST(ApiErrors, ShowsStatedWords) {
    ApiError e = internal_stating("GitHub made the change, but the hub could not record it.",
                                  pg::Error{.kind = pg::ErrorKind::Io, .message = "broken pipe"});
    EXPECT_EQ(e.message, "GitHub made the change, but the hub could not record it.");
    EXPECT_EQ(e.extensions.at("code"), "INTERNAL");
    ASSERT_NE(fault_of(e)->stated_words(), nullptr);
    EXPECT_EQ(chain(*fault_of(e)).size(), 2u);
}

struct Unregistered {};

TEST(ApiErrors, ReportsAMissingSchemaDependencyAsInternal) {
    graphql::SchemaBuilder builder;
    graphql::Type query;
    query.name = "Query";
    graphql::Field f;
    f.name = "probe";
    f.type = "String";
    f.resolve =
        [](const graphql::ResolveContext& c) -> std::expected<graphql::Output, graphql::Error> {
        auto missing = schema_dependency<Unregistered>(c);
        if (!missing) {
            return std::unexpected(missing.error());
        }
        return graphql::Output("found");
    };
    query.fields = {f};
    builder.add(query);
    auto schema = graphql::build(std::move(builder));
    ASSERT_TRUE(schema);
    graphql::Request request;
    request.query = "{ probe }";
    graphql::Response r =
        pelko::testing::run_awaitable(graphql::execute(*schema, std::move(request)));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].extensions.at("code"), "INTERNAL");
    ASSERT_NE(fault_of(r.errors[0]), nullptr);
    EXPECT_TRUE(chain(*fault_of(r.errors[0]))[0].starts_with("schema dependency not registered: "));
}

TEST(ApiErrors, AFailedCommitIsInternalAndKeepsNothing) {
    pelko::testing::TestDatabase db;
    pelko::testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.url(pelko::testing::Login::Owner));
        EXPECT_TRUE(pool);
        EXPECT_TRUE(
            co_await pool->execute("create table t (id int primary key, parent int references t "
                                   "deferrable initially deferred)"));
        auto tx = co_await pool->begin();
        EXPECT_TRUE(tx);
        // The foreign key is checked only at commit, so the commit itself fails.
        EXPECT_TRUE(co_await tx->execute("insert into t values (1, 2)"));
        auto done = co_await commit(*tx);
        EXPECT_FALSE(done);
        if (!done) {
            EXPECT_EQ(done.error().extensions.at("code"), "INTERNAL");
        }
        auto count = co_await pool->query_value<std::int64_t>("select count(*) from t");
        EXPECT_TRUE(count);
        if (count) {
            EXPECT_EQ(*count, 0);
        }
    });
}

}  // namespace
}  // namespace hub::api_errors
