/*
 * Checks the storage of maintenance windows against a real migrated PostgreSQL database. The tests
 * run as coroutines on a pool with the runtime login, and some then look at the tables through the
 * owner login. They cover ordering, name clashes, the manual switch, rows the code cannot read and
 * the database's own constraints. The last test makes two transactions contend for one window: the
 * first holds its change open, the second is seen waiting on a lock, and its outcome is read after
 * the first commits.
 */
#include "fleet/maintenance/store.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::maintenance {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;
using store::Result;

// The two ids differ in their last digit alone, so a mix-up of device and check shows in the
// compared text.
constexpr std::string_view kDevice = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kCheck = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5c";
// How long a test waits for the other transaction to queue on the row lock.
constexpr std::chrono::seconds kQueueDeadline{10};
// Short against the ten-second deadline, so a test goes on soon after the awaited state appears
// and the deadline matters only on failure.
constexpr std::chrono::milliseconds kQueuePoll{5};

// Dereferences without a check, so the literal has to be valid.
clock::Instant at(std::string_view text) {
    return *scalars::read_date_time(text);
}

// Takes its arguments by value and moves them into the window. The two overloads below it wrap one
// tag and end up here.
NewWindow manual_window(std::string name, std::vector<Target> targets) {
    return NewWindow{std::move(name), date::locate_zone("UTC"), rule::Manual{}, std::move(targets)};
}

NewWindow manual_window(std::string name) {
    return manual_window(std::move(name), {Target{std::string("lab")}});
}

NewWindow manual_window(std::string name, std::string tag) {
    return manual_window(std::move(name), {Target{std::move(tag)}});
}

// Used to change a window to another kind. It also differs from the manual one in time zone, which
// lets a test see that the zone is replaced too.
NewWindow single_window(std::string name) {
    return NewWindow{std::move(name),
                     date::locate_zone("Europe/Berlin"),
                     rule::Single{at("2026-05-01T10:00:00Z"), at("2026-05-01T12:00:00Z")},
                     {Target{std::string("lab")}}};
}

// Gives "type value" texts in the order the store returned them, without sorting, so comparisons
// check that order as well.
std::vector<std::string> target_texts(const Window& w) {
    std::vector<std::string> out;
    for (const Target& t : w.targets) {
        out.push_back(std::string(stored(t.type())) + " " + t.value());
    }
    return out;
}

// gtest builds a new fixture object for each test, and the migrated database is a member of it, so
// rows do not carry over through the fixture and fixed names such as "w" can be reused.
class WindowStore : public ::testing::Test {
  protected:
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // Runs a coroutine body with a connected pool and closes the pool afterwards. Tests query
    // through owner_text straight after this returns, so the body has to be finished by then, with
    // its changes committed.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            // The ASSERT macros of gtest use a plain return, which a coroutine may not contain, so
            // the coroutines use this macro for checks that later lines depend on.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // Reads with the owner login, apart from the store's own code and pool. The result is text, so
    // a count is compared with "0" and not a number.
    std::string owner_text(std::string_view sql) const {
        return db().query_text(Login::Owner, sql);
    }

    test_support::MigratedDatabase migrated_;
};

// The same order is expected from the insert's own result and from a later read, so callers need
// not sort either one.
TEST_F(WindowStore, WritesAWindowAndReadsItsTargetsBackInTypeThenByteOrder) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        PELKO_CO_ASSERT(tx.has_value());
        const WindowId id = WindowId::make();
        // The input order differs from the expected one. Sorted by type, check comes before device
        // and tag, and the tags a and b follow by value.
        const std::vector<Target> targets = {
            Target{std::string("b")}, Target{*DeviceId::parse(kDevice)}, Target{std::string("a")},
            Target{*CheckId::parse(kCheck)}};
        // Six fractional digits are the finest a PostgreSQL timestamp keeps, so this value must
        // come back unchanged.
        const clock::Instant made = at("2026-04-01T08:00:00.123456Z");
        auto inserted = co_await store::insert(*tx, id, manual_window("Patch", targets), made);
        PELKO_CO_ASSERT(inserted.has_value());
        PELKO_CO_ASSERT((co_await tx->commit()).has_value());
        EXPECT_EQ(inserted->id, id);
        EXPECT_FALSE(inserted->active_manual);
        // A new window has one instant for both times; the text check that follows pins it to the
        // value passed in.
        EXPECT_EQ(inserted->created_at, inserted->updated_at);
        EXPECT_EQ(scalars::date_time_text(inserted->created_at),
                  "2026-04-01T08:00:00.123456+00:00");
        const std::vector<std::string> order = {"check " + std::string(kCheck),
                                                "device " + std::string(kDevice), "tag a", "tag b"};
        EXPECT_EQ(target_texts(*inserted), order);
        // Reads through the pool, outside the transaction. It can see the window because the
        // commit came first.
        auto all = co_await store::all(pool);
        PELKO_CO_ASSERT(all.has_value() && all->size() == 1);
        EXPECT_EQ(target_texts(all->front()), order);
    });
    // The kind is stored twice, in its own column and inside the document. The blank after the
    // colon comes from the way PostgreSQL prints jsonb.
    EXPECT_EQ(owner_text("SELECT kind || ' ' || rule::text FROM maintenance.windows"),
              R"(manual {"kind": "manual"})");
}

