/*
 * Tests the token table from two sides. Raw SQL, run as the owner, checks which combinations of
 * kind, scope, name, prefix and made_for the table accepts, and that made_for stays fixed once
 * stored. The store functions then insert and delete tokens through a pool, checking what each
 * delete reports. Every test starts with a fresh database and the same operator row, whose id the
 * token rows refer to.
 */
#include "fleet/access/store/tokens.hpp"

#include <gtest/gtest.h>

#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::store::tokens {
namespace {

using test_support::Login;

constexpr const char* operator_row =
    "insert into access.operators (id, username, password_hash, created_at) values "
    "('01900000-0000-7000-8000-0000000000d4', 'dave', 'x', now())";

// Kind and scope are quoted here, but name, prefix and made_for are pasted in as SQL, so callers
// pass either null or a literal with its own quotes. The fill makes a distinct hash per row: 1
// gives the hex pair 11 repeated 32 times, which is 32 bytes. It must stay within 0 to 89 to
// remain two digits.
std::string row(std::string_view kind, std::string_view scope, std::string_view name,
                std::string_view prefix, std::string_view made_for, int fill) {
    return "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, name, "
           "display_prefix, made_for, expires_at, created_at) values (gen_random_uuid(), "
           "'01900000-0000-7000-8000-0000000000d4', decode(repeat('" +
           std::to_string(10 + fill) + "', 32), 'hex'), '" + std::string(kind) + "', '" +
           std::string(scope) + "', " + std::string(name) + ", " + std::string(prefix) + ", " +
           std::string(made_for) + ", now() + interval '1 day', now())";
}

TEST(TokenTable, ConstraintsKeepEachKindToItsShape) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, operator_row);
    struct Case {
        std::string sql;
        const char* refused_by;  // empty: accepted
    };
    // Accepted rows stay in the table for later cases. The name 'k' passes first and is refused
    // when it comes again, while 'K' is accepted at the end, so names differing in case are
    // distinct. The refused 'K' row before it stores nothing and leaves that name free.
    const Case cases[] = {
        {row("api_key", "read", "'k'", "'pelko_abcdef'", "'user'", 1), ""},
        {row("api_key", "write", "'k2'", "'pelko_abcdef'", "null", 2), "api_tokens_made_for_keys"},
        {row("builder", "write", "null", "null", "null", 3), "api_tokens_builder_scope"},
        {row("builder", "builder", "null", "null", "null", 4), ""},
        {row("login", "read", "null", "null", "null", 5), "api_tokens_signed_in_write"},
        {row("login", "builder", "null", "null", "null", 6), "api_tokens_builder_scope"},
        {row("browser", "write", "'named'", "null", "null", 7), "api_tokens_name_for_keys"},
        {row("api_key", "read", "'k'", "'pelko_abcdef'", "'agent'", 8), "api_tokens_key_name"},
        {row("api_key", "read", "'K'", "'pelko_abc'", "'agent'", 9),
         "api_tokens_display_prefix_for_keys"},
        {row("api_key", "read", "'K'", "'pelko_abcdef'", "'agent'", 10), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A do block returns no rows, so the handler saves the error text in a session setting and
        // the select reads it back. Catching the error also undoes the failed insert. A setting
        // that was never made reads as null, which coalesce turns into an empty string.
        std::string refused = db.query_text(
            Login::Owner, "do $$ begin " + c.sql +
                              "; exception when others then "
                              "perform set_config('pelko.refused', sqlerrm, false); end $$; "
                              "select coalesce(current_setting('pelko.refused', true), '')");
        if (*c.refused_by == '\0') {
            EXPECT_EQ(refused, "");
        } else {
            // The error text is a whole sentence, so the constraint name is looked for inside it.
            EXPECT_NE(refused.find(c.refused_by), std::string::npos) << refused;
        }
        // The setting lasts as long as its session. Left in place on a reused session, it would
        // make the next accepted row look refused.
        db.run_sql(Login::Owner, "select set_config('pelko.refused', '', false)");
    }
}

TEST(TokenTable, MadeForNeverChanges) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, operator_row);
    db.run_sql(Login::Owner, row("api_key", "read", "'k'", "'pelko_abcdef'", "'user'", 1));
    // Only a check violation is caught here; an error of another class would leave the block and
    // fail the query itself.
    std::string refused = db.query_text(
        Login::Owner,
        "do $$ begin update access.api_tokens set made_for = 'agent'; exception when "
        "check_violation then perform set_config('pelko.refused', sqlerrm, false); end $$; "
        "select current_setting('pelko.refused', true)");
    EXPECT_EQ(refused, "access.api_tokens: made_for cannot change");
    EXPECT_EQ(db.query_text(Login::Owner, "select made_for from access.api_tokens"), "user");
}

TEST(TokenTable, DeletesReportWhatWent) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, operator_row);
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        // The plain gtest ASSERT macros use return, which a coroutine does not allow, so a
        // coroutine version is needed.
        PELKO_CO_ASSERT(pool.has_value());
        auto c = co_await pool->acquire();
        PELKO_CO_ASSERT(c.has_value());
        OperatorId op{*pg::Uuid::parse("01900000-0000-7000-8000-0000000000d4")};
        NewToken token{access::tokens::Digest{}, op, AccessKind::Login, AccessScope::Write,
                       std::chrono::system_clock::now() + std::chrono::hours(1)};
        token.token_hash.fill(1);
        auto id = co_await insert_token(*c, token, std::chrono::system_clock::now());
        PELKO_CO_ASSERT(id.has_value());
        // The struct is reused for a second token with its own hash and kind but the same
        // operator.
        token.token_hash.fill(2);
        token.kind = AccessKind::Browser;
        auto second = co_await insert_token(*c, token, std::chrono::system_clock::now());
        PELKO_CO_ASSERT(second.has_value());
        auto gone = co_await delete_token(*c, *id);
        // A delete that finds no row is a successful result holding false, not an error, so
        // deleting the same id twice gives true and then false.
        EXPECT_EQ(gone, pg::Result<bool>(true));
        auto again = co_await delete_token(*c, *id);
        EXPECT_EQ(again, pg::Result<bool>(false));
        auto all = co_await delete_operator_tokens(*c, op);
        // Two tokens were inserted and one is already gone, so the count is 1. The remaining one
        // is the browser token, which shows that this delete is not limited to logins.
        EXPECT_EQ(all, pg::Result<std::int64_t>(1));
    });
}

}  // namespace
}  // namespace hub::fleet::access::store::tokens
