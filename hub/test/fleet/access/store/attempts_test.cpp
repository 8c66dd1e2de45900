/*
 * Runs the login attempt and one-time step queries against a migrated database with fixed
 * instants. The first test records attempts from several addresses and checks which of them count
 * as failures for a later attempt. The second enrols a secret for an operator and claims steps in
 * sequence, each claim depending on what the earlier ones left in the row.
 */
#include "fleet/access/store/attempts.hpp"

#include <gtest/gtest.h>

#include "fleet/access/store.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::store {
namespace {

using namespace std::chrono;
using test_support::Login;

// Builds a UTC instant on one fixed day, so at(11, 30, 1) is 11:30:01 and results do not depend on
// the clock.
Instant at(int hour, int minute, int second) {
    return sys_days{2026y / 12 / 19} + hours(hour) + minutes(minute) + seconds(second);
}

TEST(AccessStore, CountsFailuresInTheLookBackPerCanonicalAddress) {
    test_support::MigratedDatabase db;
    // The same IPv4 address in its IPv6-mapped and plain forms. Attempts stored under one must be
    // found when asking for the other.
    const auto mapped = asio::ip::make_address("::ffff:192.0.2.7");
    const auto plain = asio::ip::make_address("192.0.2.7");
    auto got = pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        EXPECT_TRUE(pool.has_value());
        // Seen from 12:00:00, the attempt at 11:30:00 falls just outside the look-back and the one
        // at 11:30:01 just inside. These three are never finished, and they still count as
        // failures.
        for (auto t : {at(11, 30, 0), at(11, 30, 1), at(12, 0, 0)}) {
            auto s = co_await attempts::start_attempt(*pool, t, "alice", mapped);
            EXPECT_TRUE(s.has_value());
        }
        auto refused = co_await attempts::start_attempt(*pool, at(11, 40, 0), "bob", plain);
        auto finisher = co_await pool->acquire();
        // Finishing with true takes this 11:40 attempt out of the failures, although its address
        // and time would match.
        auto done = co_await attempts::finish_attempt(*finisher, refused->id, true);
        EXPECT_TRUE(done.has_value());
        auto other = co_await attempts::start_attempt(*pool, at(11, 50, 0), "bob",
                                                      asio::ip::make_address("192.0.2.8"));
        EXPECT_TRUE(other.has_value());
        auto current = co_await attempts::start_attempt(*pool, at(12, 0, 0), "x", plain);
        auto conn = co_await pool->acquire();
        // The current attempt has the same address and instant as alice's last one. Passing its id
        // leaves it out, so 12:00:00 appears once in the result.
        auto times = co_await attempts::failures(*conn, plain, at(12, 0, 0), current->id);
        EXPECT_TRUE(times.has_value());
        EXPECT_EQ(*times, (std::vector<Instant>{at(11, 30, 1), at(12, 0, 0)}));
        co_return 0;
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from access.login_attempts where client_addr = "
                            "'192.0.2.7'"),
              "5");
}

TEST(AccessStore, ClaimsEachStepOnceAndOnlyForTheSameSecret) {
    test_support::MigratedDatabase db;
    auto got = pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        auto conn = co_await pool->acquire();
        auto made = co_await replace_operator(*conn, "alice", "hash", at(12, 0, 0));
        const OperatorId id = made->id;
        const pg::Bytes sealed{1, 2, 3};
        // A last step without a secret is refused, so the enrolment below starts from an operator
        // with neither.
        auto orphan_step = co_await set_totp(*conn, id, std::nullopt, 5);
        EXPECT_FALSE(orphan_step.has_value());
        auto enrolled = co_await set_totp(*conn, id, sealed, std::nullopt);
        EXPECT_TRUE(enrolled.has_value());
        struct Case {
            pg::Bytes sealed;
            std::int64_t step;
            bool claimed;
        };
        // Order matters, as all cases share one row. Step 10 is claimed, then refused as a repeat;
        // 9 is refused as older; 11 is newer and succeeds; 12 is newer too but fails because its
        // secret differs from the stored one.
        const std::vector<Case> cases{
            {sealed, 10, true}, {sealed, 10, false},       {sealed, 9, false},
            {sealed, 11, true}, {pg::Bytes{9}, 12, false},
        };
        for (const auto& c : cases) {
            auto claimed = co_await claim_totp_step(*conn, id, c.sealed, c.step);
            EXPECT_EQ(claimed, c.claimed) << c.step;
        }
        // Replacing the operator under a new name keeps the id and reports the old name.
        auto renamed = co_await replace_operator(*conn, "bob", "hash2", at(12, 0, 0));
        EXPECT_EQ(renamed->id, id);
        EXPECT_EQ(renamed->previous_username, "alice");
        auto account = co_await account_by_username(*conn, "bob");
        // The last step is still 11, so neither the refused claim of 12 nor the rename changed it.
        EXPECT_EQ((*account)->totp_last_step, 11);
        co_return 0;
    });
    EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace hub::fleet::access::store
