/*
 * Checks sign-in by running `login` against a migrated database and comparing both the returned
 * result and the rows and events left behind. A table-driven suite covers the throttle rule on
 * plain time points, without a database. The `SignIn` tests open a pool through `with_pool`, build
 * an `Attempt`, adjust its fields and pass it to `run`, then read tables back under the owner
 * login. Time is passed in as a value counted from `ten`, so windows and expiries are exact and no
 * test waits.
 */
#include "fleet/access/login.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fleet/access/accounts.hpp"
#include "fleet/access/throttle.hpp"
#include "fleet/access/totp.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::login {
namespace {

using namespace std::chrono_literals;
using test_support::Login;
using Instant = std::chrono::system_clock::time_point;

// 2026-12-19 10:00:00 UTC.
const Instant ten = Instant{std::chrono::sys_days{std::chrono::year{2026} / 12 / 19}} + 10h;

constexpr std::string_view password = "correct horse battery";
constexpr std::string_view secret_text = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// One throttle question: given failures at these offsets, is an attempt at offset `now` refused?
// Both offsets count from `ten`.
struct ThrottleCase {
    // Also becomes the test's name suffix, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::chrono::seconds> failures;  // after 10:00:00
    std::chrono::seconds now;
    bool refused;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure output instead
// of the struct's raw bytes.
void PrintTo(const ThrottleCase& c, std::ostream* os) {
    *os << c.name;
}

class Throttle : public ::testing::TestWithParam<ThrottleCase> {};

// Five failures count together when the first and fifth lie at most 900 s apart; refusal then
// lasts until 900 s after the fifth. With failures at 0 to 900 s the span just fits, so 1799 s is
// refused and 1800 s is not.
TEST_P(Throttle, RefusesWhileFiveFailuresWithin900SecondsAreRecent) {
    const auto& c = GetParam();
    std::vector<Instant> times;
    for (auto s : c.failures) {
        times.push_back(ten + s);
    }
    EXPECT_EQ(throttle::refused(times, ten + c.now), c.refused);
}

// With the fifth failure at 901 s the span is one second too long. A sixth at 902 s makes the last
// five run from 180 s to 902 s, a span of 722 s, so the address is refused at 905 s.
INSTANTIATE_TEST_SUITE_P(
    Table, Throttle,
    ::testing::Values(
        // 10:00, 10:03, 10:06, 10:09, 10:15: a span of exactly 900 s.
        ThrottleCase{
            "BurstOfExactly900sRefusesUntilItsEnd", {0s, 180s, 360s, 540s, 900s}, 1799s, true},
        ThrottleCase{"RefusalEnds900sAfterTheFifth", {0s, 180s, 360s, 540s, 900s}, 1800s, false},
        ThrottleCase{"FiveOver901sRefuseNothing", {0s, 180s, 360s, 540s, 901s}, 905s, false},
        ThrottleCase{"SixthMakesALaterFiveFit", {0s, 180s, 360s, 540s, 901s, 902s}, 905s, true},
        ThrottleCase{"FourFailuresNeverRefuse", {0s, 1s, 2s, 3s}, 4s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// GoogleTest builds a new fixture for each test, so the exact row counts below see that test's
// rows alone. `pool_` is filled only while `with_pool` runs, and `run` dereferences it unchecked,
// so sign-ins belong inside the body passed to `with_pool`.
class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        std::array<std::uint8_t, 32> key;
        // The array starts uninitialised, hence the fill. One vault serves both enrolment and
        // sign-in, so a secret sealed by `create_operator` can be opened again by `login`.
        key.fill(0x42);
        vault_ = credentials::vault::Vault::from_key(key);
    }

    // Runs `body` with a runtime pool, after making the operator alice (with
    // the TOTP secret when `totp`).
    template <class Body>
    void with_pool(bool totp, Body body) {
        pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
            // The pool's sockets and timers belong to this run's executor:
            // the pool goes before the executor does, however the body ends.
            struct Release {
                // Refers to the fixture's `pool_`, not the local `pool`. Locals die in reverse
                // order, so the local handle goes first and this reset then drops the fixture's
                // copy.
                std::optional<pg::Pool>& pool;
                ~Release() { pool.reset(); }
            } release{pool_};
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            pool_ = *pool;
            if (totp) {
                // Enrolment spends a code from ten minutes before `ten`. That puts it in an
                // earlier time step, leaving the step of `ten` unused for the tests to sign in
                // with.
                NewOperator alice{"alice", Password(password), Password(secret_text),
                                  Password(code_at(ten - 10min))};
                auto made = co_await create_operator(*pool, vault_, ten - 10min, std::move(alice));
                PELKO_CO_ASSERT(made.has_value());
            } else {
                auto made = co_await set_operator(*pool, ten - 10min, "alice", Password(password));
                PELKO_CO_ASSERT(made.has_value());
            }
            co_await body();
        });
    }