// Four inserts share one transaction, and the fourth is refused. The three before it must still be
// committed.
TEST_F(WindowStore, ListsNamesInByteOrderAndRefusesATakenNameLeavingNothingBehind) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        PELKO_CO_ASSERT(tx.has_value());
        // In byte order capitals come before small letters: B is 0x42, a is 0x61 and b is 0x62. A
        // language-aware collation could place B next to b.
        const std::vector<std::string> names_in = {"b", "B", "a"};
        for (const std::string& name : names_in) {
            auto made = co_await store::insert(*tx, WindowId::make(), manual_window(name),
                                               at("2026-04-01T08:00:00Z"));
            PELKO_CO_ASSERT(made.has_value());
        }
        // The name is taken but the tag "other" is new, so a target row left by the refused insert
        // can be found by that tag at the end.
        auto again =
            co_await store::insert(*tx, WindowId::make(), manual_window("b", std::string("other")),
                                   at("2026-04-01T08:00:00Z"));
        PELKO_CO_ASSERT(!again.has_value());
        EXPECT_EQ(again.error().kind, Error::Kind::Validation);
        PELKO_CO_ASSERT(again.error().problems.size() == 1);
        EXPECT_EQ(again.error().problems[0].field, "name");
        EXPECT_EQ(again.error().problems[0].message, "That name is already taken. Choose another.");
        // The savepoint went back: the caller's transaction goes on.
        PELKO_CO_ASSERT((co_await tx->commit()).has_value());
        // PostgreSQL turns a commit of an aborted transaction into a rollback. Finding the three
        // names here proves that the refused insert did not leave the transaction in that state.
        auto all = co_await store::all(pool);
        PELKO_CO_ASSERT(all.has_value());
        std::vector<std::string> names;
        for (const Window& w : *all) {
            names.push_back(w.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    });
    // Looks at the table itself, since a left-over target row without a window might not appear in
    // a list of windows.
    EXPECT_EQ(owner_text("SELECT count(*) FROM maintenance.window_targets WHERE target = 'other'"),
              "0");
}

