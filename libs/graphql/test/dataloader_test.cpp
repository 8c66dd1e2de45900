#include "graphql/dataloader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>

#include "engine_support.hpp"

namespace graphql {
namespace {

using namespace std::chrono_literals;
using test::run;

struct Failure {
    std::string text;
};

using Loader = DataLoader<int, std::string, Failure>;

// Counts the batches a loader reads and what each one held.
struct Source {
    std::vector<std::vector<int>> batches;
    bool fail = false;

    Loader::Fetch fetch() {
        return
            [this](std::vector<int> keys) -> asio::awaitable<std::expected<Loader::Map, Failure>> {
                batches.push_back(keys);
                if (fail)
                    co_return std::unexpected(Failure{"database error"});
                Loader::Map out;
                for (int k : keys) {
                    if (k >= 0)
                        out.emplace(k, "v" + std::to_string(k));
                }
                co_return out;
            };
    }
};

struct Gathered {
    std::vector<std::optional<Loader::Result>> slots;
    std::size_t left = 0;
    std::optional<asio::steady_timer> done;
};

asio::awaitable<void> load_one(const Loader* loader, int key, Gathered* out, std::size_t i) {
    out->slots[i] = co_await loader->load(key);
    if (--out->left == 0)
        out->done->cancel();
}

// Loads every key concurrently, as sibling resolvers (or separate
// requests) would, and gives the results in key order.
asio::awaitable<std::vector<Loader::Result>> load_all(const Loader& loader, std::vector<int> keys) {
    auto ex = co_await asio::this_coro::executor;
    Gathered g;
    g.slots.resize(keys.size());
    g.left = keys.size();
    g.done.emplace(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        asio::co_spawn(ex, load_one(&loader, keys[i], &g, i), asio::detached);
    }
    boost::system::error_code ec;
    if (g.left > 0)
        co_await g.done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::vector<Loader::Result> out;
    for (auto& s : g.slots)
        out.push_back(std::move(*s));
    co_return out;
}

TEST(DataLoader, GathersKeysOfOneWindowIntoOneBatchAskingEachOnce) {
    asio::io_context io;
    Source source;
    Loader loader(io.get_executor(), source.fetch());
    auto results = run(io, load_all(loader, {3, 1, 3, -1, 1}));
    ASSERT_EQ(source.batches.size(), 1u);
    EXPECT_EQ(source.batches[0], (std::vector<int>{3, 1, -1}));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].value(), "v3");
    EXPECT_EQ(results[2].value(), "v3");
    EXPECT_EQ(results[3].value(), std::nullopt) << "a key the batch lacks has no value";

    // Nothing is kept between batches: the same key is read again.
    run(io, load_all(loader, {3}));
    EXPECT_EQ(source.batches.size(), 2u);
}

TEST(DataLoader, ReadsAFullBatchWithoutWaitingForTheWindow) {
    asio::io_context io;
    Source source;
    // A window that would outlast the test: only the size limit can start it.
    Loader loader(io.get_executor(), source.fetch(), LoaderOptions{.window = 1h, .max_batch = 4});
    std::vector<int> keys{0, 1, 2, 3};
    auto results = run(io, load_all(loader, keys));
    ASSERT_EQ(source.batches.size(), 1u);
    EXPECT_EQ(source.batches[0].size(), 4u);
    EXPECT_EQ(results[3].value(), "v3");
}

TEST(DataLoader, GivesEveryKeyOfAFailedBatchTheSameError) {
    asio::io_context io;
    Source source;
    source.fail = true;
    Loader loader(io.get_executor(), source.fetch());
    auto results = run(io, load_all(loader, {1, 2}));
    ASSERT_FALSE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[0].error(), results[1].error()) << "one shared error";
    EXPECT_EQ(results[0].error()->text, "database error");
}

// A batch's window that only the test closes: the wall clock would close it
// on a slow machine between two requests meant to share it. Its length is
// none, so a loader that waited on the clock instead would read at once.
struct HeldWindow {
    bool closed = false;
    std::optional<asio::steady_timer> timer;

    LoaderOptions options() {
        return {.window = {}, .wait_window = [this](auto) { return held(this); }};
    }
    void close() {
        closed = true;
        if (timer)
            timer->cancel();
    }

    static asio::awaitable<void> held(HeldWindow* window) {
        if (window->closed)
            co_return;
        window->timer.emplace(co_await asio::this_coro::executor,
                              asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await window->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
};

TEST(DataLoader, FinishesABatchWhoseRequesterHasGone) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Source source;
    HeldWindow window;
    Loader loader(io.get_executor(), source.fetch(), window.options());
    // The requester gives up while the window is open.
    auto gave_up = run(io, [&]() -> asio::awaitable<bool> {
        asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
        auto raced = co_await (loader.load(5) || soon.async_wait(asio::use_awaitable));
        co_return raced.index() == 1;
    }());
    EXPECT_TRUE(gave_up);
    // Another request's key joins the window the first one opened; the batch
    // runs and answers it although its first requester is gone.
    auto asked = asio::co_spawn(io, load_all(loader, {6}), asio::use_future);
    io.restart();
    io.poll();  // until the key waits for its batch
    window.close();
    io.run_for(test::kTestDeadline);
    ASSERT_EQ(asked.wait_for(0s), std::future_status::ready) << "the batch never answered";
    auto later = asked.get();
    EXPECT_EQ(later[0].value(), "v6");
    ASSERT_EQ(source.batches.size(), 1u);
    EXPECT_EQ(source.batches[0], (std::vector<int>{5, 6}));
}

// A fetch that throws is a failed batch, not an empty one: every waiting
// key gets the exception, which the engine reports as an internal error.
TEST(DataLoader, FailsEveryKeyOfABatchWhoseFetchThrows) {
    asio::io_context io;
    Loader loader(io.get_executor(),
                  [](std::vector<int>) -> asio::awaitable<std::expected<Loader::Map, Failure>> {
                      throw std::runtime_error("the fetch broke");
                      co_return Loader::Map{};
                  });
    auto failed = run(io, [&]() -> asio::awaitable<int> {
        int thrown = 0;
        auto one = [&](int key) -> asio::awaitable<void> {
            try {
                auto r = co_await loader.load(key);
                ADD_FAILURE() << "key " << key << " got an answer";
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        };
        using namespace asio::experimental::awaitable_operators;
        co_await (one(1) && one(2));
        co_return thrown;
    }());
    EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace graphql
