#pragma once

// The hub's in-process broadcast of change signals. Writers announce what
// they have stored; live subscriptions each take their own receiver. A ring
// of fixed capacity: publishing never waits, a slow receiver loses the
// oldest signals (and is told it lagged), and a signal nobody receives is
// dropped.
//
// Signals of work done in a transaction go out only once it has committed:
// collect them in an `AfterCommit` and finish with `commit`, so that nobody
// is told of a change that was rolled back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fleet/events/ids.hpp"
#include "fleet/events/model.hpp"
#include "pg/session.hpp"
#include "runtime/broadcast.hpp"

namespace hub::fleet::events {

namespace asio = boost::asio;

// One stored heartbeat.
struct Beat {
    StoredTime at;
    Status status = Status::Unknown;
    std::optional<std::uint32_t> response_time_ms;
    std::optional<std::string> message;
    friend bool operator==(const Beat&, const Beat&) = default;
};

struct Signal {
    struct Event {
        EventSummary event;
        friend bool operator==(const Event&, const Event&) = default;
    };
    struct DeviceStatus {
        DeviceId device;
        Status status = Status::Unknown;
        Instant at;
        friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
    };
    struct Heartbeat {
        CheckId check;
        DeviceId device;
        Beat heartbeat;
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    std::variant<Event, DeviceStatus, Heartbeat> kind;
    friend bool operator==(const Signal&, const Signal&) = default;
};

using Receiver = runtime::BroadcastReceiver<Signal>;

// A shared handle: every copy reaches the same channel, which closes when
// the last copy goes.
class Bus {
  public:
    static constexpr std::size_t serving_capacity = 1024;

    explicit Bus(std::size_t capacity = serving_capacity) : sender_(capacity) {}

    // Hands the signal to every current receiver; never waits, never fails.
    void publish(Signal signal) const { sender_.send(std::move(signal)); }

    // A receiver of the signals published from now on.
    Receiver subscribe() const { return sender_.subscribe(); }

    std::size_t capacity() const { return sender_.capacity(); }

  private:
    runtime::BroadcastSender<Signal> sender_;
};

// The signals of one transaction, held back until it has committed. Dropped
// unpublished, they are gone: a rolled-back change is never announced.
class [[nodiscard]] AfterCommit {
  public:
    explicit AfterCommit(Bus bus) : bus_(std::move(bus)) {}
    AfterCommit(AfterCommit&&) = default;
    AfterCommit& operator=(AfterCommit&&) = default;

    void add(Signal signal) { held_.push_back(std::move(signal)); }
    // Takes over another collection's signals (several writes, one transaction).
    void merge(AfterCommit&& other);
    // Publishes what is held, in order, and forgets it.
    void publish();

    const std::vector<Signal>& held() const { return held_; }

  private:
    Bus bus_;
    std::vector<Signal> held_;
};

// Commits the transaction, then publishes the held signals; when the commit
// fails, none is published.
asio::awaitable<pg::Result<void>> commit(pg::Transaction& tx, AfterCommit& signals);

// One step of a live stream: waits for the next signal that `keep` maps to a
// value (`keep` returns a std::optional), skipping lag reports and rejected
// signals; none once the bus has closed.
template <class Keep>
asio::awaitable<std::invoke_result_t<Keep, const Signal&>> next_kept(Receiver& rx, Keep keep) {
    for (;;) {
        auto got = co_await rx.recv();
        if (!got) {
            if (std::holds_alternative<runtime::Closed>(got.error())) {
                co_return std::nullopt;
            }
            continue;  // lagged: go on with the oldest signal still held
        }
        if (auto value = keep(*got)) {
            co_return value;
        }
    }
}

// The next event at or above `min_severity`; none once the bus has closed.
asio::awaitable<std::optional<EventSummary>> next_event(Receiver& rx, Severity min_severity);

}  // namespace hub::fleet::events