// Follows one window through its changes on a single connection. The steps build on each other:
// later expectations rely on the name, switch and update time left by earlier ones.
TEST_F(WindowStore, ReplacesSwitchesAndDeletesAWindow) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        const WindowId id = WindowId::make();
        // Two different instants show which column a change touches: updated_at moves to t1 while
        // created_at stays at t0.
        const clock::Instant t0 = at("2026-04-01T08:00:00Z");
        const clock::Instant t1 = at("2026-04-01T09:00:00Z");
        PELKO_CO_ASSERT((co_await store::insert(*conn, id, manual_window("w"), t0)).has_value());
        // Switched on first, so that the replacements below have a state to keep or lose.
        auto on = co_await store::set_manual(*conn, id, true, t1);
        PELKO_CO_ASSERT(on.has_value());
        EXPECT_TRUE(on->active_manual);
        EXPECT_EQ(on->updated_at, t1);
        EXPECT_EQ(on->created_at, t0);

        // Staying manual keeps the switch; another kind turns it off for good.
        auto kept = co_await store::replace(*conn, id, manual_window("w2", std::string("x")), t1);
        PELKO_CO_ASSERT(kept.has_value());
        EXPECT_TRUE(kept->before.active_manual);
        // A replacement returns the window before and after the change; the old name must come
        // from the row as it was.
        EXPECT_EQ(kept->before.name, "w");
        EXPECT_TRUE(kept->after.active_manual);
        // The new target list replaces the old one. If it were merged, "tag lab" would still be
        // here.
        EXPECT_EQ(target_texts(kept->after), (std::vector<std::string>{"tag x"}));
        auto single = co_await store::replace(*conn, id, single_window("w2"), t1);
        PELKO_CO_ASSERT(single.has_value());
        EXPECT_FALSE(single->after.active_manual);
        EXPECT_EQ(single->after.timezone->name(), "Europe/Berlin");
        // Going back to manual must not bring the old switch back; it was cleared when the window
        // became single.
        auto manual_again = co_await store::replace(*conn, id, manual_window("w2"), t1);
        PELKO_CO_ASSERT(manual_again.has_value());
        EXPECT_FALSE(manual_again->after.active_manual);

        // A switch of another kind writes nothing.
        PELKO_CO_ASSERT((co_await store::replace(*conn, id, single_window("w2"), t1)).has_value());
        // Uses an instant later than t1, so a write made before the refusal would show in
        // updated_at below.
        auto refused = co_await store::set_manual(*conn, id, true, at("2026-04-02T00:00:00Z"));
        PELKO_CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error().kind, Error::Kind::Validation);
        EXPECT_EQ(refused.error().problems.at(0).field, "id");
        EXPECT_EQ(refused.error().problems.at(0).message,
                  "Only a manual window can be switched on or off.");
        auto unchanged = co_await store::fetch(*conn, id);
        PELKO_CO_ASSERT(unchanged.has_value());
        EXPECT_EQ(unchanged->updated_at, t1);

        // Removal returns the window it deleted, which is how its name can still be checked.
        auto removed = co_await store::remove(*conn, id);
        PELKO_CO_ASSERT(removed.has_value());
        EXPECT_EQ(removed->name, "w2");
        // This id was never inserted, while id belonged to the window just removed. Both must give
        // the same NotFound.
        const WindowId missing = WindowId::make();
        const std::vector<std::string> operations = {"fetch", "remove", "replace", "set_manual"};
        for (const std::string& w : operations) {
            // Starts as an error because Result has to hold something before the branch below
            // assigns the real outcome.
            Result<Window> r = std::unexpected(Error{});
            if (w == "fetch") {
                r = co_await store::fetch(*conn, id);
            } else if (w == "remove") {
                r = co_await store::remove(*conn, id);
            } else if (w == "replace") {
                // Replace returns a before and after pair, so its outcome is converted to the
                // window result shared by the other operations.
                auto rr = co_await store::replace(*conn, missing, manual_window("z"), t1);
                if (rr) {
                    r = rr->after;
                } else {
                    r = std::unexpected(rr.error());
                }
            } else {
                r = co_await store::set_manual(*conn, missing, true, t1);
            }
            PELKO_CO_ASSERT(!r.has_value());
            EXPECT_EQ(r.error().kind, Error::Kind::NotFound) << w;
        }
    });
    // No target rows remain, so removing the window also removed its targets.
    EXPECT_EQ(owner_text("SELECT count(*) FROM maintenance.window_targets"), "0");
}

// One unreadable row fails the whole list, even though the other window is valid. Skipping it
// would hide a window from the caller.
TEST_F(WindowStore, AStoredTargetOfAnUnknownTypeFailsEveryRead) {
    inv::add_window(db(), "fine", "UTC", R"({"kind":"manual"})", true, {{"tag", "lab"}});
    // The check constraint would refuse the type 'site', so it is dropped before the odd row can
    // be added. The change stays within this fixture's database.
    db().run_sql(Login::Owner,
                 "ALTER TABLE maintenance.window_targets "
                 "DROP CONSTRAINT window_targets_target_type_check");
    inv::add_window(db(), "odd", "UTC", R"({"kind":"manual"})", false, {{"site", "north"}});
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto all = co_await store::all(pool);
        PELKO_CO_ASSERT(!all.has_value());
        EXPECT_EQ(all.error().kind, Error::Kind::Database);
        // Searches within the message, leaving the store free to add text around this part.
        EXPECT_NE(all.error().database.message.find("unknown target type 'site'"),
                  std::string::npos)
            << all.error().database.message;
    });
}

