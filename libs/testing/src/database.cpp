/*
 * Gives tests throwaway PostgreSQL databases on a cluster that environment variables describe. SQL
 * goes through run_on, which opens a connection for that one call, so session settings and
 * temporary tables do not carry over to the next. A TestDatabase creates its database as the
 * superuser and drops it when destroyed; its URLs are the cluster's own with the database name
 * swapped in. Errors are both recorded in GoogleTest and thrown.
 */
#include "testing/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace pelko::testing {

namespace {

// Recording the failure as well as throwing keeps the test failed even where the exception is
// caught, as in ~TestDatabase.
[[noreturn]] void fail(const std::string& message) {
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (v == nullptr || *v == '\0') {
        fail(
            fmt::format("{} is not set: run the tests through scripts/test-db run "
                        "(e.g. scripts/test-db run ctest --test-dir build/<you>)",
                        name));
    }
    return v;
}

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

PgConn open(const std::string& conninfo) {
    PgConn c(PQconnectdb(conninfo.c_str()));
    // After a failed attempt libpq still hands back a connection object, which holds the error
    // text and needs PQfinish; null means only that memory ran out.
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        fail(fmt::format("cannot connect to the test cluster: {}",
                         c ? PQerrorMessage(c.get()) : "out of memory"));
    }
    return c;
}

// Gives the first column of the first row of the first statement that returns rows, as text.
// "select 1; select 2" gives "1".
std::string run_on(const std::string& conninfo, std::string_view sql) {
    auto c = open(conninfo);
    const std::string text(sql);
    PQsendQuery(c.get(), text.c_str());
    std::string first;
    bool have_first = false;
    std::string error;
    // A multi-statement string yields one result per statement, so results are read until null; an
    // error is raised only after that.
    while (PGresult* raw = PQgetResult(c.get())) {
        PgResult r(raw);
        const auto st = PQresultStatus(raw);
        if (st == PGRES_FATAL_ERROR && error.empty()) {
            error = PQresultErrorMessage(raw);
        }
        // The flag is set before the row is looked at: a first select with no rows or a NULL gives
        // an empty string, and a later select does not replace it.
        if (st == PGRES_TUPLES_OK && !have_first) {
            have_first = true;
            if (PQntuples(raw) > 0 && PQnfields(raw) > 0 && PQgetisnull(raw, 0, 0) == 0) {
                first = PQgetvalue(raw, 0, 0);
            }
        }
    }
    if (!error.empty()) {
        fail(fmt::format("test SQL failed: {}\n{}", error, sql));
    }
    return first;
}

// Replaces the database of a postgresql:// URL (the path after the
// authority) with `db`.
std::string with_database(const std::string& url, const std::string& db) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        fail("the test cluster URL is not a postgresql:// URL");
    }
    // Both searches start past "://", or the scheme's own slashes would be taken for the path.
    const auto path = url.find('/', scheme + 3);
    const auto query = url.find('?', scheme + 3);
    if (path == std::string::npos || (query != std::string::npos && path > query)) {
        // No path: add one before the query.
        const auto at = query == std::string::npos ? url.size() : query;
        return url.substr(0, at) + "/" + db + url.substr(at);
    }
    const auto end = query == std::string::npos ? url.size() : query;
    return url.substr(0, path + 1) + db + url.substr(end);
}

// Rewrites a URL as libpq's keyword='value' pairs, letting libpq do the parsing and
// percent-decoding.
std::string keyword_form(const std::string& url) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (opts == nullptr) {
        PQfreemem(err);
        fail("the test cluster URL does not parse");
    }
    std::string out;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        // The parser lists every option it knows; those without a value are left out so that
        // libpq's defaults still apply.
        if (o->val == nullptr || *o->val == '\0') {
            continue;
        }
        std::string v;
        for (const char* p = o->val; *p != '\0'; ++p) {
            // Inside quotes a backslash or a quote needs a backslash before it, or it would end or
            // change the value.
            if (*p == '\\' || *p == '\'') {
                v.push_back('\\');
            }
            v.push_back(*p);
        }
        out += fmt::format("{}{}='{}'", out.empty() ? "" : " ", o->keyword, v);
    }
    PQconninfoFree(opts);
    return out;
}

// The process id separates test programs running at once, the counter separates databases within
// one, and the random part guards against a leftover from a reused process id. The result has only
// lower-case letters, digits and underscores and fits PostgreSQL's 63-byte limit, so it can stand
// unquoted in SQL.
std::string unique_name() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return fmt::format("pelko_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
}

const std::string& base_url(Login login) {
    const auto& c = cluster();
    switch (login) {
        case Login::Superuser:
            return c.superuser_url;
        case Login::Owner:
            return c.owner_url;
        case Login::Runtime:
            return c.runtime_url;
    }
    return c.superuser_url;
}

}  // namespace

const Cluster& cluster() {
    // Read once, on first use, even with several threads. If a variable is missing the exception
    // leaves the static uninitialised, and the next call tries again.
    static const Cluster c = [] {
        Cluster c;
        c.host = env("PELKO_TEST_PG_HOST");
        c.port = env("PELKO_TEST_PG_PORT");
        c.superuser_url = env("PELKO_TEST_PG_SUPERUSER_URL");
        c.owner_url = env("PELKO_TEST_PG_OWNER_URL");
        c.runtime_url = env("PELKO_TEST_PG_RUNTIME_URL");
        return c;
    }();
    return c;
}

void run_cluster_sql(Login login, std::string_view sql) {
    run_on(base_url(login), sql);
}

TestDatabase::TestDatabase() : TestDatabase(std::string_view()) {}

// The options are pasted unquoted at the end of CREATE DATABASE, so they must be valid SQL there.
TestDatabase::TestDatabase(std::string_view create_options) : name_(unique_name()) {
    // Two calls: CREATE DATABASE cannot share a multi-statement string.
    run_on(cluster().superuser_url,
           fmt::format("CREATE DATABASE {} OWNER pelko_owner {}", name_, create_options));
    run_on(cluster().superuser_url,
           fmt::format("GRANT CONNECT ON DATABASE {} TO pelko_runtime", name_));
}

TestDatabase::~TestDatabase() {
    try {
        // FORCE ends sessions still connected, which would otherwise make the drop fail. Nothing
        // may be thrown out of a destructor, hence the catch.
        run_on(cluster().superuser_url,
               fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    } catch (const std::exception&) {
        // Already reported as a test failure.
    }
}

std::string TestDatabase::url(Login login) const {
    return with_database(base_url(login), name_);
}

std::string TestDatabase::conninfo(Login login) const {
    return keyword_form(url(login));
}

void TestDatabase::run_sql(Login login, std::string_view sql) const {
    run_on(url(login), sql);
}

std::string TestDatabase::query_text(Login login, std::string_view sql) const {
    return run_on(url(login), sql);
}

// The setting reaches only sessions opened after this call; connections already open keep their
// old one.
void TestDatabase::count_statements() const {
    run_sql(Login::Superuser,
            fmt::format("create extension if not exists pg_stat_statements; "
                        "alter database {} set pg_stat_statements.track = 'top'",
                        name_));
}

}  // namespace pelko::testing
