/*
 * Runs the session store against a migrated PostgreSQL database, and checks the stored words and
 * the page cursor as plain functions without one. Each database test hands a coroutine to run(),
 * which connects a pool under the hub's runtime login; rows come from insert_row() with fixed ids
 * and times, so order and equality can be checked exactly. Rows that the store would not write are
 * put in under the owner login instead. Store results have up to two layers: the outer one says
 * whether the database work succeeded, the inner one whether there was a session to return.
 */
#include "fleet/sessions/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64url.hpp"
#include "fleet/sessions/page.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions {
namespace {

namespace asio = boost::asio;
using pelko::testing::Login;
using namespace std::chrono_literals;

// Session times in these tests are mostly offsets from this fixed instant rather than from the
// clock, so stored values compare exactly.
const Instant kStart{std::chrono::seconds(1'700'000'000)};
const OperatorId kOperator{*pg::Uuid::parse("01900000-0000-7000-8000-0000000000a1")};

// The ids differ only in their last byte, so they sort by the number given: session_id(2) comes
// after session_id(1). The paging test relies on this where two sessions share a start.
SessionId session_id(std::uint8_t last) {
    SessionId id = *SessionId::parse("01900000-0000-7000-8000-000000000000");
    id.bytes[15] = last;
    return id;
}

// The last byte is overwritten, so the d0 in the text does not survive: device_id(1) ends in 01
// and has the same bytes as session_id(1). Only the types keep them apart.
DeviceId device_id(std::uint8_t last) {
    DeviceId id = *DeviceId::parse("01900000-0000-7000-8000-0000000000d0");
    id.bytes[15] = last;
    return id;
}

// The braces are positional, so a member added to or moved within NewSession shifts the values
// here.
store::NewSession new_session(SessionId id, DeviceId device, Instant at,
                              Protocol protocol = Protocol::Ssh) {
    return store::NewSession{id,
                             device,
                             "web-1",
                             protocol,
                             kOperator,
                             "alice",
                             boost::asio::ip::make_address("192.0.2.7"),
                             at};
}

// The row is built inside: a temporary record passed to a coroutine's
// by-value parameter is what GCC 12 mishandles.
asio::awaitable<Result<Session>> insert_row(pg::Executor db, SessionId id, DeviceId device,
                                            Instant at) {
    const store::NewSession row = new_session(id, device, at);
    co_return co_await store::insert(db, row);
}

// A migrated database worked on as the serving hub's login.
class SessionStore : public ::testing::Test {
  protected:
    // Connects, runs the body and closes the pool. A failed connection is reported and the body
    // skipped. A body that returns early still reaches close(), since that return ends only the
    // inner coroutine.
    template <class Body>
    void run(Body body) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            EXPECT_TRUE(pool.has_value());
            if (pool) {
                co_await body(*pool);
                pool->close();
            }
        });
    }

    // Gives the database's error, or nothing when the statement went through. Callers must
    // therefore check for a value first: an empty result means the statement was not refused.
    static asio::awaitable<std::optional<pg::Error>> refused(pg::Pool pool, std::string sql) {
        auto done = co_await pool.execute(sql);
        if (done) {
            co_return std::nullopt;
        }
        co_return done.error();
    }

    test_support::MigratedDatabase db_;
};

// The first end wins. A second one is no error but an empty inner result, and the row keeps the
// first reason.
TEST_F(SessionStore, EndsOnceAndNeverBeforeItsStart) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        // gtest's own ASSERT macros leave by a plain `return`, which a coroutine may not contain,
        // so fatal checks in these bodies use this macro.
        PELKO_CO_ASSERT(conn.has_value());
        auto started = co_await insert_row(*conn, session_id(1), device_id(1), kStart);
        PELKO_CO_ASSERT(started.has_value());
        EXPECT_TRUE(started->live());
        EXPECT_EQ(started->device_name, "web-1");

        // The clock stepped back: the end is stored at the start.
        const SessionEnd early{kStart - 10s, EndReason::Timeout};
        auto ended = co_await store::end(*conn, session_id(1), early);
        PELKO_CO_ASSERT(ended.has_value() && ended->has_value());
        EXPECT_EQ((*ended)->ended_at, started->started_at);
        EXPECT_EQ((*ended)->end_reason, EndReason::Timeout);

        // This end lies a minute after the start and would be valid by itself, so only the earlier
        // end can be what turns it away.
        const SessionEnd later{kStart + 60s, EndReason::Operator};
        auto again = co_await store::end(*conn, session_id(1), later);
        PELKO_CO_ASSERT(again.has_value());
        EXPECT_FALSE(again->has_value());
        auto read = co_await store::get(pool, session_id(1));
        PELKO_CO_ASSERT(read.has_value() && read->has_value());
        EXPECT_EQ((*read)->end_reason, EndReason::Timeout);

        // An id that was never inserted is a successful read with nothing in it, not an error.
        auto unknown = co_await store::get(pool, session_id(99));
        PELKO_CO_ASSERT(unknown.has_value());
        EXPECT_FALSE(unknown->has_value());
    });
}

