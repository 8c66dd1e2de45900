/*
 * Runs the event store against a test database, mostly through the restricted Runtime login, and
 * uses the Owner login to read back or seed what that login may not. Writes go through record and
 * audit or through store functions, and later queries check which partition, rows or error came
 * out. Work on a connection happens inside a coroutine that run_async drives to its end, so checks
 * placed after that call see its finished writes. The partition for a day has to exist before raw
 * SQL inserts into that day, which is why some tests make it first. The last test needs no
 * database and feeds hand-built rows to the row converters.
 */
#include "fleet/events/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fleet/events/events.hpp"
#include "fleet/events/events_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events {
namespace {

using namespace std::chrono_literals;
using pelko::testing::run_async;
using test::EventsDatabase;
using test::Login;

// Adds a time of day to a UTC midnight and casts to the clock's own tick, which need not be a
// microsecond. With 24h - 1us it yields the last microsecond of the day, 23:59:59.999999, and with
// 0us the midnight that opens it.
Instant utc(std::chrono::sys_days day, std::chrono::microseconds time) {
    return Instant(std::chrono::duration_cast<Instant::duration>(day.time_since_epoch() + time));
}

// Fills the event by position, so the order here has to follow the members of NewEvent. The
// std::nullopt leaves the device out; tests that need another severity, source or device change
// the returned value.
NewEvent event_at(Instant at, std::string message = "Something happened.") {
    return NewEvent{at,           Severity::Info,    Source::Hub, ActorKind::Hub,
                    std::nullopt, std::move(message)};
}

class EventStore : public testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each test has its own
    // EventsDatabase. The exact row counts below depend on starting with empty logs.
    EventsDatabase db;
};

TEST_F(EventStore, TheFirstWriteOfAUtcDayMakesThatDaysPartition) {
    using std::chrono::December;
    auto day = std::chrono::sys_days(2026y / December / 15);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        Bus bus;
        AfterCommit signals(bus);
        // The two events lie one microsecond apart on either side of midnight UTC: 23:59:59.999999
        // on the 15th and 00:00 on the 16th. No partition is made beforehand, so both writes
        // succeed only if record makes the missing day itself.
        auto late = co_await record(c, signals, event_at(utc(day, 24h - 1us), "late"));
        auto early =
            co_await record(c, signals, event_at(utc(day + std::chrono::days(1), 0us), "early"));
        EXPECT_TRUE(late.has_value());
        EXPECT_TRUE(early.has_value());
    });
    // tableoid names the table that physically holds a row, so the result shows the partition
    // chosen for each message and not just the parent. Ordering by time keeps the joined text
    // stable.
    EXPECT_EQ(db.db().query_text(Login::Owner,
                                 "select string_agg(tableoid::regclass::text || '=' || message, "
                                 "',' order by at) from events.event_log"),
              "events.event_log_20261215=late,events.event_log_20261216=early");
}

TEST_F(EventStore, TheRuntimeLoginCanNeitherChangeNorRemoveEntries) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        AfterCommit signals{Bus()};
        auto at = utc(std::chrono::sys_days(2026y / std::chrono::December / 15), 12h);
        // This write also makes event_log_20261215, which the statements below name. Without it
        // they would fail because the table is missing, not because the login lacks the privilege.
        PELKO_CO_ASSERT((co_await record(c, signals, event_at(at))).has_value());
        NewAudit entry{Operator::hub(),
                       at,
                       boost::asio::ip::make_address("127.0.0.1"),
                       AuditAction::Create,
                       AuditTarget::vpn(),
                       boost::json::object{}};
        PELKO_CO_ASSERT((co_await audit(c, entry)).has_value());
        // Covers the parent audit table as well as a day partition, because PostgreSQL checks
        // privileges on the table a statement names: a partition addressed directly does not
        // inherit the limits set on its parent.
        const char* statements[] = {
            "update events.audit_log set operator_name = 'x'",
            "delete from events.audit_log",
            "update events.event_log_20261215 set message = 'x'",
            "delete from events.event_log_20261215",
            "truncate events.event_log_20261215",
            "truncate events.audit_log",
            "drop table events.event_log_20261215",
        };
        // The statements run outside any transaction opened here, so one refusal does not abort
        // those that follow. The error is read only after a failure, since an expected that holds
        // a value has no error to read.
        for (auto sql : statements) {
            auto done = co_await c.execute(sql);
            EXPECT_FALSE(done.has_value()) << sql;
            if (!done) {
                EXPECT_TRUE(pg::is_insufficient_privilege(done.error()) ||
                            done.error().sqlstate == "42501")
                    << sql << ": " << pg::describe(done.error());
            }
        }
    });
    // Read as the owner after the attempts, to show that the single audit entry survived the
    // delete and truncate statements.
    EXPECT_EQ(db.db().query_text(Login::Owner, "select count(*) from events.audit_log"), "1");
}

