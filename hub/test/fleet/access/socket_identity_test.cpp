/*
 * Checks that deleting a token ends a WebSocket that is already signed in with it. The test stores
 * an operator and a login token, serves the GraphQL route on a real port, and lets a client on
 * another thread connect with the token text. It deletes the row only after the database shows the
 * token was used, then compares the close code, the reason and the messages the client saw. The
 * database pool runs on its own loop and thread, which must outlive the server that uses it.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <future>

#include "fleet/access/keys/graphql.hpp"
#include "fleet/access/store/tokens.hpp"
#include "http/serve.hpp"
#include "routes.hpp"
#include "support/migrated_database.hpp"
#include "support/socket_client.hpp"

namespace hub::fleet::access {
namespace {

namespace json = boost::json;
using test_support::Login;

// The keys' two components alone.
void keys_area(::graphql::SchemaBuilder& builder, schema::Roots& roots) {
    keys::graphql::Query::component(builder, roots.query);
    keys::graphql::Mutation::component(builder, roots.mutation);
}

// Used both in the SQL that creates the operator and in the token row below, so the two must stay
// the same id.
constexpr std::string_view operator_id = "01900000-0000-7000-8000-0000000000c3";

// Signs in over a real WebSocket with the token and waits until the hub
// ends the connection; what the client saw.
json::object run_client(unsigned short port, const std::string& token) {
    return test_support::run_socket_client(port, "token:" + token);
}

TEST(SocketIdentity, ARevokedTokenClosesTheSocketWithinTheRecheck) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner,
               "insert into access.operators (id, username, password_hash, created_at) values ('" +
                   std::string(operator_id) + "', 'carol', 'x', now())");
    // Fixed bytes give the same token on every run. Its hash goes into the database, while its
    // text goes to the client.
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(42);
    auto token = tokens::Token::from_random(bytes);
    // The hub's pool runs on a loop of its own for the whole test.
    boost::asio::io_context pool_io;
    // Without the guard, run() could return before the first coroutine is spawned, and the .get()
    // calls below would then wait forever.
    auto work = boost::asio::make_work_guard(pool_io);
    std::thread pool_thread([&] { pool_io.run(); });
    auto connect = [&]() -> asio::awaitable<std::optional<pg::Pool>> {
        auto pool = co_await pg::Pool::connect(pool_io.get_executor(), db.runtime_url());
        if (!pool) {
            co_return std::nullopt;
        }
        co_return std::move(*pool);
    };
    // Blocking on the future also keeps the lambda and its captured references alive until the
    // coroutine has finished.
    auto connected = boost::asio::co_spawn(pool_io, connect(), boost::asio::use_future).get();
    ASSERT_TRUE(connected.has_value());
    auto insert = [&]() -> asio::awaitable<bool> {
        auto c = co_await connected->acquire();
        if (!c) {
            co_return false;
        }
        // The expiry lies an hour ahead, so within this test the token stops working by deletion
        // and not by age.
        store::tokens::NewToken row{token.hash(), OperatorId{*pg::Uuid::parse(operator_id)},
                                    AccessKind::Login, AccessScope::Write,
                                    std::chrono::system_clock::now() + std::chrono::hours(1)};
        auto id = co_await store::tokens::insert_token(*c, row, std::chrono::system_clock::now());
        co_return id.has_value();
    };
    auto inserted = boost::asio::co_spawn(pool_io, insert(), boost::asio::use_future).get();
    ASSERT_TRUE(inserted);
    {
        // This block ends before the pool is torn down, so the server is destroyed while the loop
        // it depends on is still running.
        routes::GraphqlRoute route;
        route.pool = *connected;
        route.now = [] { return std::chrono::system_clock::now(); };
        schema::Dependencies deps;
        deps.config = std::make_shared<const config::Config>();
        deps.pool = route.pool;
        deps.clock = clock::system_clock();
        schema::BuildOptions options;
        options.areas = {&keys_area};
        route.schema = schema::build_schema(std::move(deps), options);
        // A short interval lets the socket notice the deleted token soon, so the test need not
        // wait long for the close.
        route.socket_recheck = std::chrono::milliseconds(200);
        http::testing::Server server(routes::routes(std::move(route)).service(), 2);

        auto seen =
            std::async(std::launch::async, run_client, server.port(), std::string(token.text()));
        // Signed in once the hub has recorded the token's first use.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Deleting the row before this point could make the sign-in itself fail, and the test
        // would no longer exercise an open socket.
        while (db.query_text(
                   Login::Owner,
                   "select count(*) from access.api_tokens where last_used_at is not null") !=
               "1") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket never signed in";
            std::this_thread::yield();
        }
        db.run_sql(Login::Owner, "delete from access.api_tokens");
        // Blocks until the client's connection has ended. The single acknowledgement checked below
        // shows that sign-in succeeded before the close.
        auto result = seen.get();
        EXPECT_EQ(result["code"], 4403) << json::serialize(result);
        EXPECT_EQ(result["reason"], "Forbidden");
        EXPECT_EQ(result["messages"], json::array{"connection_ack"});
    }
    // The test's pool handle goes while its loop still runs. The thread must be joined before it
    // is destroyed, since destroying a joinable std::thread terminates the process.
    connected.reset();
    work.reset();
    pool_io.stop();
    pool_thread.join();
}

}  // namespace
}  // namespace hub::fleet::access
