/*
 * Records the end of a relayed session in the database and tells the rest of the hub about it. The
 * usual path is the guard's finish, which hands the redeemed ticket to the free finish; that runs
 * the write transaction, retries it once, logs, and publishes the change. A guard destroyed while
 * still full takes the same path from a task it spawns, with an end worked out from the tunnel.
 * The guard's optional ticket is the shared state: whoever empties it owns the recording, so one
 * guard starts at most one.
 */
#include "fleet/sessions/end/record.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/store.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::sessions::end::record {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::end::record"};

// Whether work handed to `ex` now would still run: its io_context has not
// stopped (a stopped one is being torn down or will not run again).
bool still_running(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    // An empty executor has no context to ask about.
    if (!ex) {
        return false;
    }
    // target() matches only the exact stored type, so each way of wrapping an io_context needs its
    // own test: bare, in a strand, or in a strand over a type-erased executor.
    if (const auto* io = ex.target<IoExecutor>()) {
        return !io->context().stopped();
    }
    if (const auto* s = ex.target<asio::strand<IoExecutor>>()) {
        return !s->get_inner_executor().context().stopped();
    }
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
        // The strand hides another erased executor, so one layer is peeled off and the same tests
        // run again.
        return still_running(s->get_inner_executor());
    }
    // An executor of another kind counts as stopped: the drop is logged but its end is not
    // recorded.
    return false;
}

// A signalled end keeps its actor and reason and leaves the text out, so the reason's own sentence
// is used. Without a signal the reason is GatewayError, and the text is set because that reason's
// sentence would blame the gateway.
cause::End end_of_drop(const live::Tunnel& tunnel, Protocol protocol) {
    auto signalled = tunnel.signalled();
    if (!signalled) {
        return cause::End{std::nullopt, EndReason::GatewayError, cause::stopped_text(protocol)};
    }
    return cause::End{signalled->actor, signalled->reason, std::nullopt};
}

// What the recording of a dropped guard owns, on the heap for the task.
struct Dropped {
    Dropped(live::Redeemed r, Records rec, cause::End e)
        : redeemed(std::move(r)), records(std::move(rec)), end(std::move(e)) {}
    live::Redeemed redeemed;
    Records records;
    cause::End end;
};

// The job is taken by value so that this coroutine's frame keeps it alive: finish holds references
// to the records and the end across its suspensions.
asio::awaitable<void> finish_dropped(std::shared_ptr<Dropped> job) {
    co_await finish(std::move(job->redeemed), job->records, job->end);
}

}  // namespace

live::ActingOperator ended_by(const cause::End& end, const live::PendingTicket& ticket,
                              Instant at) {
    if (end.actor) {
        return *end.actor;
    }
    // With no actor, a Timeout is put down to by_hub(ticket.op), while a RemoteClosed is put down
    // to ticket.op itself.
    const bool own = end.reason == EndReason::Operator || end.reason == EndReason::RemoteClosed;
    return live::ActingOperator{own ? ticket.op : events::Operator::by_hub(ticket.op), at,
                                ticket.client_addr};
}

asio::awaitable<Result<std::optional<Session>>> write(const Records& records,
                                                      const live::PendingTicket& ticket,
                                                      const cause::End& end) {
    // One clock reading serves the row, the acting operator and the event, so their times agree.
    const Instant at = records.clock->now();
    const live::ActingOperator by = ended_by(end, ticket, at);
    auto tx = co_await records.pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    const SessionEnd how{at, end.reason};
    auto ended = co_await end_row(*tx, ticket.session, how, by);
    // Covers both a failed update and a row that had already ended. Leaving here, before the event
    // is recorded, keeps a session from getting a second end event.
    if (!ended || !*ended) {
        co_await tx->rollback();
        co_return ended;
    }
    const Session& session = **ended;
    events::NewEvent event;
    event.at = at;
    event.severity = cause::severity_of(cause::cause_of(end.reason));
    event.source = events::Source::Session;
    event.actor = by.op.actor.kind;
    if (session.device_id) {
        event.device = events::EventDevice{*session.device_id, session.device_name};
    }
    event.message = cause::message_of(end, session.protocol);
    // The same signals object must go through both record and commit, which is why the transaction
    // is committed by events::commit and not directly.
    events::AfterCommit signals(records.bus);
    if (auto recorded = co_await events::record(*tx, signals, event); !recorded) {
        co_return std::unexpected(events_error(recorded.error()));
    }
    auto done = co_await events::commit(*tx, signals);
    if (!done) {
        co_return std::unexpected(store::database(done.error()));
    }
    co_return ended;
}

asio::awaitable<void> finish(live::Redeemed redeemed, const Records& records,
                             const cause::End& end) {
    const std::string session = redeemed.ticket.session.to_string();
    const std::string_view reason = stored(end.reason);
    auto written = co_await write(records, redeemed.ticket, end);
    // The second attempt opens a new transaction and reads the clock again, so the recorded end
    // time is that of the attempt that succeeded. A row already closed makes it return none.
    if (!written) {
        written = co_await write(records, redeemed.ticket, end);
    }
    if (!written) {
        const std::string error = display(written.error());
        logger.error("the end of a session could not be written",
                     {{"session", session}, {"reason", reason}, {"error", error}});
    } else if (*written) {
        logger.info("session ended", {{"session", session}, {"reason", reason}});
        // Published only once write has succeeded, so listeners do not hear of an end that was not
        // stored. The session is moved out here and must not be read afterwards.
        redeemed.tunnel.live().publish_change(SessionChange{std::move(**written)});
    } else {
        logger.info("the tunnel closed a session that had already ended",
                    {{"session", session}, {"reason", reason}});
    }
}

Unfinished::Unfinished(live::Redeemed redeemed, Records records, asio::any_io_executor executor)
    : redeemed_(std::move(redeemed)),
      records_(std::move(records)),
      executor_(std::move(executor)) {}

Unfinished::Unfinished(Unfinished&& other) noexcept
    : redeemed_(std::move(other.redeemed_)),
      records_(std::move(other.records_)),
      executor_(std::move(other.executor_)) {
    // Moving from an optional leaves it engaged. Without the reset the moved-from guard's
    // destructor would see a ticket, log an error and record an end for a session still running.
    other.redeemed_.reset();
}

// A destructor cannot await, so the recording is spawned on the executor. When that has stopped,
// the error line is all that remains of the drop.
Unfinished::~Unfinished() {
    if (!redeemed_) {
        return;
    }
    const std::string session = redeemed_->ticket.session.to_string();
    logger.error("the tunnel task stopped before the session ended", {{"session", session}});
    if (!records_ || !still_running(executor_)) {
        return;
    }
    // The tunnel and ticket have to be read before the next statement moves them into the job.
    cause::End end = end_of_drop(redeemed_->tunnel, redeemed_->ticket.protocol);
    auto job = std::make_shared<Dropped>(std::move(*redeemed_), *records_, std::move(end));
    redeemed_.reset();
    runtime::spawn(executor_, finish_dropped(std::move(job)));
}

asio::awaitable<void> Unfinished::finish(const cause::End& end) {
    if (!redeemed_) {
        co_return;
    }
    live::Redeemed taken = std::move(*redeemed_);
    // Emptied before the first suspension, so neither a second call nor the destructor can start
    // another recording while this one waits.
    redeemed_.reset();
    // A copy in this frame, because the free function keeps a reference to it across suspensions
    // and the guard may be gone by then.
    const Records records = *records_;
    co_await record::finish(std::move(taken), records, end);
}

}  // namespace hub::fleet::sessions::end::record
