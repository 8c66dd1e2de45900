/*
 * Runs the endless read loop and turns each read into a published picture. read_and_publish starts
 * the broker task, awaits the mesh status meanwhile, then waits for the broker up to a deadline
 * set at the start; choose settles the broker's state and view, and build_picture adds the
 * inventory from the database. A failed status or database read ends in keep_stale, while a broker
 * failure still allows a fresh picture. The feed's latest picture serves as memory for choose,
 * carry and the broker log; State adds only the failing flag.
 */
#include "fleet/vpn/reader.hpp"

#include <boost/asio/this_coro.hpp>
#include <set>
#include <variant>

#include "fleet/checks/store.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/vpn/localapi.hpp"
#include "fleet/vpn/picture.hpp"
#include "fleet/vpn/warnings.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::vpn::reader {

namespace {

namespace asio = boost::asio;
using model::BrokerState;
using model::Picture;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::vpn::reader"};

// What the broker read gave: its view, its failure, or no broker at all.
struct NotConfigured {};
using BrokerRead = std::variant<broker::BrokerView, Error, NotConfigured>;
using Nodes = std::expected<broker::BrokerView, Error>;

// Takes the broker by value so that the task owns its copy, as it may outlive the read that
// started it.
asio::awaitable<Nodes> nodes_of(broker::Broker broker) {
    co_return co_await broker.nodes_if_free();
}

// Waits for the broker task until the deadline; the task runs on past it,
// holding the turn, and its late answer is dropped.
asio::awaitable<BrokerRead> broker_answer(std::optional<runtime::Task<Nodes>> task,
                                          std::chrono::steady_clock::time_point deadline) {
    if (!task) {
        co_return NotConfigured{};
    }
    // The deadline was set before the status read, so time spent there is already used up: with a
    // 10 second wait and a status that took 4, 6 remain. A deadline already past gives zero, not a
    // negative wait.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    auto joining = task->join();
    auto joined = co_await runtime::timeout(left, std::move(joining));
    // No answer in time is BrokerBusy, which choose treats differently from a failure of the
    // broker itself.
    if (!joined || !*joined) {
        co_return Error::of(Error::Kind::BrokerBusy);
    }
    if (!**joined) {
        co_return (**joined).error();
    }
    co_return std::move(***joined);
}

struct Chosen {
    BrokerState state = BrokerState::NotSet;
    std::optional<broker::BrokerView> view;
};

// A busy broker keeps the state and view of the last picture, so one slow answer does not blank
// the broker's part. Without a previous picture there is nothing to keep, and busy falls through
// to Failed. The view is copied because the caller still needs the read for log_broker_change.
Chosen choose(const BrokerRead& read, const feed::Shared& previous) {
    if (std::holds_alternative<NotConfigured>(read)) {
        return {BrokerState::NotSet, std::nullopt};
    }
    if (const auto* view = std::get_if<broker::BrokerView>(&read)) {
        return {BrokerState::Ready, *view};
    }
    const Error& e = std::get<Error>(read);
    if (e.kind == Error::Kind::BrokerBusy && previous) {
        return {previous->broker, previous->broker_view};
    }
    if (e.kind == Error::Kind::NotInstalled) {
        return {BrokerState::NotInstalled, std::nullopt};
    }
    return {BrokerState::Failed, std::nullopt};
}

// Logs only when the outcome flips: fail, fail, succeed gives one warning and one info line.
void log_change(const std::optional<Error>& failure, bool failing) {
    if (failure && !failing) {
        logger.warn("VPN status read failed", {{"job", kJob}, {"fault", fault(*failure)}});
    } else if (!failure && failing) {
        logger.info("VPN status read again", {{"job", kJob}});
    }
}

void log_broker_change(std::optional<BrokerState> before, BrokerState now, const BrokerRead& read) {
    const Error* e = std::get_if<Error>(&read);
    if (!before) {
        if (e != nullptr) {
            logger.warn("VPN broker read failed", {{"job", kJob}, {"fault", fault(*e)}});
        }
        return;
    }
    // A busy broker with a previous picture ends here, because choose repeated the old state. A
    // change to NotSet passes this test but logs nothing, as the read then holds neither a view
    // nor an error.
    if (*before == now) {
        return;
    }
    if (std::holds_alternative<broker::BrokerView>(read)) {
        logger.info("VPN broker read again", {{"job", kJob}});
    } else if (e != nullptr) {
        logger.warn("VPN broker read failed", {{"job", kJob}, {"fault", fault(*e)}});
    }
}

// status is held by reference across the database awaits, so the caller must keep it alive until
// this coroutine has finished.
asio::awaitable<std::expected<Picture, Error>> build_picture(pg::Pool pool,
                                                             const peers::Status& status,
                                                             Chosen chosen, model::Instant now) {
    auto devices = co_await devices::list(pool);
    if (!devices) {
        co_return std::unexpected(Error(std::move(devices.error())));
    }
    auto sites = co_await devices::store::list_sites(pool);
    if (!sites) {
        co_return std::unexpected(Error(std::move(sites.error())));
    }
    std::vector<std::pair<model::SiteId, Network>> pairs;
    for (const devices::Site& s : *sites) {
        pairs.emplace_back(s.id, Network{s.subnet.address, s.subnet.prefix});
    }
    std::vector<model::DeviceId> routers = picture::router_devices(status, pairs, *devices);
    std::set<model::DeviceId> has_ping;
    // Without a serving router no ping check can matter, so the query is skipped and has_ping
    // stays empty.
    if (!routers.empty()) {
        auto checks = co_await checks::store::by_devices(pool, std::move(routers));
        if (!checks) {
            co_return std::unexpected(Error(std::move(checks.error())));
        }
        for (const auto& c : *checks) {
            // A paused check does not count, so a router whose ping checks are all paused is shown
            // as having none.
            if (!c.paused &&
                std::holds_alternative<checks::config::TailscalePing>(c.config.value)) {
                has_ping.insert(c.device_id);
            }
        }
    }
    // input only borrows pairs, the devices, has_ping and the view; they are locals or parameters
    // here and outlive the build call.
    const picture::BuildInput input{status,      pairs, *devices,    has_ping,
                                    chosen.view, now,   chosen.state};
    co_return picture::build(input);
}

asio::awaitable<void> run(std::string proxy, Reading reading, Timing timing) {
    State state;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await runtime::sleep_until(next);
        const auto fired = std::chrono::steady_clock::now();
        co_await read_and_publish(proxy, reading, timing, state);
        // Counted from the start of the read, so its length does not add to the period: with 60
        // seconds, a read of 5 leaves a pause of 55. After a read of 70 the next starts at once,
        // and the missed tick is not made up.
        next = fired + timing.period;
        // A late tick fires at once and the schedule restarts from it.
        const auto ended = std::chrono::steady_clock::now();
        if (ended > next) {
            next = ended;
        }
    }
}

}  // namespace

