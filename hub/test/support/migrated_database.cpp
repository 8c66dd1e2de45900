/*
 * Brings a database up to the embedded migrations over one owner connection and reports failure as
 * text, which the constructor turns into a failed test.
 */
#include "support/migrated_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "migrations/embedded.hpp"
#include "migrations/runner.hpp"
#include "pg/session.hpp"
#include "testing/async.hpp"

namespace hub::test_support {

namespace {
constexpr std::chrono::seconds connect_limit{30};
}

// An empty result is the only sign of success. A failed connection and a failed migration both
// come back as their description.
std::string migrate(const std::string& url) {
    return pelko::testing::run_async(
        [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::string> {
            auto conn = co_await pg::connect(ex, url, connect_limit);
            if (!conn) {
                co_return pg::describe(conn.error());
            }
            auto applied = co_await migrations::run(*conn, migrations::embedded());
            if (!applied) {
                co_return migrations::to_string(applied.error());
            }
            co_return std::string();
        });
}

// The recorded failure carries the reason, and the throw keeps a test from using a half-migrated
// database. db_ is already built by then, so its destructor still runs.
MigratedDatabase::MigratedDatabase() {
    const auto failure = migrate(db_.owner_url());
    if (!failure.empty()) {
        ADD_FAILURE() << "the migrations failed: " << failure;
        throw std::runtime_error("the migrations failed");
    }
}

}  // namespace hub::test_support
