/*
 * Moves a ping check that is down and never had an answer to a TCP check of its device's SSH port,
 * or marks it as tried when that port does not answer either. The facts are read and filtered
 * first, then the port is probed with no transaction open, and only then does one of two writers
 * run under a row lock that tests the facts again. Both writers set repair_tried_at, and both the
 * filter and the lock demand that it is null, so a check gets one decision for as long as that
 * column stays set. The naming and wording rules touch no database.
 */
#include "fleet/checks/scheduler/repair.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "fleet/checks/probe/probe.hpp"
#include "fleet/checks/scheduler/attempt.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "json/write.hpp"

namespace hub::fleet::checks::scheduler::repair {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

// The answered column has three values. The CASE has no ELSE, so a check that is no candidate
// gives NULL; a candidate gives true if its status or a single row in the minute, hour, day or
// heartbeat tables shows it up or degraded, and false otherwise. The column order must match Facts
// and the type list in run.
constexpr std::string_view kFacts =
    "SELECT type, config, name, status, failures, interval_seconds, retries, "
    "retry_interval_seconds, degraded_threshold_ms, invert, paused, operator_edited, "
    "repair_tried_at, CASE WHEN type = 'icmp' AND NOT operator_edited AND repair_tried_at IS NULL "
    "AND NOT paused AND NOT invert THEN (status IN ('up', 'degraded') OR EXISTS (SELECT 1 FROM "
    "checks.uptime_minute u WHERE u.check_id = c.id AND (u.up_count > 0 OR u.degraded_count > "
    "0)) OR EXISTS (SELECT 1 FROM checks.uptime_hour u WHERE u.check_id = c.id AND (u.up_count > "
    "0 OR u.degraded_count > 0)) OR EXISTS (SELECT 1 FROM checks.uptime_day u WHERE u.check_id = "
    "c.id AND (u.up_count > 0 OR u.degraded_count > 0)) OR EXISTS (SELECT 1 FROM "
    "checks.heartbeats h WHERE h.check_id = c.id AND h.status IN ('up', 'degraded'))) END AS "
    "answered FROM checks.checks c WHERE c.id = $1";
// Repeats the conditions that may have changed while the port was being probed. Config and name
// must still equal what was read, so an operator's edit in between leaves no row to match. FOR
// UPDATE keeps the row locked until the transaction ends.
constexpr std::string_view kGuard =
    "SELECT 1 FROM checks.checks WHERE id = $1 AND type = 'icmp' AND config = $2 AND name = $3 "
    "AND NOT operator_edited AND repair_tried_at IS NULL AND NOT paused AND status = 'down' FOR "
    "UPDATE";
// The check's own row is left out, so its present name does not count as taken.
constexpr std::string_view kNamesBeside =
    "SELECT name FROM checks.checks WHERE device_id = $1 AND id <> $2";
// Status and failures start afresh because they were earned by ping. The attempt time serves as
// both the due time and the tried mark, so the new TCP check is due without waiting out an
// interval.
constexpr std::string_view kSwitch =
    "UPDATE checks.checks SET type = $2, config = $3, name = $4, status = 'unknown', failures = "
    "0, next_due_at = $5, repair_tried_at = $5, updated_at = now() WHERE id = $1";
// Only the mark is set: the check stays a ping check with its status and due time as they were.
constexpr std::string_view kGiveUp = "UPDATE checks.checks SET repair_tried_at = $2 WHERE id = $1";

// Used for the trial probe and also stored in the new check's config, so the check runs with the
// timeout that just succeeded.
constexpr std::uint32_t kProbeTimeoutMs = 5000;
// Counted in characters, not bytes.
constexpr std::size_t kNameLimit = 200;

struct Seen {
    std::string name;
    std::optional<config::CheckConfig> config;
    // The config JSON as the row holds it, kept beside the parsed form because the guard compares
    // it with the column.
    pg::Json stored;
    hub::status::Status status = hub::status::Status::Unknown;
    std::uint32_t failures = 0;
    std::uint32_t retries = 0;
    bool invert = false;
    bool paused = false;
    bool edited = false;
    bool tried = false;
    // Empty when the query did not judge the check a candidate, which is not the same as false.
    std::optional<bool> answered;
};

using Facts = std::tuple<std::string, pg::Json, std::string, std::string, std::int32_t,
                         std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool, bool, bool,
                         std::optional<pg::Timestamp>, std::optional<bool>>;

// Takes the row by value and moves strings out of it. Interval, retry and degraded threshold are
// range-checked but not kept, so a row with a bad value there is refused as well.
std::expected<Seen, Error> seen_of(Facts f) {
    auto& [type, config, name, status, failures, interval, retries, retry, degraded, invert, paused,
           edited, tried, answered] = f;
    if (interval < 0 || retries < 0 || retries > 255 || retry < 0 || degraded < 0) {
        return std::unexpected(Error::of_database(store::rows::out_of_range()));
    }
    auto s = store::rows::status_of(status);
    if (!s) {
        return std::unexpected(Error::of_database(std::move(s.error())));
    }
    // Must come before the cast below: -1 would turn into 4294967295 and look like a check that
    // had used up its retries.
    if (failures < 0) {
        return std::unexpected(Error::of_database(store::rows::out_of_range()));
    }
    Seen out;
    // Has to run before the next line, which moves the JSON away.
    out.config = store::rows::config_of(type, config);
    out.stored = std::move(config);
    out.name = std::move(name);
    out.status = *s;
    out.failures = static_cast<std::uint32_t>(failures);
    out.retries = static_cast<std::uint32_t>(retries);
    out.invert = invert;
    out.paused = paused;
    out.edited = edited;
    out.tried = tried.has_value();
    out.answered = answered;
    return out;
}

events::NewEvent event(const devices::Device& device, Instant at, events::Severity severity,
                       std::string message) {
    events::NewEvent e;
    e.at = std::chrono::time_point_cast<events::Instant::duration>(at);
    e.severity = severity;
    e.source = events::Source::Check;
    e.actor = events::ActorKind::Hub;
    e.device = events::EventDevice{device.id, device.name};
    e.message = std::move(message);
    return e;
}

// Begins, takes the guard, runs `write`, records the event and commits; a
// missing guard row ends it silently.
template <class Write>
asio::awaitable<void> guarded(std::shared_ptr<const attempt::Context> c, const Due& due,
                              const Seen& seen, Write write) {
    auto tx = co_await c->pool.begin();
    if (!tx) {
        attempt::warn(due, "the repair cannot be written", "database error");
        co_return;
    }
    auto locked = co_await tx->query(kGuard, due.id, seen.stored, seen.name);
    if (!locked) {
        attempt::warn(due, "the repair cannot be written", "database error");
        co_return;
    }
    if (locked->empty()) {
        // An empty result means the check was changed, paused, recovered or deleted since the
        // facts were read. Nothing has been written, so the rollback's own result does not matter.
        auto undone = co_await tx->rollback();
        (void)undone;
        co_return;
    }
    // The writer returns its event instead of recording it, so the row change and the event are
    // committed together or not at all.
    auto written = co_await write(*tx);
    if (!written) {
        attempt::warn(due, "the repair cannot be written", written.error());
        co_return;
    }
    events::AfterCommit signals(c->bus ? *c->bus : events::Bus(1));
    auto recorded = co_await events::record(*tx, signals, *written);
    if (!recorded) {
        attempt::warn(due, "the repair cannot be written", events::display(recorded.error()));
        co_return;
    }
    auto done = co_await events::commit(*tx, signals);
    if (!done) {
        attempt::warn(due, "the repair cannot be written", "database error");
    }
}

}  // namespace

