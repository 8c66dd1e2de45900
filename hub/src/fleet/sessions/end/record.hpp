#pragma once

// The relay's end of a session: its row closed once with one audit entry
// and one event-log entry, a process-log line, and the ended session
// announced. The relay's task holds an `Unfinished` for as long as it runs
// and finishes it with the session's `End`; a task that stops first (it was
// cancelled or aborted) still records the end from a task of its own, as
// the end the registry signalled or, with none, as the tunnel stopping.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/end/cause.hpp"
#include "fleet/sessions/live.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::end::record {

namespace asio = boost::asio;

// What recording needs; every member a shared handle.
struct Records {
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;
};

// Who the audit entry names: the actor of the end when it has one, else the
// session's own operator at the end time from the ticket's address, acting
// through the hub unless the end was the operator's or the remote side's.
live::ActingOperator ended_by(const cause::End& end, const live::PendingTicket& ticket, Instant at);

// One attempt in one transaction: the ended session, or none when the row
// had already ended.
asio::awaitable<Result<std::optional<Session>>> write(const Records& records,
                                                      const live::PendingTicket& ticket,
                                                      const cause::End& end);

// Writes (a second time at once when the first attempt fails), logs and
// publishes; the tunnel is let go last.
asio::awaitable<void> finish(live::Redeemed redeemed, const Records& records,
                             const cause::End& end);

class Unfinished {
  public:
    // `executor` runs the recording of a guard dropped unfinished.
    Unfinished(live::Redeemed redeemed, Records records, asio::any_io_executor executor);
    Unfinished(Unfinished&& other) noexcept;
    Unfinished& operator=(Unfinished&&) = delete;
    Unfinished(const Unfinished&) = delete;
    ~Unfinished();

    const live::PendingTicket& ticket() const { return redeemed_->ticket; }
    live::Tunnel& tunnel() { return redeemed_->tunnel; }

    // Records `end` (a named value: it is read across suspensions); a spent
    // guard does nothing.
    asio::awaitable<void> finish(const cause::End& end);

  private:
    std::optional<live::Redeemed> redeemed_;
    std::optional<Records> records_;
    asio::any_io_executor executor_;
};

}  // namespace hub::fleet::sessions::end::record