    // Computes the code an authenticator holding `secret_text` would show at `at`, by reducing the
    // instant to its time step. The result is dereferenced unchecked, so `secret_text` must stay
    // decodable.
    static std::string code_at(Instant at) {
        auto secret = totp::decode_secret(secret_text);
        return totp::code_at(secret->bytes(), totp::step_of(at));
    }

    // Gives a desktop sign-in without a code or link mode; tests overwrite the fields they are
    // about. The throttle counts by `client`, so attempts that keep the default address share one
    // failure count.
    Attempt attempt(std::string_view username, std::string_view presented, Instant at,
                    std::string client = "127.0.0.2") {
        return Attempt{.username = std::string(username),
                       .password = Password(presented),
                       .code = std::nullopt,
                       .issue = Issue::desktop(),
                       .at = at,
                       .client = asio::ip::make_address(client),
                       .actor = {},
                       .link_mode = false};
    }

    // Takes the attempt by value so that it lives in the coroutine frame; the awaitable may then
    // be stored and awaited after the caller's variable has been moved from.
    asio::awaitable<std::expected<SignedIn, error::Error>> run(Attempt a) {
        co_return co_await login(std::move(a), *pool_, bus_, vault_);
    }

    std::string sql(std::string_view query) const { return db_.query_text(Login::Owner, query); }
    // Joins the log into one string, one event per line, so a comparison catches missing, extra
    // and reordered events alike. `id` settles the order of events with the same time.
    std::string events() const {
        return sql(
            "select string_agg(severity || ' ' || message, E'\\n' order by at, id) from "
            "events.event_log");
    }
    std::string audit() const {
        return sql("select string_agg(action, ',' order by at, id) from events.audit_log");
    }

    // Declared first and so destroyed last, after the members that may still refer to the
    // database.
    test_support::MigratedDatabase db_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
    std::optional<pg::Pool> pool_;
    events::Bus bus_;
};

TEST_F(SignIn, GrantsADesktopTokenAndLeavesExactlyItsRows) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        // Subscribed before the sign-in, because the `try_recv` below does not wait: the signal
        // must already have been delivered when `run` returns.
        auto rx = bus_.subscribe();
        auto in = co_await run(attempt("alice", password, ten));
        PELKO_CO_ASSERT(in.has_value());
        EXPECT_EQ(in->token.view().size(), 43u);
        EXPECT_EQ(in->expires_at, ten + 30 * 24h);
        EXPECT_EQ(in->account.username, "alice");
        auto digest = tokens::hash_of(in->token.view());
        EXPECT_TRUE(digest.has_value());
        // `string_agg` runs over the whole table, so a second token would show up after a comma.
        // The interval of 30 days matches the `30 * 24h` expected above.
        EXPECT_EQ(sql("select string_agg(kind || ' ' || scope || ' ' || (expires_at - created_at), "
                      "',') from access.api_tokens"),
                  "login write 30 days");
        EXPECT_EQ(sql("select string_agg(ok::text || ' ' || refused::text, ',') from "
                      "access.login_attempts"),
                  "true false");
        EXPECT_EQ(audit(), "login");
        EXPECT_EQ(events(), "info Operator alice signed in.");
        auto signal = rx.try_recv();
        EXPECT_TRUE(signal.has_value());
    });
}

