// The relay session frame with a stand-in far side that echoes, against a
// real WebSocket client over the hub's own HTTP serving: the answers
// before the upgrade, the subprotocol, single-use tickets, the message
// limit, the hub's stop, a browser that stops reading, and the one end
// each session row receives.

#include "fleet/sessions/upgrade/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/sessions/end.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/upgrade/writes.hpp"
#include "runtime/time.hpp"
#include "support/inventory.hpp"
#include "support/loopback.hpp"
#include "support/relay_client.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions::upgrade {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using pelko::testing::Login;

// The same string is stored as the device's public key and hashed for its fingerprint in device(),
// so the two columns cannot disagree.
constexpr std::string_view kKey =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// Opens as told, then echoes every message back until one side ends; the
// text "flood" makes it send 32768-byte messages until a send ends.
struct Echo {
    // serve() and script() write this path and the subprotocol name as literals of their own, so a
    // change here has to be made there too.
    static constexpr std::string_view kPath = "/terminal";
    static constexpr std::string_view kSubprotocol = "pelko-terminal";
    // Opens returns from open() at once, Fails returns a GatewayError end, and Holds sleeps for an
    // hour, far longer than any test waits, so that only something from outside can end the
    // opening.
    enum class Mode { Opens, Fails, Holds };
    // What open() hands to connected(). The echo has no far connection to carry over, so it holds
    // nothing that is read.
    struct Opening {
        int unused = 0;
    };

    Echo(live::Live l, pg::Pool p, events::Bus b, clock::SharedClock c)
        : live(std::move(l)), pool(std::move(p)), bus(std::move(b)), clock(std::move(c)) {}

    live::Live live;
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;
    // The first limit goes to upgraded(), the second to each send of an echo. Tests may change
    // them, and the mode, until they pass the settings to serve(), which takes them as const.
    std::chrono::steady_clock::duration hand_over = 10s;
    std::chrono::steady_clock::duration send_limit = 15s;
    Mode mode = Mode::Opens;
    // Messages echoed so far, by every session.
    std::shared_ptr<std::atomic<int>> echoed = std::make_shared<std::atomic<int>>(0);

    // The settings come as a shared_ptr by value, so the coroutine's frame keeps them alive across
    // its suspensions even if the test has let go of its own copy.
    static asio::awaitable<std::expected<Opening, End>> open(std::shared_ptr<const Echo> settings,
                                                             live::PendingTicket) {
        if (settings->mode == Mode::Fails) {
            co_return std::unexpected(ended(EndReason::GatewayError));
        }
        // After the sleep the opening would succeed like any other; the tests in this mode rely on
        // being ended long before that.
        if (settings->mode == Mode::Holds) {
            co_await runtime::sleep_for(1h);
        }
        co_return Opening{};
    }

    // Finishes the upgrade, echoes in a loop until a read, a send or the tunnel's end signal
    // yields an End, then closes the socket with that end's reason and returns the same End. Close
    // code and session row thus come from one value.
    static asio::awaitable<End> connected(std::shared_ptr<const Echo> settings, Opening,
                                          Handed handed, Unfinished& guard) {
        auto taking = upgraded(std::move(handed), settings->hand_over, guard.tunnel());
        auto up = co_await std::move(taking);
        // Without an upgraded socket there is no client to close, so the error is returned
        // directly and the closing step at the bottom is skipped.
        if (!up) {
            co_return up.error();
        }
        Client client = std::move(*up);
        End end;
        for (;;) {
            // Both awaitables are made anew on each turn because the race consumes them. The
            // result's index follows the argument order: 0 is a message from the client, 1 is the
            // tunnel's end, such as an operator's endSession or the hub's stop.
            auto next = client.next();
            auto signal = guard.tunnel().ended();
            auto raced = co_await runtime::race(std::move(next), std::move(signal));
            if (raced.index() == 1) {
                end = end_of(std::move(std::get<1>(raced)));
                break;
            }
            Incoming in = std::move(std::get<0>(raced));
            // A read that ends covers a normal close as well as a broken rule; the error decides
            // the reason. The cases below expect Operator for a client's close with 1000 and
            // ProtocolError for a message of 65537 bytes.
            if (in.kind == Incoming::Kind::Ended) {
                end = ended(end::cause::reason_of(end::cause::unreadable(in.error)));
                break;
            }
            // Only a text message starts the flood; a binary message with the same five bytes is
            // echoed like any other.
            const bool flood = in.kind == Incoming::Kind::Text && in.bytes == "flood";
            std::optional<End> stop;
            // An ordinary message passes through once, since flood is false. A flood repeats until
            // a send returns an End, so it leaves this loop only with stop set.
            do {
                // An echo keeps the kind of the message it answers, but flood data goes out as
                // binary although the request was text.
                writes::Message m{in.kind == Incoming::Kind::Binary || flood,
                                  flood ? std::string(32768, 'y') : in.bytes};
                // Takes a fresh end signal, as the one made for the race above has been moved
                // away.
                auto sending = writes::send(client, std::move(m), settings->send_limit,
                                            guard.tunnel().ended());
                stop = co_await std::move(sending);
            } while (flood && !stop);
            if (stop) {
                end = std::move(*stop);
                break;
            }
            // Reached only after an echo was sent without an End, so a count above zero proves
            // that a session is relaying. The settings are const here, but the counter behind the
            // pointer is not.
            ++*settings->echoed;
        }
        // Every way out of the loop comes through here. The reason picks the close code the client
        // sees: the tests expect 1000 for Operator, 1001 for HubShutdown and 1002 for
        // ProtocolError.
        auto closing = writes::close(std::move(client), std::nullopt, end.reason);
        co_await std::move(closing);
        co_return end;
    }
};

