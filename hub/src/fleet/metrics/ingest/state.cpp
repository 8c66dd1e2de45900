/*
 * Turns the early end of a request into its HTTP answer. stopped looks at which kind of Stop it
 * was given: a refusal goes to refuse, which offers it to the recorder before answering, a failure
 * goes to unavailable, and a busy stop is answered at once.
 */
#include "fleet/metrics/ingest/state.hpp"

#include "fleet/events/process_log.hpp"

namespace hub::fleet::metrics::ingest {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::ingest"};

}  // namespace

boost::asio::awaitable<http::Response> refuse(AgentState state, RefusedRequest refusal,
                                              Instant now) {
    // Copied out first, because the refusal is moved into the recorder on the next line.
    const RefusalCode code = refusal.code;
    auto recorded = co_await state.recorder.record(std::move(refusal), now);
    if (!recorded) {
        logger.error("an agent refusal could not be written to the event log",
                     {{"error", describe(recorded.error())}});
    }
    co_return refusals::answer(code);
}

boost::asio::awaitable<http::Response> stopped(AgentState state, AgentRoute route, Address address,
                                               Instant now, Stop stop) {
    if (auto* r = std::get_if<Stop::Refused>(&stop.why)) {
        RefusedRequest refusal{address, r->device, route, r->code};
        auto answered = refuse(std::move(state), std::move(refusal), now);
        co_return co_await std::move(answered);
    }
    if (auto* f = std::get_if<Stop::Failed>(&stop.why)) {
        // The caller gets the same refusal code as for a busy stop; the error's description goes
        // to the log.
        co_return unavailable(f->error);
    }
    co_return refusals::answer(RefusalCode::Unavailable);
}

http::Response unavailable(const Error& error) {
    logger.error("an agent request could not be answered", {{"error", describe(error)}});
    return refusals::answer(RefusalCode::Unavailable);
}

}  // namespace hub::fleet::metrics::ingest
