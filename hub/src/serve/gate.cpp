/*
 * Turns the access layer's edge into the three plain functions the listener calls: a verdict on a
 * connection, a note of an unnamed link stream, and the reply to a request. All of them hold
 * copies of one edge, which is made before the services move on to the routes.
 */
#include "serve/gate.hpp"

#include <string>
#include <utility>
#include <variant>

#include "fleet/access/layer.hpp"
#include "http/router.hpp"
#include "routes.hpp"
#include "schema/schema.hpp"

namespace hub::serve::gate {

namespace {

namespace events = fleet::events;
namespace layer = fleet::access::layer;

// Made outside the coroutines that use them: GCC 12 copies closures that
// live in a coroutine frame bitwise, which breaks their captured handles.
std::function<asio::awaitable<void>()> write_refusal(layer::Edge edge,
                                                     layer::RefusalRecord record) {
    return [edge, record]() -> asio::awaitable<void> { co_await edge.write(record); };
}

std::function<asio::awaitable<void>()> report_failure(layer::Edge edge,
                                                      fleet::access::AccessError error) {
    // A coroutine lambda reads its captures through the closure object, so whoever runs this
    // function must keep it alive until the awaitable has finished.
    return [edge, error]() -> asio::awaitable<void> {
        edge.unavailable(error);
        co_return;
    };
}

}  // namespace

Built build(schema::Dependencies services) {
    layer::Edge edge(*services.pool, *services.bus,
                     [clock = services.clock] { return clock->now(); });
    Built built;
    built.connection = [edge](const asio::ip::address& client) -> asio::awaitable<Judgement> {
        auto verdict = co_await edge.verdict("connection", client);
        if (std::holds_alternative<layer::Permitted>(verdict)) {
            co_return Judgement{};
        }
        if (auto* refused = std::get_if<layer::Refused>(&verdict)) {
            co_return Judgement{Judgement::Verdict::Refused,
                                write_refusal(edge, std::move(refused->record))};
        }
        // Neither permitted nor refused leaves only a failed check, which is reported through the
        // edge instead of being written as a refusal.
        co_return Judgement{Judgement::Verdict::Failed,
                            report_failure(edge, std::get<layer::Failed>(verdict).error)};
    };
    built.unnamed = [edge]() -> asio::awaitable<void> { co_await edge.write(edge.unnamed()); };
    // The service's own reply is the answer: no frame around it.
    built.routes = [service = routes::all_routes(std::move(services), edge).service()](
                       http::Exchange& exchange) { return service.reply(exchange); };
    return built;
}

}  // namespace hub::serve::gate
