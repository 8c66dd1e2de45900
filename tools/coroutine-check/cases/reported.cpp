// Each line marked "reported" is one the check must report, and no other.
// clang-format off
#include "common.hpp"

namespace cases {

struct Owner {
    std::string name;
    asio::awaitable<void> copies_itself() {
        co_await take([*this] { return name.size(); });  // reported
    }
};

asio::awaitable<void> lambdas(std::string s, int n, std::shared_ptr<int> p) {
    co_await take([s] { return s.size(); });  // reported
    co_await take([n] { return n; });  // reported
    co_await take([p] { return *p; });  // reported
    co_await take([=] { return s.size() + n; });  // reported
    co_await take([&n, s] { return n + s.size(); });  // reported
    co_await take([t = s] { return t.size(); });  // reported
    co_await take(passed([s] { return s.size(); }));  // reported
    co_await take(co_await produce([n] { return n; }));  // reported
}

asio::awaitable<void> aggregates(std::string s) {
    co_await take(Named{s});  // reported
    co_await take(Named(s));  // reported
    co_await take(passed(Named{s}));  // reported
    co_await take(std::pair<int, Named>{1, Named{s}});  // reported
}

template <typename T>
asio::awaitable<void> in_a_template(T t) {
    co_await take([t] { return t; });  // reported
}

void spawns(asio::any_io_executor ex, asio::cancellation_signal& signal) {
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), asio::detached));  // reported
    int n = 0;
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), [n](std::exception_ptr) { (void)n; }));  // reported
    auto weak = std::weak_ptr<int>();
    asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), [weak](std::exception_ptr) {}));  // reported
}

}  // namespace cases
// clang-format on