TEST_F(SignIn, UnknownNameAndWrongPasswordReadTheSameAndOnlyTheLogTellsThemApart) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        auto unknown = co_await run(attempt("mallory", password, ten));
        // The attempts are one second apart so that `order by at` yields them in the order they
        // were made.
        auto wrong = co_await run(attempt("alice", "not the password", ten + 1s));
        auto impossible = co_await run(attempt(std::string(200, 'x'), password, ten + 2s));
        for (const auto* result : {&unknown, &wrong, &impossible}) {
            PELKO_CO_ASSERT(!result->has_value());
            EXPECT_EQ(result->error().kind, error::Kind::WrongCredentials);
            EXPECT_EQ(error::message(result->error()), "The username or password is wrong.");
        }
        EXPECT_EQ(events(),
                  "warning Sign-in failed for an unknown username from 127.0.0.2.\n"
                  "warning Sign-in failed for operator alice from 127.0.0.2.\n"
                  "warning Sign-in failed for an unknown username from 127.0.0.2.");
        // Lengths of the stored names: `mallory` has 7 characters, `alice` 5, and the name of 200
        // characters is cut to 128 before it is written.
        EXPECT_EQ(sql("select string_agg(length(username)::text, ',' order by at) from "
                      "access.login_attempts where not ok and not refused"),
                  "7,5,128");
        EXPECT_EQ(sql("select count(*) from access.api_tokens"), "0");
        EXPECT_EQ(audit(), "");
    });
}

TEST_F(SignIn, FiveFailuresThrottleThatAddressOnlyAndWriteNoEventForTheRefusal) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            // Another username each time: the throttle counts the address.
            auto failed = co_await run(
                attempt(i % 2 ? "alice" : "bob", "wrong password", ten + std::chrono::minutes(i)));
            EXPECT_FALSE(failed.has_value());
        }
        // The failures fall at 10:00 to 10:04, a span of 240 s, so the address is refused until
        // 10:19. The right password at 10:10 therefore fails too.
        auto refused = co_await run(attempt("alice", password, ten + 10min));
        PELKO_CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error().kind, error::Kind::WrongCredentials);
        EXPECT_EQ(sql("select count(*) from access.login_attempts where refused"), "1");
        // Five failures, five events: the refused attempt left a row in `login_attempts` but none
        // here. This must be counted before the successful sign-ins below add events of their own.
        EXPECT_EQ(sql("select count(*) from events.event_log"), "5");

        auto other = co_await run(attempt("alice", password, ten + 10min, "127.0.0.3"));
        EXPECT_TRUE(other.has_value());
        // 900 s after the fifth failure the address signs in again.
        auto later = co_await run(attempt("alice", password, ten + 4min + 900s));
        // Also shows that a refused attempt does not prolong the refusal. Had the one at 10:10
        // counted as a failure, the last five would run from 10:01 to 10:10 and block the address
        // until 10:25, past this attempt at 10:19.
        EXPECT_TRUE(later.has_value());
    });
}

