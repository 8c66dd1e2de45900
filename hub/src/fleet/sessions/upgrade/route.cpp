#include "fleet/sessions/upgrade/route.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fleet/sessions/upgrade/writes.hpp"

namespace hub::fleet::sessions::upgrade {

namespace bh = boost::beast::http;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string_view trimmed(std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
    }
    return item;
}

}  // namespace

bool is_upgrade(const http::RequestHead& head) {
    if (!boost::beast::websocket::is_upgrade(head)) {
        return false;
    }
    auto version = head.find(bh::field::sec_websocket_version);
    auto key = head.find(bh::field::sec_websocket_key);
    return version != head.end() && version->value() == "13" && key != head.end() &&
           !key->value().empty();
}

bool offers(const http::RequestHead& head, std::string_view subprotocol) {
    auto [begin, end] = head.equal_range(bh::field::sec_websocket_protocol);
    for (auto it = begin; it != end; ++it) {
        std::string_view rest(it->value().data(), it->value().size());
        for (;;) {
            const auto comma = rest.find(',');
            if (trimmed(rest.substr(0, comma)) == subprotocol) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

Upgrade take(http::Request& request, std::string_view subprotocol) {
    Upgrade upgrade;
    upgrade.head = request.head();
    upgrade.websocket = is_upgrade(upgrade.head) && offers(upgrade.head, subprotocol);
    if (request.exchange.take_stream) {
        upgrade.stream = request.exchange.take_stream();
    }
    return upgrade;
}

asio::awaitable<void> refuse(std::shared_ptr<http::AnyStream> stream, bh::status status,
                             unsigned version) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, writes::kCloseLimit);
    auto done = std::make_shared<bool>(false);
    timer->async_wait([timer, stream, done](boost::system::error_code ec) {
        if (!ec && !*done) {
            stream->close();
        }
    });
    http::Response answer{status, version == 10 ? 10u : 11u};
    answer.keep_alive(false);
    answer.prepare_payload();
    auto [ec, n] = co_await bh::async_write(*stream, answer, tuple_awaitable);
    if (!ec) {
        auto [shut] = co_await stream->async_shutdown(tuple_awaitable);
        (void)shut;
    }
    *done = true;
    timer->cancel();
    stream->close();
}

asio::awaitable<bool> left(std::shared_ptr<http::AnyStream> stream) {
    std::array<char, 1> byte{};
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(byte), tuple_awaitable);
    co_return ec != asio::error::operation_aborted;
}

}  // namespace hub::fleet::sessions::upgrade
