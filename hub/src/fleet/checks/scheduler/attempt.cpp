/*
 * Carries out one due check from start to finish. It reads the device, observes the target by the
 * check's type, decides whether maintenance covers the instant, records the attempt in a
 * transaction and, after the commit, publishes the heartbeat. A target that does not answer is
 * still a result to store, whereas an empty result means the hub could not do its own part. Such
 * failures leave no heartbeat and get a retry time instead. One instant from the caller serves
 * coverage, recording and back-off.
 */
#include "fleet/checks/scheduler/attempt.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fleet/checks/coverage.hpp"
#include "fleet/checks/probe/probe.hpp"
#include "fleet/checks/probe/snmp.hpp"
#include "fleet/checks/probe/ssh.hpp"
#include "fleet/checks/scheduler/repair.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/checks/store/writes.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/time.hpp"
#include "text.hpp"

namespace hub::fleet::checks::scheduler::attempt {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::scheduler::attempt"};

// stored() reads these columns by position; a change of order here needs the same change there.
constexpr std::string_view kHttpRow =
    "SELECT type, config, secrets_sealed FROM checks.checks WHERE id = $1";
// The row lock holds until the transaction ends, so secrets entered meanwhile cannot slip in
// between the check and the clearing. The column order matches the types listed in forget_moved.
constexpr std::string_view kSnmpLocked =
    "SELECT type, config, secrets_sealed, snmp_legacy_host, name FROM checks.checks WHERE id = "
    "$1 FOR UPDATE";
constexpr std::string_view kForgetSnmp =
    "UPDATE checks.checks SET secrets_sealed = NULL, snmp_legacy_host = NULL, updated_at = now() "
    "WHERE id = $1";
constexpr std::string_view kSnmpRow =
    "SELECT type, config, secrets_sealed, snmp_legacy_host FROM checks.checks WHERE id = $1";

using probe::outcome::Failure;
using probe::outcome::Reason;
using probe::outcome::ResultKind;

namespace rows = store::rows;

ProbeResult failed(Failure f) {
    return ProbeResult::failed(std::move(f));
}

// A secrets error as the result to store, or none (logged) when the check
// could not be read at all.
std::optional<ProbeResult> unopened(const Due& due, const Error& e) {
    switch (e.kind) {
        // These four are conditions of the check itself and become stored results; other errors,
        // such as a failed query, say nothing of the target and lead to a retry.
        case Error::Kind::Credentials:
            return failed(Reason::Secrets);
        case Error::Kind::Unreadable:
            return failed(Reason::BadConfig);
        case Error::Kind::SecretsUnbound:
            return failed(Reason::SecretsUnbound);
        case Error::Kind::SecretsForOtherHost:
            return failed(Reason::SecretsForOtherHost);
        default:
            warn(due, "the check secrets cannot be read", describe(e));
            return std::nullopt;
    }
}

// legacy_host is filled for SNMP alone, and an empty sealed means that the check has no stored
// secrets.
struct StoredSecrets {
    std::string type;
    pg::Json config;
    std::optional<pg::Bytes> sealed;
    std::optional<std::string> legacy_host;
};

asio::awaitable<std::expected<StoredSecrets, Error>> stored(pg::Pool pool, CheckId id, bool snmp) {
    const std::string_view sql = snmp ? kSnmpRow : kHttpRow;
    auto rows = co_await pool.query(sql, id);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(id));
    }
    const pg::Row& row = (*rows)[0];
    StoredSecrets out;
    auto type = row.get<std::string>(0);
    auto config = row.get<pg::Json>(1);
    auto sealed = row.get<std::optional<pg::Bytes>>(2);
    // This tests whether the three columns could be read, not whether they hold something: a NULL
    // secrets_sealed passes as an optional without a value.
    if (!type || !config || !sealed) {
        // The local rows does not hide the namespace alias here, because a name before :: is
        // looked up among namespaces and types only.
        co_return std::unexpected(Error::of_database(rows::out_of_range()));
    }
    out.type = std::move(*type);
    out.config = std::move(*config);
    out.sealed = std::move(*sealed);
    if (snmp) {
        auto host = row.get<std::optional<std::string>>(3);
        if (!host) {
            co_return std::unexpected(Error::of_database(std::move(host.error())));
        }
        out.legacy_host = std::move(*host);
    }
    co_return out;
}

probe::ProbeEnv env_of(const Context& c, Instant at) {
    probe::ProbeEnv env(c.probing.policy,
                        std::chrono::time_point_cast<clock::Instant::duration>(at));
    env.localapi = c.probing.localapi;
    env.names = c.probing.names;
    return env;
}

