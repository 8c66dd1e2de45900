#pragma once

// What the serving sequence builds around the request gate: the gate itself
// (with its refusal events written to the event log), the accept loops'
// per-connection verdict, and the route table behind admission. Kept apart
// from the listener so that each side sees only the other's plain functions.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "clock.hpp"
#include "config.hpp"
#include "fleet/events/bus.hpp"
#include "http/exchange.hpp"
#include "pg/pool.hpp"
#include "schema/schema.hpp"

namespace hub::serve::gate {

namespace asio = boost::asio;

using Now = std::function<std::chrono::system_clock::time_point()>;

// The verdict of the gate on one connection, and what runs after a refused
// stream was closed (may be empty).
struct Judgement {
    enum class Verdict { Permitted, Refused, Failed };
    Verdict verdict = Verdict::Permitted;
    std::function<asio::awaitable<void>()> after;
};

struct Built {
    std::function<asio::awaitable<Judgement>(const asio::ip::address&)> connection;
    std::function<asio::awaitable<void>()> unnamed;  // a link stream that named no device
    std::function<http::Reply(http::Exchange&)> routes;
};

// The gate from the shared services (their pool, bus and clock must be set),
// and the hub's whole route table with admission as its outermost layer.
Built build(schema::Dependencies services);

}  // namespace hub::serve::gate