TEST_F(SignIn, EveryRefusalSpendsOnePasswordComputationAndReadsTheSame) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        struct Case {
            const char* name;
            std::string username;
            std::string presented;
        };
        // Five failures from one address, then the right password from it:
        // throttled, it must cost what the failures cost.
        const Case cases[] = {
            {"unknown username", "mallory", std::string(password)},
            {"wrong password", "alice", "not the password"},
            {"impossible username", std::string(200, 'x'), std::string(password)},
            {"password too long", "alice", std::string(1025, 'p')},
            {"wrong password again", "alice", "still not the password"},
            {"throttled", "alice", std::string(password)},
        };
        auto at = ten;
        // The order of the cases matters: the first five must fail from the same address before
        // the last, with the right password, can meet the throttle.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto before = password::verifications();
            auto refused = co_await run(attempt(c.username, c.presented, at));
            // Exactly one computation, even where there is no account to check against or the
            // outcome is already settled. Skipping it would make that refusal faster and let
            // response time tell the cases apart.
            EXPECT_EQ(password::verifications() - before, 1u);
            PELKO_CO_ASSERT(!refused.has_value());
            EXPECT_EQ(refused.error().kind, error::Kind::WrongCredentials);
            EXPECT_EQ(error::message(refused.error()), "The username or password is wrong.");
            // Puts the failures at 0 to 4 s and the last attempt at 5 s, well inside the 900 s
            // window.
            at += 1s;
        }
        EXPECT_EQ(sql("select count(*) from access.login_attempts where refused"), "1");
    });
}

TEST_F(SignIn, SecondFactorIsNeededOnceEnrolledAndEachStepSignsInOnce) {
    with_pool(true, [&]() -> asio::awaitable<void> {
        auto no_code = co_await run(attempt("alice", password, ten));
        EXPECT_FALSE(no_code.has_value());
        auto wrong_code = attempt("alice", password, ten + 1s);
        // A genuine code for the same secret, but from a step ten minutes ahead, so it is the time
        // that makes it wrong.
        wrong_code.code = code_at(ten + 10min);
        auto wrong = co_await run(std::move(wrong_code));
        EXPECT_FALSE(wrong.has_value());

        auto first = attempt("alice", password, ten + 2s);
        first.code = code_at(ten);
        auto in = co_await run(std::move(first));
        PELKO_CO_ASSERT(in.has_value());
        // The accepted step is stored with the operator; that record is what lets a later attempt
        // with the same code be turned down.
        EXPECT_EQ(sql("select totp_last_step from access.operators"),
                  std::to_string(totp::step_of(ten)));

        // Same code, one second later. Only two failures precede it, so the refusal comes from the
        // spent step and not from the throttle.
        auto again = attempt("alice", password, ten + 3s);
        again.code = code_at(ten);
        auto replayed = co_await run(std::move(again));
        EXPECT_FALSE(replayed.has_value());
        EXPECT_EQ(events(),
                  "warning Sign-in failed for operator alice from 127.0.0.2.\n"
                  "warning Sign-in failed for operator alice from 127.0.0.2.\n"
                  "info Operator alice signed in.\n"
                  "warning Sign-in failed for operator alice from 127.0.0.2.");
    });
}

TEST_F(SignIn, OfTwoSignInsWithOneCodeAtMostOneGetsAToken) {
    with_pool(true, [&]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto one = attempt("alice", password, ten);
        one.code = code_at(ten);
        auto two = attempt("alice", password, ten);
        two.code = code_at(ten);
        // Calling `run` does not start the coroutine yet. Both begin when the combined awaitable
        // is awaited below, which interleaves them and finishes once both have.
        auto first = run(std::move(one));
        auto second = run(std::move(two));
        auto [a, b] = co_await (std::move(first) && std::move(second));
        // Two booleans that differ mean exactly one success: neither both nor none may get in. The
        // counts below confirm that the loser left no token and no successful attempt.
        EXPECT_NE(a.has_value(), b.has_value());
        EXPECT_EQ(sql("select count(*) from access.api_tokens"), "1");
        EXPECT_EQ(sql("select count(*) from access.login_attempts where ok"), "1");
    });
}

TEST_F(SignIn, LinkModeNeedsTheSecondFactorAndOtherwiseACodeIsIgnored) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        auto linked = attempt("alice", password, ten);
        // The password is right and alice has no TOTP secret, so link mode alone causes the
        // refusal.
        linked.link_mode = true;
        auto refused = co_await run(std::move(linked));
        EXPECT_FALSE(refused.has_value());

        auto with_code = attempt("alice", password, ten + 1s);
        // Without an enrolled secret there is nothing to compare the code with, and an ordinary
        // sign-in succeeds whatever it holds.
        with_code.code = "123456";
        auto in = co_await run(std::move(with_code));
        EXPECT_TRUE(in.has_value());
    });
}

