#include "fleet/access/identity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/login.hpp"
#include "fleet/access/store/tokens.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::access::identity {
namespace {

using std::chrono::seconds;
using test_support::Login;

constexpr std::string_view operator_id = "01900000-0000-7000-8000-0000000000b2";
const Instant start = Instant{std::chrono::seconds{1'800'000'000}};

struct Issued {
    std::string text;
    TokenId id;
};

class Resolution : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.run_sql(Login::Owner,
                    "insert into access.operators (id, username, password_hash, created_at) "
                    "values ('" +
                        std::string(operator_id) + "', 'bob', 'x', now())");
    }

    static asio::awaitable<Issued> issue(pg::Pool pool, AccessKind kind, AccessScope scope,
                                         std::uint8_t fill, Instant expires) {
        std::array<std::uint8_t, 32> bytes;
        bytes.fill(fill);
        auto token = tokens::Token::from_random(bytes);
        store::tokens::NewToken row{token.hash(), OperatorId{*pg::Uuid::parse(operator_id)}, kind,
                                    scope, expires};
        auto connection = co_await pool.acquire();
        EXPECT_TRUE(connection.has_value());
        auto id = co_await store::tokens::insert_token(*connection, row, start);
        EXPECT_TRUE(id.has_value());
        co_return Issued{std::string(token.text()), id.value_or(TokenId{})};
    }

    std::string last_used(const TokenId& id) const {
        return db_.query_text(Login::Owner,
                              "select coalesce(extract(epoch from last_used_at)::bigint::text, "
                              "'never') from access.api_tokens where id = '" +
                                  id.to_string() + "'");
    }

    test_support::MigratedDatabase db_;
};

// Which credentials have fewer rights than the operator's, and of which
// kind, as the listener counts their connections: by what the operator made
// a key for, never by what a request declares.
TEST(Credential, SaysWhichKindWithFewerRightsItIs) {
    using Share = http::Share;
    const struct {
        const char* what;
        AccessKind kind;
        AccessScope scope;
        std::optional<actor::MadeFor> made_for;
        bool limited;
        Share share;
    } cases[] = {
        {"a session", AccessKind::Login, AccessScope::Write, std::nullopt, false, Share::ReadOnly},
        {"a browser's", AccessKind::Browser, AccessScope::Write, std::nullopt, false,
         Share::ReadOnly},
        {"a key with write rights", AccessKind::ApiKey, AccessScope::Write, actor::MadeFor::User,
         false, Share::ReadOnly},
        {"a read-only key", AccessKind::ApiKey, AccessScope::Read, actor::MadeFor::User, true,
         Share::ReadOnly},
        {"an agent's key", AccessKind::ApiKey, AccessScope::Write, actor::MadeFor::Agent, true,
         Share::Agent},
        {"an agent's read-only key", AccessKind::ApiKey, AccessScope::Read, actor::MadeFor::Agent,
         true, Share::Agent},
        {"a build computer's token", AccessKind::Builder, AccessScope::Builder, std::nullopt, true,
         Share::Builder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Identity identity;
        identity.kind = c.kind;
        identity.scope = c.scope;
        identity.made_for = c.made_for;
        const auto credential = identity.credential();
        EXPECT_EQ(credential.limited, c.limited);
        if (c.limited) {
            EXPECT_EQ(credential.share, c.share);
        }
    }
    // A read-only key whose request says it is an agent's stays a
    // read-only key's.
    Identity declared;
    declared.kind = AccessKind::ApiKey;
    declared.scope = AccessScope::Read;
    declared.made_for = actor::MadeFor::User;
    actor::Declaration agent{actor::Declaration::Kind::Agent};
    declared = Identity::declared(std::move(declared), agent);
    EXPECT_EQ(declared.credential().share, Share::ReadOnly);
}

TEST_F(Resolution, EachKindOnlyByItsOwnChannel) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        Instant later = start + std::chrono::hours(1);
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 1, later);
        auto browser = co_await issue(*pool, AccessKind::Browser, AccessScope::Write, 2, later);
        auto builder = co_await issue(*pool, AccessKind::Builder, AccessScope::Builder, 3, later);
        auto expiring = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 4, start);
        struct Case {
            std::string text;
            bool via_cookie;
            bool resolves;
        };
        const Case cases[] = {
            {login.text, false, true},
            {login.text, true, false},
            {"pelko_" + login.text, false, false},
            {browser.text, true, true},
            {browser.text, false, false},
            {builder.text, false, true},
            {builder.text, true, false},
            {expiring.text, false, false},
            {"unknown", false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text + (c.via_cookie ? " in the cookie" : " as bearer"));
            auto resolved = co_await resolve(c.text, *pool, start, c.via_cookie);
            PELKO_CO_ASSERT(resolved.has_value());
            EXPECT_EQ(resolved->has_value(), c.resolves);
        }
        // The expired token was not touched; the others were, once.
        EXPECT_EQ(last_used(expiring.id), "never");
        EXPECT_EQ(
            last_used(login.id),
            std::to_string(std::chrono::duration_cast<seconds>(start.time_since_epoch()).count()));

        // A builder acts for no operator: its writes are the hub's own.
        auto who = co_await resolve(builder.text, *pool, start, false);
        PELKO_CO_ASSERT(who.has_value() && who->has_value());
        EXPECT_FALSE((*who)->actor.has_value());
        auto data = Identity::into_connection_data(**who);
        const auto* op = data.template get<events::Operator>();
        PELKO_CO_ASSERT(op != nullptr);
        EXPECT_EQ(*op, events::Operator::hub());
        EXPECT_NE(data.template get<Identity>(), nullptr);

        // A socket whose init payload declares an agent acts as one.
        auto session = co_await resolve(login.text, *pool, start, false);
        PELKO_CO_ASSERT(session.has_value() && session->has_value());
        auto socket = Identity::into_connection_data(**session);
        socket.set(ClientAddr{boost::asio::ip::make_address("10.1.2.3")});
        declare_connection(socket, boost::json::object{{"actor", "Agent"}});
        const auto* acting = socket.template get<events::Operator>();
        PELKO_CO_ASSERT(acting != nullptr);
        EXPECT_EQ(acting->actor.kind, events::ActorKind::Agent);
        EXPECT_EQ(acting->actor.token_kind, events::TokenKind::Login);
        EXPECT_EQ(acting->name, "bob");
        const auto* client = socket.template get<events::ClientAddr>();
        PELKO_CO_ASSERT(client != nullptr);
        EXPECT_EQ(client->address.to_string(), "10.1.2.3");
    });
}

