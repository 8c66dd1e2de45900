#pragma once

// One change on the link, carried out by the agent first and recorded
// afterwards: the agent is asked, and only a change it made gets its audit
// and event rows, in one transaction. A record that cannot be written leaves
// the change to a fixed sentence for the operator; a new invite is cancelled
// again where it can be.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "api_errors.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/link/error.hpp"
#include "fleet/link/model.hpp"
#include "fleet/link/socket.hpp"
#include "fleet/link/wire.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::link::graphql::change {

namespace asio = boost::asio;

inline constexpr std::string_view kInviteCancelled =
    "The link made the invite, but the hub could not write its audit entry, so it cancelled the "
    "invite. Make a new one.";
inline constexpr std::string_view kInviteLeft =
    "The link made the invite, but the hub could not write its audit entry. The invite is not "
    "shown; it expires in 15 minutes.";
inline constexpr std::string_view kRevokedUnrecorded =
    "The link revoked the device, but the hub could not write its audit entry.";

// Why the record of a change could not be written; its cause is the fault
// below it.
class Unwritten final : public api_errors::Fault {
  public:
    enum class Kind { Database, Trail };

    static Unwritten database(pg::Error cause);
    static Unwritten trail(events::Error cause);

    Kind kind() const { return kind_; }
    // "database error", "the event store is unavailable".
    std::string display() const override;
    const api_errors::Fault* cause() const override { return cause_.get(); }

  private:
    Unwritten(Kind kind, std::shared_ptr<const api_errors::Fault> cause)
        : kind_(kind), cause_(std::move(cause)) {}

    Kind kind_;
    std::shared_ptr<const api_errors::Fault> cause_;
};

// The agent made the change but its record failed: what the operator reads.
struct Unrecorded {
    std::string_view sentence;  // one of the three above
    Unwritten why;
};

template <class T>
using Outcome = std::variant<T, Error, Unrecorded>;

// The entries, texts cleaned to 64 characters; neither holds the invite
// text or the device's key.
events::TrailEntry invite_made(std::string_view name, const model::MadeInvite& made);
events::TrailEntry device_revoked(const model::ListedDevice& device, std::int64_t streams_closed);

// Stores the entry in one transaction of its own.
asio::awaitable<std::expected<void, Unwritten>> write(pg::Pool pool, events::Trail trail,
                                                      events::TrailEntry entry);

// Cancels the open invite with this name and exactly this expiry, if the
// agent still lists one; whether it did.
asio::awaitable<bool> withdrawn(socket::Control control, std::string name, model::Instant expires);

// What one change asks of the agent, the entry a done change is recorded
// with, and what becomes of a done change whose record failed (the sentence
// the operator reads). Functions, not closures: GCC 12 can copy a closure
// bitwise into a coroutine frame.
template <class T>
struct Ask {
    wire::Request::Verb verb = wire::Request::Verb::DevicesList;
    std::string argument;
    std::function<events::TrailEntry(const T&)> entry;
    std::function<asio::awaitable<std::string_view>(socket::Control, T)> withdrawal;
};

// Asks the agent, then records the change it made (for `MadeInvite` and
// `Revoked`).
template <class T>
asio::awaitable<Outcome<T>> run(socket::Control control, Ask<T> ask, pg::Pool pool,
                                events::Trail trail);

// The two changes of the API.
Ask<model::MadeInvite> invite(std::string name);
Ask<model::Revoked> revocation(model::ListedDevice device);

}  // namespace hub::fleet::link::graphql::change