TEST_F(EventStore, TheTablesRefuseEntriesThatBreakTheirRules) {
    // One bad insert: values is SQL text for the last three columns, actor_kind, token_kind and
    // api_key_name, and constraint is the name the database must report.
    struct Case {
        const char* values;
        const char* constraint;
    };
    // In turn: the hub acting with a token kind, a browser token that carries a key name, and an
    // API key whose name is empty. Checking the constraint's name proves that the row was refused
    // for this reason and not for some other mistake in the insert.
    const Case cases[] = {
        {"'hub', 'login', null", "audit_log_hub_has_no_token"},
        {"'user', 'browser', 'deploy'", "audit_log_key_name_for_keys"},
        {"'user', 'api_key', ''", "audit_log_api_key_name_check"},
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        // The raw inserts below bypass audit and record, so nothing else makes their day.
        // 1797336000 is 12:00 UTC on 15 December 2026, the same second the SQL passes to
        // to_timestamp; without the partitions the inserts would fail for want of one before a
        // table rule could be tested.
        PELKO_CO_ASSERT(
            (co_await store::ensure_day_partition(c, store::audit_log, Instant(1797336000s)))
                .has_value());
        PELKO_CO_ASSERT(
            (co_await store::ensure_day_partition(c, store::event_log, Instant(1797336000s)))
                .has_value());
        for (const auto& k : cases) {
            auto sql = std::string(
                           "insert into events.audit_log (id, at, operator_id, operator_name, "
                           "action, target_type, target_id, client_addr, change, actor_kind, "
                           "token_kind, api_key_name) values (gen_random_uuid(), "
                           "to_timestamp(1797336000), gen_random_uuid(), 'op', 'create', 'vpn', "
                           "'vpn', '127.0.0.1', '{}', ") +
                       k.values + ")";
            auto done = co_await c.execute(sql);
            EXPECT_FALSE(done.has_value()) << k.values;
            if (!done) {
                EXPECT_EQ(done.error().constraint, k.constraint) << pg::describe(done.error());
            }
        }
        // Gives a device id but no device name. The table takes the two only together, so this
        // must end as a check violation.
        auto lone = co_await c.execute(
            "insert into events.event_log (id, at, severity, source, device_id, message) values "
            "(gen_random_uuid(), to_timestamp(1797336000), 'info', 'hub', gen_random_uuid(), "
            "'m')");
        EXPECT_FALSE(lone.has_value());
        // The !lone test comes first because reading error() from an expected that holds a value
        // is undefined; after an unexpected success this fails the check instead.
        EXPECT_TRUE(!lone && pg::is_check_violation(lone.error()));
        // Calls the database function directly with a table name that is neither log, to show that
        // the function itself refuses unknown names, whatever the C++ callers pass.
        auto other = co_await c.execute("select events.ensure_day_partition('other_log', now())");
        EXPECT_FALSE(other.has_value());
        EXPECT_TRUE(!other &&
                    other.error().message.find("unknown table other_log") != std::string::npos);
    });
}

TEST_F(EventStore, DropsOnlyDaysOutsideTheRetentionInDateOrder) {
    using std::chrono::days;
    // Midnight UTC of the current day. The cutoffs and partition days are counted from it, while
    // now keeps the time of day, as a real caller would pass it.
    auto today = std::chrono::floor<days>(std::chrono::system_clock::now());
    auto now = std::chrono::system_clock::now();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        // Makes days on both sides of the 30-day limit, with gaps between them. Day 30 is the
        // boundary itself, and 31 and 29 are its neighbours.
        for (int back : {45, 40, 31, 30, 29}) {
            PELKO_CO_ASSERT((co_await store::ensure_day_partition(c, store::event_log,
                                                                  Instant(today - days(back))))
                                .has_value());
        }
        // A cutoff of today - 29 would take day 30 with it, which is still retained, so the
        // database refuses the whole call with 42501 instead of dropping the older days it could.
        // The later drop still finds days 45, 40 and 31.
        auto inside =
            co_await store::drop_day_partitions_before(c, store::event_log, today - days(29), now);
        PELKO_CO_ASSERT(!inside.has_value());
        EXPECT_EQ(inside.error().sqlstate, "42501");
        EXPECT_NE(inside.error().message.find("is inside the retention of event_log"),
                  std::string::npos);
        // A "now" in the future does not move the floor.
        auto future = co_await store::drop_day_partitions_before(c, store::event_log,
                                                                 today - days(29), now + days(400));
        EXPECT_FALSE(future.has_value());
        // today - 30 is the latest cutoff allowed. The comparison is strict: days 45, 40 and 31
        // go, while day 30 equals the cutoff and stays along with 29.
        auto dropped =
            co_await store::drop_day_partitions_before(c, store::event_log, today - days(30), now);
        PELKO_CO_ASSERT(dropped.has_value());
        // Builds the partition name without its schema, the form in which the dropped names are
        // returned. Zero padding keeps the width fixed, so 5 January 2026 gives
        // event_log_20260105.
        auto name = [](std::chrono::sys_days d) {
            std::chrono::year_month_day ymd(d);
            return fmt::format("event_log_{:04}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()),
                               unsigned(ymd.day()));
        };
        EXPECT_EQ(*dropped,
                  (std::vector<std::string>{name(today - days(45)), name(today - days(40)),
                                            name(today - days(31))}));
    });
}

