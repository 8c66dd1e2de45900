// The outbox as the dispatcher works it: claims that lease due rows in
// order, writes that only the lease's holder can make, the clean-up of
// finished rows and the question whether a check still notifies a channel.

#include "fleet/notifications/store/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pg/pool.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::notifications::store::outbox {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using test_support::Login;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kLease = 300s;

Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(*scalars::read_date_time(text));
}

const Instant kT = at("2026-06-02T10:00:00Z");

class OutboxStore : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto device = inv::add_device(
            db_.database(), inv::add_site(db_.database(), "lab", "10.0.0.0/8"), "nas");
        check_ = inv::add_check(db_.database(), device, "web");
        channel_ = ChannelId::make();
        db_.run_sql(Login::Owner, "insert into notifications.channels (id, name, kind) values ('" +
                                      channel_.to_string() + "', 'Ops', 'webhook')");
    }

    // Runs `body` on a pool of the serving login.
    void run(std::function<asio::awaitable<void>(pg::Pool)> body) {
        const std::string url = db_.runtime_url();
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, url);
            if (!pool) {
                throw std::runtime_error(pg::describe(pool.error()));
            }
            co_await body(*pool);
        });
    }

    // A new row due at `due` (its creation instant too).
    OutboxId insert(Instant due, std::optional<CheckId> check = std::nullopt) {
        const OutboxId id = OutboxId::make();
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto db = co_await pool.acquire();
            EXPECT_TRUE(db);
            const pg::Json payload = boost::json::parse(R"({"device":"nas"})");
            auto r = co_await insert_outbox(*db, id, channel_, check, NotificationKind::Down,
                                            payload, due);
            EXPECT_TRUE(r.has_value());
        });
        return id;
    }

    std::vector<Outbox> claim(Instant now, std::int64_t limit = 16) {
        std::vector<Outbox> out;
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto r = co_await claim_due(pool, now, kLease, limit);
            EXPECT_TRUE(r.has_value());
            if (r) {
                out = std::move(*r);
            }
        });
        return out;
    }

    // Which write changed the row: "sent", "rescheduled" or "given up",
    // with its lease token.
    bool write(std::string_view what, OutboxId id, Instant lease, Instant value) {
        bool changed = false;
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto db = co_await pool.acquire();
            EXPECT_TRUE(db);
            std::expected<bool, Error> r = false;
            if (what == "sent") {
                r = co_await mark_sent(*db, id, lease, value);
            } else if (what == "rescheduled") {
                r = co_await reschedule(*db, id, lease, value);
            } else {
                r = co_await give_up(*db, id, lease, value);
            }
            EXPECT_TRUE(r.has_value());
            changed = r.value_or(false);
        });
        return changed;
    }

    // attempts, next try, sent and given-up times (UTC clock times).
    std::string row(OutboxId id) {
        return db_.query_text(
            Login::Owner,
            "select attempts || ' ' || to_char(next_attempt_at at time zone 'UTC', 'HH24:MI:SS') "
            "|| ' sent=' || coalesce(to_char(sent_at at time zone 'UTC', 'HH24:MI:SS'), '-') || "
            "' gave_up=' || coalesce(to_char(given_up_at at time zone 'UTC', 'HH24:MI:SS'), '-') "
            "from notifications.outbox where id = '" +
                id.to_string() + "'");
    }

    test_support::MigratedDatabase db_;
    CheckId check_;
    ChannelId channel_;
};

