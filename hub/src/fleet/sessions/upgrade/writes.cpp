#include "fleet/sessions/upgrade/writes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::upgrade::writes {

asio::awaitable<std::optional<End>> send(Client& client, Message message,
                                         std::chrono::steady_clock::duration limit,
                                         asio::awaitable<live::EndCause> signal) {
    auto ex = co_await asio::this_coro::executor;
    client.begin_write(ex, message.binary, std::move(message.bytes));
    auto sent = client.written();
    auto late = runtime::sleep_for(limit);
    auto raced = co_await runtime::race(std::move(sent), std::move(late), std::move(signal));
    switch (raced.index()) {
        case 0:
            if (std::get<0>(raced)) {
                co_return ended(EndReason::Operator);
            }
            co_return std::nullopt;
        case 1:
            co_return ended(EndReason::Timeout);
        default:
            co_return end_of(std::move(std::get<2>(raced)));
    }
}

namespace {

asio::awaitable<void> closing(Client& client, std::optional<std::string> last, EndReason reason) {
    auto ex = co_await asio::this_coro::executor;
    if (co_await client.written()) {
        co_return;
    }
    if (last) {
        client.begin_write(ex, false, std::move(*last));
        if (co_await client.written()) {
            co_return;
        }
    }
    co_await client.close_frame(close_code(reason));
}

}  // namespace

asio::awaitable<void> close(Client client, std::optional<std::string> last, EndReason reason) {
    auto ex = co_await asio::this_coro::executor;
    // The limit cuts the connection under whatever is still in flight, which
    // then ends at once; nothing is cancelled.
    auto timer = std::make_shared<asio::steady_timer>(ex, kCloseLimit);
    auto* held = &client;
    auto cutting = std::make_shared<bool>(true);
    timer->async_wait([timer, held, cutting](boost::system::error_code ec) {
        if (!ec && *cutting) {
            held->cut();
        }
    });
    auto steps = closing(client, std::move(last), reason);
    co_await std::move(steps);
    *cutting = false;
    timer->cancel();
    client.cut();
}

}  // namespace hub::fleet::sessions::upgrade::writes