asio::awaitable<std::optional<ProbeResult>> observe_http(std::shared_ptr<const Context> c, Due due,
                                                         std::string host, probe::ProbeEnv env) {
    auto row = co_await stored(c->pool, due.id, false);
    if (!row) {
        co_return unopened(due, row.error());
    }
    auto config = rows::config_of(row->type, row->config);
    if (!config || config->type() != config::CheckType::Http) {
        co_return failed(Reason::BadConfig);
    }
    // An HTTP check may go without secrets; observe_snmp treats the same state as SecretMissing.
    if (!row->sealed) {
        auto bare = probe::probe(std::move(host), std::move(*config), std::move(env), nullptr);
        co_return co_await std::move(bare);
    }
    auto opened = store::sealed::open_http(
        *c->probing.vault, due.id, std::get<config::HttpConfig>(config->value), *row->sealed);
    if (!opened) {
        co_return unopened(due, opened.error());
    }
    // The probe gets a bare pointer, so this frame must own the secrets until the awaited probe
    // ends.
    auto secrets = std::make_shared<const config::secrets::HttpSecrets>(std::move(*opened));
    auto sealed = probe::probe(std::move(host), std::move(*config), std::move(env), secrets.get());
    co_return co_await std::move(sealed);
}

// Clears the SNMP secrets of a device that moved, once the locked row
// confirms the move, with a warning event for the operator in the same
// transaction. Anything else found under the lock changes nothing.
asio::awaitable<void> forget_moved(std::shared_ptr<const Context> c, Due due,
                                   devices::Device device) {
    const auto failed_to = [&](std::string_view error) {
        warn(due, "the SNMP secrets of a moved device cannot be removed", error);
    };
    // Failures from here on are logged and go no further: the caller reports SecretsForOtherHost
    // whether or not the clearing worked, and a later attempt can try again.
    auto tx = co_await c->pool.begin();
    if (!tx) {
        failed_to("database error");
        co_return;
    }
    auto rows = co_await tx->query(kSnmpLocked, due.id);
    if (!rows) {
        failed_to("database error");
        co_return;
    }
    if (rows->empty()) {
        failed_to(describe(Error::not_found(due.id)));
        co_return;
    }
    auto v = (*rows)[0]
                 .as<std::string, pg::Json, std::optional<pg::Bytes>, std::optional<std::string>,
                     std::string>();
    if (!v) {
        failed_to("database error");
        co_return;
    }
    auto& [type, stored_config, sealed, legacy_host, name] = *v;
    auto config = rows::config_of(type, stored_config);
    // The caller read the row without a lock, so type and secrets are tested afresh: the check may
    // have been changed since.
    if (!config || config->type() != config::CheckType::Snmp || !sealed) {
        co_return;
    }
    std::optional<std::string_view> legacy;
    if (legacy_host) {
        legacy = *legacy_host;
    }
    // Opening again with the locked values is the proof of the move. Success or any other error
    // ends the work without a commit.
    auto again = store::sealed::open_snmp(
        *c->probing.vault, due.id,
        store::sealed::SnmpTarget{std::get<config::SnmpConfig>(config->value), device.host},
        store::sealed::StoredSnmp{*sealed, legacy});
    if (again || again.error().kind != Error::Kind::SecretsForOtherHost) {
        co_return;  // entered again meanwhile
    }
    auto cleared = co_await tx->execute(kForgetSnmp, due.id);
    if (!cleared) {
        failed_to("database error");
        co_return;
    }
    events::NewEvent e;
    e.at = std::chrono::system_clock::now();
    e.severity = events::Severity::Warning;
    e.source = events::Source::Check;
    e.actor = events::ActorKind::Hub;
    e.device = events::EventDevice{device.id, device.name};
    e.message = schedule::moved_secrets_message(name, device.name);
    // Without a bus in the context a throwaway one takes its place, so record and commit run the
    // same way in both cases.
    events::AfterCommit signals(c->bus ? *c->bus : events::Bus(1));
    auto recorded = co_await events::record(*tx, signals, e);
    if (!recorded) {
        failed_to(events::display(recorded.error()));
        co_return;
    }
    // The clearing and its event are committed together; if the event cannot be recorded, this
    // point is not reached and the secrets stay in place.
    auto done = co_await events::commit(*tx, signals);
    if (!done) {
        failed_to("database error");
    }
}

