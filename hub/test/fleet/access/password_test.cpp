#include "fleet/access/password.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/stalled_workers.hpp"

namespace hub::fleet::access {
namespace {

// Runs until the io_context has no work left, so that a blocking worker that
// still holds the context's work guard after posting its result has let go
// of it before the context goes.
template <class T>
T run_awaitable(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
        if (e) {
            std::rethrow_exception(e);
        }
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

std::expected<bool, error::Error> matches(std::string password, std::optional<std::string> stored) {
    return run_awaitable(login::password_matches(Password(std::string_view(password)), stored));
}

TEST(Password, HashesWithAFreshSaltInTheFixedForm) {
    const std::string pw = "correct horse battery";
    auto first = run_awaitable(hash_password(Password(std::string_view(pw))));
    auto second = run_awaitable(hash_password(Password(std::string_view(pw))));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    for (const auto& h : {*first, *second}) {
        EXPECT_EQ(h.size(), password::phc_length);
        EXPECT_TRUE(h.starts_with(password::phc_prefix)) << h;
        EXPECT_EQ(matches(pw, h), true);
        EXPECT_EQ(matches(pw + "x", h), false);
    }
}

// Verification has workers of its own: with every worker of every other
// kind held in an open that does not return, as a hung mount or resolver
// holds them, sign-ins are still verified.
TEST(Password, VerifiesWhileEveryOtherKindOfBlockingWorkIsStalled) {
    std::array<std::uint8_t, password::salt_bytes> salt{7};
    auto stored = password::hash("the right one", salt);
    ASSERT_TRUE(stored);
    std::vector<std::unique_ptr<test_support::StalledWorkers>> stalled;
    for (const auto kind : {runtime::Work::Files, runtime::Work::Names, runtime::Work::General}) {
        stalled.push_back(
            std::make_unique<test_support::StalledWorkers>(runtime::blocking_pool(kind)));
        ASSERT_TRUE(stalled.back()->all_held());
    }
    EXPECT_EQ(matches("the right one", *stored), true);
    EXPECT_EQ(matches("a wrong one", *stored), false);
    EXPECT_EQ(matches("no account", std::nullopt), false);
}

TEST(Password, NeverMatchesOverTheLengthLimit) {
    const std::string longest(password::max_password_bytes, 'a');
    const std::string over(password::max_password_bytes + 1, 'a');
    std::array<std::uint8_t, password::salt_bytes> salt{1, 2, 3};
    auto at_limit = password::hash(longest, salt);
    auto beyond = password::hash(over, salt);
    ASSERT_TRUE(at_limit && beyond);
    EXPECT_EQ(matches(longest, *at_limit), true);
    EXPECT_EQ(matches(over, *beyond), false);
}

TEST(Password, TellsAnUnusableHashFromAWrongPassword) {
    EXPECT_EQ(password::dummy_hash.size(), password::phc_length);
    EXPECT_TRUE(password::dummy_hash.starts_with(password::phc_prefix));
    for (const char* pw : {"", "password1234", "pelko-unused-dummy"}) {
        EXPECT_EQ(matches(pw, std::nullopt), false) << pw;
    }
    for (const char* stored : {"plain text", "", "$argon2id$v=19$m=19456,t=2,p=1$broken"}) {
        auto got = matches("password1234", std::string(stored));
        ASSERT_FALSE(got.has_value()) << stored;
        EXPECT_EQ(got.error().kind, error::Kind::Hash);
    }
}

}  // namespace
}  // namespace hub::fleet::access
