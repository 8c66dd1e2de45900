/*
 * Works out which VPN warnings a picture calls for and writes them so that a repeat stays silent.
 * `due` puts every storable node through three checks, each of which builds a warning or gives
 * nothing. `write_warnings` then inserts the results in one transaction, where the table's
 * `warnings_once` constraint decides what is new, and only a new row gets an event. The events'
 * signals gather in one `AfterCommit` that is handed to the commit, so a failure on the way
 * returns before anything is announced.
 */
#include "fleet/vpn/warnings.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "fleet/events/events.hpp"
#include "scalars.hpp"

namespace hub::fleet::vpn::warnings {

namespace {

namespace asio = boost::asio;
using model::KeyState;
using model::Role;
using model::VpnNode;

// A fresh insert returns one row and a conflict returns none. `write_warnings` tells new from
// known by that alone, so the returning clause has to stay.
constexpr std::string_view kInsert =
    "insert into vpn.warnings (node_key, kind, key_expiry, written_at) values ($1, $2, $3, $4) "
    "on conflict on constraint warnings_once do nothing returning 1";

constexpr std::int64_t kDay = 86'400;
// Both bounds are inclusive and count the "nodekey:" prefix, which is 8 characters itself.
constexpr std::size_t kShortestKey = 8;
constexpr std::size_t kLongestKey = 80;

bool storable(std::string_view key) {
    return key.size() >= kShortestKey && key.size() <= kLongestKey && key.starts_with("nodekey:");
}

// The calendar day as YYYY-MM-DD; the time of day is floored away and no time zone is applied.
std::string day_of(Instant t) {
    using namespace std::chrono;
    const year_month_day d(floor<days>(t));
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

}  // namespace

// The enum value is the index, so the array must keep the order in which `WarningKind` is
// declared. The texts go into the `kind` column; a renamed one would no longer equal the rows
// already written.
std::string_view stored(WarningKind k) {
    static constexpr std::array<std::string_view, 6> names{
        "expiry_30", "expiry_14", "expiry_7", "expiry_1", "tagged_expiry", "not_in_pelko"};
    return names[static_cast<std::size_t>(k)];
}

std::optional<Warning> expiry(const VpnNode& node, Instant now) {
    // The state alone is not enough: the expiry is dereferenced below, so a node without one
    // leaves here.
    if ((node.key_state != KeyState::Expiring && node.key_state != KeyState::Expired) ||
        !node.key_expiry) {
        return std::nullopt;
    }
    // Negative once the key has expired.
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::seconds>(*node.key_expiry - now).count();
    // Rounds up to whole days: 90,000 seconds (25 hours) give (90,000 + 86,399) / 86,400 = 2, and
    // one second still gives 1.
    const std::int64_t days = (std::max<std::int64_t>(left, 0) + kDay - 1) / kDay;
    WarningKind kind;
    // Tested from the narrowest band to the widest, so the first match is the tightest. Exactly 7
    // days left is `Expiry7`, one second more is `Expiry14`. An expired key has `left` at or below
    // zero and lands in `Expiry1`, which makes it an error.
    if (left <= kDay) {
        kind = WarningKind::Expiry1;
    } else if (left <= 7 * kDay) {
        kind = WarningKind::Expiry7;
    } else if (left <= 14 * kDay) {
        kind = WarningKind::Expiry14;
    } else if (left <= 30 * kDay) {
        kind = WarningKind::Expiry30;
    } else {
        return std::nullopt;
    }
    Warning w;
    w.node_key = node.key;
    w.kind = kind;
    w.severity = kind == WarningKind::Expiry1 ? events::Severity::Error : events::Severity::Warning;
    const std::string date = day_of(*node.key_expiry);
    w.message = left <= 0
                    ? fmt::format("VPN key of {} expired on {}", node.name, date)
                    : fmt::format("VPN key of {} expires in {} days, on {}", node.name, days, date);
    w.device = node.device;
    w.key_expiry = node.key_expiry;
    return w;
}

// Leaves `key_expiry` empty, so the row carries no expiry even though the node has one.
std::optional<Warning> tagged(const VpnNode& node) {
    if (node.key_state != KeyState::TaggedWithExpiry) {
        return std::nullopt;
    }
    Warning w;
    w.node_key = node.key;
    w.kind = WarningKind::TaggedExpiry;
    w.severity = events::Severity::Warning;
    w.message = fmt::format("VPN node {} has a tag and a key expiry; tagged keys must not expire",
                            node.name);
    w.device = node.device;
    return w;
}

// The role changes only the wording; routers and other nodes share one kind.
std::optional<Warning> outside(const VpnNode& node) {
    if (node.in_pelko) {
        return std::nullopt;
    }
    Warning w;
    w.node_key = node.key;
    w.kind = WarningKind::NotInPelko;
    w.severity = events::Severity::Warning;
    const std::string address = scalars::print_ip(node.address);
    w.message = node.role == Role::Router
                    ? fmt::format("VPN router {} ({}) serves no Pelko site", node.name, address)
                    : fmt::format("VPN node {} ({}) is not in Pelko", node.name, address);
    w.device = node.device;
    return w;
}

// `expiry` and `tagged` ask for different key states, so a node yields at most two warnings: one
// about its key and one for being outside.
std::vector<Warning> due(const model::Picture& picture, Instant now) {
    std::vector<Warning> out;
    auto visit = [&](const VpnNode& n) {
        if (!storable(n.key)) {
            return;
        }
        // The elements of a braced list are const. `w` is a copy of each, which is what lets the
        // message and key be moved out.
        for (auto w : {expiry(n, now), tagged(n), outside(n)}) {
            if (w) {
                out.push_back(std::move(*w));
            }
        }
    };
    visit(picture.hub);
    for (const VpnNode& n : picture.nodes) {
        visit(n);
    }
    return out;
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended.
asio::awaitable<std::expected<void, Error>> write_warnings(pg::Pool pool, events::Bus bus,
                                                           std::vector<Warning> warnings,
                                                           Instant now) {
    if (warnings.empty()) {
        co_return std::expected<void, Error>{};
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error(tx.error()));
    }
    events::AfterCommit signals(bus);
    for (const Warning& w : warnings) {
        const std::string kind(stored(w.kind));
        std::optional<pg::Timestamp> expiry;
        if (w.key_expiry) {
            // PostgreSQL keeps microseconds, so finer digits are floored here and the same expiry
            // gives the same value at each read.
            expiry = std::chrono::floor<std::chrono::microseconds>(*w.key_expiry);
        }
        const pg::Timestamp written = std::chrono::floor<std::chrono::microseconds>(now);
        auto inserted = co_await tx->query(kInsert, w.node_key, kind, expiry, written);
        if (!inserted) {
            // One failed insert ends the whole batch before the commit, including the warnings
            // handled earlier in the loop.
            co_return std::unexpected(Error(inserted.error()));
        }
        if (inserted->empty()) {
            continue;  // written at an earlier read
        }
        events::NewEvent event;
        event.at = now;
        event.severity = w.severity;
        event.source = events::Source::Vpn;
        event.actor = events::ActorKind::Hub;
        if (w.device) {
            event.device = events::EventDevice{w.device->id, w.device->name};
        }
        event.message = w.message;
        auto recorded = co_await events::record(*tx, signals, event);
        if (!recorded) {
            co_return std::unexpected(Error(recorded.error()));
        }
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error(committed.error()));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::vpn::warnings