TEST_F(EventStore, ScheduledChangeGivesUpOnALockAfterItsLimit) {
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto holder = co_await db.connect(ex, Login::Owner);
        // The lock lives as long as this transaction, so held must stay open until the attempt
        // below has ended. Only the owner's connection holds it; the attempt comes from a separate
        // pool.
        auto held = co_await pg::begin(holder);
        PELKO_CO_ASSERT(held.has_value());
        PELKO_CO_ASSERT(
            (co_await held->execute("lock table events.event_log in access exclusive mode"))
                .has_value());
        auto pool = co_await pg::Pool::connect(ex, db.db().url(Login::Runtime));
        PELKO_CO_ASSERT(pool.has_value());
        // The test sets no lock limit of its own, so the timeout expected below has to come from
        // the transaction that scheduled_change opens. Without one, making partitions would wait
        // for the held lock and the test would hang.
        auto tx = co_await store::scheduled_change(*pool);
        PELKO_CO_ASSERT(tx.has_value());
        auto made = co_await store::create_day_partitions(*tx, store::event_log,
                                                          std::chrono::system_clock::now(), 3);
        PELKO_CO_ASSERT(!made.has_value());
        // fault gives a lock timeout its own word, while another SQLSTATE such as 23505, a unique
        // violation, falls under the general "database". display keeps the database's details out
        // of its text.
        EXPECT_EQ(fault(Error{made.error()}), "lock_timeout");
        EXPECT_EQ(fault(Error{pg::Error{.sqlstate = "23505"}}), "database");
        EXPECT_EQ(display(Error{made.error()}), "the event store is unavailable");
    });
}

// Writers that append to the two logs in opposite orders, on a day made in
// advance, take no lock on the parents and so cannot deadlock.
TEST_F(EventStore, WritersInOppositeOrdersDoNotDeadlock) {
    auto at = std::chrono::system_clock::now();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto a = co_await db.connect(ex, Login::Runtime);
        auto b = co_await db.connect(ex, Login::Runtime);
        // Makes the day in both logs before either transaction begins. Otherwise the first writes
        // would have to create partitions inside the transactions and take locks on the parents,
        // which is the case this test must keep out.
        PELKO_CO_ASSERT(
            (co_await store::create_day_partitions(a, store::event_log, at, 1)).has_value());
        PELKO_CO_ASSERT(
            (co_await store::create_day_partitions(a, store::audit_log, at, 1)).has_value());
        auto ta = co_await pg::begin(a);
        auto tb = co_await pg::begin(b);
        PELKO_CO_ASSERT(ta.has_value() && tb.has_value());
        // Short lock waits make a deadlock show as a failure, not a hang.
        PELKO_CO_ASSERT((co_await ta->execute("set local lock_timeout = '1s'")).has_value());
        // SET LOCAL ends with its transaction, so it has to be issued after begin and once for
        // each of the two.
        PELKO_CO_ASSERT((co_await tb->execute("set local lock_timeout = '1s'")).has_value());
        Bus bus;
        // One set of signals per transaction, because each is handed to commit with the
        // transaction whose events it holds.
        AfterCommit sa(bus);
        AfterCommit sb(bus);
        NewAudit entry{Operator::hub(),
                       at,
                       boost::asio::ip::make_address("::1"),
                       AuditAction::Update,
                       AuditTarget::vpn(),
                       boost::json::object{}};
        auto event = event_at(at);
        // The calls interleave on purpose: ta writes event then audit, tb audit then event. If a
        // write kept a conflicting lock on its parent, ta would hold event_log and tb audit_log,
        // and each third and fourth call would wait for the other. Both transactions stay open
        // until all four writes are done.
        EXPECT_TRUE((co_await record(*ta, sa, event)).has_value());
        EXPECT_TRUE((co_await audit(*tb, entry)).has_value());
        EXPECT_TRUE((co_await audit(*ta, entry)).has_value());
        EXPECT_TRUE((co_await record(*tb, sb, event)).has_value());
        EXPECT_TRUE((co_await commit(*ta, sa)).has_value());
        EXPECT_TRUE((co_await commit(*tb, sb)).has_value());
    });
    EXPECT_EQ(db.db().query_text(Login::Owner, "select count(*) from events.event_log"), "2");
}

