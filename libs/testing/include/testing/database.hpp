#pragma once

// A database of its own for each test, on the throwaway cluster that
// scripts/test-db runs.

#include <string>
#include <string_view>

namespace pelko::testing {

// The cluster as the environment describes it (PELKO_TEST_PG_*).
struct Cluster {
    std::string host;  // the socket folder
    std::string port;
    std::string superuser_url;  // login postgres, database postgres
    std::string owner_url;      // login pelko_owner
    std::string runtime_url;    // login pelko_hub (member of pelko_runtime)
};

// Reads the cluster settings; adds a test failure naming `scripts/test-db
// run` and throws when they are absent.
const Cluster& cluster();

enum class Login { Superuser, Owner, Runtime };

// A uniquely named database owned by pelko_owner, CONNECT granted to
// pelko_runtime; dropped (WITH (FORCE)) when this goes. Blocking: for test
// set-up only, never from a coroutine under test.
class TestDatabase {
  public:
    TestDatabase();
    // With more options for CREATE DATABASE, such as another collation.
    explicit TestDatabase(std::string_view create_options);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }

    // postgresql:// URLs naming this database.
    std::string url(Login login) const;
    std::string superuser_url() const { return url(Login::Superuser); }
    std::string owner_url() const { return url(Login::Owner); }
    std::string runtime_url() const { return url(Login::Runtime); }

    // The same, in libpq's keyword form ("host=... dbname=...").
    std::string conninfo(Login login) const;

    // Runs SQL (any number of statements) on this database as the login,
    // blocking; adds a test failure and throws when it fails.
    void run_sql(Login login, std::string_view sql) const;
    // The first column of the first row as text ("" for none or NULL).
    std::string query_text(Login login, std::string_view sql) const;

    // Has pg_stat_statements count what connections to this database opened
    // from now on run. The cluster counts nothing elsewhere, so that the
    // parallel suite never fills the extension's table: an entry pushed out
    // between a statement's parse and its end comes back with its constants
    // in, and then counts as another statement.
    void count_statements() const;

  private:
    std::string name_;
};

// Runs SQL on the cluster's postgres database as a login (blocking).
void run_cluster_sql(Login login, std::string_view sql);

}  // namespace pelko::testing
