#include "fleet/access/device_marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <random>
#include <string>

#include "encoding/base64url.hpp"
#include "support/migrated_database.hpp"
#include "support/readable_mark.hpp"
#include "support/until.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access {
namespace {

namespace asio = boost::asio;
namespace marks = device_marks;
using namespace std::chrono_literals;
using Instant = marks::Instant;

std::shared_ptr<const credentials::vault::Vault> vault_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return credentials::vault::Vault::from_key(key);
}

store::Account account(std::string username, std::string hash) {
    store::Account a;
    a.id = OperatorId{*pg::Uuid::parse("0190e1b2-0000-7000-8000-000000000001")};
    a.username = std::move(username);
    a.password_hash = std::move(hash);
    return a;
}

const Instant made_at = Instant(std::chrono::seconds(1'800'000'000));

// A mark counts only as this hub's key made it, within its lifetime, for
// the account as it stands: changing the key, any byte of the mark, the
// account's name or its password hash, or letting its year pass, ends it.
TEST(DeviceMarks, CountOnlyAsTheHubMadeThemForTheAccountAsItStands) {
    const auto vault = vault_of(7);
    const auto alice = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto text = marks::make(*vault, alice, made_at);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), (marks::mark_bytes * 4 + 2) / 3);
    const auto id = marks::check(*vault, *text, alice, made_at + 1h);
    ASSERT_TRUE(id);
    EXPECT_NE(marks::make(*vault, alice, made_at), text) << "each mark its own id";

    struct Case {
        const char* what;
        std::optional<sign_ins::Mark> got;
        bool counts;
    };
    const auto raw = encoding::base64url::decode(*text).value();
    const auto changed = [&](std::size_t at) {
        auto bytes = raw;
        bytes[at] ^= 0x01;
        return encoding::base64url::encode(bytes);
    };
    const Case cases[] = {
        {"as made, a year less a second later",
         marks::check(*vault, *text, alice, made_at + marks::lifetime - 1s), true},
        {"a year later", marks::check(*vault, *text, alice, made_at + marks::lifetime), false},
        {"made a minute ahead of the clock", marks::check(*vault, *text, alice, made_at - 60s),
         true},
        {"made further ahead", marks::check(*vault, *text, alice, made_at - 61s), false},
        {"another hub's key", marks::check(*vault_of(8), *text, alice, made_at), false},
        {"another password",
         marks::check(*vault, *text, marks::account_of(*vault, account("alice", "$argon2id$two")),
                      made_at),
         false},
        {"another name",
         marks::check(*vault, *text, marks::account_of(*vault, account("bob", "$argon2id$one")),
                      made_at),
         false},
        {"its version changed", marks::check(*vault, changed(0), alice, made_at), false},
        {"its id changed", marks::check(*vault, changed(3), alice, made_at), false},
        {"its time changed", marks::check(*vault, changed(20), alice, made_at), false},
        {"its tag's first byte changed", marks::check(*vault, changed(25), alice, made_at), false},
        {"its tag changed", marks::check(*vault, changed(marks::mark_bytes - 1), alice, made_at),
         false},
        {"cut short", marks::check(*vault, text->substr(0, text->size() - 1), alice, made_at),
         false},
        {"one character more", marks::check(*vault, *text + "A", alice, made_at), false},
        {"padded", marks::check(*vault, *text + "=", alice, made_at), false},
        {"empty", marks::check(*vault, "", alice, made_at), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.has_value(), c.counts) << c.what;
        if (c.got) {
            EXPECT_EQ(*c.got, *id) << c.what;
        }
    }
    const auto cookie = marks::cookie(*text);
    EXPECT_EQ(cookie.value, "__Host-pelko-mark=" + *text +
                                "; Max-Age=31536000; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(cookie.sensitive);
}

// A mark carries nothing of its account: two marks of one account made in
// one second have no four bytes in a row in common but their version and
// time, and the account's tag is in neither. A mark made before, which
// carried the account's tag, counts as it did: for that account, within
// its year, every byte as made.
TEST(DeviceMarks, CarryNothingOfTheirAccountAndThoseMadeBeforeStillCount) {
    const auto vault = vault_of(7);
    const auto alice = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto first = encoding::base64url::decode(marks::make(*vault, alice, made_at).value());
    const auto second = encoding::base64url::decode(marks::make(*vault, alice, made_at).value());
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), marks::mark_bytes);
    const std::size_t time_end = 1 + 16 + 8;
    for (std::size_t i = 1; i + 4 <= first->size(); ++i) {
        if (i >= 1 + 16 - 3 && i < time_end) {
            continue;  // windows that take in the time
        }
        for (std::size_t j = 1; j + 4 <= second->size(); ++j) {
            if (j >= 1 + 16 - 3 && j < time_end) {
                continue;
            }
            EXPECT_FALSE(
                std::equal(first->begin() + i, first->begin() + i + 4, second->begin() + j))
                << "bytes " << i << " and " << j;
        }
    }
    for (const auto* mark : {&*first, &*second}) {
        EXPECT_EQ(std::search(mark->begin(), mark->end(), alice.begin(), alice.end()), mark->end());
    }

    const auto old = hub::test::readable_mark(*vault, alice, made_at);
    auto raw = encoding::base64url::decode(old).value();
    ASSERT_EQ(raw.size(), marks::readable_mark_bytes);
    const auto changed = [&](std::size_t at) {
        auto bytes = raw;
        bytes[at] ^= 0x01;
        return encoding::base64url::encode(bytes);
    };
    const auto other = marks::account_of(*vault, account("alice", "$argon2id$two"));
    const struct {
        const char* what;
        std::optional<sign_ins::Mark> got;
        bool counts;
    } cases[] = {
        {"as made", marks::check(*vault, old, alice, made_at + 1h), true},
        {"a year later", marks::check(*vault, old, alice, made_at + marks::lifetime), false},
        {"another password", marks::check(*vault, old, other, made_at), false},
        {"another hub's key", marks::check(*vault_of(8), old, alice, made_at), false},
        {"its id changed", marks::check(*vault, changed(3), alice, made_at), false},
        {"its account changed", marks::check(*vault, changed(30), alice, made_at), false},
        {"its tag changed", marks::check(*vault, changed(raw.size() - 1), alice, made_at), false},
        {"its version made today's",
         marks::check(
             *vault,
             [&] {
                 auto bytes = raw;
                 bytes[0] = 2;
                 return encoding::base64url::encode(bytes);
             }(),
             alice, made_at),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.has_value(), c.counts) << c.what;
    }
}