TEST_F(Resolution, WritesTheLastUseAtMostOnceAMinute) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 9,
                                    start + std::chrono::hours(1));
        auto epoch = [](Instant at) {
            return std::to_string(
                std::chrono::duration_cast<seconds>(at.time_since_epoch()).count());
        };
        // (seconds after start, last use recorded afterwards)
        const std::pair<int, int> steps[] = {{0, 0},   {59, 0},   {60, 60},  {100, 60},
                                             {30, 60}, {119, 60}, {120, 120}};
        for (const auto& [at, recorded] : steps) {
            SCOPED_TRACE(at);
            auto resolved = co_await resolve(login.text, *pool, start + seconds(at), false);
            PELKO_CO_ASSERT(resolved.has_value() && resolved->has_value());
            EXPECT_EQ(last_used(login.id), epoch(start + seconds(recorded)));
        }
    });
}

// A transaction of `owner`'s that holds `table` locked against every
// read until it ends.
asio::awaitable<pg::Result<pg::Transaction>> locked(pg::Pool owner, std::string table) {
    auto lock = co_await owner.begin();
    if (!lock) {
        co_return lock;
    }
    const std::string statement = "lock table " + table + " in access exclusive mode";
    auto done = co_await lock->execute(statement);
    if (!done) {
        co_return std::unexpected(done.error());
    }
    co_return lock;
}

// How many waits for a lock on `table` are not granted yet: a statement
// that reads it is held, once it counts.
asio::awaitable<int> waiting_on(pg::Pool owner, std::string table) {
    auto n = co_await owner.query_value<std::int64_t>(
        "select count(*) from pg_locks where not granted and relation = $1::text::regclass", table);
    co_return static_cast<int>(n.value_or(-1));
}