TEST_F(EventStore, ListsNewestFirstAndPagesWithoutLosingEqualTimes) {
    auto at = Instant(1797336000123456us);
    std::vector<EventId> ids;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        AfterCommit signals{Bus()};
        // Three at one time, one later, one earlier with a device.
        for (int i = 0; i < 3; ++i) {
            auto id = co_await record(c, signals, event_at(at, fmt::format("same {}", i)));
            PELKO_CO_ASSERT(id.has_value());
            ids.push_back(*id);
        }
        // The only Warning and the only Access event, so the severity filter below can match
        // exactly one row.
        NewEvent warn = event_at(at + 1s, "later");
        warn.severity = Severity::Warning;
        warn.source = Source::Access;
        PELKO_CO_ASSERT((co_await record(c, signals, warn)).has_value());
        NewEvent dev = event_at(at - 1s, "device");
        dev.source = Source::Device;
        dev.device = EventDevice{DeviceId::make(), "nas"};
        PELKO_CO_ASSERT((co_await record(c, signals, dev)).has_value());

        // Named: GCC 12 destroys an aggregate made inside a co_await twice.
        const EventFilter any{};
        // The limit of 10 exceeds the five rows, so this is the full order that the paged walk is
        // compared with. Equal times come back last written first, which means that the time alone
        // does not decide the order.
        auto all = co_await store::list_events(c, any, std::nullopt, 10);
        PELKO_CO_ASSERT(all.has_value() && all->size() == 5);
        std::vector<std::string> order;
        for (const auto& r : *all) {
            order.push_back(r.message);
        }
        EXPECT_EQ(order,
                  (std::vector<std::string>{"later", "same 2", "same 1", "same 0", "device"}));
        // A page boundary between equal times loses nothing.
        std::vector<std::string> walked;
        std::optional<store::Position> after;
        // Pages of two give later and same 2, then same 1 and same 0, then device, and the fourth
        // is empty and ends the walk. The bound of five stops a position that fails to advance
        // from looping for ever.
        for (int page = 0; page < 5; ++page) {
            auto rows = co_await store::list_events(c, any, after, 2);
            PELKO_CO_ASSERT(rows.has_value());
            if (rows->empty()) {
                break;
            }
            for (const auto& r : *rows) {
                walked.push_back(r.message);
            }
            // The position carries the id as well as the time. With the time alone, continuing
            // after same 2 would either skip same 1 and same 0 or return same 2 again.
            after = store::Position{rows->back().at, rows->back().id};
        }
        EXPECT_EQ(walked, order);

        struct Case {
            const char* name;
            EventFilter filter;
            std::size_t count;
        };
        // Counted against the five rows: one Warning and no Error gives 1, one Device and one
        // Access give 2, and since = at keeps the three equal ones and the later one, 4. A list
        // that is present but empty matches nothing, unlike a filter left unset, which matches
        // all.
        const Case cases[] = {
            {"severity", {.severity = std::vector{Severity::Warning, Severity::Error}}, 1},
            {"source", {.source = std::vector{Source::Device, Source::Access}}, 2},
            {"empty list keeps none", {.severity = std::vector<Severity>{}}, 0},
            {"device", {.device = dev.device->id}, 1},
            {"since is inclusive", {.since = at}, 4},
        };
        for (const auto& k : cases) {
            auto rows = co_await store::list_events(c, k.filter, std::nullopt, 10);
            PELKO_CO_ASSERT(rows.has_value());
            EXPECT_EQ(rows->size(), k.count) << k.name;
        }
        // The list is newest first, so its last row is the device event written one second before
        // the others.
        auto summary = store::event_summary(all->back());
        PELKO_CO_ASSERT(summary.has_value());
        EXPECT_EQ(summary->device, dev.device);
        EXPECT_EQ(summary->actor_kind, ActorKind::Hub);
        EXPECT_EQ(summary->at, std::chrono::floor<std::chrono::microseconds>(at - 1s));
    });
}

