#pragma once

// The request gate: only clients whose address lies in a permitted network
// are served. Decided once per connection (`Edge::verdict`, by the accept
// loops and the link socket) and once per request (`admit`, the outermost
// layer of every route). Refusals are written to the event log, at most once
// a minute per address and for at most 30 addresses a minute.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/access/networks.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/events.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Why the gate could not admit or refuse, or the refusal itself.
struct AccessError {
    enum class Kind {
        NotPermitted,    // FORBIDDEN: the address is not in a permitted network
        Unreachable,     // UNAVAILABLE: the database cannot be reached
        Database,        // INTERNAL: another database failure
        MissingContext,  // INTERNAL: the serving loop attached no peer address
        Cancelled,       // UNAVAILABLE: the database wait was given up by its own
                         // task (the client went away): no failure of the hub's
    };
    Kind kind;
    std::string cause;  // for the log only
};

// The client's text and the error's `code`.
std::string_view message(const AccessError& error);
std::string_view code(const AccessError& error);
// The word the log names the fault with.
std::string_view fault(const AccessError& error);
AccessError from_database(const pg::Error& error);
AccessError from_events(const fleet::events::Error& error);
// Writes the error line "access request failed"; for Cancelled, the info
// line "request cancelled".
void log(const AccessError& error);

// Takes a mutex of the gate. A std::mutex cannot be left poisoned by a
// failing holder, so the data stays usable as it is.
inline std::unique_lock<std::mutex> lock(std::mutex& mutex) {
    return std::unique_lock<std::mutex>(mutex);
}

namespace layer {

using networks::Time;

// Writes one refusal event: a warning from the access source by the hub.
using RecordEvent = std::function<asio::awaitable<pg::Result<void>>(pg::Connection& db, Time at,
                                                                    std::string message)>;
using Now = std::function<Time()>;

struct RefusalRecord {
    std::vector<std::string> messages;  // zero, one or two events to write
    Time at;
};

struct Permitted {};
struct Refused {
    RefusalRecord record;
};
struct Failed {
    AccessError error;
};
using Verdict = std::variant<Permitted, Refused, Failed>;

inline constexpr std::chrono::seconds unavailable_log_interval{60};

// The gate. Copies share one state.
class Edge {
  public:
    Edge(pg::Pool pool, events::Bus bus, Now now);

    // `kind` names what is judged in messages ("connection", "request").
    asio::awaitable<Verdict> verdict(std::string_view kind, const networks::Address& client) const;
    // The verdict when the edge's networks are at hand (loaded and fresh),
    // else nothing: then only `verdict` decides, after loading them. A
    // refusal given here is recorded here.
    std::optional<Verdict> known_verdict(std::string_view kind,
                                         const networks::Address& client) const;
    RefusalRecord refused(const networks::Address& client, Time now, std::string message) const;
    // A link stream that did not begin with the device header; all such
    // streams share the address :: for the per-address limit.
    RefusalRecord unnamed() const;
    asio::awaitable<void> write(RefusalRecord record) const;
    // Logs a database failure, at most once a minute; true when it logged.
    // A cancelled wait is no failure: its info line is written and the
    // minute is left to the failures.
    bool unavailable(const AccessError& error) const;

    Time now() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The outermost layer of every route.
http::Layer admit(Edge edge);
// A GraphQL response with no data and the error, under the status.
http::Response refusal(beast::http::status status, const AccessError& error);

}  // namespace layer
}  // namespace hub::fleet::access
