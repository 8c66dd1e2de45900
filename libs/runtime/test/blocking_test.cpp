#include "runtime/blocking.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

TEST(Blocking, RunsOnAWorkerAndResumesOnTheCallersStrand) {
    Runtime rt({.workers = 2});
    BlockingPool pool(2);
    auto r = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        auto caller = std::this_thread::get_id();
        auto worker = co_await blocking(pool, [] { return std::this_thread::get_id(); });
        co_return std::pair{worker != caller, strand && strand->running_in_this_thread()};
    }());
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(r.second);
}

TEST(Blocking, ExceptionReachesTheCaller) {
    Runtime rt({.workers = 1});
    auto caught = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            co_await blocking([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

// The process's first OpenSSL call, made on a worker of the process-wide pool,
// leaves nothing behind at exit: the sanitized suite's leak check fails this
// test otherwise.
TEST(Blocking, FirstOpensslUseOnTheSharedPoolLeavesNothingAtExit) {
    Runtime rt({.workers = 1});
    const auto digest = rt.block_on([]() -> asio::awaitable<std::array<unsigned char, 32>> {
        auto job = blocking([] {
            constexpr std::string_view text = "abc";
            std::array<unsigned char, 32> out{};
            unsigned int length = 0;
            EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
            return out;
        });
        co_return co_await std::move(job);
    }());
    // SHA-256 of "abc".
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace runtime
