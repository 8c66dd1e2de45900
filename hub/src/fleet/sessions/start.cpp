#include "fleet/sessions/start.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/store.hpp"
#include "fleet/sessions/wake.hpp"
#include "fleet/trust/store.hpp"
#include "guac_protocol/connect.hpp"

namespace hub::fleet::sessions::start {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::start"};

constexpr std::string_view kLimitStatement =
    "SELECT session_limit FROM devices.devices WHERE id = $1";
constexpr std::string_view kStartLock =
    "select pg_advisory_xact_lock(hashtextextended('sessions.start:' || $1::text, 0))";

struct Bound {
    std::string_view field;
    std::int64_t low;
    std::int64_t high;
};
constexpr Bound kWidth{"display.widthPx", 1, 8192};
constexpr Bound kHeight{"display.heightPx", 1, 8192};
constexpr Bound kDpi{"display.dpi", 48, 480};

std::optional<std::uint32_t> within(std::int64_t value, const Bound& b,
                                    std::vector<api_errors::FieldError>& problems) {
    if (value < b.low || value > b.high) {
        problems.push_back(api_errors::FieldError::make(
            b.field, fmt::format("Enter a value from {} to {}.", b.low, b.high)));
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<pg::Error> given_up(const devices::Error& e) {
    if (e.kind != devices::Error::Kind::Database) {
        return std::nullopt;
    }
    return pg::given_up(e.database);
}

std::optional<pg::Error> given_up(const trust::Error& e) {
    if (const auto* d = std::get_if<pg::Error>(&e.kind)) {
        return pg::given_up(*d);
    }
    if (const auto* in_devices = std::get_if<devices::Error>(&e.kind)) {
        return given_up(*in_devices);
    }
    if (const auto* in_events = std::get_if<events::Error>(&e.kind)) {
        return pg::given_up(in_events->database);
    }
    return std::nullopt;
}

Error devices_error(const devices::Error& e) {
    Error carried = Error::carrying(Error::Kind::Devices, devices::describe(e));
    carried.given_up = given_up(e);
    return carried;
}

Error trust_error(const trust::Error& e) {
    Error carried =
        Error::carrying(Error::Kind::Trust, trust::display(e) + ": " + trust::source_text(e));
    carried.given_up = given_up(e);
    return carried;
}

namespace {

asio::awaitable<Result<void>> trust_missing(pg::Pool pool, const devices::Device& device,
                                            Protocol protocol) {
    if (protocol == Protocol::Ssh) {
        auto key = co_await trust::host_key(pool, device.id);
        if (!key) {
            co_return std::unexpected(trust_error(key.error()));
        }
        if (!*key) {
            co_return std::unexpected(Error::of_conflict(Conflict::of(Conflict::Kind::NoHostKey)));
        }
        co_return Result<void>{};
    }
    if (protocol == Protocol::Rdp) {
        const auto& rdp = device.remote.rdp;
        if (rdp.security == devices::RdpSecurity::Rdp || rdp.ignore_certificate) {
            co_return Result<void>{};
        }
        std::vector<DeviceId> one{device.id};
        auto certificates = co_await trust::server_certificates(pool, std::move(one));
        if (!certificates) {
            co_return std::unexpected(trust_error(certificates.error()));
        }
        if (certificates->empty()) {
            co_return std::unexpected(
                Error::of_conflict(Conflict::of(Conflict::Kind::NoServerCertificate)));
        }
    }
    co_return Result<void>{};
}

std::optional<Conflict> switched_off(const devices::Device& device, Protocol protocol) {
    switch (protocol) {
        case Protocol::Ssh:
            if (!device.ssh.enabled) {
                return Conflict::of(Conflict::Kind::SshDisabled);
            }
            break;
        case Protocol::Rdp:
            if (!device.remote.rdp.enabled) {
                return Conflict::of(Conflict::Kind::RdpDisabled);
            }
            break;
        case Protocol::Vnc:
            if (!device.remote.vnc.enabled) {
                return Conflict::of(Conflict::Kind::VncDisabled);
            }
            break;
    }
    return std::nullopt;
}

asio::awaitable<Result<void>> first_limit_check(pg::Pool pool, DeviceId device) {
    auto conn = co_await pool.acquire();
    if (!conn) {
        co_return std::unexpected(store::database(conn.error()));
    }
    co_return co_await limit::check(*conn, device);
}

// A committed row the hub cannot hand out any more is ended at once.
asio::awaitable<Result<void>> end_unissued(pg::Pool pool, live::Live live, SessionId id,
                                           SessionEnd how, const live::ActingOperator& by) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    auto ended = co_await end::end_row(*tx, id, how, by);
    if (!ended) {
        co_await tx->rollback();
        co_return std::unexpected(std::move(ended.error()));
    }
    if (auto done = co_await tx->commit(); !done) {
        co_return std::unexpected(store::database(done.error()));
    }
    if (*ended) {
        live.publish_change(SessionChange{std::move(**ended)});
    }
    co_return Result<void>{};
}

// The row and its audit entry, in the start's transaction.
asio::awaitable<Result<Session>> write_start(pg::Executor tx, const store::NewSession& row,
                                             const events::Operator& op) {
    auto inserted = co_await store::insert(tx, row);
    if (!inserted) {
        co_return inserted;
    }
    boost::json::object change;
    change["deviceId"] = row.device_id.to_string();
    change["deviceName"] = row.device_name;
    change["protocol"] = stored(row.protocol);
    const events::NewAudit entry{
        op,
        row.started_at,
        row.client_addr,
        events::AuditAction::Start,
        events::AuditTarget::record(events::AuditTarget::Kind::Session, row.id),
        std::move(change)};
    if (auto written = co_await events::audit(tx, entry); !written) {
        co_return std::unexpected(end::events_error(written.error()));
    }
    co_return inserted;
}

}  // namespace

asio::awaitable<Result<devices::Device>> find_device(pg::Pool pool, DeviceId id) {
    auto device = co_await devices::get(pool, id);
    if (!device) {
        if (device.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(Error::not_found(Missing{id}));
        }
        co_return std::unexpected(devices_error(device.error()));
    }
    co_return std::move(*device);
}

std::expected<live::Display, std::vector<api_errors::FieldError>> checked_display(
    const RequestedDisplay& display) {
    std::vector<api_errors::FieldError> problems;
    auto width = within(display.width_px, kWidth, problems);
    auto height = within(display.height_px, kHeight, problems);
    auto dpi = within(display.dpi, kDpi, problems);
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    live::Display out;
    out.width_px = *width;
    out.height_px = *height;
    out.dpi = *dpi;
    return out;
}

std::optional<api_errors::FieldError> host_problem(std::string_view host,
                                                   const targets::AddressPolicy& policy) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return std::nullopt;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (policy.permits(address)) {
        return std::nullopt;
    }
    return api_errors::FieldError::make("host", kHostRefused);
}

namespace limit {

asio::awaitable<Result<void>> check(pg::Executor db, DeviceId device) {
    auto rows = co_await db.query(kLimitStatement, device);
    if (!rows) {
        co_return std::unexpected(Error::carrying_database(Error::Kind::Devices, rows.error()));
    }
    if (rows->empty()) {
        co_return std::unexpected(Error::not_found(Missing{device}));
    }
    auto stored_limit = rows->front().get<std::optional<std::int32_t>>(0);
    if (!stored_limit) {
        co_return std::unexpected(
            Error::carrying_database(Error::Kind::Devices, stored_limit.error()));
    }
    if (!*stored_limit) {
        co_return Result<void>{};
    }
    const std::int32_t limit = **stored_limit;
    if (limit < 1 || limit > 255) {
        co_return std::unexpected(Error::carrying(
            Error::Kind::Devices, fmt::format("the stored session limit {} is not valid", limit)));
    }
    auto live = co_await store::live_count(db, device);
    if (!live) {
        co_return std::unexpected(std::move(live.error()));
    }
    if (*live >= limit) {
        co_return std::unexpected(Error::of_conflict(Conflict::of(Conflict::Kind::SessionLimit)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> check_locked(pg::Executor tx, DeviceId device) {
    const std::string key = device.to_string();
    if (auto locked = co_await tx.execute(kStartLock, key); !locked) {
        co_return std::unexpected(store::database(locked.error()));
    }
    co_return co_await check(tx, device);
}

}  // namespace limit

namespace waking {

asio::awaitable<Wake> wake(pg::Pool pool, const Waking& waking, DeviceId device, Instant now,
                           events::ActorKind actor) {
    if (!waking.bus) {
        co_return std::unexpected(std::string("no event bus to record the wake on"));
    }
    const events::Bus bus = *waking.bus;
    auto woken =
        co_await sessions::wake::wake(pool, waking.vault, waking.policy, bus, device, now, actor);
    if (!woken) {
        co_return std::unexpected(sessions::wake::describe(woken.error()));
    }
    co_return Wake{};
}

asio::awaitable<Result<bool>> sent(pg::Pool pool, const Waking& waking,
                                   const devices::Device& device, Instant now,
                                   events::ActorKind actor) {
    if (!waking.device_down || !device.remote.mac_address) {
        co_return false;
    }
    auto relay = co_await devices::wake_relay(pool, device.site_id);
    if (!relay) {
        co_return std::unexpected(devices_error(relay.error()));
    }
    if (!*relay) {
        co_return false;
    }
    auto woken = co_await wake(pool, waking, device.id, now, actor);
    if (!woken) {
        const std::string id = device.id.to_string();
        logger.warn("the session starts without a Wake-on-LAN packet",
                    {{"device", id}, {"error", woken.error()}});
        co_return false;
    }
    co_return true;
}

}  // namespace waking

asio::awaitable<Result<tickets::Ticket>> start(const StartRequest& request, pg::Pool pool,
                                               clock::SharedClock clock, live::Live live,
                                               const events::Operator& op,
                                               boost::asio::ip::address client) {
    auto device = co_await find_device(pool, request.device);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    std::vector<api_errors::FieldError> problems;
    auto host = host_problem(device->host, live.policy());
    auto display = checked_display(request.display);
    if (!display) {
        problems = std::move(display.error());
    }
    if (host) {
        problems.push_back(std::move(*host));
    }
    if (!problems.empty()) {
        co_return std::unexpected(Error::validation(std::move(problems)));
    }
    if (auto off = switched_off(*device, request.protocol)) {
        co_return std::unexpected(Error::of_conflict(*off));
    }
    if (auto trusted = co_await trust_missing(pool, *device, request.protocol); !trusted) {
        co_return std::unexpected(std::move(trusted.error()));
    }
    const Instant sweep_at = clock->now();
    if (auto swept = co_await end::sweep(pool, live, sweep_at); !swept) {
        co_return std::unexpected(std::move(swept.error()));
    }
    if (live.is_full()) {
        co_return std::unexpected(Error::unavailable());
    }
    if (auto first = co_await first_limit_check(pool, request.device); !first) {
        co_return std::unexpected(std::move(first.error()));
    }
    bool wake_sent = false;
    if (request.waking) {
        const Instant wake_at = clock->now();
        auto woken = co_await waking::sent(pool, *request.waking, *device, wake_at, op.actor.kind);
        if (!woken) {
            co_return std::unexpected(std::move(woken.error()));
        }
        wake_sent = *woken;
    }
    const Instant started_at = clock->now();
    auto token = tickets::random_token();
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    const SessionId id = SessionId::make();
    live::Display checked = *display;
    if (request.display.timezone &&
        guac_protocol::connect::is_zone_name(*request.display.timezone)) {
        checked.timezone = request.display.timezone;
    }
    const Instant expires_at = started_at + tickets::kTicketLifetime;

    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(store::database(tx.error()));
    }
    if (auto limited = co_await limit::check_locked(*tx, request.device); !limited) {
        co_return std::unexpected(std::move(limited.error()));
    }
    const store::NewSession row{id,    request.device, device->name, request.protocol,
                                op.id, op.name,        client,       started_at};
    auto session = co_await write_start(*tx, row, op);
    if (!session) {
        co_return std::unexpected(std::move(session.error()));
    }
    live::PendingTicket ticket{op,     id,         request.device, request.protocol,
                               client, expires_at, checked,        wake_sent};
    if (!live.issue(token->hash(), std::move(ticket))) {
        co_return std::unexpected(Error::unavailable());
    }
    if (auto done = co_await tx->commit(); !done) {
        // Should the commit have taken effect after all, the held ticket
        // lets a later sweep end the row.
        if (auto back = live.withdraw(id)) {
            std::vector<live::PendingTicket> held;
            held.push_back(std::move(*back));
            live.restore(std::move(held));
        }
        co_return std::unexpected(store::database(done.error()));
    }
    const live::Live::Published published = live.publish_start(*session);
    if (published != live::Live::Published::Sent) {
        // Stopping: the stop has the ticket, and the row ends "hub_shutdown"
        // now (or has by the stop). No longer pending: a sweep took the
        // ticket before the row was visible to it, so it is ended here.
        const bool stopping = published == live::Live::Published::ShuttingDown;
        const SessionEnd how{started_at, stopping ? EndReason::HubShutdown : EndReason::Timeout};
        const live::ActingOperator by{stopping ? op : events::Operator::by_hub(op), started_at,
                                      client};
        if (auto ended = co_await end_unissued(pool, live, id, how, by); !ended) {
            co_return std::unexpected(std::move(ended.error()));
        }
        co_return std::unexpected(Error::unavailable());
    }
    tickets::Ticket out;
    out.session_id = id;
    out.token = std::string(token->text());
    out.tunnel_path = std::string(tunnel_path(request.protocol));
    out.expires_at = expires_at;
    out.wake_sent = wake_sent;
    co_return out;
}

}  // namespace hub::fleet::sessions::start
