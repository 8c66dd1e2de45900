/*
 * Drives the start-up login check against real databases and compares its outcome, flattened to a
 * string, with the expected refusal text or "serves". The table test gives each case a database
 * and a login of its own, widens that login's rights with SQL, then connects as it. A second test
 * pins that a missing schema is reported ahead of a login's rights. The last test needs no
 * database: it hands ready-made query results straight to start_refusal.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/events/events.hpp"
#include "fleet/events/events_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events {
namespace {

using pelko::testing::run_async;
using test::EventsDatabase;
using test::Login;

// The verdict for a login to the database at `conninfo`.
std::expected<void, RoleError> verdict(const std::string& conninfo) {
    return run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<void, RoleError>> {
            // A failed connection throws instead of returning a RoleError, so a wrong password or
            // an unreachable server breaks the test and can't pass for a refusal.
            auto pool = co_await pg::Pool::connect(ex, conninfo);
            if (!pool) {
                throw std::runtime_error(pg::describe(pool.error()));
            }
            co_return co_await check_runtime_role(*pool);
        });
}

// Folds both outcomes into one string, so a single EXPECT_EQ covers them and a failure prints the
// wording it got.
std::string refused_with(const std::expected<void, RoleError>& v) {
    return v ? std::string("serves") : display(v.error());
}

// A login of its own for one case: a plain member of pelko_runtime unless
// the case's set-up gives it more.
std::string login_conninfo(const EventsDatabase& db, const std::string& role) {
    const auto& c = pelko::testing::cluster();
    // The password has to match the 'pw' in the create role statement of the table test.
    return fmt::format("host={} port={} dbname={} user={} password=pw", c.host, c.port,
                       db.db().name(), role);
}

TEST(LoginCheck, RefusesEveryLoginWithMoreRightsThanAPlainRuntimeMember) {
    struct Case {
        // Printed when a case fails, since the loop goes on to the next case.
        const char* name;
        // {role} is the case's login, {db} the database.
        const char* setup;
        // nullopt means the login must be accepted.
        std::optional<Refusal> refusal;
    };
    // PostgreSQL doesn't inherit attributes such as superuser or createrole through membership,
    // but a member can take them on with set role, hence the rows that go through a second role.
    // RoleSettingToTheOwner expects SessionRole although its login is also a member of
    // pelko_owner. The last row is accepted: default write privileges for pelko_runtime itself
    // pass, while those for public or for the login are refused.
    const Case cases[] = {
        {"PlainMember", "", std::nullopt},
        {"Superuser", "alter role {role} superuser", Refusal::Superuser},
        {"MemberOfASuperuserRole",
         "create role {role}_su superuser nologin; grant {role}_su to {role}", Refusal::Superuser},
        {"RoleSettingToTheOwner",
         "grant pelko_owner to {role}; alter role {role} set role pelko_owner",
         Refusal::SessionRole},
        {"OwnsTheDatabase", "alter database {db} owner to {role}", Refusal::Owner},
        {"OwnsAnOldPartition", "alter table events.audit_log_20200101 owner to {role}",
         Refusal::Owner},
        {"ReadsServerFiles", "grant pg_read_server_files to {role}", Refusal::ServerAccess},
        {"UpdatesOneColumnOfAPartition",
         "grant update (message) on events.event_log_20200101 to {role}", Refusal::CanChangeLogs},
        {"DeletesThroughPublic", "grant delete on events.audit_log to public",
         Refusal::CanChangeLogs},
        {"CreatesInTheEventsSchema", "grant create on schema events to {role}",
         Refusal::CanChangeLogs},
        {"DefaultDeleteForPublic",
         "alter default privileges for role pelko_owner grant delete on tables to public",
         Refusal::DefaultPrivileges},
        {"DefaultDeleteInTheEventsSchema",
         "alter default privileges for role pelko_owner in schema events grant delete on "
         "tables to {role}",
         Refusal::DefaultPrivileges},
        {"CreatesRoles", "alter role {role} createrole", Refusal::GrantsRoles},
        {"MemberOfARoleThatCreatesRoles",
         "create role {role}_cr createrole nologin; grant {role}_cr to {role}",
         Refusal::GrantsRoles},
        {"HandsARoleOn", "create role {role}_g nologin; grant {role}_g to {role} with admin option",
         Refusal::GrantsRoles},
        {"HandsARoleOnThroughAGroup",
         "create role {role}_g nologin; create role {role}_h nologin; "
         "grant {role}_g to {role}_h with admin option; grant {role}_h to {role}",
         Refusal::GrantsRoles},
        {"DefaultWritesForTheRuntimeGroup",
         "alter default privileges for role pelko_owner grant update, delete on tables to "
         "pelko_runtime",
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Grants to public and changed default privileges stay in a database, so a shared one
        // would carry one case's rights into the next.
        EventsDatabase db;
        // Two of the set-ups name the partitions audit_log_20200101 and event_log_20200101, which
        // must exist before that SQL runs.
        db.db().run_sql(Login::Owner,
                        "select events.ensure_day_partition('audit_log', '2020-01-01'), "
                        "events.ensure_day_partition('event_log', '2020-01-01')");
        // Roles belong to the whole cluster, not to one database, so the name joins the database
        // name and a counter: the third case gets the suffix _l2.
        auto role = fmt::format("{}_l{}", db.db().name(), n++);
        auto subst = [&](std::string sql) {
            for (auto [key, value] :
                 {std::pair<std::string, std::string>{"{role}", role}, {"{db}", db.db().name()}}) {
                // Each search starts again from the front, so the loop ends only because the
                // inserted name doesn't contain its own placeholder. Text after the placeholder
                // stays, which turns {role}_su into the login's name followed by _su.
                for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) {
                    sql.replace(at, key.size(), value);
                }
            }
            return sql;
        };
        db.db().run_sql(Login::Superuser,
                        subst("create role {role} login password 'pw' in role pelko_runtime; "
                              "grant connect on database {db} to {role}"));
        // PlainMember has an empty set-up and sends no second statement.
        if (*c.setup) {
            db.db().run_sql(Login::Superuser, subst(c.setup));
        }
        // The connection opens only after the set-up, because PostgreSQL applies settings made
        // with alter role when a session starts.
        auto got = verdict(login_conninfo(db, role));
        auto expected = c.refusal ? std::string(text(*c.refusal)) : std::string("serves");
        EXPECT_EQ(refused_with(got), expected) << c.name;
    }
}

TEST(LoginCheck, AnUnmigratedDatabaseIsReportedWhateverTheLogin) {
    // This database has no events schema. Superuser and Owner would be refused for their rights on
    // a migrated one, yet here they get the same message as Runtime.
    pelko::testing::TestDatabase fresh;
    for (auto login : {Login::Runtime, Login::Superuser, Login::Owner}) {
        EXPECT_EQ(refused_with(verdict(fresh.conninfo(login))),
                  "The events schema is missing. Run the migrate subcommand before serving.");
    }
    // With the schema in place the same three logins get three different verdicts.
    EventsDatabase db;
    EXPECT_EQ(refused_with(verdict(db.db().conninfo(Login::Superuser))), text(Refusal::Superuser));
    EXPECT_EQ(refused_with(verdict(db.db().conninfo(Login::Owner))), text(Refusal::Owner));
    EXPECT_EQ(refused_with(verdict(db.db().conninfo(Login::Runtime))), "serves");
}

TEST(LoginCheck, TurnsTheCheckResultIntoAVerdict) {
    // An empty optional is the query's way of saying that nothing is wrong.
    EXPECT_TRUE(start_refusal(std::optional<std::string>()).has_value());
    auto refused = start_refusal(std::optional<std::string>("can_change_logs"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), text(Refusal::CanChangeLogs));
    EXPECT_EQ(source_text(refused.error()), "");
    // The words are case-sensitive, so "Superuser" is not a known one. An unknown word must refuse
    // the start, with the detail kept in the source text, and not count as a pass.
    auto unknown = start_refusal(std::optional<std::string>("Superuser"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(display(unknown.error()), "The hub could not check its database login.");
    EXPECT_EQ(source_text(unknown.error()), "unknown start check refusal");
    // A check that couldn't run refuses as well, with the same general message as an unknown word.
    auto failed = start_refusal(std::unexpected(pg::Error{.kind = pg::ErrorKind::PoolTimeout}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(display(failed.error()), "The hub could not check its database login.");
}

}  // namespace
}  // namespace hub::fleet::events
