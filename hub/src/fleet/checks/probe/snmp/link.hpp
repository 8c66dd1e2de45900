#pragma once

// The socket of one SNMP attempt: bound to the unspecified address of the
// agent's family, one request out per exchange, replies taken only from the
// agent's address and port, through one receive buffer that is wiped with
// the link.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/reply.hpp"

namespace hub::fleet::checks::probe::snmp {

// The largest request sent and the receive buffer: the largest UDP payload
// over IPv4.
inline constexpr std::size_t max_datagram = 65507;

template <class T>
struct Exchanged {
    T reply;
    std::chrono::nanoseconds elapsed;
};

class Link {
  public:
    using udp = boost::asio::ip::udp;

    // The first address of `host` the policy permits, with `port`.
    static boost::asio::awaitable<std::expected<Link, outcome::Failure>> open(std::string host,
                                                                              std::uint16_t port,
                                                                              ProbeEnv env);

    const outcome::IpAddr address() const { return target_.address(); }

    // Sends `request` once and reads datagrams from the agent until `decode`
    // gives a reply or a failure; foreign ones are dropped. The elapsed time
    // runs from just before the send.
    template <class Decode>
    auto exchange(ber::Bytes request, Decode decode) -> boost::asio::awaitable<std::expected<
        Exchanged<std::variant_alternative_t<0, std::invoke_result_t<Decode&, ber::Bytes>>>,
        outcome::Failure>>;

  private:
    Link(udp::socket socket, udp::endpoint target)
        : socket_(std::move(socket)),
          target_(target),
          buffer_(std::vector<std::uint8_t>(max_datagram, 0)) {}

    udp::socket socket_;
    udp::endpoint target_;
    ber::Buffer buffer_;
};

template <class Decode>
auto Link::exchange(ber::Bytes request, Decode decode) -> boost::asio::awaitable<std::expected<
    Exchanged<std::variant_alternative_t<0, std::invoke_result_t<Decode&, ber::Bytes>>>,
    outcome::Failure>> {
    using T = std::variant_alternative_t<0, std::invoke_result_t<Decode&, ber::Bytes>>;
    using Result = std::expected<Exchanged<T>, outcome::Failure>;
    namespace asio = boost::asio;
    if (request.size() > max_datagram) {
        co_return Result(std::unexpect, outcome::Reason::BadConfig);
    }
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    co_await socket_.async_send_to(asio::buffer(request.data(), request.size()), target_,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Result(std::unexpect, outcome::Failure::connect(ec));
    }
    auto space = buffer_.mutable_bytes();
    for (;;) {
        udp::endpoint from;
        const std::size_t n =
            co_await socket_.async_receive_from(asio::buffer(space.data(), space.size()), from,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return Result(std::unexpect, outcome::Failure::connect(ec));
        }
        if (from != target_) {
            continue;
        }
        auto decoded = decode(ber::Bytes(space.data(), n));
        if (auto* failure = std::get_if<outcome::Failure>(&decoded)) {
            co_return Result(std::unexpect, std::move(*failure));
        }
        if (std::holds_alternative<Foreign>(decoded)) {
            continue;
        }
        co_return Exchanged<T>{std::move(std::get<0>(decoded)),
                               std::chrono::steady_clock::now() - start};
    }
}

}  // namespace hub::fleet::checks::probe::snmp