// Sends raw SQL under the runtime login, past the store's own guards, to show that the database
// itself refuses. The session is ended first, so that the second-end case meets an ended row.
TEST_F(SessionStore, RuntimeLoginCannotRewriteHistory) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        auto started = co_await insert_row(*conn, session_id(1), device_id(1), kStart);
        PELKO_CO_ASSERT(started.has_value());
        const SessionEnd how{kStart + 5s, EndReason::RemoteClosed};
        PELKO_CO_ASSERT((co_await store::end(*conn, session_id(1), how)).has_value());

        const std::string id = session_id(1).to_string();
        struct Case {
            const char* what;
            std::string sql;
            const char* message;  // a part of the refusal's text, when fixed
        };
        // Two kinds of refusal appear here. "permission denied" is PostgreSQL's answer to a
        // missing privilege, whatever the values are. The second end is permitted as a statement
        // but refused because of the row's state. The insert fails although store::insert works
        // under the same login, so the difference lies in the columns it names.
        const std::vector<Case> cases = {
            {"an insert of an ended row",
             "insert into sessions.sessions (id, device_id, device_name, protocol, operator_id, "
             "operator_name, client_addr, started_at, ended_at, end_reason) values ('" +
                 session_id(2).to_string() +
                 "', null, 'x', 'ssh', '01900000-0000-7000-8000-0000000000a1', 'alice', "
                 "'192.0.2.1', now(), now(), 'timeout')",
             "permission denied"},
            {"a delete", "delete from sessions.sessions where id = '" + id + "'",
             "permission denied"},
            {"an unguarded second end",
             "update sessions.sessions set ended_at = now(), end_reason = 'operator' where id = '" +
                 id + "'",
             "has already ended"},
            {"a change of who started it",
             "update sessions.sessions set operator_name = 'mallory' where id = '" + id + "'",
             "permission denied"},
        };
        for (const auto& c : cases) {
            auto error = co_await refused(pool, c.sql);
            PELKO_CO_ASSERT(error.has_value());
            EXPECT_NE(error->message.find(c.message), std::string::npos)
                << c.what << ": " << error->message;
        }
        // Repeats the second-end case to check that the message names the session, which the
        // table's fixed texts can't hold. It is picked by index, so the order of the cases
        // matters.
        auto error = co_await refused(pool, cases[2].sql);
        PELKO_CO_ASSERT(error.has_value());
        EXPECT_NE(error->message.find("session " + id + " has already ended"), std::string::npos)
            << error->message;
    });
}

// Reading a row that breaks the rules must give an error rather than a half-filled session.
TEST_F(SessionStore, RowsThatDoNotDecodeAreDatabaseErrors) {
    struct Case {
        const char* what;
        std::string columns;  // protocol, ended_at, end_reason
        std::string source;
    };
    // The constraints keep such rows out; they are put in past them.
    db_.run_sql(Login::Owner,
                "alter table sessions.sessions drop constraint sessions_protocol_check, "
                "drop constraint sessions_end_pair_check, drop constraint "
                "sessions_end_reason_check");
    // The first case has two faults, an unknown protocol and an end without a reason. It expects
    // the message about the end, so that pair must be checked before the protocol word is parsed.
    const std::vector<Case> cases = {
        {"half ended", "'telnet', now(), null",
         "session row has ended_at and end_reason out of step"},
        {"an end reason with no end", "'ssh', null, 'timeout'",
         "session row has ended_at and end_reason out of step"},
        {"an unknown reason", "'ssh', now(), 'Timeout'", "unknown session end reason 'Timeout'"},
        {"an unknown protocol", "'SSH', null, null", "unknown protocol 'SSH'"},
    };
    // Each case gets its own id, 10 to 13, because the bad rows stay in the table while later
    // cases run.
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        const SessionId id = session_id(n++);
        // `columns` is cut at its first comma, because the protocol and the end columns are not
        // adjacent in the insert. For "'ssh', null, 'timeout'" the part 'ssh' goes after the
        // device name and ", null, 'timeout'" follows started_at. A protocol containing a comma
        // would break the cut. The start is an hour back, so an end of now() falls after it.
        db_.run_sql(Login::Owner,
                    "insert into sessions.sessions (id, device_id, device_name, protocol, "
                    "operator_id, operator_name, client_addr, started_at, ended_at, end_reason) "
                    "values ('" +
                        id.to_string() + "', null, 'x', " +
                        c.columns.substr(0, c.columns.find(',')) +
                        ", '01900000-0000-7000-8000-0000000000a1', 'alice', '192.0.2.1', "
                        "now() - interval '1 hour'" +
                        c.columns.substr(c.columns.find(',')) + ")");
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto read = co_await store::get(pool, id);
            PELKO_CO_ASSERT(!read.has_value());
            EXPECT_EQ(read.error().kind, Error::Kind::Database) << c.what;
            // The displayed text stays general; the detail is kept in `source`, checked next.
            EXPECT_EQ(display(read.error()), "database error");
            EXPECT_EQ(read.error().source, c.source) << c.what;
        });
    }
}

