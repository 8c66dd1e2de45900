#include "fleet/sessions/end.hpp"

#include <boost/json/object.hpp>

#include "fleet/events/events.hpp"
#include "fleet/sessions/store.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::end {

namespace {

events::NewAudit end_audit(SessionId id, EndReason reason, const ActingOperator& by) {
    boost::json::object change;
    change["reason"] = stored(reason);
    return events::NewAudit{by.op,
                            by.at,
                            by.client_addr,
                            events::AuditAction::End,
                            events::AuditTarget::record(events::AuditTarget::Kind::Session, id),
                            std::move(change)};
}

// The operator of a ticket acting through the hub, at `at`.
ActingOperator by_hub(const PendingTicket& t, Instant at) {
    return ActingOperator{events::Operator::by_hub(t.op), at, t.client_addr};
}

asio::awaitable<Result<pg::Transaction>> begin(const pg::Pool& pool) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    co_return std::move(*tx);
}

asio::awaitable<Result<void>> commit(pg::Transaction& tx) {
    auto done = co_await tx.commit();
    if (!done) {
        co_return std::unexpected(store::database(done.error()));
    }
    co_return Result<void>{};
}

// Tickets taken out of the registry to be ended: back in it unless their
// ends were committed, whichever way the ending goes. A request cancelled
// meanwhile (its client gone) is told so by a throw at its next wait;
// lost there, a ticket's session would stay open, counted against its
// device's limit, with nothing left to end it.
class Taken {
  public:
    Taken(Live live, std::vector<PendingTicket> tickets)
        : live_(std::move(live)), tickets_(std::move(tickets)) {}
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
        if (!tickets_.empty()) {
            live_.restore(std::move(tickets_));
        }
    }
    // Their ends are committed: nothing goes back.
    void ended() { tickets_.clear(); }

  private:
    Live live_;
    std::vector<PendingTicket> tickets_;
};

asio::awaitable<Result<std::vector<Session>>> end_all(pg::Pool pool,
                                                      const std::vector<TicketEnd>& ends,
                                                      Instant audit_at) {
    auto tx = co_await begin(pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    std::vector<Session> ended;
    for (const auto& e : ends) {
        const ActingOperator by = by_hub(e.ticket, audit_at);
        auto one = co_await end_row(*tx, e.ticket.session, e.how, by);
        if (!one) {
            co_return std::unexpected(std::move(one.error()));
        }
        if (*one) {
            ended.push_back(std::move(**one));
        }
    }
    auto done = co_await commit(*tx);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return ended;
}

}  // namespace

Error events_error(const events::Error& e) {
    return Error::carrying_database(Error::Kind::Events, e.database);
}

asio::awaitable<Result<std::optional<Session>>> end_row(pg::Executor db, SessionId id,
                                                        SessionEnd how, const ActingOperator& by) {
    auto ended = co_await store::end(db, id, how);
    if (!ended || !*ended) {
        co_return ended;
    }
    const events::NewAudit entry = end_audit(id, how.reason, by);
    if (auto written = co_await events::audit(db, entry); !written) {
        co_return std::unexpected(events_error(written.error()));
    }
    co_return ended;
}

asio::awaitable<Result<void>> end_by_operator(pg::Pool pool, Live live, SessionId id,
                                              const ActingOperator& by) {
    auto tx = co_await begin(pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    const SessionEnd how{by.at, EndReason::Operator};
    auto ended = co_await end_row(*tx, id, how, by);
    if (!ended) {
        co_await tx->rollback();
        co_return std::unexpected(std::move(ended.error()));
    }
    auto done = co_await commit(*tx);
    if (!done) {
        co_return done;
    }
    if (*ended) {
        live.publish_change(SessionChange{std::move(**ended)});
    }
    co_return Result<void>{};
}

asio::awaitable<Result<Session>> end_session(pg::Pool pool, Live live, SessionId id,
                                             const ActingOperator& by) {
    live::EndBy found = live.end_by(id, by);
    if (auto* closing = std::get_if<live::Closing>(&found)) {
        const live::Closing held = *closing;
        // A tunnel that takes longer still records its own end.
        auto bounded = runtime::timeout(live.tunnel_end_wait(), held.finished());
        auto waited = co_await std::move(bounded);
        (void)waited;
    } else if (auto* ticket = std::get_if<PendingTicket>(&found)) {
        std::vector<PendingTicket> tickets;
        tickets.push_back(std::move(*ticket));
        Taken taken(live, std::move(tickets));
        auto ended = co_await end_by_operator(pool, live, id, by);
        if (!ended) {
            co_return std::unexpected(std::move(ended.error()));
        }
        taken.ended();
    } else {
        auto ended = co_await end_by_operator(pool, live, id, by);
        if (!ended) {
            co_return std::unexpected(std::move(ended.error()));
        }
    }
    auto read = co_await store::get(pool, id);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    co_return std::move(**read);
}

asio::awaitable<Result<void>> end_tickets(pg::Pool pool, Live live, std::vector<TicketEnd> ends,
                                          Instant audit_at) {
    if (ends.empty()) {
        co_return Result<void>{};
    }
    std::vector<PendingTicket> tickets;
    for (const auto& e : ends) {
        tickets.push_back(e.ticket);
    }
    Taken taken(live, std::move(tickets));
    auto ended = co_await end_all(pool, ends, audit_at);
    if (!ended) {
        co_return std::unexpected(std::move(ended.error()));
    }
    taken.ended();
    for (auto& s : *ended) {
        live.publish_change(SessionChange{std::move(s)});
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> sweep(pg::Pool pool, Live live, Instant now) {
    std::vector<TicketEnd> ends;
    for (auto& t : live.take_expired(now)) {
        const SessionEnd how{t.expires_at, EndReason::Timeout};
        ends.push_back(TicketEnd{std::move(t), how});
    }
    co_return co_await end_tickets(pool, live, std::move(ends), now);
}

asio::awaitable<Result<void>> shut_down(pg::Pool pool, Live live, Instant now) {
    auto closed = live.shut_down();
    const live::Closing held = std::move(closed.first);
    std::vector<TicketEnd> ends;
    for (auto& t : closed.second) {
        const SessionEnd how{now, EndReason::HubShutdown};
        ends.push_back(TicketEnd{std::move(t), how});
    }
    auto ended = co_await end_tickets(pool, live, std::move(ends), now);
    auto bounded = runtime::timeout(live.tunnel_end_wait(), held.finished());
    auto waited = co_await std::move(bounded);
    (void)waited;
    co_return ended;
}

asio::awaitable<Result<std::uint64_t>> close_stale(pg::Pool pool, Instant now) {
    auto tx = co_await begin(pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto stale = co_await store::close_stale(*tx, now, EndReason::HubShutdown);
    if (!stale) {
        co_return std::unexpected(std::move(stale.error()));
    }
    for (const auto& row : *stale) {
        events::Operator op{row.operator_id, row.operator_name, events::Actor::hub()};
        const ActingOperator by{std::move(op), now, row.client_addr};
        const events::NewAudit entry = end_audit(row.id, EndReason::HubShutdown, by);
        if (auto written = co_await events::audit(*tx, entry); !written) {
            co_return std::unexpected(events_error(written.error()));
        }
    }
    auto done = co_await commit(*tx);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return static_cast<std::uint64_t>(stale->size());
}

}  // namespace hub::fleet::sessions::end