// Inserts with plain SQL, past the store and the form validation, so a refusal here comes from the
// table's constraints.
TEST_F(WindowStore, TheDatabaseKeepsTheRuleBounds) {
    // The first row has an allowed number but as a JSON string, and the type alone must fail it.
    // The others go one step past a limit: 10081 minutes, every 0 days, an empty weekday list. The
    // last has a kind that differs from the column's.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"recurring_weekday","weekdays":["mon"],"startTime":"03:00:00","durationMinutes":"60"})",
         "windows_rule_bounds_check"},
        {R"({"kind":"recurring_weekday","weekdays":["mon"],"startTime":"03:00:00","durationMinutes":10081})",
         "windows_rule_bounds_check"},
        {R"({"kind":"recurring_interval","firstStartAt":"2026-01-01T00:00:00Z","everyDays":0,"durationMinutes":5})",
         "windows_rule_bounds_check"},
        {R"({"kind":"recurring_weekday","weekdays":[],"startTime":"03:00:00","durationMinutes":5})",
         "windows_rule_bounds_check"},
        {R"({"kind":"single"})", "windows_rule_kind_check"},
    };
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        for (const auto& [rule, constraint] : cases) {
            // The kind column is always recurring_weekday, so the interval document disagrees with
            // it too. PostgreSQL tests check constraints in order of name, and the bounds
            // constraint sorts before the kind constraint, so the bounds name is expected there.
            // The document text doubles as the window's name.
            auto r = co_await pool.execute(
                "INSERT INTO maintenance.windows (id, name, kind, timezone, rule) "
                "VALUES ($1, $2, 'recurring_weekday', 'UTC', $3::text::jsonb)",
                WindowId::make(), rule, rule);
            PELKO_CO_ASSERT(!r.has_value());
            EXPECT_EQ(r.error().constraint, constraint) << rule;
        }
    });
}

// Holds `tx` open with a change of the window, then gives the other
// transaction's outcome once it has queued behind it and `tx` has committed.
asio::awaitable<void> queued_remove(pg::Pool pool, WindowId id,
                                    std::shared_ptr<std::optional<Result<Window>>> out,
                                    std::shared_ptr<int> pid) {
    // The connection is taken explicitly so that its backend pid can be published before the
    // remove blocks; afterwards this coroutine could not report it.
    auto conn = co_await pool.acquire();
    if (!conn) {
        // Filling in an error ends the wait in settled at once instead of letting it run to the
        // deadline.
        out->emplace(std::unexpected(Error{}));
        co_return;
    }
    *pid = conn->backend_pid();
    auto tx = co_await pg::begin(*conn);
    // Suspends here until the other transaction commits and gives up the row.
    auto removed = co_await store::remove(*tx, id);
    if (removed) {
        auto done = co_await tx->commit();
        if (!done) {
            out->emplace(std::unexpected(Error{}));
            co_return;
        }
    }
    // Set after the commit, so whoever sees the outcome can rely on the removal being committed.
    out->emplace(std::move(removed));
}

// The counterpart for an update, with the pid published before the blocking call as in
// queued_remove. It does not commit after a successful replace; its one caller expects NotFound,
// where there is nothing to commit.
asio::awaitable<void> queued_replace(pg::Pool pool, WindowId id,
                                     std::shared_ptr<std::optional<Result<Window>>> out,
                                     std::shared_ptr<int> pid) {
    auto conn = co_await pool.acquire();
    if (!conn) {
        out->emplace(std::unexpected(Error{}));
        co_return;
    }
    *pid = conn->backend_pid();
    auto tx = co_await pg::begin(*conn);
    auto replaced =
        co_await store::replace(*tx, id, manual_window("late"), at("2026-04-01T10:00:00Z"));
    if (!replaced) {
        out->emplace(std::unexpected(std::move(replaced.error())));
        co_return;
    }
    out->emplace(std::move(replaced->after));
}