// Marks an outsider makes never count (seed printed): random bytes of
// today's length or of the length marks had before, a real mark changed at
// random places, or today's mark dressed as one made before with the
// account's tag that such a mark of the account showed, its bytes changed
// at random.
TEST(DeviceMarks, ForgedOnesNeverCount) {
    const auto seed = static_cast<unsigned>(std::random_device()());
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    const auto vault = vault_of(9);
    const auto alice = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto raw = encoding::base64url::decode(marks::make(*vault, alice, made_at).value());
    std::vector<std::uint8_t> dressed(raw->begin(), raw->begin() + 1 + 16 + 8);
    dressed[0] = 1;
    dressed.insert(dressed.end(), alice.begin(), alice.end());
    dressed.insert(dressed.end(), raw->end() - 32, raw->end());
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> bytes;
        switch (i % 4) {
            case 0:
            case 1:
                bytes.resize(i % 4 == 0 ? marks::mark_bytes : marks::readable_mark_bytes);
                for (auto& b : bytes) {
                    b = static_cast<std::uint8_t>(random());
                }
                bytes[0] = i % 4 == 0 ? 2 : 1;
                break;
            default:
                bytes = i % 4 == 2 ? *raw : dressed;
                for (int k = static_cast<int>(random() % 4); k > 0; --k) {
                    bytes[1 + random() % (bytes.size() - 1)] ^=
                        static_cast<std::uint8_t>(1 + random() % 255);
                }
        }
        if (bytes == *raw) {
            continue;
        }
        ASSERT_FALSE(marks::check(*vault, encoding::base64url::encode(bytes), alice, made_at + 1h))
            << "seed " << seed << ", try " << i;
    }
}

// The account the hub judges marks against is read again once its second
// is over, and at once after a read that came to nothing: one whose sign-in
// gave up while the account's table was held. A read left open would keep
// every later sign-in on what was read before it.
TEST(DeviceMarks, TheAccountIsReadAgainAfterItsSecondAndAfterAReadGivenUp) {
    test_support::MigratedDatabase db;
    const auto vault = vault_of(7);
    const auto set_hash = [&](const char* hash) {
        db.run_sql(test_support::Login::Owner,
                   fmt::format("update access.operators set password_hash = '{}'", hash));
    };
    db.run_sql(test_support::Login::Owner,
               "insert into access.operators (id, username, password_hash, created_at) values "
               "('0190e1b2-0000-7000-8000-000000000001', 'alice', '$argon2id$one', now())");
    const auto one = marks::account_of(*vault, account("alice", "$argon2id$one"));
    const auto two = marks::account_of(*vault, account("alice", "$argon2id$two"));
    const auto three = marks::account_of(*vault, account("alice", "$argon2id$three"));
    auto got = pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        EXPECT_TRUE(pool.has_value());
        if (!pool) {
            co_return 1;
        }
        marks::Current current;
        EXPECT_EQ(co_await current.read(*pool, *vault), one);
        set_hash("$argon2id$two");
        EXPECT_EQ(co_await current.read(*pool, *vault), one) << "read within its second";
        asio::steady_timer pause(ex);
        pause.expires_after(marks::account_read_for + 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(co_await current.read(*pool, *vault), two);

        // A read that waits on the held table, given up.
        auto locker = co_await pg::connect(ex, db.superuser_url(), 10s);
        EXPECT_TRUE(locker.has_value());
        if (!locker) {
            co_return 1;
        }
        auto held = co_await locker->simple(
            "BEGIN; LOCK TABLE access.operators IN ACCESS EXCLUSIVE MODE");
        EXPECT_TRUE(held.has_value());
        pause.expires_after(marks::account_read_for + 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        asio::cancellation_signal cancel;
        bool finished = false;
        // safe unowned: `cancel` outlives the read, which is waited for below
        // on this same thread before the signal goes.
        asio::co_spawn(ex, current.read(*pool, *vault),
                       asio::bind_cancellation_slot(
                           cancel.slot(),
                           [&](std::exception_ptr, std::optional<marks::Account>) {
                               finished = true;
                           }));
        EXPECT_TRUE(co_await test_support::until([&] {
            return db.query_text(test_support::Login::Superuser,
                                 "select count(*) > 0 from pg_locks where not granted") == "t";
        }));
        cancel.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await test_support::until([&] { return finished; }));
        EXPECT_TRUE((co_await locker->simple("ROLLBACK")).has_value());
        set_hash("$argon2id$three");
        EXPECT_EQ(co_await current.read(*pool, *vault), three);
        co_return 0;
    });
    EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace hub::fleet::access
