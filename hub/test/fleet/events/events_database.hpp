/*
 * Owns a migrated database for the event tests and opens connections to it under a chosen login. A
 * failed connection becomes an exception carrying the described error, so a test coroutine
 * receives a plain Connection to use. The object must outlive a pending connect, which works on
 * its database.
 */
#pragma once

// A migrated test database (every embedded migration, as `migrate` applies
// them) with a connection helper for coroutines.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "pg/session.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace hub::fleet::events::test {

namespace asio = boost::asio;
using pelko::testing::Login;

inline constexpr std::chrono::seconds connect_limit{10};

class EventsDatabase {
  public:
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    asio::awaitable<pg::Connection> connect(asio::any_io_executor ex, Login login) const {
        auto c = co_await pg::connect(ex, db().url(login), connect_limit);
        if (!c) {
            throw std::runtime_error(pg::describe(c.error()));
        }
        co_return std::move(*c);
    }

  private:
    test_support::MigratedDatabase migrated_;
};

}  // namespace hub::fleet::events::test