// Look-ups of one token that overlap share a read of its row, yet each
// gets the verdict its own channel and instant give: the first, by the
// wrong channel, is refused; the ones that join it while the table is
// locked are admitted or refused each by its own form, and the token is
// marked used although the first reader never judged it live; a look-up
// through another pool reads for itself. A token revoked once they have
// answered (as the hub revokes one: the row deleted, then tokens_ended) is
// refused by the next look-up, although its verdict was kept.
TEST_F(Resolution, OverlappingLookupsShareAReadButEachJudgesItself) {
    // A second serving lane: its look-ups share no read with this one's.
    asio::io_context lane;
    auto lane_work = asio::make_work_guard(lane);
    std::thread lane_thread([&] { lane.run(); });
    struct Joined {
        asio::executor_work_guard<asio::io_context::executor_type>& work;
        std::thread& thread;
        ~Joined() {
            work.reset();
            thread.join();
        }
    } joined{lane_work, lane_thread};
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto owner = co_await pg::Pool::connect(ex, db_.owner_url());
        PELKO_CO_ASSERT(owner.has_value());
        // Another hub's pool: its look-ups never take this pool's reads.
        auto other = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(other.has_value());
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 11,
                                    start + std::chrono::hours(1));
        auto lock = co_await locked(*owner, "access.api_tokens");
        PELKO_CO_ASSERT(lock.has_value());

        struct Case {
            std::string text;
            bool via_cookie;
            Instant at;
            bool resolves;
        };
        const std::vector<Case> cases = {
            {login.text, true, start, false},  // first: the reader
            {login.text, false, start, true},
            {"pelko_" + login.text, false, start, false},
            {login.text, false, start + std::chrono::hours(2), false},  // expired by then
            {login.text, false, start + seconds(1), true},
        };
        std::vector<std::optional<Resolved>> results(cases.size());
        std::size_t done = 0;
        // The look-ups of this lane, the other pool's and the other lane's.
        const std::size_t look_ups = cases.size() + 2;
        const auto deadline = std::chrono::steady_clock::now() + seconds(8);
        asio::steady_timer all_done(ex, deadline);
        const auto look_up = [&](std::size_t i) -> asio::awaitable<void> {
            auto got = co_await resolve(cases[i].text, *pool, cases[i].at, cases[i].via_cookie);
            results[i] = std::move(got);
            if (++done == look_ups) {
                all_done.cancel();
            }
        };
        const auto waiting = [&] { return waiting_on(*owner, "access.api_tokens"); };
        asio::co_spawn(ex, look_up(0), asio::detached);
        // The first look-up's read waits for the lock; then the rest come.
        for (;;) {
            const int blocked = co_await waiting();
            if (blocked >= 1 || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        for (std::size_t i = 1; i < cases.size(); ++i) {
            asio::co_spawn(ex, look_up(i), asio::detached);
        }
        std::optional<Resolved> through_other;
        const auto look_up_other = [&]() -> asio::awaitable<void> {
            auto got = co_await resolve(login.text, *other, start, false);
            through_other = std::move(got);
            if (++done == look_ups) {
                all_done.cancel();
            }
        };
        asio::co_spawn(ex, look_up_other(), asio::detached);
        std::optional<Resolved> on_other_lane;
        asio::co_spawn(lane, resolve(login.text, *pool, start, false),
                       [&, ex](std::exception_ptr, Resolved got) {
                           asio::post(ex, [&, got = std::move(got)]() mutable {
                               on_other_lane = std::move(got);
                               if (++done == look_ups) {
                                   all_done.cancel();
                               }
                           });
                       });
        // The other pool's read and the other lane's wait for the lock
        // beside the first.
        int blocked = 0;
        while (blocked < 3 && std::chrono::steady_clock::now() < deadline) {
            blocked = co_await waiting();
        }
        EXPECT_EQ(blocked, 3);
        auto committed = co_await lock->commit();
        PELKO_CO_ASSERT(committed.has_value());
        if (done < look_ups) {
            co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        PELKO_CO_ASSERT(done == look_ups);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            PELKO_CO_ASSERT(results[i].has_value() && results[i]->has_value());
            EXPECT_EQ(results[i]->value().has_value(), cases[i].resolves);
        }
        EXPECT_NE(last_used(login.id), "never");
        PELKO_CO_ASSERT(through_other.has_value() && through_other->has_value());
        EXPECT_TRUE(through_other->value().has_value());
        PELKO_CO_ASSERT(on_other_lane.has_value() && on_other_lane->has_value());
        EXPECT_TRUE(on_other_lane->value().has_value());

        auto revoked =
            co_await owner->execute("delete from access.api_tokens where id = $1", login.id);
        PELKO_CO_ASSERT(revoked.has_value());
        auto ended = tokens_ended();
        co_await std::move(ended);
        auto after = co_await resolve(login.text, *pool, start, false);
        PELKO_CO_ASSERT(after.has_value());
        EXPECT_FALSE(after->has_value());
    });
}