TEST_F(SignIn, SecretThatDoesNotOpenIsTotpSecretWithAnErrorEvent) {
    with_pool(true, [&]() -> asio::awaitable<void> {
        // Replaces the sealed secret with two bytes the vault cannot open. The password and code
        // stay right, so the failure can come from the stored secret alone.
        db_.run_sql(Login::Owner, "update access.operators set totp_secret_enc = '\\x0102'::bytea");
        auto a = attempt("alice", password, ten);
        a.code = code_at(ten);
        auto failed = co_await run(std::move(a));
        PELKO_CO_ASSERT(!failed.has_value());
        // The kind lets the server tell this from a wrong password, while the message shown to the
        // user stays the same.
        EXPECT_EQ(failed.error().kind, error::Kind::TotpSecret);
        EXPECT_EQ(error::message(failed.error()), "The username or password is wrong.");
        EXPECT_EQ(events(),
                  "warning Sign-in failed for operator alice from 127.0.0.2.\n"
                  "error " +
                      unopenable_message("alice"));
    });
}

TEST_F(SignIn, BrowserSignInRetiresTheSessionItReplaces) {
    with_pool(false, [&]() -> asio::awaitable<void> {
        auto first = attempt("alice", password, ten);
        first.issue = Issue::browser(nullptr);
        auto old = co_await run(std::move(first));
        PELKO_CO_ASSERT(old.has_value());
        EXPECT_EQ(old->expires_at, ten + 7 * 24h);
        // The result has two layers: the outer one says whether the lookup worked, the inner one
        // whether the token belongs to a live session.
        auto resolved = co_await identity::resolve(old->token.view(), *pool_, ten + 1s, true);
        PELKO_CO_ASSERT(resolved.has_value() && resolved->has_value());

        auto second = attempt("alice", password, ten + 2s);
        // Passes the identity of the first session, which marks that session as the one to
        // replace.
        second.issue = Issue::browser(&**resolved);
        auto now_in = co_await run(std::move(second));
        PELKO_CO_ASSERT(now_in.has_value());
        EXPECT_EQ(sql("select string_agg(kind, ',') from access.api_tokens"), "browser");
        auto gone = co_await identity::resolve(old->token.view(), *pool_, ten + 3s, true);
        // The lookup itself must succeed and find nobody; an error would not prove that the old
        // token is retired.
        EXPECT_TRUE(gone.has_value() && !gone->has_value());
        EXPECT_EQ(audit(), "login,logout,login");
        // Only a browser session is replaced; a desktop token stays.
        EXPECT_FALSE(Issue::browser(nullptr).replaces.has_value());
        // A copy that differs from the browser identity in `kind` alone, so the missing `replaces`
        // is due to the kind.
        identity::Identity desktop = **resolved;
        desktop.kind = AccessKind::Login;
        EXPECT_FALSE(Issue::browser(&desktop).replaces.has_value());
    });
}

TEST(StoredUsername, KeepsTheFirst128CharactersAndReplacesNul) {
    EXPECT_EQ(stored_username(std::string(200, 'a')), std::string(128, 'a'));
    std::string wide;
    for (int i = 0; i < 130; ++i) {
        wide += "\xc3\xa9";  // é
    }
    // The limit counts characters, not bytes: 130 two-byte characters are cut to 128, which makes
    // 256 bytes. A cut at 128 bytes would keep just 64 of them.
    EXPECT_EQ(stored_username(wide).size(), 256u);
    // The explicit length 3 keeps the string from ending at its NUL, which PostgreSQL text cannot
    // hold and U+FFFD replaces. The expected literal is split because `b` is a hex digit and would
    // otherwise join the escape before it.
    EXPECT_EQ(stored_username(std::string("a\0b", 3)),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace hub::fleet::access::login
