/*
 * Collects what the metrics page shows and joins it in memory. take runs the reads one after
 * another, devices first because their ids select the standings and checks, whose ids in turn
 * select heartbeats and uptime tallies; the first failure ends it with an error, so no partial
 * page is built. assemble then works on the finished Reads without touching the database,
 * resolving statuses and putting checks in device order. One instant serves maintenance, uptime
 * windows and day counts.
 */
#include "fleet/checks/exposition/snapshot.hpp"

#include <algorithm>
#include <limits>

#include "fleet/checks/store.hpp"
#include "fleet/checks/uptime.hpp"
#include "fleet/devices/store.hpp"

namespace hub::fleet::checks::exposition::snapshot {

namespace asio = boost::asio;

namespace {

// The lateral part fetches the newest heartbeat of each id, and the cross join drops an id that
// has none, so such a check gets no response time.
constexpr std::string_view kLatest =
    "SELECT c.id, h.at, h.status, h.response_time_ms, h.message FROM unnest($1::uuid[]) AS "
    "c(id) CROSS JOIN LATERAL ( SELECT at, status, response_time_ms, message FROM "
    "checks.heartbeats WHERE check_id = c.id ORDER BY at DESC LIMIT 1) h";

// The renderer pairs its window labels with these by index alone, so the two lists must change
// together.
constexpr std::array<uptime::UptimeWindow, 3> kWindows = {
    uptime::UptimeWindow::Day, uptime::UptimeWindow::Week, uptime::UptimeWindow::Month};

// A stored certificate date is not enough to show it: an HTTP check must also have an https URL,
// so no date appears for a plain http address.
bool shows_certificate(const store::rows::Check& c) {
    if (c.type() == config::CheckType::Tls) {
        return true;
    }
    if (c.type() == config::CheckType::Http) {
        const std::string& url = std::get<config::HttpConfig>(c.config.value).url;
        return url.size() >= 8 &&
               (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
    }
    return false;
}

model::CheckSample sample(const store::rows::Check& check, const devices::Device& device,
                          const std::vector<status::Standing>& standings, const Reads& reads) {
    model::CheckSample s;
    // A check without a standing of its own keeps the default status Unknown.
    auto own = std::find_if(standings.begin(), standings.end(),
                            [&](const status::Standing& st) { return st.id == check.id; });
    if (own != standings.end()) {
        s.status =
            status::shown(*own, standings, status::cover_test(&device, device.id, reads.active));
    }
    s.id = check.id;
    s.name = check.name;
    s.check_type = check.type();
    s.device = model::DeviceIdentity{device.id, device.name, device.site_id};
    if (auto r = reads.responses.find(check.id); r != reads.responses.end()) {
        s.response_ms = r->second;
    }
    for (std::size_t w = 0; w < kWindows.size(); ++w) {
        if (auto r = reads.uptime[w].find(check.id); r != reads.uptime[w].end()) {
            s.uptime[w] = r->second;
        }
    }
    if (check.cert_not_after && shows_certificate(check)) {
        s.certificate_days_left = days_left(*check.cert_not_after, reads.now);
    }
    if (check.domain_not_after && check.type() == config::CheckType::DomainExpiry) {
        s.domain_days_left = days_left(*check.domain_not_after, reads.now);
    }
    return s;
}

}  // namespace

std::int32_t days_left(Instant at, Instant now) {
    // Floor rounds towards the past: 36 hours ahead gives 1, 12 hours ahead 0, and one hour after
    // the date -1, where plain truncation would still say 0.
    const auto days = std::chrono::floor<std::chrono::days>(at - now).count();
    // Clamping precedes the cast, so a far date ends at the limit of the type instead of wrapping.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        days, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

model::Snapshot assemble(const Reads& reads) {
    std::vector<DeviceId> ids;
    for (const auto& d : reads.devices) {
        ids.push_back(d.id);
    }
    const auto statuses = status::by_device(ids, reads.standings, reads.devices, reads.active);
    std::unordered_map<DeviceId, std::vector<status::Standing>> grouped;
    for (const auto& s : reads.standings) {
        grouped[s.device].push_back(s);
    }
    std::unordered_map<DeviceId, std::size_t> position;
    for (std::size_t i = 0; i < reads.devices.size(); ++i) {
        position.emplace(reads.devices[i].id, i);
    }
    // Stands in for the list of a device without standings; sample takes it by reference, so
    // neither case copies.
    static const std::vector<status::Standing> kNone;
    std::vector<std::pair<std::size_t, model::CheckSample>> placed;
    for (const auto& check : reads.checks) {
        auto at = position.find(check.device_id);
        if (at == position.end()) {
            continue;
        }
        auto own = grouped.find(check.device_id);
        placed.emplace_back(at->second, sample(check, reads.devices[at->second],
                                               own == grouped.end() ? kNone : own->second, reads));
    }
    // Stability keeps the read order of checks within one device: positions 1, 0, 1 become 0, 1, 1
    // with the first and third check still in that order.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    model::Snapshot out;
    for (auto& [pos, s] : placed) {
        out.checks.push_back(std::move(s));
    }
    for (const auto& d : reads.devices) {
        auto s = statuses.find(d.id);
        out.devices.push_back(
            model::DeviceSample{model::DeviceIdentity{d.id, d.name, d.site_id},
                                s == statuses.end() ? model::Status::Unknown : s->second});
    }
    return out;
}

asio::awaitable<std::expected<model::Snapshot, Error>> take(pg::Pool pool, Instant now) {
    Reads reads;
    reads.now = now;
    auto all = co_await devices::list(pool);
    if (!all) {
        // Errors of the device and maintenance areas are wrapped to keep their cause, while the
        // store already returns this area's type.
        Error e = Error::of(Error::Kind::Devices);
        e.devices = std::move(all.error());
        co_return std::unexpected(std::move(e));
    }
    reads.devices = std::move(*all);
    std::vector<DeviceId> ids;
    for (const auto& d : reads.devices) {
        ids.push_back(d.id);
    }
    const maintenance::UtcInstant at = now;
    auto active = co_await maintenance::active_targets(pool, at);
    if (!active) {
        Error e = Error::of(Error::Kind::Maintenance);
        e.maintenance = std::move(active.error());
        co_return std::unexpected(std::move(e));
    }
    reads.active = std::move(*active);
    auto standings = co_await store::standings(pool, ids);
    if (!standings) {
        co_return std::unexpected(std::move(standings.error()));
    }
    reads.standings = std::move(*standings);
    auto checks = co_await store::by_devices(pool, ids);
    if (!checks) {
        co_return std::unexpected(std::move(checks.error()));
    }
    reads.checks = std::move(*checks);
    std::vector<CheckId> check_ids;
    for (const auto& c : reads.checks) {
        check_ids.push_back(c.id);
    }
    auto latest = co_await pool.query(kLatest, check_ids);
    if (!latest) {
        co_return std::unexpected(Error::of_database(std::move(latest.error())));
    }
    for (const pg::Row& row : *latest) {
        auto v = row.as<CheckId, pg::Timestamp, std::string, std::optional<std::int32_t>,
                        std::optional<std::string>>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        const auto& ms = std::get<3>(*v);
        // A negative time is dropped, since the cast to unsigned would turn -1 into 4294967295.
        if (ms && *ms >= 0) {
            reads.responses.emplace(std::get<0>(*v), static_cast<std::uint32_t>(*ms));
        }
    }
    for (std::size_t w = 0; w < kWindows.size(); ++w) {
        const uptime::Instant end = now;
        auto tallies = co_await store::uptime::check_tallies(
            pool, uptime::resolution(kWindows[w]), check_ids, uptime::start(kWindows[w], end), end);
        if (!tallies) {
            co_return std::unexpected(std::move(tallies.error()));
        }
        for (const auto& [id, tally] : *tallies) {
            // A tally that yields no ratio leaves the map without an entry, and the page then has
            // no line for that window.
            if (auto r = uptime::ratio(tally)) {
                reads.uptime[w].emplace(id, *r);
            }
        }
    }
    co_return assemble(reads);
}

}  // namespace hub::fleet::checks::exposition::snapshot