// By start time and then id, newest first, the four rows run 3, 2, 1, 4: session 3 starts a second
// after kStart, 1 and 2 at it, and 4 a second before. Session 3 belongs to device 2 and the others
// to device 1; only session 4 has ended.
TEST_F(SessionStore, PagesNewestFirstAndCursorsIgnoreFilters) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        // Two sessions share one start and are told apart by id; one of
        // another device; one ended.
        for (std::uint8_t i = 1; i <= 2; ++i) {
            PELKO_CO_ASSERT(
                (co_await insert_row(*conn, session_id(i), device_id(1), kStart)).has_value());
        }
        PELKO_CO_ASSERT(
            (co_await insert_row(*conn, session_id(3), device_id(2), kStart + 1s)).has_value());
        PELKO_CO_ASSERT(
            (co_await insert_row(*conn, session_id(4), device_id(1), kStart - 1s)).has_value());
        const SessionEnd how{kStart, EndReason::Operator};
        PELKO_CO_ASSERT((co_await store::end(*conn, session_id(4), how)).has_value());

        // The last byte is the number given to session_id(), so pages compare as short lists.
        auto ids_of = [](const page::Page& p) {
            std::vector<std::uint8_t> out;
            for (const auto& s : p.sessions) {
                out.push_back(s.id.bytes[15]);
            }
            return out;
        };
        store::PageArgs all;
        all.first = 2;
        auto first = co_await store::page(pool, all);
        PELKO_CO_ASSERT(first.has_value());
        EXPECT_EQ(ids_of(*first), (std::vector<std::uint8_t>{3, 2}));
        // Sessions 1 and 4 are still to come.
        EXPECT_TRUE(first->has_next);

        // A cursor from the unfiltered walk positions a filtered one.
        auto cursor =
            page::encode_cursor(first->sessions.back().started_at, first->sessions.back().id);
        auto position = page::decode_cursor(cursor);
        PELKO_CO_ASSERT(position.has_value());
        // The position is session 2 at kStart. Session 1 has the same start and a lower id, so it
        // still follows; a position by time alone could not tell the two apart. Session 4 also
        // follows but has ended, which leaves 1 by itself.
        store::PageArgs live_of_one;
        live_of_one.first = 5;
        live_of_one.device = device_id(1);
        live_of_one.live = true;
        live_of_one.after = *position;
        auto next = co_await store::page(pool, live_of_one);
        PELKO_CO_ASSERT(next.has_value());
        EXPECT_EQ(ids_of(*next), (std::vector<std::uint8_t>{1}));
        EXPECT_FALSE(next->has_next);

        // `live` has three settings: true for open sessions, false for ended ones, and unset, as
        // in the first page above, for both.
        store::PageArgs ended;
        ended.live = false;
        auto ended_page = co_await store::page(pool, ended);
        PELKO_CO_ASSERT(ended_page.has_value());
        EXPECT_EQ(ids_of(*ended_page), (std::vector<std::uint8_t>{4}));

        // The page size equals the number of rows. A has_next worked out from the page merely
        // being full would be wrong here.
        store::PageArgs exact;
        exact.first = 4;
        auto whole = co_await store::page(pool, exact);
        PELKO_CO_ASSERT(whole.has_value());
        EXPECT_EQ(whole->sessions.size(), 4u);
        EXPECT_FALSE(whole->has_next);

        auto live = co_await store::live_count(*conn, device_id(1));
        PELKO_CO_ASSERT(live.has_value());
        // Sessions 1 and 2. Session 4 is on the same device but has ended, and 3 is on another.
        EXPECT_EQ(*live, 2);
    });
}

