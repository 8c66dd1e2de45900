#pragma once

// One attempt of a due check: its device read, its target observed the way
// its type asks for, maintenance cover worked out at the attempt time, and
// the result recorded in one transaction. It never retries and publishes
// nothing: what follows an outcome is the scheduler's.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/checks/error.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/rdap.hpp"
#include "fleet/checks/scheduler/schedule.hpp"
#include "fleet/checks/store/attempts.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::scheduler::attempt {

namespace asio = boost::asio;
using probe::outcome::ProbeResult;

// The probing settings the hub's start hands to the scheduler.
struct Probing {
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
    std::optional<std::string> localapi;  // host and port of the LocalAPI proxy
    // Fixed answers for names (tests point names at their netns hosts).
    targets::Overrides names;
};

// The hub's RDAP client: IANA's bootstrap file for DNS behind the probing
// address policy, with an empty cache.
probe::rdap::Rdap hub_rdap(const targets::AddressPolicy& policy);

// What every attempt shares, read-only.
struct Context {
    pg::Pool pool;
    std::optional<events::Bus> bus;
    Probing probing;
    // Made once with the context, so that every domain expiry attempt shares
    // one bootstrap cache; tests put in a client of their own registry.
    probe::rdap::Rdap rdap = hub_rdap(probing.policy);
};

struct Recorded {
    store::attempts::Beat beat;
    bool covered = false;
    // The probe sent its echo and no reply came: only then is a ping check
    // worth repairing (a hub that cannot open ICMP sockets proves nothing).
    bool no_reply = false;
};
struct Unrecorded {};
struct Failed {
    bool probed = false;  // a result existed but was not stored
};
using Attempted = std::variant<Recorded, Unrecorded, Failed>;

// What a finished attempt task hands back; the due time and interval only
// when a beat was stored.
struct Finished {
    CheckId check;
    DeviceId device;
    std::optional<Instant> next_due;
    std::uint32_t interval_seconds = 0;
};

asio::awaitable<Attempted> attempt(std::shared_ptr<const Context> context, Due due, Instant at);

// The body of one attempt task: the attempt, then the beat's signal, the
// repair of a ping check left down, or the retry time of a failure.
asio::awaitable<Finished> run(std::shared_ptr<const Context> context, Due due, Instant at);

// One WARN line naming the check and its device.
void warn(const Due& due, std::string_view message, std::string_view error);

}  // namespace hub::fleet::checks::scheduler::attempt