// Resolves the token into `got`.
asio::awaitable<void> resolve_into(std::string text, pg::Pool pool, std::optional<Resolved>* got) {
    *got = co_await resolve(text, pool, start, false);
}

// A look-up whose request gives its read up (its client went away) leaves
// the look-ups that joined the read to read for themselves: what it was
// given is no answer for the token, and they are admitted.
TEST_F(Resolution, AReadItsReaderGaveUpIsNoAnswerForThoseWhoJoinedIt) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto owner = co_await pg::Pool::connect(ex, db_.owner_url());
        PELKO_CO_ASSERT(owner.has_value());
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 12,
                                    start + std::chrono::hours(1));
        auto lock = co_await locked(*owner, "access.api_tokens");
        PELKO_CO_ASSERT(lock.has_value());
        const auto waiting = [&] { return waiting_on(*owner, "access.api_tokens"); };
        const auto deadline = std::chrono::steady_clock::now() + seconds(8);
        auto give_up = std::make_shared<asio::cancellation_signal>();
        std::optional<Resolved> reader;
        asio::co_spawn(
            ex, resolve_into(login.text, *pool, &reader),
            asio::bind_cancellation_slot(give_up->slot(), [give_up](std::exception_ptr) {}));
        while (co_await waiting() < 1 && std::chrono::steady_clock::now() < deadline) {
        }
        std::optional<Resolved> joined;
        asio::co_spawn(ex, resolve_into(login.text, *pool, &joined), asio::detached);
        // The joining look-up runs up to its wait for the read's answer.
        co_await asio::post(ex, asio::use_awaitable);
        give_up->emit(asio::cancellation_type::terminal);
        while (!reader && std::chrono::steady_clock::now() < deadline) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(reader.has_value());
        EXPECT_TRUE(!*reader && reader->error().kind == error::Kind::Cancelled)
            << (*reader ? "resolved" : error::debug(reader->error()));
        EXPECT_FALSE(joined.has_value()) << "the joined look-up waits no more than its own read";
        auto committed = co_await lock->commit();
        PELKO_CO_ASSERT(committed.has_value());
        while (!joined && std::chrono::steady_clock::now() < deadline) {
            auto n = co_await waiting();
            (void)n;
        }
        PELKO_CO_ASSERT(joined.has_value());
        EXPECT_TRUE(*joined && joined->value().has_value())
            << (*joined ? "refused" : error::debug(joined->error()));
    });
}

