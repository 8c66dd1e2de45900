#pragma once

// One VPN change through the broker: the broker call and, once the broker
// confirmed it, its audit entry in a transaction of its own, both in a task
// that runs to its end even when the request that started it goes away.
// Also what the VPN mutations share about the broker: whether there is one,
// its node list as last read, and how its failures reach the operator.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/vpn/broker/broker.hpp"
#include "fleet/vpn/model.hpp"
#include "graphql/execution.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::vpn::graphql::change {

namespace asio = boost::asio;

// Writes one entry in a transaction of its own; INTERNAL on any failure.
asio::awaitable<api_errors::Result<void>> write(pg::Pool pool, events::Trail trail,
                                                events::TrailEntry entry);

// The operator's answer to a failed broker call; input-like refusals name
// the blamed field, or are the hub's own fault without one.
api_errors::ApiError broker_error(const Error& error, std::optional<std::string_view> blamed);
// Logs "VPN broker call failed" with the fault and gives UNAVAILABLE.
api_errors::ApiError unavailable(const Error& error, std::string_view message);

// A copy of the hub's broker client sharing its turn; UNAVAILABLE without one.
api_errors::Result<broker::Broker> broker_of(const ::graphql::ResolveContext& ctx);
// The broker's nodes and policy sites from the newest picture.
api_errors::Result<broker::BrokerView> roster(const ::graphql::ResolveContext& ctx);

events::TrailEntry key_made(std::optional<std::string> site, const broker::NewKey& key);
events::TrailEntry node_changed(events::AuditAction action, const broker::Registered& node,
                                std::optional<std::uint64_t> broker_node);
events::TrailEntry route_approved(const std::string& site, const Network& route,
                                  const model::VpnNode& router, std::uint64_t broker_node);

template <class T>
using EntryMaker = std::function<events::TrailEntry(const T&)>;

namespace detail {

template <class T>
asio::awaitable<api_errors::Result<T>> run(broker::Broker broker, broker::Request request,
                                           std::optional<std::string> blamed, pg::Pool pool,
                                           events::Trail trail, EntryMaker<T> make) {
    auto calling = broker.call<T>(std::move(request));
    auto called = co_await std::move(calling);
    if (!called) {
        co_return std::unexpected(broker_error(called.error(), blamed));
    }
    events::TrailEntry entry = make(*called);
    auto writing = write(std::move(pool), std::move(trail), std::move(entry));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return std::move(*called);
}

}  // namespace detail

// Starts the change as a task of its own and waits for it; cancelling the
// wait leaves the task running.
template <class T>
asio::awaitable<api_errors::Result<T>> broker_change(const ::graphql::ResolveContext& ctx,
                                                     broker::Broker broker, broker::Request request,
                                                     std::optional<std::string> blamed,
                                                     EntryMaker<T> make) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto executor = co_await asio::this_coro::executor;
    auto task = runtime::spawn(
        executor, detail::run<T>(std::move(broker), std::move(request), std::move(blamed),
                                 pool->get(), std::move(*trail), std::move(make)));
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    if (!joined) {
        co_return std::unexpected(
            api_errors::internal(std::string("the VPN change task ended: ") +
                                 std::string(runtime::display(joined.error()))));
    }
    co_return std::move(*joined);
}

}  // namespace hub::fleet::vpn::graphql::change