asio::awaitable<std::optional<ProbeResult>> observe_snmp(std::shared_ptr<const Context> c, Due due,
                                                         devices::Device device,
                                                         probe::ProbeEnv env) {
    std::string host = device.host;
    auto row = co_await stored(c->pool, due.id, true);
    if (!row) {
        co_return unopened(due, row.error());
    }
    auto config = rows::config_of(row->type, row->config);
    if (!config || config->type() != config::CheckType::Snmp) {
        co_return failed(Reason::BadConfig);
    }
    if (!row->sealed) {
        co_return failed(Reason::SecretMissing);
    }
    // A reference into config, which therefore must stay alive and unmoved until the exchange has
    // ended.
    const auto& snmp = std::get<config::SnmpConfig>(config->value);
    std::optional<std::string_view> legacy;
    if (row->legacy_host) {
        legacy = *row->legacy_host;
    }
    auto opened =
        store::sealed::open_snmp(*c->probing.vault, due.id, store::sealed::SnmpTarget{snmp, host},
                                 store::sealed::StoredSnmp{*row->sealed, legacy});
    if (!opened) {
        // The clearing runs before the result is returned. Once it has worked, later attempts find
        // no sealed secrets and stop at SecretMissing until new ones are entered.
        if (opened.error().kind == Error::Kind::SecretsForOtherHost) {
            auto forgetting = forget_moved(c, due, device);
            co_await std::move(forgetting);
        }
        co_return unopened(due, opened.error());
    }
    // Sixteen bytes make the four request ids and the rest fills the salt from offset 16, so the
    // salt may take at most eight.
    std::array<std::uint8_t, 24> random{};
    // Without random bytes nothing is sent; the empty result leads to a retry, not to a failed
    // heartbeat for the device.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        warn(due, "the SNMP request ids cannot be drawn", "the random source failed");
        co_return std::nullopt;
    }
    probe::snmp::Draw draw;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t v = (std::uint32_t(random[4 * i]) << 24) |
                                (std::uint32_t(random[4 * i + 1]) << 16) |
                                (std::uint32_t(random[4 * i + 2]) << 8) | random[4 * i + 3];
        // The shift drops the lowest bit so that the id fits a non-negative int32: FF FF FF FF
        // gives 2147483647.
        draw.ids[i] = static_cast<std::int32_t>(v >> 1);
    }
    std::memcpy(draw.salt.data(), random.data() + 16, draw.salt.size());
    std::fill(random.begin(), random.end(), 0);
    // The configuration comes straight from the stored row, so it is validated before its timeout
    // is used and the exchange is built.
    if (!snmp.validate()) {
        co_return failed(Reason::BadConfig);
    }
    const std::chrono::milliseconds limit(snmp.timeoutMs);
    auto exchange =
        probe::snmp::observe(std::move(host), snmp, std::move(*opened), std::move(env), draw);
    // The limit spans the whole exchange, not a single request, and running out of time is a
    // result to store.
    auto done = co_await runtime::timeout(limit, std::move(exchange));
    if (!done) {
        co_return failed(Reason::TimedOut);
    }
    co_return std::move(*done);
}

asio::awaitable<std::optional<ProbeResult>> observe(std::shared_ptr<const Context> c, Due due,
                                                    devices::Device device, Instant at) {
    if (!due.config) {
        co_return failed(Reason::BadConfig);
    }
    probe::ProbeEnv env = env_of(*c, at);
    switch (due.config->type()) {
        // A push check that comes due is given NoPush without contacting the device, since its
        // reports come in through the push route.
        case config::CheckType::Push:
            co_return failed(Reason::NoPush);
        case config::CheckType::Http: {
            auto http = observe_http(c, due, device.host, std::move(env));
            co_return co_await std::move(http);
        }
        case config::CheckType::Snmp: {
            auto snmp = observe_snmp(c, due, device, std::move(env));
            co_return co_await std::move(snmp);
        }
        case config::CheckType::DomainExpiry: {
            const auto now = std::chrono::time_point_cast<clock::Instant::duration>(at);
            auto lookup = c->rdap.observe(std::get<config::DomainExpiry>(due.config->value), now);
            co_return co_await std::move(lookup);
        }
        case config::CheckType::Docker:
        case config::CheckType::Systemd: {
            probe::ssh::LinkServices link{c->pool, c->probing.vault, c->probing.policy};
            auto listing = probe::ssh::observe(std::move(link), device, *due.config);
            co_return co_await std::move(listing);
        }
        default:
            // Every other type goes through the probe frame's dispatch, so
            // a new probe kind needs no change here.
            auto probed = probe::probe(device.host, *due.config, std::move(env), nullptr);
            co_return co_await std::move(probed);
    }
}

}  // namespace

probe::rdap::Rdap hub_rdap(const targets::AddressPolicy& policy) {
    auto address = url::parse(probe::rdap::iana_bootstrap);
    // The address is a constant, so a parse failure cannot come from input or settings, and the
    // process ends at once.
    if (!address) {
        std::fputs("the bootstrap address is a URL\n", stderr);
        std::abort();
    }
    return probe::rdap::Rdap(probe::rdap::egress::Egress{policy, {}, {}}, std::move(*address));
}

void warn(const Due& due, std::string_view message, std::string_view error) {
    const std::string check = due.id.to_string();
    const std::string device = due.device_id.to_string();
    logger.warn(
        message,
        {{"domain", "checks"}, {"check_id", check}, {"device_id", device}, {"error", error}});
}