// Fails the build here, with the concept named, if Echo no longer has the shape the frame asks of
// a far side, instead of deep inside open<Echo>.
static_assert(FarSide<Echo>);

// The match is on whole list entries: spaces and tabs around a name are ignored, letter case
// counts, and a longer name that merely contains the wanted one is no match. The list may also be
// spread over several header lines.
TEST(Subprotocols, AreListedNamesAmongOthers) {
    struct Case {
        std::vector<std::string> headers;
        bool offered;
    };
    const std::vector<Case> cases = {
        {{"pelko-terminal"}, true},
        {{"graphql-transport-ws, pelko-terminal"}, true},
        {{" pelko-terminal\t, other"}, true},
        {{"other", "pelko-terminal"}, true},
        {{"graphql-transport-ws"}, false},
        {{"pelko-terminal2", "xpelko-terminal"}, false},
        {{"Pelko-Terminal"}, false},
        {{"pelko terminal"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        http::RequestHead head;
        // insert() adds another field of the same name where set() would replace the earlier one,
        // so a case with two strings really produces two header lines.
        for (const auto& h : c.headers) {
            head.insert(boost::beast::http::field::sec_websocket_protocol, h);
        }
        EXPECT_EQ(offers(head, "pelko-terminal"), c.offered)
            << (c.headers.empty() ? "" : c.headers.front());
    }
}

// Adds to the signed-in API what a relay test needs: a device, echo settings, a server for the
// route, a started session with its ticket, a client script and a wait for the row's end.
class RelayFrame : public test_support::SignedInApi {
  protected:
    // Seeds a site, a device whose address lies in the site's network, and a host key row already
    // marked as accepted by the test operator. The site and device names are fixed, so each test
    // calls this once.
    DeviceId device() {
        const auto site = inv::add_site(hub_.database().database(), "home", "10.0.0.0/24");
        inv::DeviceSeed seed;
        seed.host = "10.0.0.5";
        const DeviceId id = inv::add_device(hub_.database().database(), site, "echo-1", seed);
        // The fingerprint is computed in SQL from the decoded key: a SHA-256 digest has 32 bytes,
        // which base64 turns into 44 characters ending in one '=', and rtrim leaves 43 after the
        // "SHA256:" prefix. Argument {1}, the key, is used twice.
        hub_.database().database().run_sql(
            Login::Owner,
            fmt::format("insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, "
                        "public_key, first_seen_at, accepted_at, accepted_by) values ('{0}', "
                        "'ssh-ed25519', 'SHA256:' || rtrim(encode(sha256(decode('{1}', "
                        "'base64')), 'base64'), '='), '{1}', now(), now(), '{2}')",
                        id.to_string(), kKey, test_support::test_operator_id));
        return id;
    }

    // Returns a new, still changeable object on each call, so the mode and limits set by one test
    // part do not leak into another and the echo counter starts at zero.
    std::shared_ptr<Echo> settings() {
        return std::make_shared<Echo>(*hub_.dependencies().live, hub_.pool(), hub_.bus(),
                                      hub_.shared_clock());
    }

    // Serves the echo relay at /terminal with `echo`'s settings.
    std::unique_ptr<test_support::Loopback> serve(std::shared_ptr<const Echo> echo,
                                                  asio::any_io_executor ex) {
        http::Router router;
        // The handler captures the shared_ptr by copy, so the settings live as long as the route,
        // whatever the test does with its own.
        router.get("/terminal",
                   [echo](http::Request& request) { return upgrade::open<Echo>(echo, request); });
        return std::make_unique<test_support::Loopback>(ex, std::move(router));
    }

    // The session id finds the row's end and names the session to endSession; the token is what
    // the client presents to the relay, and it works once.
    struct Ticket {
        std::string session;
        std::string token;
    };

    // Starts an SSH session through the real GraphQL mutation, so the ticket is issued the way a
    // browser gets it. If the mutation is refused, at() throws on the missing data and the test
    // stops here instead of going on with an empty token.
    asio::awaitable<Ticket> start(DeviceId id) {
        json::object vars{
            {"i", json::object{{"deviceId", id.to_string()},
                               {"protocol", "SSH"},
                               {"display", json::object{{"widthPx", 800}, {"heightPx", 600}}}}}};
        std::string query(
            "mutation($i: StartSessionInput!) { startSession(input: $i) { sessionId token } }");
        const test_support::Headers headers(bearer_);
        auto posting = hub_.post(std::move(query), std::move(vars), headers);
        auto answer = co_await std::move(posting);
        const auto& t = answer.json.at("data").at("startSession");
        co_return Ticket{std::string(t.at("sessionId").as_string()),
                         std::string(t.at("token").as_string())};
    }

    // With the defaults the client offers the right subprotocol and has no steps to play, which
    // suits the tests that expect a refusal. Passing an empty protocols array offers none at all.
    static json::object script(unsigned short port, const std::string& token,
                               json::array steps = {}, json::array protocols = {"pelko-terminal"}) {
        return test_support::relay_script(port, "/terminal", token, std::move(steps),
                                          std::move(protocols));
    }

    // Waits for the change that ends this one session. The receiver is held by reference and has
    // to outlive the wait; every test subscribes before it starts its session, so that the end
    // comes after the subscription.
    asio::awaitable<std::optional<EndReason>> row_end(
        runtime::BroadcastReceiver<SessionChange>& changes, const std::string& session) {
        auto ending = test_support::session_end(changes, session);
        co_return co_await std::move(ending);
    }
};

TEST_F(RelayFrame, AnswersRequestsThatAreNoUpgradeForTheRoute) {
    const DeviceId id = device();
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto echo = settings();
        auto served = serve(echo, ex);
        auto changes = hub_.dependencies().live->subscribe();
        // A null chosen means that the answer's subprotocol is not checked, as for the refused
        // requests, which have none.
        struct Case {
            const char* name;
            bool plain;
            json::array protocols;
            unsigned status;
            std::optional<EndReason> reason;
            const char* chosen;
        };
        const std::vector<Case> cases = {
            {"plain GET", true, {}, 400, EndReason::ProtocolError, nullptr},
            {"only graphql-transport-ws",
             false,
             {"graphql-transport-ws"},
             400,
             EndReason::ProtocolError,
             nullptr},
            {"no subprotocol", false, {}, 400, EndReason::ProtocolError, nullptr},
            {"among others",
             false,
             {"graphql-transport-ws", "pelko-terminal"},
             101,
             EndReason::Operator,
             "pelko-terminal"},
        };
        for (const auto& c : cases) {
            auto ticket = co_await start(id);
            json::array steps;
            // Only an upgraded client gets to play steps. Without this close the echo would wait
            // for the next message and the session would have no reason to end.
            if (c.status == 101) {
                steps.push_back(json::object{{"close", 1000}});
            }
            auto s = script(served->port(), ticket.token, std::move(steps), c.protocols);
            s["plain"] = c.plain;
            auto playing = test_support::play_relay_client(std::move(s));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["status"], c.status) << c.name << ": " << json::serialize(seen);
            if (c.chosen != nullptr) {
                EXPECT_EQ(seen["protocol"], c.chosen) << c.name;
            }
            // A refused request ends its session too: the 400 answers leave a row with
            // ProtocolError, not one that waits for another attempt.
            auto ending = row_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, c.reason) << c.name;
            // Whatever the answer, the ticket is spent.
            auto replay = test_support::play_relay_client(script(served->port(), ticket.token));
            auto again = co_await std::move(replay);
            // The replay offers the right subprotocol, so nothing but the used ticket can be the
            // cause of the 403.
            EXPECT_EQ(again["status"], 403) << c.name << ": " << json::serialize(again);
        }
    });
}

