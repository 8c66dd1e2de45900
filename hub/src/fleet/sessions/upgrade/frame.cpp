#include "fleet/sessions/upgrade/frame.hpp"

#include "runtime/time.hpp"

namespace hub::fleet::sessions::upgrade {

asio::awaitable<std::expected<Client, End>> upgraded(Handed handed,
                                                     std::chrono::steady_clock::duration hand_over,
                                                     live::Tunnel& tunnel) {
    auto ex = co_await asio::this_coro::executor;
    auto answered = handed.accepted.recv();
    auto late = runtime::sleep_for(hand_over);
    auto signal = tunnel.ended();
    auto raced = co_await runtime::race(std::move(answered), std::move(late), std::move(signal));
    switch (raced.index()) {
        case 0: {
            const auto& got = std::get<0>(raced);
            if (!got || *got) {
                co_return std::unexpected(ended(EndReason::Operator));
            }
            handed.client.start_reading(ex);
            co_return std::move(handed.client);
        }
        case 1:
            co_return std::unexpected(ended(EndReason::Timeout));
        default:
            co_return std::unexpected(end_of(std::move(std::get<2>(raced))));
    }
}

namespace detail {

asio::awaitable<void> watch(std::shared_ptr<http::AnyStream> stream,
                            runtime::OneshotSender<bool> gone) {
    auto watching = left(std::move(stream));
    gone.send(co_await std::move(watching));
}

}  // namespace detail

}  // namespace hub::fleet::sessions::upgrade