namespace rule {

bj::value method(std::string_view name, const config::CheckConfig& c) {
    bj::object o;
    o["type"] = c.type().sql();
    // The config passes through its own serializer and back into a JSON value, so the audit entry
    // nests it as an object and not as quoted text.
    o["config"] = bj::parse(json::write(c.serialize()));
    o["name"] = name;
    return o;
}

bj::value audit_change(std::string_view before_name, const config::CheckConfig& before,
                       std::string_view after_name, const config::CheckConfig& after) {
    bj::object o;
    o["repairedBy"] = "hub";
    o["before"] = method(before_name, before);
    o["after"] = method(after_name, after);
    return o;
}

// Tries ever longer names until one is free on the device. For port 22 and an old name "Ping"
// these are "SSH port", "SSH port (was Ping)", "SSH port (was Ping) 2" and so on; port 2222 starts
// from "SSH port 2222".
std::string repaired_name(std::uint16_t port, std::string_view old_name,
                          const std::vector<std::string>& others) {
    const auto taken = [&](const std::string& n) {
        return std::find(others.begin(), others.end(), n) != others.end();
    };
    const std::string base = port == 22 ? "SSH port" : "SSH port " + std::to_string(port);
    if (!taken(base)) {
        return base;
    }
    // Cut by characters, not bytes: an old name may hold any UTF-8.
    const auto first = [](const std::string& text, std::size_t n) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. With n = 2,
            // "aéb" is cut at index 3, before "b", so both bytes of "é" stay together.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                if (count == n) {
                    return text.substr(0, i);
                }
                ++count;
            }
        }
        return text;
    };
    // The cut takes from the end: with port 22 an old name of 185 characters just fits, and a
    // longer one loses the closing bracket first.
    const std::string candidate = first(base + " (was " + std::string(old_name) + ")", kNameLimit);
    if (!taken(candidate)) {
        return candidate;
    }
    for (unsigned n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        // Room for the suffix is cut off first, so " 2" leaves 198 characters. Its byte length
        // equals its character count because it is plain ASCII. Each number gives a different name
        // and the list is finite, so the loop ends.
        const std::string tried = first(candidate, kNameLimit - suffix.size()) + suffix;
        if (!taken(tried)) {
            return tried;
        }
    }
}

std::string repaired_message(std::string_view device, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return "Ping never answered on " + std::string(device) + "; SSH port " + p +
           " does, so its check now uses TCP " + p + ".";
}

}  // namespace rule

