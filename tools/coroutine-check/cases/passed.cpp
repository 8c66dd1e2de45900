// Shapes the check must let pass: nothing here is reported.
// clang-format off
#include "common.hpp"

namespace cases {

asio::awaitable<void> lambdas(std::string s, int n) {
    co_await take([] { return 1; });
    co_await take([&s] { return s.size(); });
    co_await take([&] { return s.size() + n; });
    auto named = [s] { return s.size(); };
    co_await take(std::move(named));
    // A lambda's own body is not part of the operand it stands in.
    auto inner = [s]() -> asio::awaitable<void> { co_await take(std::string(s)); };
    co_await inner();
}

asio::awaitable<void> temporaries(std::string s) {
    co_await take(std::string("made by a constructor"));
    co_await take(Built{s});
    co_await take(Built(s));
    co_await take(make_named(s));
    co_await take(Plain{1});
    co_await take(std::make_shared<int>(1));
    Named named{s};
    co_await take(std::move(named));
}

template <typename T>
asio::awaitable<void> in_a_template(T t) {
    co_await take([&t] { return t; });
}
template asio::awaitable<void> in_a_template<int>(int);

struct Kept {
    std::shared_ptr<int> held;
    void operator()(std::exception_ptr) {}
};

void spawns(asio::any_io_executor ex, asio::cancellation_signal& signal) {
    auto owner = std::make_shared<int>(1);
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), [owner](std::exception_ptr) {}));
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), Kept{owner}));
    // Not bound to a slot: nothing can reach a signal.
    asio::co_spawn(ex, body(), asio::detached);
}

}  // namespace cases
// clang-format on
