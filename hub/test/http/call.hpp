#pragma once

// Calls a served router in-process: the exchange is made here the way the
// listener makes it (head, peer, a body reader that honours the limit).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>

#include "http/router.hpp"

namespace hub::http::testing {

struct Call {
    beast::http::verb method = beast::http::verb::get;
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Peer peer{asio::ip::make_address("127.0.0.1"), false, false};
};

inline Exchange exchange_for(const Call& call) {
    Exchange exchange;
    exchange.head.method(call.method);
    exchange.head.target(call.target);
    exchange.head.version(11);
    for (const auto& [name, value] : call.headers) {
        exchange.head.insert(name, value);
    }
    exchange.peer = call.peer;
    exchange.read_body =
        [body = call.body](
            std::size_t limit) -> asio::awaitable<std::expected<std::string, BodyError>> {
        if (body.size() > limit) {
            co_return std::unexpected(BodyError::TooLarge);
        }
        co_return body;
    };
    return exchange;
}

// Gives the exchange's body at once, as a connection that holds it whole
// does; body() is then never asked.
inline void give_body_at_once(Exchange& exchange, std::string body) {
    exchange.body_now = [body = std::move(body), taken = false](std::size_t limit,
                                                                BodyUse use) mutable {
        if (taken) {
            use(std::unexpected(BodyError::Unreadable));
        } else if (body.size() > limit) {
            use(std::unexpected(BodyError::TooLarge));
        } else {
            use(std::string_view(body));
        }
        taken = true;
        return true;
    };
}

// Runs the call on a fresh io_context until the router answers.
inline Response call(const Service& service, const Call& call) {
    asio::io_context io;
    Exchange exchange = exchange_for(call);
    // Handlers may wait on work of other executors (file reads): keep the
    // loop running until the answer is there.
    auto guard = asio::make_work_guard(io);
    Response response;
    std::exception_ptr failure;
    asio::co_spawn(io, service(exchange), [&](std::exception_ptr e, Response r) {
        failure = e;
        response = std::move(r);
        guard.reset();
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return response;
}

inline std::string header(const Response& response, beast::http::field field) {
    auto it = response.find(field);
    return it == response.end() ? std::string("<absent>") : std::string(it->value());
}

inline std::string header(const Response& response, std::string_view name) {
    auto it = response.find(name);
    return it == response.end() ? std::string("<absent>") : std::string(it->value());
}

}  // namespace hub::http::testing
