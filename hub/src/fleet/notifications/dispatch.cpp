/*
 * Delivers queued notices: a loop ticks once per period, each tick claims due outbox rows, and
 * each claimed row runs as its own task through check, send and record. The tick loads the
 * settings once, shares them with its row tasks and joins those tasks before it returns, so two
 * ticks of one loop never overlap. Each update of a row passes the next_attempt_at it was claimed
 * with beside its id, which keeps a late try from touching a newer claim. Errors travel up as
 * Fault values to the tick, which logs them and leaves the loop running.
 */
#include "fleet/notifications/dispatch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/notifications/dispatch/retry.hpp"
#include "fleet/notifications/store/channels.hpp"
#include "fleet/notifications/store/deliveries.hpp"
#include "fleet/notifications/store/settings.hpp"
#include "fleet/notifications/template.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::notifications::dispatch {

namespace {

namespace process_log = events::process_log;
using claimed::Finished;

constexpr process_log::Logger logger{"pelko_hub::fleet::notifications::dispatch"};

template <class T>
using Faulty = std::expected<T, Fault>;

Fault fault(Error e) {
    return Fault{std::move(e)};
}

// Database errors are folded into the notifications Error, so fault_word finds them in the same
// alternative as the module's own.
Fault fault(pg::Error e) {
    return Fault{Error::from(std::move(e))};
}

// Stays an events::Error in the variant, so fault_word takes its word from the event log instead
// of from kind_word.
Fault event_fault(events::Error e) {
    return Fault{std::move(e)};
}

// Marks the row given up and records the event only when the mark took
// effect: a try that outlived its lease leaves the newer claim alone.
asio::awaitable<Faulty<bool>> give_up(pg::Executor tx, events::AfterCommit* signals,
                                      events::NewEvent event, Outbox row, Instant at) {
    auto marking = store::outbox::give_up(tx, row.id, row.next_attempt_at, at);
    auto marked = co_await std::move(marking);
    if (!marked) {
        co_return std::unexpected(fault(marked.error()));
    }
    // False means the row was no longer this try's to mark. That is no error: the caller still
    // commits whatever else its transaction holds, only without an event.
    if (!*marked) {
        co_return false;
    }
    // claimed::given_up leaves the time unset; the event and the outbox mark get the same one
    // here.
    event.at = at;
    auto recording = events::record(tx, *signals, event);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
        co_return std::unexpected(event_fault(recorded.error()));
    }
    co_return true;
}

// One row task: the row it was given and how it ended.
struct RowEnd {
    Outbox row;
    RowResult result;
};

// Both shared pointers are taken by value, so the coroutine itself keeps the dispatcher and the
// settings alive until the row has ended. finish gets a copy of the row because the original goes
// back to tick for the log line.
asio::awaitable<RowEnd> run_row(std::shared_ptr<const Dispatcher> d,
                                std::shared_ptr<const InstallationSettings> settings, Outbox row,
                                Instant now) {
    auto work = d->finish(std::move(settings), row, now);
    auto result = co_await std::move(work);
    co_return RowEnd{std::move(row), std::move(result)};
}

asio::awaitable<void> loop(std::shared_ptr<const Dispatcher> d, clock::SharedClock clock) {
    // Steady time paces the loop and the injected clock dates the rows, so a wall-clock change
    // does not disturb the rhythm. A tick begun at 10.0 that ends at 10.3 is followed by one at
    // 11.0; if it ends at 12.5, the next starts at once and the one after that no earlier than
    // 13.5.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // A late tick moves the beat: the next comes a full period after
        // it, never in a burst to catch up.
        deadline = std::max(deadline, std::chrono::steady_clock::now());
        // One instant, rounded down to whole microseconds, serves the whole tick: the claim, the
        // delivery times and the retry times are counted from it.
        const Instant now = std::chrono::floor<std::chrono::microseconds>(clock->now());
        auto ticking = d->tick(now);
        co_await std::move(ticking);
        deadline += kPeriod;
        co_await runtime::sleep_until(deadline);
    }
}

}  // namespace

