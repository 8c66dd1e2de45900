#pragma once

// The notification dispatcher: the one task of the hub that delivers
// notices. Each second it claims the due outbox rows under a lease, sends
// each in a task of its own through the sender, writes one delivery-log row
// for every try that produced an outcome, and marks the row sent, schedules
// its next try or gives it up (with an event-log entry). Whatever ends a
// try early leaves the row to come back when its lease ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/events.hpp"
#include "fleet/notifications/dispatch/claimed.hpp"
#include "fleet/notifications/dispatch/sender.hpp"
#include "fleet/notifications/model.hpp"
#include "fleet/notifications/store/outbox.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::notifications::dispatch {

namespace asio = boost::asio;
using failure::Failure;

inline constexpr std::chrono::seconds kPeriod{1};
inline constexpr std::int64_t kClaimLimit = 16;
inline constexpr std::chrono::seconds kLease{300};
// A row claimed with more tries than this is not sent again.
inline constexpr std::uint32_t kAttemptsLimit = 5;

// What the upkeep start-up hands over: the dispatcher's own copies.
struct Sending {
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
};

// A failure on the hub's side while handling a tick or a row.
struct Fault {
    std::variant<Error, events::Error> error;
};

// "database", "unreadable", ... for a notifications error; "lock_timeout"
// or "database" for one of the event log.
std::string_view fault_word(const Fault& f);

using RowResult = std::expected<claimed::Finished, Fault>;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
  public:
    // Row tasks run on `lanes` in turn; on the tick's own executor when
    // there are none.
    Dispatcher(pg::Pool pool, std::optional<events::Bus> bus, sender::Sender sender,
               std::vector<asio::any_io_executor> lanes = {});

    // One tick at `now`: returns once every row task it started has ended.
    asio::awaitable<void> tick(Instant now) const;

    // The work of one claimed row.
    asio::awaitable<RowResult> finish(std::shared_ptr<const InstallationSettings> settings,
                                      Outbox row, Instant now) const;

    // Writes a try's outcome in one transaction, at the delivery's time.
    asio::awaitable<std::expected<void, Fault>> record(Outbox row, Delivery delivery,
                                                       std::optional<Failure> failure) const;

  private:
    pg::Pool pool_;
    std::optional<events::Bus> bus_;
    sender::Sender sender_;
    std::vector<asio::any_io_executor> lanes_;
};

// The process-log lines of a row's end and of a fault (with the row, when
// there is one).
void log_finished(const Outbox& row, const RowResult& result);
void warn_fault(const Outbox* row, const Fault& fault);

// Builds the dispatcher and starts its loop; the loop runs until the task
// is aborted, and its row tasks go with it.
runtime::Task<void> spawn_dispatcher(asio::any_io_executor ex, pg::Pool pool,
                                     std::optional<events::Bus> bus, clock::SharedClock clock,
                                     Sending sending,
                                     std::vector<asio::any_io_executor> lanes = {});

}  // namespace hub::fleet::notifications::dispatch