// With nothing open the call succeeds with an empty list. With two open sessions it returns both,
// and the live count then drops to 0, which shows that the rows really were ended.
TEST_F(SessionStore, ClosesWhatAPreviousRunLeftOpen) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        auto none = co_await store::close_stale(*conn, kStart, EndReason::HubShutdown);
        PELKO_CO_ASSERT(none.has_value());
        EXPECT_TRUE(none->empty());
        for (std::uint8_t i = 1; i <= 2; ++i) {
            PELKO_CO_ASSERT(
                (co_await insert_row(*conn, session_id(i), device_id(1), kStart)).has_value());
        }
        auto stale = co_await store::close_stale(*conn, kStart + 1s, EndReason::HubShutdown);
        PELKO_CO_ASSERT(stale.has_value());
        EXPECT_EQ(stale->size(), 2u);
        auto live = co_await store::live_count(*conn, device_id(1));
        PELKO_CO_ASSERT(live.has_value());
        EXPECT_EQ(*live, 0);
    });
}

// Each listed value must survive being written and parsed again. The match is exact in case: the
// stored word is 'ssh', so the "SSH" that the API takes is refused.
TEST(SessionWords, ParsesOnlyTheExactStoredWords) {
    for (Protocol p : all_protocols) {
        EXPECT_EQ(protocol_from_stored(stored(p)), p);
    }
    for (EndReason r : all_end_reasons) {
        EXPECT_EQ(end_reason_from_stored(stored(r)), r);
    }
    struct Case {
        const char* text;
        // Chooses the parser: true for protocol words, false for end reasons.
        bool protocol;
        const char* shown;
    };
    const Case cases[] = {
        {"SSH", true, "unknown protocol 'SSH'"},
        {"", true, "unknown protocol ''"},
        {"telnet", true, "unknown protocol 'telnet'"},
        {"Timeout", false, "unknown session end reason 'Timeout'"},
    };
    for (const auto& c : cases) {
        if (c.protocol) {
            auto p = protocol_from_stored(c.text);
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(display(p.error()), c.shown);
        } else {
            auto r = end_reason_from_stored(c.text);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(display(r.error()), c.shown);
        }
    }
    // SSH has a route of its own, while RDP and VNC share one.
    EXPECT_EQ(tunnel_path(Protocol::Ssh), "/terminal");
    EXPECT_EQ(tunnel_path(Protocol::Rdp), "/tunnel");
    EXPECT_EQ(tunnel_path(Protocol::Vnc), "/tunnel");
}

// A cursor is "s1." and the base64url form of 24 bytes, the time and the 16-byte id. Since 24
// bytes make exactly 32 characters with no padding, the whole is 35 long. The time carries odd
// microseconds, so rounding to milliseconds would fail the comparison.
TEST(SessionCursor, RoundTripsAndRefusesEveryOtherText) {
    const StoredTime at{std::chrono::microseconds(1'700'000'000'123'456)};
    const SessionId id = session_id(7);
    const std::string cursor = page::encode_cursor(at, id);
    EXPECT_EQ(cursor.size(), 35u);
    EXPECT_TRUE(cursor.starts_with("s1."));
    auto back = page::decode_cursor(cursor);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->started_at, at);
    EXPECT_EQ(back->id, id);

    const std::string body = cursor.substr(3);
    // 24 bytes of the year 10000: 253402300800 seconds.
    const std::string year_10000 =
        page::encode_cursor(StoredTime{std::chrono::seconds(253'402'300'800)}, id);
    // One microsecond before the year 10000, the latest time that is accepted. Together with
    // year_10000 it pins the limit from both sides.
    const std::string last_instant =
        page::encode_cursor(StoredTime{std::chrono::microseconds(253'402'300'799'999'999)}, id);
    EXPECT_TRUE(page::decode_cursor(last_instant).has_value());
    // Several entries keep the right length of 35 so that something else must refuse them: the
    // "s2." prefix, the "==" padding, and '+' and '/', which belong to ordinary base64 but not to
    // base64url. The 23 and 25 byte bodies are well-formed base64url of the wrong size, and
    // year_10000 is well-formed but out of range.
    const std::vector<std::string> refused = {
        "",
        "s1.",
        cursor + "A",
        "s2." + body,
        "s1." + body.substr(0, 30) + "==",
        "s1." + body.substr(0, 31) + "+",
        "s1." + body.substr(0, 31) + "/",
        "s1." + base64url::encode(std::vector<std::uint8_t>(23, 7)),
        "s1." + base64url::encode(std::vector<std::uint8_t>(25, 7)),
        year_10000,
    };
    // Whatever is wrong with the text, the caller gets the same field and message.
    for (const auto& text : refused) {
        auto r = page::decode_cursor(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().field, "after");
        EXPECT_EQ(r.error().message,
                  "That page cursor is not valid. Start again from the first page.");
    }
}

}  // namespace
}  // namespace hub::fleet::sessions