std::string_view fault_word(const Fault& f) {
    if (const auto* e = std::get_if<Error>(&f.error)) {
        return kind_word(*e);
    }
    // The variant has two alternatives, so what is not an Error must be an events::Error and
    // std::get finds it.
    return events::fault(std::get<events::Error>(f.error));
}

Dispatcher::Dispatcher(pg::Pool pool, std::optional<events::Bus> bus, sender::Sender sender,
                       std::vector<asio::any_io_executor> lanes)
    : pool_(std::move(pool)),
      bus_(std::move(bus)),
      sender_(std::move(sender)),
      lanes_(std::move(lanes)) {}

asio::awaitable<void> Dispatcher::tick(Instant now) const {
    std::shared_ptr<const InstallationSettings> settings;
    {
        // The connection lives only in this block and is released before claim_due, which is
        // handed the pool itself, runs.
        auto db = co_await pool_.acquire();
        if (!db) {
            warn_fault(nullptr, fault(db.error()));
            co_return;
        }
        auto read = co_await store::settings::installation_settings(*db);
        if (!read) {
            warn_fault(nullptr, fault(read.error()));
            co_return;
        }
        settings = std::make_shared<const InstallationSettings>(std::move(*read));
    }
    auto claiming = store::outbox::claim_due(pool_, now, kLease, kClaimLimit);
    auto claim = co_await std::move(claiming);
    if (!claim) {
        warn_fault(nullptr, fault(claim.error()));
        co_return;
    }
    std::vector<Outbox> rows = std::move(*claim);
    if (rows.empty()) {
        co_return;
    }
    // Oldest notices start first, and rows created at the same time keep the order of the claim.
    // This orders the starts only; rows on different lanes can finish in another order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Outbox& a, const Outbox& b) { return a.created_at < b.created_at; });
    auto ex = co_await asio::this_coro::executor;
    // The rows go out on the hub's lanes in turn, so that their handshakes
    // do not queue behind each other on one thread. A tick that is
    // cancelled aborts the rows still running.
    struct Rows {
        std::vector<runtime::Task<RowEnd>> tasks;
        // Runs on each way out of tick. After a full round of joins the tasks have already ended,
        // so the aborts matter only when tick is left before that.
        ~Rows() {
            for (const auto& t : tasks) {
                t.abort();
            }
        }
    } rows_running;
    // Needs a dispatcher already owned by a shared_ptr; otherwise shared_from_this throws
    // std::bad_weak_ptr.
    auto self = shared_from_this();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // With three lanes, rows 0, 1, 2 and 3 go to lanes 0, 1, 2 and 0; each tick starts again
        // at lane 0.
        const asio::any_io_executor on = lanes_.empty() ? ex : lanes_[i % lanes_.size()];
        rows_running.tasks.push_back(
            runtime::spawn(on, run_row(self, settings, std::move(rows[i]), now)));
    }
    for (auto& task : rows_running.tasks) {
        // Joins follow the start order, so a slow row holds back the log lines of the rows after
        // it, and the next claim too.
        auto ended = co_await task.join();
        if (!ended) {
            // The RowEnd is lost with the task, so this line cannot name the channel. The
            // remaining rows are still joined.
            logger.error("a notification send ended abnormally; its row comes back after its lease",
                         {{"domain", "notifications"},
                          {"panicked", ended.error() == runtime::JoinError::Failed}});
            continue;
        }
        log_finished(ended->row, ended->result);
    }
}