TEST_F(OutboxStore, ClaimLeasesTheEarliestDueRowsOnce) {
    // Two rows share each time: the id breaks the tie.
    std::vector<std::pair<Instant, OutboxId>> due;
    for (int i = 0; i < 20; ++i) {
        const Instant when = kT - std::chrono::seconds(100 - i / 2);
        due.emplace_back(when, insert(when, check_));
    }
    std::sort(due.begin(), due.end());
    const OutboxId later = insert(kT + 1s);
    const OutboxId finished = insert(kT - 1000s);
    // The oldest row, claimed alone and sent, is finished.
    const auto oldest = claim(kT, 1);
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_EQ(oldest[0].id, finished);
    ASSERT_TRUE(write("sent", finished, kT + kLease, kT));

    // The claim returns its rows in no particular order: compare by id.
    const auto ids = [](const std::vector<Outbox>& rows) {
        std::vector<OutboxId> out;
        for (const Outbox& o : rows) {
            out.push_back(o.id);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto expected = [&](std::size_t from, std::size_t to) {
        std::vector<OutboxId> out;
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(due[i].second);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // 15 splits a pair of rows due at the same time: the lower id goes first.
    const auto first = claim(kT, 15);
    EXPECT_EQ(ids(first), expected(0, 15));
    for (const Outbox& o : first) {
        EXPECT_EQ(o.attempts, 1u);
        EXPECT_EQ(o.next_attempt_at, kT + kLease);
        EXPECT_EQ(o.channel_id, channel_);
        EXPECT_EQ(o.check_id, check_);
        EXPECT_EQ(o.kind, NotificationKind::Down);
        EXPECT_EQ(o.payload.at("device").as_string(), "nas");
        const auto it =
            std::find_if(due.begin(), due.end(), [&](const auto& d) { return d.second == o.id; });
        ASSERT_NE(it, due.end());
        EXPECT_EQ(o.created_at, it->first);
    }
    // The leased rows are not claimed again; the rest are, but not the row
    // due later nor the finished one.
    EXPECT_EQ(ids(claim(kT)), expected(15, 20));
    EXPECT_TRUE(claim(kT).empty());

    // When the lease runs out every unfinished row comes back, one try more.
    const auto again = claim(kT + kLease + 1s, 100);
    auto all = expected(0, 20);
    all.push_back(later);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(ids(again), all);
    for (const Outbox& o : again) {
        EXPECT_EQ(o.attempts, o.id == later ? 1u : 2u);
    }
    EXPECT_EQ(row(finished), "1 10:05:00 sent=10:00:00 gave_up=-");
}

TEST_F(OutboxStore, OnlyTheLeaseHolderFinishesOrReschedules) {
    const OutboxId a = insert(kT);
    const OutboxId b = insert(kT);
    ASSERT_EQ(claim(kT).size(), 2u);
    const Instant lease = kT + kLease;

    EXPECT_FALSE(write("sent", a, kT, kT));  // not the lease token
    EXPECT_EQ(row(a), "1 10:05:00 sent=- gave_up=-");
    EXPECT_TRUE(write("sent", a, lease, kT));
    EXPECT_FALSE(write("given up", a, lease, kT));  // finished once only
    EXPECT_FALSE(write("rescheduled", a, lease, kT + 60s));
    EXPECT_EQ(row(a), "1 10:05:00 sent=10:00:00 gave_up=-");

    EXPECT_TRUE(write("rescheduled", b, lease, kT + 60s));
    EXPECT_TRUE(claim(kT + 59s).empty());
    const auto retry = claim(kT + 60s);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].attempts, 2u);
    // A try that outlived its first lease writes nothing over the new claim.
    EXPECT_FALSE(write("given up", b, lease, kT + 60s));
    EXPECT_EQ(row(b), "2 10:06:00 sent=- gave_up=-");
    EXPECT_TRUE(write("given up", b, retry[0].next_attempt_at, kT + 60s));
    EXPECT_EQ(row(b), "2 10:06:00 sent=- gave_up=10:01:00");
    EXPECT_TRUE(claim(kT + 3600s).empty());
}

TEST_F(OutboxStore, FinishedRowsAreDeletedPastTheCutoff) {
    const OutboxId sent = insert(kT);
    const OutboxId given_up = insert(kT);
    const OutboxId open = insert(kT);
    ASSERT_EQ(claim(kT).size(), 3u);
    ASSERT_TRUE(write("sent", sent, kT + kLease, kT));
    ASSERT_TRUE(write("given up", given_up, kT + kLease, kT + 10s));

    const auto remove = [&](Instant cutoff) {
        std::int64_t n = -1;
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto r = co_await delete_finished_before(pool, cutoff);
            EXPECT_TRUE(r.has_value());
            n = r.value_or(-1);
        });
        return n;
    };
    EXPECT_EQ(remove(kT), 0);
    EXPECT_EQ(remove(kT + 5s), 1);
    EXPECT_EQ(row(sent), "");
    EXPECT_EQ(remove(kT + 3600s), 1);
    EXPECT_EQ(row(given_up), "");
    EXPECT_EQ(row(open), "1 10:05:00 sent=- gave_up=-");
}

TEST_F(OutboxStore, ChannelTurnedOffOnlyForACheckThatStillExists) {
    const CheckId gone = CheckId::make();
    const auto off = [&](CheckId check) {
        bool answer = false;
        run([&](pg::Pool pool) -> asio::awaitable<void> {
            auto r = co_await channel_turned_off(pool, check, channel_);
            EXPECT_TRUE(r.has_value());
            answer = r.value_or(false);
        });
        return answer;
    };
    // No decision state yet: the check counts as gone, and is still sent.
    EXPECT_FALSE(off(check_));
    db_.run_sql(Login::Owner, "insert into notifications.check_state (check_id) values ('" +
                                  check_.to_string() + "')");
    EXPECT_TRUE(off(check_));
    db_.run_sql(Login::Owner,
                "insert into notifications.check_channels (check_id, channel_id) values ('" +
                    check_.to_string() + "', '" + channel_.to_string() + "')");
    EXPECT_FALSE(off(check_));
    EXPECT_FALSE(off(gone));
}

}  // namespace
}  // namespace hub::fleet::notifications::store::outbox