asio::awaitable<Attempted> attempt(std::shared_ptr<const Context> context, Due due, Instant at) {
    auto device = co_await fleet::devices::get(context->pool, due.device_id);
    if (!device) {
        warn(due, "the device of a due check cannot be read",
             fleet::devices::describe(device.error()));
        // The flag is handed to back_off as probed: false while no result has been reached, true
        // for the failures after observing.
        co_return Failed{false};
    }
    auto observing = observe(context, due, *device, at);
    auto result = co_await std::move(observing);
    if (!result) {
        co_return Failed{false};
    }
    bool covered = device->maintenance;
    // A device in maintenance is covered already, which saves reading the windows. A failure to
    // read them must not pass for uncovered, so it ends the attempt.
    if (!covered) {
        auto cover =
            co_await coverage::covered(context->pool, due.device_id, due.id, due.parent_id, at);
        if (!cover) {
            warn(due, "the maintenance windows cannot be read", describe(cover.error()));
            co_return Failed{true};
        }
        covered = cover->covered;
    }
    // Read before result is moved into observed. The reason is recognised by its message, so the
    // text must stay exactly what Failure gives for NoReply, or run starts no repair.
    const bool no_reply = !result->ok && result->message == Failure(Reason::NoReply).text();
    std::optional<std::string> domain;
    if (due.config && due.config->type() == config::CheckType::DomainExpiry) {
        domain = std::get<config::DomainExpiry>(due.config->value).domain;
    }
    // Opened after the probe and the coverage lookup, so the recording transaction does not stay
    // open while a slow target answers.
    auto tx = co_await context->pool.begin();
    if (!tx) {
        warn(due, "the heartbeat cannot be recorded", pg::describe(tx.error()));
        co_return Failed{true};
    }
    store::attempts::Observed observed{
        std::move(*result), std::move(*device), std::move(domain), at, covered, due.id};
    auto beat = co_await store::attempts::record_attempt(*tx, std::move(observed));
    if (!beat) {
        // The rollback's own outcome is ignored, because the error in beat is the one to report.
        auto undone = co_await tx->rollback();
        (void)undone;
        if (beat.error().kind == Error::Kind::NotFound) {
            const std::string check = due.id.to_string();
            logger.debug("the check was deleted", {{"domain", "checks"}, {"check_id", check}});
            // A deleted check needs no retry time, so this is Unrecorded and not Failed.
            co_return Unrecorded{};
        }
        warn(due, "the heartbeat cannot be recorded", describe(beat.error()));
        co_return Failed{true};
    }
    auto done = co_await tx->commit();
    if (!done) {
        warn(due, "the heartbeat cannot be recorded", pg::describe(done.error()));
        co_return Failed{true};
    }
    if (!*beat) {
        co_return Unrecorded{};
    }
    co_return Recorded{std::move(**beat), covered, no_reply};
}

asio::awaitable<Finished> run(std::shared_ptr<const Context> context, Due due, Instant at) {
    // next_due stays empty unless a beat was recorded; the retry time of a failure goes to the
    // database, not into this value.
    Finished finished{due.id, due.device_id, std::nullopt, due.interval_seconds};
    auto attempting = attempt(context, due, at);
    Attempted outcome = co_await std::move(attempting);
    if (auto* recorded = std::get_if<Recorded>(&outcome)) {
        const store::attempts::Beat& b = recorded->beat;
        if (context->bus) {
            std::optional<std::string> message;
            if (b.message) {
                message = text::clean(*b.message, probe::outcome::message_limit);
            }
            context->bus->publish(events::Signal{events::Signal::Heartbeat{
                due.id, due.device_id,
                events::Beat{b.at, b.status, b.response_time_ms, std::move(message)}}});
        }
        finished.next_due = b.next_due;
        // Repair needs an ICMP check whose status is down and whose probe got no reply;
        // check_status is tested here, not the status that was published.
        if (due.config && due.config->type() == config::CheckType::Icmp &&
            b.check_status == hub::status::Status::Down && recorded->no_reply) {
            auto repairing = repair::run(context, due, at, recorded->covered);
            co_await std::move(repairing);
        }
    } else if (auto* failure = std::get_if<Failed>(&outcome)) {
        const Instant retry = schedule::back_off(due, at, failure->probed);
        // The call gets the due time this run started from along with the retry. A failure to
        // store is logged, and finished is returned all the same.
        auto stored =
            co_await store::writes::set_next_due(context->pool, due.id, due.next_due_at, retry);
        if (!stored) {
            warn(due, "the retry time cannot be stored", describe(stored.error()));
        }
    }
    co_return finished;
}

}  // namespace hub::fleet::checks::scheduler::attempt