TEST_F(Resolution, ASignOutRefusesTheNextLookUpWhileAReadOfTheTokenIsInFlight) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto owner = co_await pg::Pool::connect(ex, db_.owner_url());
        PELKO_CO_ASSERT(owner.has_value());
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 12,
                                    start + std::chrono::hours(1));
        auto signed_in = co_await resolve(login.text, *pool, start, false);
        PELKO_CO_ASSERT(signed_in.has_value() && signed_in->has_value());
        // The look-up's read waits on the operators' table; the sign-out
        // touches only the token's row and the audit log.
        auto lock = co_await locked(*owner, "access.operators");
        PELKO_CO_ASSERT(lock.has_value());
        const auto waiting = [&] { return waiting_on(*owner, "access.operators"); };
        const auto deadline = std::chrono::steady_clock::now() + seconds(8);
        asio::steady_timer all_done(ex, deadline);
        int done = 0;
        std::optional<Resolved> before, after;
        // A minute on, when the token's last use is due to be written: the
        // look-ups read its row rather than take the verdict kept of the
        // first.
        const auto look_up = [&](std::optional<Resolved>& into) -> asio::awaitable<void> {
            auto got = co_await resolve(login.text, *pool, start + touch_interval, false);
            into = std::move(got);
            if (++done == 2) {
                all_done.cancel();
            }
        };
        asio::co_spawn(ex, look_up(before), asio::detached);
        int blocked = 0;
        while (blocked < 1 && std::chrono::steady_clock::now() < deadline) {
            blocked = co_await waiting();
        }
        PELKO_CO_ASSERT(blocked == 1);

        auto out = co_await login::sign_out::logout(*pool, std::move(**signed_in), start,
                                                    asio::ip::make_address("127.0.0.1"));
        PELKO_CO_ASSERT(out.has_value());
        // The look-up after the sign-out takes no part of the read sent
        // before it: it sends its own, which waits beside the first.
        asio::co_spawn(ex, look_up(after), asio::detached);
        while (blocked < 2 && std::chrono::steady_clock::now() < deadline) {
            blocked = co_await waiting();
        }
        EXPECT_EQ(blocked, 2);
        auto committed = co_await lock->commit();
        PELKO_CO_ASSERT(committed.has_value());
        if (done < 2) {
            co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        PELKO_CO_ASSERT(after.has_value() && after->has_value());
        EXPECT_FALSE(after->value().has_value());
    });
}

// A token admitted moments ago on this thread is admitted again without a
// read of its row, but only by its own channel and form, while it is live;
// a change that ends tokens ends the kept verdict at once, before its wait
// for other processes' verdicts is over.
TEST_F(Resolution, KeepsAnAdmittingVerdictUntilAChangeEndsTokens) {
    db_.database().count_statements();
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        const Instant expires = start + std::chrono::hours(1);
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 13, expires);
        // The token reads the runtime login ran since the last call.
        const auto reads = [&] {
            const std::string calls = db_.query_text(
                Login::Superuser,
                "select coalesce(sum(calls), 0) from pg_stat_statements where query like "
                "'select t.id, t.operator_id, o.username%' and dbid = (select oid from "
                "pg_database where datname = current_database())");
            // This database's counts only: the other tests' run beside it.
            db_.run_sql(Login::Superuser,
                        "select pg_stat_statements_reset(0, (select oid from pg_database where "
                        "datname = current_database()), 0)");
            return calls;
        };
        // A verdict lives a moment: on a loaded machine a later try finds
        // the second look-up within it.
        bool kept = false;
        const auto deadline = std::chrono::steady_clock::now() + seconds(20);
        while (!kept && std::chrono::steady_clock::now() < deadline) {
            auto first = co_await resolve(login.text, *pool, start, false);
            PELKO_CO_ASSERT(first.has_value() && first->has_value());
            reads();
            auto again = co_await resolve(login.text, *pool, start + seconds(1), false);
            PELKO_CO_ASSERT(again.has_value() && again->has_value());
            EXPECT_EQ((*again)->token_id, login.id);
            kept = reads() == "0";
        }
        EXPECT_TRUE(kept);

        struct Case {
            const char* name;
            std::string text;
            bool via_cookie;
            Instant at;
            bool admitted;
        };
        const Case cases[] = {
            {"by the cookie", login.text, true, start, false},
            {"in the key form", "pelko_" + login.text, false, start, false},
            {"at its expiry", login.text, false, expires, false},
            {"as it was admitted", login.text, false, start + seconds(2), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto got = co_await resolve(c.text, *pool, c.at, c.via_cookie);
            PELKO_CO_ASSERT(got.has_value());
            EXPECT_EQ(got->has_value(), c.admitted);
        }

        // Refused at once, while the change still waits out the verdicts
        // of other processes.
        auto revoked =
            co_await pool->execute("delete from access.api_tokens where id = $1", login.id);
        PELKO_CO_ASSERT(revoked.has_value());
        auto ended = tokens_ended();
        auto after = co_await resolve(login.text, *pool, start + seconds(3), false);
        PELKO_CO_ASSERT(after.has_value());
        EXPECT_FALSE(after->has_value());
        co_await std::move(ended);
    });
}