asio::awaitable<void> run(std::shared_ptr<const attempt::Context> context, Due due, Instant at,
                          bool covered) {
    // Silence during maintenance proves nothing about the method, and an inverted check counts it
    // as success. Both are known here without a query.
    if (covered || due.invert) {
        co_return;
    }
    auto rows = co_await context->pool.query(kFacts, due.id);
    if (!rows) {
        attempt::warn(due, "the repair facts cannot be read", "database error");
        co_return;
    }
    if (rows->empty()) {
        co_return;
    }
    auto facts = (*rows)[0]
                     .as<std::string, pg::Json, std::string, std::string, std::int32_t,
                         std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool, bool, bool,
                         std::optional<pg::Timestamp>, std::optional<bool>>();
    if (!facts) {
        attempt::warn(due, "the repair facts cannot be read", "database error");
        co_return;
    }
    auto seen = seen_of(std::move(*facts));
    if (!seen) {
        attempt::warn(due, "the repair facts cannot be read", describe(seen.error()));
        co_return;
    }
    // Comparing an optional with false is also unequal when it is empty, so only a definite "never
    // answered" passes. Failures must exceed the retries: with 3 retries the third failure still
    // stops here and the fourth goes on.
    if (!seen->config || seen->config->type() != config::CheckType::Icmp ||
        seen->answered != false || seen->edited || seen->invert || seen->paused ||
        seen->status != hub::status::Status::Down || seen->failures <= seen->retries ||
        seen->tried) {
        co_return;
    }
    auto device = co_await fleet::devices::get(context->pool, due.device_id);
    if (!device) {
        attempt::warn(due, "the device of a repair cannot be read",
                      fleet::devices::describe(device.error()));
        co_return;
    }
    // Stays empty when SSH is disabled for the device or the port does not answer; both lead to
    // giving up.
    std::optional<std::uint16_t> answering;
    if (device->ssh.enabled) {
        const std::uint16_t port = device->ssh.port;
        probe::ProbeEnv env(context->probing.policy,
                            std::chrono::time_point_cast<clock::Instant::duration>(at));
        env.names = context->probing.names;
        const config::CheckConfig tcp{config::Tcp{port, kProbeTimeoutMs}};
        // Probing before the transaction begins means that a slow port, up to the 5000 ms timeout,
        // holds no row lock.
        auto probing = probe::probe(device->host, tcp, std::move(env), nullptr);
        const probe::outcome::ProbeResult result = co_await std::move(probing);
        if (result.ok) {
            answering = port;
        }
    }
    using Written = std::expected<events::NewEvent, std::string>;
    if (answering) {
        const std::uint16_t port = *answering;
        const config::CheckConfig tcp{config::Tcp{port, kProbeTimeoutMs}};
        const Seen& s = *seen;
        // Captures locals by reference, which is sound only because guarded is awaited in this
        // same scope. Do not hand this coroutine to a detached task.
        auto write = [&](pg::Transaction& tx) -> asio::awaitable<Written> {
            auto names = co_await tx.query(kNamesBeside, due.device_id, due.id);
            if (!names) {
                co_return std::unexpected(std::string("database error"));
            }
            std::vector<std::string> others;
            for (const pg::Row& r : *names) {
                auto n = r.get<std::string>(0);
                if (!n) {
                    co_return std::unexpected(std::string("database error"));
                }
                others.push_back(std::move(*n));
            }
            const std::string name = rule::repaired_name(port, s.name, others);
            const std::string type(tcp.type().sql());
            const pg::Json stored = store::rows::stored_config(tcp);
            auto updated = co_await tx.execute(kSwitch, due.id, type, stored, name, at);
            if (!updated) {
                co_return std::unexpected(std::string("database error"));
            }
            // The hub is the operator here and no client request exists, so the loopback address
            // fills the address field. The entry shares the transaction with the switch and holds
            // name and config from before and after it.
            events::NewAudit entry{
                events::Operator::hub(),
                std::chrono::time_point_cast<events::Instant::duration>(at),
                boost::asio::ip::make_address("127.0.0.1"),
                events::AuditAction::Update,
                events::AuditTarget::record(events::AuditTarget::Kind::Check, due.id),
                rule::audit_change(s.name, *s.config, name, tcp)};
            auto audited = co_await events::audit(tx, entry);
            if (!audited) {
                co_return std::unexpected(events::display(audited.error()));
            }
            co_return event(*device, at, events::Severity::Info,
                            rule::repaired_message(device->name, port));
        };
        co_await guarded(context, due, s, write);
        co_return;
    }
    // Writes no audit entry, since the check's type, config and name stay the same; the warning
    // event tells the operator.
    auto give_up = [&](pg::Transaction& tx) -> asio::awaitable<Written> {
        auto updated = co_await tx.execute(kGiveUp, due.id, at);
        if (!updated) {
            co_return std::unexpected(std::string("database error"));
        }
        co_return event(
            *device, at, events::Severity::Warning,
            "Ping never answered on " + device->name + ", and no connection port answers either.");
    };
    co_await guarded(context, due, *seen, give_up);
}

}  // namespace hub::fleet::checks::scheduler::repair
