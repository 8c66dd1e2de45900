/*
 * Turns an agent token into the device's name and turn, or a reason to stop. The token's device is
 * looked up first, then its record and metrics source; only then is the address turn swapped for
 * the device's.
 */
#include "fleet/metrics/ingest/admission.hpp"

#include "fleet/devices/store.hpp"
#include "fleet/metrics/ingest/store.hpp"

namespace hub::fleet::metrics::ingest::admission {

boost::asio::awaitable<std::expected<Admitted, Stop>> admit(AgentState state,
                                                            agent_core::wire::Digest token,
                                                            AddressTurn address, Instant now) {
    std::string name;
    DeviceId device;
    {
        // The enclosing block ends the permit's life before the device turn is asked for.
        auto permit = co_await state.turns.request();
        if (!permit) {
            co_return std::unexpected(Stop::busy());
        }
        auto found = co_await store::agent_of(state.pool, token, stamp(now));
        if (!found) {
            co_return std::unexpected(Stop::failed(std::move(found.error())));
        }
        if (!*found) {
            co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused));
        }
        device = **found;
        auto record = co_await devices::get(state.pool, device);
        if (!record) {
            // The token can outlive its device, so a missing device is a refusal and not a
            // failure. Refusals from here on carry the device's id.
            if (record.error().kind == devices::Error::Kind::NotFound) {
                co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused, device));
            }
            co_return std::unexpected(Stop::failed(Error::of_devices(std::move(record.error()))));
        }
        if (record->remote.metrics_source != devices::MetricsSource::Agent) {
            co_return std::unexpected(Stop::refused(RefusalCode::TokenRefused, device));
        }
        name = std::move(record->name);
    }
    address.release();
    // There is no wait here: a turn that cannot be had means busy.
    auto turn = state.turns.device(device);
    if (!turn) {
        co_return std::unexpected(Stop::busy());
    }
    co_return Admitted{std::move(name), std::move(*turn)};
}

}  // namespace hub::fleet::metrics::ingest::admission