// Settles the row in one of three ways: with nobody left to notify it is dropped, past the
// attempts limit it is given up unsent, and otherwise it is sent and the outcome recorded. No
// connection taken here is held during the send, so a slow target does not tie one up.
asio::awaitable<RowResult> Dispatcher::finish(std::shared_ptr<const InstallationSettings> settings,
                                              Outbox row, Instant now) const {
    std::vector<Channel> listed;
    {
        auto db = co_await pool_.acquire();
        if (!db) {
            co_return std::unexpected(fault(db.error()));
        }
        std::optional<std::vector<ChannelId>> ids(std::in_place, 1, row.channel_id);
        auto listing = store::channels::list_channels(*db, std::move(ids));
        auto read = co_await std::move(listing);
        if (!read) {
            co_return std::unexpected(fault(read.error()));
        }
        listed = std::move(*read);
    }
    bool dropped = listed.empty();
    // A row without a check id has no per-check switch to ask about and is dropped only when its
    // channel is gone.
    if (!dropped && row.check_id) {
        auto asking = store::outbox::channel_turned_off(pool_, *row.check_id, row.channel_id);
        auto off = co_await std::move(asking);
        if (!off) {
            co_return std::unexpected(fault(off.error()));
        }
        dropped = *off;
    }
    if (dropped) {
        auto db = co_await pool_.acquire();
        if (!db) {
            co_return std::unexpected(fault(db.error()));
        }
        // Calls the store directly rather than the helper above, so a dropped notice leaves no
        // event-log entry; it leaves no delivery row either, as nothing was tried.
        auto marking = store::outbox::give_up(*db, row.id, row.next_attempt_at, now);
        auto marked = co_await std::move(marking);
        if (!marked) {
            co_return std::unexpected(fault(marked.error()));
        }
        co_return Finished{Finished::Kind::Dropped, std::nullopt};
    }
    const Channel& channel = listed.front();
    // Attempts 1 to 5 are sent; a row claimed with 6 stops here. Without this, a row whose tries
    // never get an outcome recorded would come back after each lease without end.
    if (row.attempts > kAttemptsLimit) {
        auto tx = co_await pool_.begin();
        if (!tx) {
            co_return std::unexpected(fault(tx.error()));
        }
        // AfterCommit has to be given a bus; when the dispatcher has none, one made on the spot
        // takes the signals.
        events::AfterCommit signals(bus_ ? *bus_ : events::Bus(1));
        auto event = claimed::given_up(channel.name, row, std::nullopt);
        auto giving = give_up(*tx, &signals, std::move(event), row, now);
        auto given = co_await std::move(giving);
        if (!given) {
            co_return std::unexpected(given.error());
        }
        auto done = co_await events::commit(*tx, signals);
        if (!done) {
            co_return std::unexpected(fault(done.error()));
        }
        co_return Finished{Finished::Kind::Unrecorded, std::nullopt};
    }
    auto values = templates::Values::from_payload(row.payload);
    auto trying = sender_.send(channel, *settings, std::move(values), row.kind, now);
    auto tried = co_await std::move(trying);
    Delivery delivery;
    delivery.id = DeliveryId::make();
    delivery.channel_id = channel.id;
    delivery.channel_name = channel.name;
    delivery.kind = row.kind;
    delivery.at = now;
    delivery.ok = tried.has_value();
    std::optional<Failure> failed;
    // The delivery row keeps only reason and code; the whole Failure goes on to record, where the
    // retry decision needs it.
    if (!tried) {
        failed = tried.error();
        delivery.reason = failed->reason;
        delivery.code = failed->code;
    }
    // A record that fails after a successful send leaves the row unsettled, so the same notice can
    // go out again once the lease ends.
    auto recording = record(row, std::move(delivery), failed);
    auto recorded = co_await std::move(recording);
    if (!recorded) {
        co_return std::unexpected(recorded.error());
    }
    if (failed) {
        co_return Finished{Finished::Kind::Failed, failed};
    }
    co_return Finished{Finished::Kind::Delivered, std::nullopt};
}

