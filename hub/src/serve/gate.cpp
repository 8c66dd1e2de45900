#include "serve/gate.hpp"

#include <string>
#include <utility>
#include <variant>

#include "fleet/access/layer.hpp"
#include "http/router.hpp"
#include "routes.hpp"
#include "schema/schema.hpp"

// GCC 12 mistakes the coroutine frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hub::serve::gate {

namespace {

namespace events = fleet::events;
namespace layer = fleet::access::layer;

// The hub's route table, built from the shared services; admission is its
// outermost layer.
http::Router route_table(std::shared_ptr<const config::Config> config, const pg::Pool& pool,
                         events::Bus bus, clock::SharedClock clock, layer::Edge edge) {
    schema::Dependencies services;
    services.config = std::move(config);
    services.pool = pool;
    services.clock = std::move(clock);
    services.bus = std::move(bus);
    return routes::all_routes(std::move(services), std::move(edge));
}

// Made outside the coroutines that use them: GCC 12 copies closures that
// live in a coroutine frame bitwise, which breaks their captured handles.
std::function<asio::awaitable<void>()> write_refusal(layer::Edge edge,
                                                     layer::RefusalRecord record) {
    return [edge, record]() -> asio::awaitable<void> { co_await edge.write(record); };
}

std::function<asio::awaitable<void>()> report_failure(layer::Edge edge,
                                                      fleet::access::AccessError error) {
    return [edge, error]() -> asio::awaitable<void> {
        edge.unavailable(error);
        co_return;
    };
}

}  // namespace

Built build(std::shared_ptr<const config::Config> config, const pg::Pool& pool, events::Bus bus,
            clock::SharedClock clock) {
    layer::Edge edge(pool, bus, [clock] { return clock->now(); });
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
        co_return Judgement{Judgement::Verdict::Failed,
                            report_failure(edge, std::get<layer::Failed>(verdict).error)};
    };
    built.unnamed = [edge]() -> asio::awaitable<void> { co_await edge.write(edge.unnamed()); };
    built.routes =
        [service = route_table(std::move(config), pool, std::move(bus), std::move(clock), edge)
                       .service()](http::Exchange& exchange) -> asio::awaitable<http::Response> {
        co_return co_await service(exchange);
    };
    return built;
}

}  // namespace hub::serve::gate