TEST_F(Resolution, DeclaredAgentsAndKeyAgents) {
    Identity session;
    session.kind = AccessKind::Login;
    auto agent = Identity::declared(session, actor::Declaration{actor::Declaration::Kind::Agent});
    ASSERT_TRUE(agent.actor.has_value());
    EXPECT_EQ(agent.actor->kind, events::ActorKind::Agent);
    EXPECT_EQ(agent.actor->token_kind, events::TokenKind::Login);

    Identity key;
    key.kind = AccessKind::ApiKey;
    key.scope = AccessScope::Read;
    key.key_name = "bot";
    key.made_for = actor::MadeFor::Agent;
    auto user = Identity::declared(key, actor::Declaration{});
    ASSERT_TRUE(user.actor.has_value());
    EXPECT_EQ(user.actor->kind, events::ActorKind::Agent);
    EXPECT_EQ(user.actor->api_key_name, "bot");
}

// Who presents no token to look up is nobody at once; whoever presents one
// waits for the look-up, and identify() agrees with both.
TEST_F(Resolution, KnowsAtOnceWhoPresentsNoTokenToLookUp) {
    pelko::testing::run_async([&](auto ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        Instant later = start + std::chrono::hours(1);
        auto login = co_await issue(*pool, AccessKind::Login, AccessScope::Write, 5, later);
        auto browser = co_await issue(*pool, AccessKind::Browser, AccessScope::Write, 6, later);
        const std::string cookie = std::string(browser::cookie_name) + "=" + browser.text;
        struct Case {
            const char* name;
            std::vector<std::pair<boost::beast::http::field, std::string>> headers;
            bool same_origin;
            bool looked_up;                // not known at once
            std::optional<TokenId> found;  // what identify() finds
        };
        namespace bh = boost::beast::http;
        const Case cases[] = {
            {"no credentials", {}, false, false, std::nullopt},
            {"no credentials, same origin", {}, true, false, std::nullopt},
            {"the cookie, not same origin",
             {{bh::field::cookie, cookie}},
             false,
             false,
             std::nullopt},
            {"the cookie, same origin", {{bh::field::cookie, cookie}}, true, true, browser.id},
            {"the cookie twice",
             {{bh::field::cookie, cookie}, {bh::field::cookie, cookie}},
             true,
             false,
             std::nullopt},
            {"another cookie only", {{bh::field::cookie, "theme=dark"}}, true, false, std::nullopt},
            {"a bearer token",
             {{bh::field::authorization, "Bearer " + login.text}},
             false,
             true,
             login.id},
            {"an unknown bearer token",
             {{bh::field::authorization, "Bearer unknown"}},
             false,
             true,
             std::nullopt},
            {"another scheme",
             {{bh::field::authorization, "Basic " + login.text}},
             true,
             false,
             std::nullopt},
            {"two Authorization headers",
             {{bh::field::authorization, "Bearer " + login.text},
              {bh::field::authorization, "Bearer " + login.text}},
             false,
             false,
             std::nullopt},
            {"a bearer token and the cookie",
             {{bh::field::authorization, "Bearer " + login.text}, {bh::field::cookie, cookie}},
             true,
             true,
             login.id},
            {"a broken Authorization header and the cookie",
             {{bh::field::authorization, "Bearer"}, {bh::field::cookie, cookie}},
             true,
             false,
             std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            http::RequestHead head{bh::verb::post, "/graphql", 11};
            for (const auto& [field, value] : c.headers) {
                head.insert(field, value);
            }
            const auto known = identify_at_once(head, c.same_origin);
            EXPECT_EQ(!known.has_value(), c.looked_up);
            auto found = co_await identify(head, c.same_origin, *pool, start);
            PELKO_CO_ASSERT(found.has_value());
            EXPECT_EQ(found->has_value(), c.found.has_value());
            if (*found && c.found) {
                EXPECT_EQ((*found)->token_id, *c.found);
            }
            if (known) {
                PELKO_CO_ASSERT(known->has_value());
                EXPECT_FALSE(known->value().has_value());
            }
        }
    });
}

}  // namespace
}  // namespace hub::fleet::access::identity