// The delivery row, the outbox change and a give-up event share one transaction. An error on the
// way returns before the commit, so none of them is kept alone.
asio::awaitable<std::expected<void, Fault>> Dispatcher::record(
    Outbox row, Delivery delivery, std::optional<Failure> failure) const {
    auto tx = co_await pool_.begin();
    if (!tx) {
        co_return std::unexpected(fault(tx.error()));
    }
    const Instant at = delivery.at;
    auto logging = store::deliveries::insert_delivery(*tx, delivery);
    auto logged = co_await std::move(logging);
    if (!logged) {
        co_return std::unexpected(fault(logged.error()));
    }
    events::AfterCommit signals(bus_ ? *bus_ : events::Bus(1));
    if (!failure) {
        auto marking = store::outbox::mark_sent(*tx, row.id, row.next_attempt_at, at);
        auto sent = co_await std::move(marking);
        if (!sent) {
            co_return std::unexpected(fault(sent.error()));
        }
    } else if (auto next = retry::after_failure(*failure, row.attempts, at)) {
        // A time from after_failure means another try, worked out from this delivery's time; no
        // time leads to the give-up below.
        auto moving = store::outbox::reschedule(*tx, row.id, row.next_attempt_at, *next);
        auto moved = co_await std::move(moving);
        if (!moved) {
            co_return std::unexpected(fault(moved.error()));
        }
    } else {
        auto event = claimed::given_up(delivery.channel_name, row, failure);
        auto giving = give_up(*tx, &signals, std::move(event), row, at);
        // A false result still goes on to the commit, so the try stays in the delivery log even
        // when a newer claim holds the row.
        auto given = co_await std::move(giving);
        if (!given) {
            co_return std::unexpected(given.error());
        }
    }
    auto done = co_await events::commit(*tx, signals);
    if (!done) {
        co_return std::unexpected(fault(done.error()));
    }
    co_return std::expected<void, Fault>{};
}

void log_finished(const Outbox& row, const RowResult& result) {
    if (!result) {
        warn_fault(&row, result.error());
        return;
    }
    const std::string channel = row.channel_id.to_string();
    switch (result->kind) {
        case Finished::Kind::Delivered:
        case Finished::Kind::Dropped:
            return;
        case Finished::Kind::Failed: {
            // finish sets the failure whenever the kind is Failed, and this dereference relies on
            // it.
            const Failure& f = *result->failure;
            if (f.code) {
                logger.info("a notification was not delivered", {{"domain", "notifications"},
                                                                 {"channel_id", channel},
                                                                 {"reason", stored(f.reason)},
                                                                 {"code", *f.code},
                                                                 {"attempts", row.attempts}});
            } else {
                logger.info("a notification was not delivered", {{"domain", "notifications"},
                                                                 {"channel_id", channel},
                                                                 {"reason", stored(f.reason)},
                                                                 {"attempts", row.attempts}});
            }
            return;
        }
        case Finished::Kind::Unrecorded:
            // The count is the one at the claim, so a row that was tried five times shows 6 here
            // while its event says 5.
            logger.info(
                "a notification ran out of tries with no outcome recorded",
                {{"domain", "notifications"}, {"channel_id", channel}, {"attempts", row.attempts}});
            return;
    }
}

// A null row stands for a fault of the tick itself, which has no channel to name. Only the fault's
// word is logged, not the error's details.
void warn_fault(const Outbox* row, const Fault& f) {
    constexpr std::string_view message =
        "a notification could not be dispatched; it is tried again after its lease";
    if (row) {
        logger.warn(message, {{"domain", "notifications"},
                              {"channel_id", row->channel_id.to_string()},
                              {"fault", fault_word(f)}});
    } else {
        logger.warn(message, {{"domain", "notifications"}, {"fault", fault_word(f)}});
    }
}

runtime::Task<void> spawn_dispatcher(asio::any_io_executor ex, pg::Pool pool,
                                     std::optional<events::Bus> bus, clock::SharedClock clock,
                                     Sending sending, std::vector<asio::any_io_executor> lanes) {
    sender::Sender sender{std::move(sending.vault),
                          egress::Egress{std::move(sending.policy), {}, {}}};
    // Made as a shared_ptr because tick calls shared_from_this; the loop task then holds it.
    auto d = std::make_shared<const Dispatcher>(std::move(pool), std::move(bus), std::move(sender),
                                                std::move(lanes));
    return runtime::spawn(std::move(ex), loop(std::move(d), std::move(clock)));
}

}  // namespace hub::fleet::notifications::dispatch