// Works on a copy, so the picture already handed out is not changed. One that is stale already is
// not published again.
void keep_stale(const feed::Feed& feed) {
    const feed::Shared latest = feed.latest();
    if (!latest || !latest->fresh) {
        return;
    }
    Picture stale = *latest;
    stale.fresh = false;
    feed.publish(std::move(stale));
}

asio::awaitable<void> read_and_publish(std::string proxy, Reading reading, Timing timing,
                                       State& state) {
    const model::Instant now = reading.clock->now();
    const auto broker_deadline = std::chrono::steady_clock::now() + timing.broker_wait;
    std::optional<runtime::Task<Nodes>> broker_task;
    if (reading.broker) {
        auto executor = co_await asio::this_coro::executor;
        // Started before the status read so that the two overlap; awaiting them one after the
        // other below then costs no extra time.
        broker_task.emplace(runtime::spawn(executor, nodes_of(*reading.broker)));
    }
    auto reading_status = localapi::status(proxy, timing.status_limit);
    auto status = co_await std::move(reading_status);
    auto answering = broker_answer(std::move(broker_task), broker_deadline);
    BrokerRead broker_read = co_await std::move(answering);
    const feed::Shared previous = reading.feed.latest();
    Chosen chosen = choose(broker_read, previous);

    std::optional<Error> failure;
    if (!status) {
        failure = status.error();
        keep_stale(reading.feed);
    } else {
        // Saved for the log call, because chosen is moved into build_picture on the next line.
        const BrokerState state_now = chosen.state;
        auto building = build_picture(reading.pool, *status, std::move(chosen), now);
        auto built = co_await std::move(building);
        if (!built) {
            failure = built.error();
            keep_stale(reading.feed);
        } else {
            log_broker_change(previous ? std::optional(previous->broker) : std::nullopt, state_now,
                              broker_read);
            Picture picture =
                previous ? picture::carry(*previous, std::move(*built)) : std::move(*built);
            // The due warnings are worked out before publish takes the picture away, and after
            // carry, so they see what is published.
            auto due = warnings::due(picture, now);
            reading.feed.publish(std::move(picture));
            auto writing = warnings::write_warnings(reading.pool, reading.bus, std::move(due), now);
            auto written = co_await std::move(writing);
            // The fresh picture is already out by now; a failed write marks the read as failing
            // but does not make the picture stale.
            if (!written) {
                failure = written.error();
            }
        }
    }
    log_change(failure, state.failing);
    state.failing = failure.has_value();
}

std::optional<runtime::Task<void>> spawn_reader(asio::any_io_executor executor,
                                                std::optional<std::string> proxy, Reading reading,
                                                Timing timing) {
    if (!proxy) {
        return std::nullopt;
    }
    return runtime::spawn(std::move(executor), run(std::move(*proxy), std::move(reading), timing));
}

}  // namespace hub::fleet::vpn::reader
