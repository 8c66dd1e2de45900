#pragma once

// A fresh database of the throwaway cluster with every embedded migration
// applied as the owner login, as `pelko-hub migrate` would. Tests connect as
// the runtime login (a member of pelko_runtime, owning nothing) to work the
// way the serving hub does, or as the owner to arrange what they need.

#include <string>
#include <string_view>

#include "testing/database.hpp"

namespace hub::test_support {

using pelko::testing::Login;

class MigratedDatabase {
  public:
    // Blocking; adds a test failure and throws when a migration fails.
    MigratedDatabase();

    const pelko::testing::TestDatabase& database() const { return db_; }
    const std::string& name() const { return db_.name(); }
    std::string owner_url() const { return db_.owner_url(); }
    std::string runtime_url() const { return db_.runtime_url(); }
    std::string superuser_url() const { return db_.superuser_url(); }

    // As TestDatabase: blocking SQL for arranging and checking.
    void run_sql(Login login, std::string_view sql) const { db_.run_sql(login, sql); }
    std::string query_text(Login login, std::string_view sql) const {
        return db_.query_text(login, sql);
    }

  private:
    pelko::testing::TestDatabase db_;
};

// Applies the embedded migrations to the database at `url` (blocking); the
// error text of the runner, or empty on success.
std::string migrate(const std::string& url);

}  // namespace hub::test_support