// Covers two ways for an opening to come to nothing before the 101 is sent: the far side reports a
// failure, or the session is ended while the far side is still busy. The client gets the same 503
// for both, and only the row's reason tells them apart.
TEST_F(RelayFrame, AFarSideThatDoesNotOpenOrAnEndWhileOpeningGets503) {
    const DeviceId id = device();
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();

        auto failing = settings();
        failing->mode = Echo::Mode::Fails;
        auto served = serve(failing, ex);
        auto ticket = co_await start(id);
        auto playing = test_support::play_relay_client(script(served->port(), ticket.token));
        auto seen = co_await std::move(playing);
        EXPECT_EQ(seen["status"], 503) << json::serialize(seen);
        auto ending = row_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::GatewayError);

        // The operator ends the session while its far side opens.
        auto holding = settings();
        holding->mode = Echo::Mode::Holds;
        auto held = serve(holding, ex);
        auto second = co_await start(id);
        // Spawned, not awaited: the client gets no answer until the session is ended, and it is
        // this coroutine that ends it further down.
        auto client =
            runtime::spawn(ex, test_support::play_relay_client(script(held->port(), second.token)));
        const auto session = *SessionId::parse(second.session);
        // Waits up to 500 times 10 ms, 5 seconds, for the session's tunnel to be registered, so
        // that the mutation meets an opening in progress and not a session whose client has yet to
        // arrive.
        for (int i = 0; i < 500 && !hub_.dependencies().live->has_tunnel(session); ++i) {
            co_await runtime::sleep_for(10ms);
        }
        std::string query = "mutation { endSession(id: \"" + second.session + "\") { id } }";
        co_await post(std::move(query));
        auto got = co_await client.join();
        // gtest's ASSERT macros contain a plain return, which a coroutine may not use, hence this
        // variant. It has to come before *got is read.
        PELKO_CO_ASSERT(got.has_value());
        EXPECT_EQ((*got)["status"], 503) << json::serialize(*got);
        auto ending2 = row_end(changes, second.session);
        auto reason2 = co_await std::move(ending2);
        EXPECT_EQ(reason2, EndReason::Operator);
        // The audit entry names the signed-in user who called endSession, not the hub. The
        // coalesce matters because joining with a null token_kind would make the whole text null
        // and hide the actor as well.
        EXPECT_EQ(hub_.database().database().query_text(
                      Login::Owner,
                      "select actor_kind || ' ' || coalesce(token_kind, '-') from "
                      "events.audit_log where action = 'end' and target_id = '" +
                          second.session + "'"),
                  "user login");
    });
}