TEST_F(EventStore, AuditListFiltersByActorKindAndLeavesOutEntriesWithoutOne) {
    auto at = Instant(1797336000s);
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        // A signed-in browser user, whose token kind is set but whose key name is not, in keeping
        // with the table's rule that only API keys carry a name.
        Operator ada{OperatorId{new_uuid_v7()}, "ada",
                     Actor::request(ActorKind::User, TokenKind::Browser, std::nullopt)};
        for (const auto& op : {ada, Operator::hub()}) {
            NewAudit entry{op,
                           at,
                           boost::asio::ip::make_address("10.0.0.1"),
                           AuditAction::Delete,
                           AuditTarget::setting_key("retention.events"),
                           boost::json::object{{"days", 30}}};
            PELKO_CO_ASSERT((co_await audit(c, entry)).has_value());
        }
    });
    // An entry written before actor kinds were kept.
    db.db().run_sql(Login::Owner,
                    "insert into events.audit_log (id, at, operator_id, operator_name, action, "
                    "target_type, target_id, client_addr, change) values (gen_random_uuid(), "
                    "to_timestamp(1797336000), gen_random_uuid(), 'old', 'update', 'vpn', "
                    "'vpn', '::1', '{}')");
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        // Three entries share one time: ada's, the hub's and the old one with a null actor kind.
        // Only ada's matches User; the null one matches no kind and appears only when no filter is
        // given.
        auto users = co_await store::list_audit(c, ActorKind::User, std::nullopt, 10);
        PELKO_CO_ASSERT(users.has_value() && users->size() == 1);
        auto record = store::audit_record(users->front());
        PELKO_CO_ASSERT(record.has_value());
        EXPECT_EQ(record->operator_name, "ada");
        EXPECT_EQ(record->target_type, "setting");
        EXPECT_EQ(record->target_id, "retention.events");
        EXPECT_EQ(record->token_kind, TokenKind::Browser);
        EXPECT_EQ(record->client_addr.to_string(), "10.0.0.1");
        auto all = co_await store::list_audit(c, std::nullopt, std::nullopt, 10);
        PELKO_CO_ASSERT(all.has_value());
        EXPECT_EQ(all->size(), 3u);
        // All three times are equal, so a page of one followed by the rest must add up to 1 + 2 =
        // 3; this works only if the id breaks the tie.
        auto first = co_await store::list_audit(c, std::nullopt, std::nullopt, 1);
        PELKO_CO_ASSERT(first.has_value() && first->size() == 1);
        auto rest = co_await store::list_audit(
            c, std::nullopt, store::Position{first->front().at, first->front().id}, 10);
        PELKO_CO_ASSERT(rest.has_value());
        EXPECT_EQ(rest->size(), 2u);
    });
}

TEST(EventRows, UnknownWordsFailTheRow) {
    // A valid row except for its device name, which has no id beside it. It serves as the base
    // that each case below copies and spoils.
    store::EventRow good{pg::Uuid{},   StoredTime{}, "info", "hub",
                         std::nullopt, "lone name",  "m",    std::nullopt};
    auto ok = store::event_summary(good);
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(ok->device.has_value());  // a name without an id is dropped
    EXPECT_FALSE(ok->actor_kind.has_value());
    struct Case {
        std::string severity, source;
        std::optional<std::string> actor;
        const char* error;
    };
    // The words are matched with their case, so "Info" fails where "info" passes. Each case spoils
    // a single field, which ties the error text to that field.
    const Case cases[] = {
        {"Info", "hub", std::nullopt, "unknown event severity"},
        {"info", "Hub", std::nullopt, "unknown event source"},
        {"info", "hub", "User", "unknown actor or token kind"},
    };
    for (const auto& c : cases) {
        auto row = good;
        row.severity = c.severity;
        row.source = c.source;
        row.actor_kind = c.actor;
        auto got = store::event_summary(row);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, c.error);
    }
    // The actor kind is absent and the token kind is the unknown "LOGIN". An absent kind is
    // accepted but an unknown word is not, so clearing token_kind is enough to make the same row
    // convert.
    store::AuditRow audit_row{pg::Uuid{},
                              StoredTime{},
                              "op",
                              "create",
                              "vpn",
                              "vpn",
                              boost::asio::ip::make_address("::1"),
                              boost::json::object{},
                              std::nullopt,
                              "LOGIN",
                              std::nullopt};
    EXPECT_EQ(store::audit_record(audit_row).error().text, "unknown actor or token kind");
    audit_row.token_kind.reset();
    EXPECT_TRUE(store::audit_record(audit_row).has_value());
}

}  // namespace
}  // namespace hub::fleet::events
