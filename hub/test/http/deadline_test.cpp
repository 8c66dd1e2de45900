#include "http/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace hub::http {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using std::chrono::microseconds;

// One step under a deadline: it takes `length`, its deadline is `limit`
// from its start, and it says whether the deadline passed first.
asio::awaitable<void> step(Socket* socket, microseconds limit, microseconds length, bool* passed) {
    const Deadline deadline(*socket, std::chrono::steady_clock::now() + limit);
    asio::steady_timer work(co_await asio::this_coro::executor, length);
    co_await work.async_wait(asio::as_tuple(asio::use_awaitable));
    *passed = deadline.passed();
}

// Steps whose deadline and end fall together, on one strand as a
// connection's do, drawn at random: a step the deadline did not cut short
// keeps its socket open, whatever becomes of the deadline's handler once
// the timer expired, and one that it cut short has it closed.
TEST(Deadline, ClosesTheSocketOnlyOfAStepItCutShort) {
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> around(0, 300);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    int passed_in_all = 0;
    int kept_in_all = 0;
    for (int batch = 0; batch < 40; ++batch) {
        constexpr int steps = 50;
        std::vector<std::unique_ptr<Socket>> ours;
        std::vector<std::unique_ptr<Socket>> theirs;
        std::unique_ptr<bool[]> passed(new bool[steps]());
        for (int i = 0; i < steps; ++i) {
            ours.push_back(std::make_unique<Socket>(strand));
            theirs.push_back(std::make_unique<Socket>(io));
            asio::local::connect_pair(*ours.back(), *theirs.back());
            asio::co_spawn(strand,
                           step(ours.back().get(), microseconds(around(random)),
                                microseconds(around(random)), &passed[i]),
                           [](std::exception_ptr e) {
                               if (e) {
                                   std::rethrow_exception(e);
                               }
                           });
        }
        io.restart();
        std::thread other([&io] { io.run(); });
        io.run();
        other.join();
        for (int i = 0; i < steps; ++i) {
            EXPECT_EQ(ours[i]->is_open(), !passed[i]) << "step " << batch * steps + i;
            passed_in_all += passed[i] ? 1 : 0;
            kept_in_all += passed[i] ? 0 : 1;
        }
    }
    // Both ends came in the draw.
    EXPECT_GT(passed_in_all, 0);
    EXPECT_GT(kept_in_all, 0);
}

}  // namespace
}  // namespace hub::http