TEST_F(RelayFrame, AClientThatLeavesWhileTheFarSideOpensEndsTheSession) {
    const DeviceId id = device();
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto changes = hub_.dependencies().live->subscribe();
        // The far side never opens: only the client's leaving can end it.
        auto holding = settings();
        holding->mode = Echo::Mode::Holds;
        auto served = serve(holding, ex);
        auto ticket = co_await start(id);
        auto s = script(served->port(), ticket.token);
        s["abortAfter"] = 500;
        auto playing = test_support::play_relay_client(std::move(s));
        auto seen = co_await std::move(playing);
        // Status stays null because the client left before any HTTP answer came.
        EXPECT_EQ(seen["status"], nullptr) << json::serialize(seen);
        auto ending = row_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        // Leaving early is recorded with the same reason as a normal close by the client.
        EXPECT_EQ(reason, EndReason::Operator);
    });
}

// Each case plays its steps in a session of its own and compares what came back, the close code
// and the row's reason.
TEST_F(RelayFrame, RelaysUntilOneSideEndsWithTheReasonsCloseCode) {
    const DeviceId id = device();
    struct Case {
        const char* name;
        json::array steps;
        std::int64_t output;  // bytes of binary messages echoed
        json::array texts;    // text messages echoed
        int close;
        EndReason reason;
    };
    // The limit is inclusive and the same for both kinds: 65536 bytes come back whole, while 65537
    // end the session with nothing echoed. In the first case "until" holds the close back until
    // the binary echo has arrived, so its 5 bytes and the text are both counted.
    const std::vector<Case> cases = {
        {"the client closes",
         {json::object{{"text", "hello"}}, json::object{{"binary", "bytes"}},
          json::object{{"until", "bytes"}}, json::object{{"close", 1000}}},
         5,
         {"hello"},
         1000,
         EndReason::Operator},
        {"a message of 65536 bytes",
         {json::object{{"bytes", 65536}}, json::object{{"untilBytes", 65536}},
          json::object{{"close", 1000}}},
         65536,
         {},
         1000,
         EndReason::Operator},
        {"a message of 65537 bytes",
         {json::object{{"bytes", 65537}}},
         0,
         {},
         1002,
         EndReason::ProtocolError},
        {"a text of 65537 bytes",
         {json::object{{"bytes", 65537}, {"as", "text"}}},
         0,
         {},
         1002,
         EndReason::ProtocolError},
        // The socket's own close code for a text that is no UTF-8.
        {"a text that is no UTF-8",
         {json::object{{"invalidText", true}}},
         0,
         {},
         1007,
         EndReason::ProtocolError},
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // One server and one receiver serve all cases; row_end() picks out the change by session
        // id, so the cases do not mix.
        auto served = serve(settings(), ex);
        auto changes = hub_.dependencies().live->subscribe();
        for (const auto& c : cases) {
            auto ticket = co_await start(id);
            auto playing =
                test_support::play_relay_client(script(served->port(), ticket.token, c.steps));
            auto seen = co_await std::move(playing);
            EXPECT_EQ(seen["status"], 101) << c.name;
            EXPECT_EQ(seen["outputBytes"], c.output) << c.name;
            EXPECT_EQ(seen["texts"], json::value(c.texts)) << c.name;
            EXPECT_EQ(seen["close"], c.close) << c.name << ": " << seen["error"];
            // The close frame carries only the code; its reason text stays empty in each case.
            EXPECT_EQ(seen["reason"], "") << c.name;
            auto ending = row_end(changes, ticket.session);
            auto reason = co_await std::move(ending);
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    });
}

