/*
 * Carries a push from its token to the metrics feed. serve_push moves the address turn into
 * pushed, which admits the token, reads and checks the batch, writes it under a permit and calls
 * publish if samples were new. A step that fails comes back as a Stop, which serve_push hands to
 * stopped for the answer. By the time publish runs the batch is stored, so a failure there is
 * logged and the agent still gets its 204.
 */
#include "fleet/metrics/ingest/push.hpp"

#include <algorithm>

#include "agent_core/points/batch.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/ingest/admission.hpp"
#include "fleet/metrics/ingest/batch.hpp"
#include "fleet/metrics/ingest/credential.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "fleet/metrics/ingest/samples.hpp"
#include "fleet/metrics/metrics.hpp"

namespace hub::fleet::metrics::ingest::push {

namespace {

namespace asio = boost::asio;
namespace points = agent_core::points;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::ingest"};

Gpu gpu_of(const points::BatchGpu& g) {
    return Gpu{static_cast<std::int32_t>(g.index), g.name, g.vendor, g.has_vram};
}

// What was new, with the device's readings at the newest instant; a read
// that fails is logged and nothing is published.
asio::awaitable<void> publish(AgentState state, DeviceId device, samples::Rows rows) {
    // Must come before front() below, which is undefined on an empty vector.
    if (rows.values.empty()) {
        co_return;
    }
    agent_core::wire::Instant newest = rows.values.front().at;
    // Scans the whole list, so the rows may come in any order of time.
    for (const auto& v : rows.values) {
        newest = std::max(newest, v.at);
    }
    const metrics::Instant at(newest);
    std::vector<DeviceId> wanted(1, device);
    auto reading = metrics::readings(state.pool, std::move(wanted), at);
    auto read = co_await std::move(reading);
    if (!read) {
        logger.error("an agent batch could not be published",
                     {{"fault", metrics::fault_name(read.error())}});
        co_return;
    }
    MetricsAdded item;
    item.device_id = device.to_string();
    item.at = at;
    // Samples at the newest instant alone go into the item. With values at 10:00:00, 10:00:10 and
    // 10:00:10, the last two are announced and the first is left to the store.
    for (const auto& v : rows.values) {
        if (v.at == newest) {
            item.samples.push_back(MetricSample{v.sample.kind, v.sample.label, v.sample.value});
        }
    }
    auto found = read->find(device);
    if (found != read->end()) {
        item.readings = std::move(found->second);
    } else {
        // Without readings for the device the item still goes out, with empty readings dated to
        // the same instant.
        item.readings.at = at;
    }
    state.feed.publish(std::move(item));
}

// Everything after the address turn.
asio::awaitable<std::expected<void, Stop>> pushed(AgentState state, http::Request& request,
                                                  AddressTurn address, Instant now) {
    auto presented = credential::bearer(request.head());
    if (!presented) {
        co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused));
    }
    auto admitting = admission::admit(state, presented->digest(), std::move(address), now);
    auto admitted = co_await std::move(admitting);
    if (!admitted) {
        co_return std::unexpected(std::move(admitted.error()));
    }
    // From here on the device is known and refusals name it, so the throttle counts them by
    // device; the token refusal above can be counted by address alone.
    const DeviceId device = admitted->turn.key();
    auto body = co_await routes::read_body(state, request, routes::kPushBodyLimit);
    if (!body) {
        co_return std::unexpected(Stop::refused(body.error(), device));
    }
    auto batch = points::Batch::read(body->view());
    body->wipe();
    if (!batch) {
        co_return std::unexpected(Stop::refused(RefusalCode::Malformed, device));
    }
    auto checked = points::Batch::check(std::move(*batch), device.bytes, now);
    if (!checked) {
        co_return std::unexpected(Stop::refused(checked.error(), device));
    }
    batch::Input input{device,
                       admitted->name,
                       presented->digest(),
                       now,
                       samples::rows(checked->points),
                       std::nullopt,
                       std::nullopt,
                       std::move(checked->inventory)};
    // A list the agent did not send stays nullopt, while one sent empty becomes an empty vector,
    // so the write can tell "not reported" from "none there". The drives below follow the same
    // rule.
    if (checked->gpus) {
        input.gpus.emplace();
        for (const auto& g : *checked->gpus) {
            input.gpus->push_back(gpu_of(g));
        }
    }
    if (checked->drives) {
        input.drives.emplace();
        for (auto& d : *checked->drives) {
            // A drive that drive_from turns down is skipped, and the rest of the batch goes on.
            if (auto drive = points::drive_from(std::move(d))) {
                input.drives->push_back(std::move(*drive));
            }
        }
    }
    // Admission and the input have both taken their digest by now, so the clear text is dropped
    // before the waits for the permit and the database.
    presented->wipe_text();
    auto permit = co_await state.turns.request();
    if (!permit) {
        co_return std::unexpected(Stop::busy());
    }
    // The permit is held through the write and the publication's read, and
    // goes back before the device turn, which was taken first.
    samples::Rows published = input.rows;
    // The input is moved away here, which is why the rows for the publication were copied
    // beforehand.
    auto writing = batch::write(state.pool, state.bus, std::move(input));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return std::unexpected(Stop::failed(std::move(written.error())));
    }
    // The write checks the token and the device again in its transaction, so a push that was
    // admitted can still be refused here, for instance when the token was replaced in between.
    if (written->refused) {
        co_return std::unexpected(Stop::refused(*written->refused, device));
    }
    // A batch sent a second time adds no new samples, so stored is 0: the agent gets its 204 and
    // the feed stays quiet.
    if (written->stored > 0) {
        auto publishing = publish(state, device, std::move(published));
        co_await std::move(publishing);
    }
    co_return std::expected<void, Stop>{};
}

}  // namespace

asio::awaitable<http::Response> serve_push(AgentState state, http::Request& request) {
    auto arrival = routes::arrive(state, request);
    if (!arrival) {
        co_return std::move(arrival.error());
    }
    // Only the turn is moved out of the arrival; its address and time stay valid for the refusal
    // below.
    auto work = pushed(state, request, std::move(arrival->turn), arrival->now);
    auto done = co_await std::move(work);
    if (!done) {
        auto answered = stopped(state, AgentRoute::Push, arrival->address, arrival->now,
                                std::move(done.error()));
        co_return co_await std::move(answered);
    }
    // Beast writes HTTP/1.1 as 11.
    http::Response r{boost::beast::http::status::no_content, 11};
    co_return r;
}

}  // namespace hub::fleet::metrics::ingest::push