// Waits until the backend waits on a lock, within the deadline.
asio::awaitable<bool> waits_on_lock(pg::Pool pool, std::shared_ptr<int> pid) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto until = std::chrono::steady_clock::now() + kQueueDeadline;
    while (std::chrono::steady_clock::now() < until) {
        // 0 means that the queued coroutine has not got its connection yet, so there is no backend
        // to ask about.
        if (*pid != 0) {
            // Runs on a further connection while the test's own, the open transaction's and the
            // queued one are in use, so the pool has to allow four at once. PostgreSQL reports the
            // wait type 'Lock' for a backend waiting on a heavyweight lock, which includes waiting
            // for a row.
            auto waiting = co_await pool.query_value<std::int64_t>(
                "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = "
                "'Lock'",
                static_cast<std::int32_t>(*pid));
            if (waiting && *waiting == 1) {
                co_return true;
            }
        }
        // Awaiting the timer gives the executor back, so the queued coroutine can make progress
        // between two polls.
        timer.expires_after(kQueuePoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The deadline passed without a lock wait, and the caller's expectation fails instead of
    // hanging.
    co_return false;
}

// Waits for the queued transaction's outcome, within the deadline.
asio::awaitable<void> settled(std::shared_ptr<std::optional<Result<Window>>> out) {
    // Returns in the same way when the deadline passes, so callers must check that the outcome is
    // set before they read it.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kQueueDeadline;
    while (!out->has_value() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(kQueuePoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Two orders are tried: a delete behind an update, and an update behind a delete. In both, the
// second change must act on what the first committed and not on the row as it was when it began to
// wait.
TEST_F(WindowStore, ChangesOfOneWindowRunOneAfterTheOther) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        const WindowId id = WindowId::make();
        PELKO_CO_ASSERT(
            (co_await store::insert(*conn, id, manual_window("first"), at("2026-04-01T08:00:00Z")))
                .has_value());

        // A delete behind an update deletes the updated window.
        {
            // Replacing inside an open transaction holds the window until the commit. The
            // surrounding block ends this transaction's life before the second half starts.
            auto tx = co_await pool.begin();
            PELKO_CO_ASSERT(tx.has_value());
            auto updated = co_await store::replace(*tx, id, manual_window("updated"),
                                                   at("2026-04-01T09:00:00Z"));
            PELKO_CO_ASSERT(updated.has_value());
            // Shared ownership keeps the outcome and pid alive for the detached coroutine, even if
            // a failed check ends this body early.
            auto out = std::make_shared<std::optional<Result<Window>>>();
            auto pid = std::make_shared<int>(0);
            asio::co_spawn(ex, queued_remove(pool, id, out, pid), asio::detached);
            // Must come before the commit. Otherwise the remove might start after the update was
            // over and the test would pass without any contention.
            EXPECT_TRUE(co_await waits_on_lock(pool, pid));
            // Still empty, so the remove has not got past the open transaction.
            EXPECT_FALSE(out->has_value());
            PELKO_CO_ASSERT((co_await tx->commit()).has_value());
            co_await settled(out);
            // Two layers are checked: the optional says that the coroutine finished, and the
            // result inside says that the removal succeeded.
            PELKO_CO_ASSERT(out->has_value() && (*out)->has_value());
            // The window was named "first" when the remove was queued. Getting "updated" shows
            // that it read the row again after the wait.
            EXPECT_EQ((**out)->name, "updated");
        }

        // An update behind a delete finds nothing.
        const WindowId second = WindowId::make();
        PELKO_CO_ASSERT((co_await store::insert(*conn, second, manual_window("second"),
                                                at("2026-04-01T08:00:00Z")))
                            .has_value());
        auto tx = co_await pool.begin();
        PELKO_CO_ASSERT(tx.has_value());
        // The deletion is not committed yet, so the replace queued below has to wait to learn
        // whether the window still exists.
        PELKO_CO_ASSERT((co_await store::remove(*tx, second)).has_value());
        auto out = std::make_shared<std::optional<Result<Window>>>();
        auto pid = std::make_shared<int>(0);
        asio::co_spawn(ex, queued_replace(pool, second, out, pid), asio::detached);
        EXPECT_TRUE(co_await waits_on_lock(pool, pid));
        PELKO_CO_ASSERT((co_await tx->commit()).has_value());
        co_await settled(out);
        PELKO_CO_ASSERT(out->has_value() && !(*out)->has_value());
        // The queued update must report a missing window, and must neither bring it back nor fail
        // with a database error.
        EXPECT_EQ((*out)->error().kind, Error::Kind::NotFound);
    });
}

}  // namespace
}  // namespace hub::fleet::maintenance