// The stop reaches a session in mid-relay through the tunnel's end signal, which wins the race in
// Echo::connected while the client is silent.
TEST_F(RelayFrame, TheHubsStopClosesARelayingSessionWith1001) {
    const DeviceId id = device();
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto echo = settings();
        auto served = serve(echo, ex);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start(id);
        json::array steps{json::object{{"text", "up"}}, json::object{{"texts", 1}}};
        // The client runs beside the test, because it stays connected until the hub's stop closes
        // its socket.
        auto client = runtime::spawn(ex, test_support::play_relay_client(script(
                                             served->port(), ticket.token, std::move(steps))));
        // Echoed once: the relay runs.
        for (int i = 0; i < 1000 && *echo->echoed == 0; ++i) {
            co_await runtime::sleep_for(10ms);
        }
        auto stopping = end::shut_down(hub_.pool(), *hub_.dependencies().live, clock_.now());
        auto stopped = co_await std::move(stopping);
        EXPECT_TRUE(stopped.has_value());
        auto got = co_await client.join();
        PELKO_CO_ASSERT(got.has_value());
        // The echo from before the stop has to have arrived, which shows that the session was
        // relaying and was not refused on opening.
        EXPECT_EQ((*got)["texts"], json::value(json::array{"up"})) << json::serialize(*got);
        EXPECT_EQ((*got)["close"], 1001) << json::serialize(*got);
        auto ending = row_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::HubShutdown);
    });
}

// A paused client leaves the flood's 32768-byte messages unread until the buffers between the two
// sides are full and a send can no longer finish; the send limit then ends the session with
// Timeout.
TEST_F(RelayFrame, ABrowserThatStopsReadingIsCutOffAtTheSendLimit) {
    const DeviceId id = device();
    with_hub([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto echo = settings();
        // Shortened from the default 15 seconds, so that the limit runs out while the client is
        // still paused.
        echo->send_limit = 1s;
        auto served = serve(echo, ex);
        auto changes = hub_.dependencies().live->subscribe();
        auto ticket = co_await start(id);
        json::array steps{json::object{{"pause", true}}, json::object{{"text", "flood"}},
                          json::object{{"wait", 4000}}, json::object{{"end", true}}};
        auto client = runtime::spawn(ex, test_support::play_relay_client(script(
                                             served->port(), ticket.token, std::move(steps))));
        // The row's end is awaited before the client is joined. A Timeout here, not Operator,
        // shows that the limit ended the session and not the client's own leaving.
        auto ending = row_end(changes, ticket.session);
        auto reason = co_await std::move(ending);
        EXPECT_EQ(reason, EndReason::Timeout);
        auto got = co_await client.join();
        // Checks only that the client's run finished; which close code it still got to see, if
        // any, is left open.
        EXPECT_TRUE(got.has_value());
    });
}

}  // namespace
}  // namespace hub::fleet::sessions::upgrade
