/*
 * Tests the GraphQL WebSocket protocol at two depths. Most tests drive ws::Session without a
 * network: a reader function supplies the client's messages, and next() gives back what the server
 * would send. The last test serves real sockets on a background thread to the graphql-ws client
 * under Node. The conversations share socket_schema and admit, so an answer of "hello operator"
 * shows that data set while the connection was admitted reached a resolver. One test leaves the
 * session out and checks that an extension can wrap a stream.
 */
#include "graphql/transport_ws.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <deque>
#include <thread>

#include "engine_support.hpp"
#include "graphql/extension.hpp"
#include "graphql/subscription.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::run;
using ws::Outgoing;

using Result = std::expected<Output, Error>;

// Set by admit for the connection and looked up by its type in the `hello` resolver.
struct Caller {
    std::string name;
};

// The state of one `ticks` stream. `next` is the number sent most recently and goes up before an
// event is made; `last` is the number to stop after.
struct Ticks {
    int next = 0;
    int last = 0;
};

Schema socket_schema(std::shared_ptr<const ExtensionFactory> extension = nullptr) {
    SchemaBuilder b;
    if (extension)
        b.extension(extension);
    b.add(Type{
        .name = "Query",
        .fields = {
            {.name = "hello", .type = "String", .resolve = [](const ResolveContext& c) -> Result {
                 // The lookup gives a null pointer when the request carries no Caller, and the
                 // greeting then falls back to "nobody".
                 const Caller* who = c.data<Caller>();
                 return Output("hello " + (who ? who->name : std::string("nobody")));
             }}}});
    b.add(Type{
        .name = "Mutation",
        .fields = {{.name = "touch", .type = "Int", .resolve = [](const ResolveContext&) -> Result {
                        return Output(1);
                    }}}});
    b.add(Type{.name = "Subscription",
               .fields = {{.name = "ticks",
                           .type = "Int!",
                           .args = {{.name = "count", .type = "Int!"}},
                           .subscribe = [](const ResolveContext& c)
                               -> asio::awaitable<std::expected<SubscriptionStream, Error>> {
                               // The closure below shares this state and keeps it alive after the
                               // resolver has returned. Two subscriptions do not share a count.
                               auto ticks = std::make_shared<Ticks>();
                               // `count` is declared as Int!, so by the time this runs the engine
                               // has made sure that it is there and an integer.
                               ticks->last = static_cast<int>(c.arg("count")->as_int64());
                               co_return SubscriptionStream(
                                   [ticks]() -> asio::awaitable<SubscriptionStream::Event> {
                                       // A count of 3 gives 1, 2 and 3 and then the empty event
                                       // that ends the stream. A count of zero or less ends it at
                                       // once.
                                       if (ticks->next >= ticks->last)
                                           co_return std::nullopt;
                                       co_return Result(Output(++ticks->next));
                                   });
                           }}}});
    b.mutation("Mutation");
    b.subscription("Subscription");
    auto s = build(std::move(b));
    if (!s)
        throw std::runtime_error(to_string(s.error()));
    return *s;
}

// Admits a connection whose payload carries the one known bearer token.
asio::awaitable<std::expected<Data, std::string>> admit(const json::value& payload) {
    // get_object and get_string do not check the kind of the value, so the tests for it have to
    // come first. A payload that is not an object, has no such key or holds something other than a
    // string is refused like a wrong token.
    const json::value* auth =
        payload.is_object() ? payload.get_object().if_contains("authorization") : nullptr;
    if (!auth || !auth->is_string() || auth->get_string() != "Bearer good") {
        co_return std::unexpected(std::string("Forbidden"));
    }
    Data d;
    d.set(Caller{"operator"});
    co_return d;
}

// Feeds a session scripted client messages (then keeps the input open) and
// gathers its answers up to `count` messages, a close (unless told to read
// on past it), or its end.
asio::awaitable<std::vector<Outgoing>> converse(Schema schema, std::vector<std::string> script,
                                                std::size_t count, bool past_close = false) {
    // The script is moved to shared storage because the session keeps the reader and calls it
    // again later. The closure owns the queue through the pointer.
    auto queue = std::make_shared<std::deque<std::string>>(script.begin(), script.end());
    ws::Session session(
        schema,
        [queue]() -> asio::awaitable<std::optional<std::string>> {
            if (queue->empty()) {
                // Returning an empty value here would say that the client has gone, which could
                // end the session before its answers are gathered. A timer set to the far end of
                // time keeps the input open, and the error code lets the wait be cancelled without
                // an exception.
                asio::steady_timer forever(co_await asio::this_coro::executor,
                                           asio::steady_timer::time_point::max());
                boost::system::error_code ec;
                co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return std::nullopt;
            }
            std::string next = std::move(queue->front());
            queue->pop_front();
            co_return next;
        },
        admit);
    std::vector<Outgoing> out;
    // The count is tested before each wait: the input stays open, so next() may not return again
    // once the last answer is out.
    while (out.size() < count) {
        auto message = co_await session.next();
        if (!message)
            break;
        out.push_back(std::move(*message));
        if (out.back().kind == Outgoing::Kind::Close && !past_close)
            break;
    }
    co_return out;
}

// Joins a conversation into one line that can be compared with a literal. A close shows its code
// alone, as in "close 1002", and its reason is left out.
std::string shown(const std::vector<Outgoing>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty())
            out += " | ";
        out += m.kind == Outgoing::Kind::Text ? m.text : "close " + std::to_string(m.code);
    }
    return out;
}

struct ProtocolCase {
    const char* what;
    std::vector<std::string> script;
    const char* expected;  // messages separated by " | "
};

TEST(SocketProtocol, AnswersEachMessageAsTheProtocolSays) {
    const std::string init =
        R"({"type":"connection_init","payload":{"authorization":"Bearer good"}})";
    // A ping is answered even before the init, while a subscribe there closes the connection. A
    // document that does not parse ends just its own operation with an error message; a message
    // that breaks the protocol ends the whole connection.
    const ProtocolCase cases[] = {
        {"a query after the ack",
         {init, R"({"id":"1","type":"subscribe","payload":{"query":"{ hello }"}})"},
         R"({"type":"connection_ack"} | {"type":"next","id":"1","payload":{"data":{"hello":"hello operator"}}} | {"type":"complete","id":"1"})"},
        {"a mutation",
         {init, R"({"id":"m","type":"subscribe","payload":{"query":"mutation { touch }"}})"},
         R"({"type":"connection_ack"} | {"type":"next","id":"m","payload":{"data":{"touch":1}}} | {"type":"complete","id":"m"})"},
        {"a subscription",
         {init,
          R"({"id":"s","type":"subscribe","payload":{"query":"subscription($n: Int!) { ticks(count: $n) }","variables":{"n":2}}})"},
         R"({"type":"connection_ack"} | {"type":"next","id":"s","payload":{"data":{"ticks":1}}} | {"type":"next","id":"s","payload":{"data":{"ticks":2}}} | {"type":"complete","id":"s"})"},
        {"a document that does not parse",
         {init, R"({"id":"e","type":"subscribe","payload":{"query":"{"}})"},
         R"({"type":"connection_ack"} | {"type":"error","id":"e","payload":[{"message":"Syntax Error: Expected Name, found <EOF>.","locations":[{"line":1,"column":2}]}]})"},
        {"ping before init", {R"({"type":"ping"})"}, R"({"type":"pong"})"},
        {"subscribe before the ack",
         {R"({"id":"1","type":"subscribe","payload":{"query":"{ hello }"}})"},
         "close 1011"},
        {"a refused init",
         {R"({"type":"connection_init","payload":{"authorization":"Bearer bad"}})"},
         "close 1002"},
        {"a second init", {init, init}, R"({"type":"connection_ack"} | close 4429)"},
        {"not JSON", {"hello"}, "close 1002"},
        {"an unknown type",
         {init, R"({"type":"launch","id":"1"})"},
         R"({"type":"connection_ack"} | close 1002)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        // The number of messages to wait for is one more than the number of separators. The
        // subscription case has three of them, so four messages are read: the ack, two ticks and
        // the complete.
        std::size_t count = 1;
        for (const char* p = c.expected; *p; ++p)
            count += std::string_view(p).starts_with(" | ");
        EXPECT_EQ(shown(run(io, converse(socket_schema(), c.script, count))), c.expected);
    }
}

TEST(SocketProtocol, RefusesAnIdAlreadyRunning) {
    const std::string init =
        R"({"type":"connection_init","payload":{"authorization":"Bearer good"}})";
    // The first subscription never ends by itself.
    const std::string sub =
        R"({"id":"x","type":"subscribe","payload":{"query":"subscription { ticks(count: 1000000) }"}})";
    asio::io_context io;
    // How many ticks go out before the second subscribe is handled is not fixed, so the limit is a
    // mere ceiling and the test looks at the last message. converse stops at the close, which must
    // therefore be that message.
    auto out = run(io, converse(socket_schema(), {init, sub, sub}, 1'000'000));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().kind, Outgoing::Kind::Close);
    EXPECT_EQ(out.back().code, ws::kCloseDuplicateId);
    // For a close, `text` holds the reason.
    EXPECT_EQ(out.back().text, "Subscriber for x already exists");
}

TEST(SocketProtocol, SendsNothingAfterItsClose) {
    const std::string init =
        R"({"type":"connection_init","payload":{"authorization":"Bearer good"}})";
    // The running subscription keeps sending while the duplicate is refused.
    const std::string sub =
        R"({"id":"x","type":"subscribe","payload":{"query":"subscription { ticks(count: 1000000) }"}})";
    asio::io_context io;
    // With past_close set, converse goes on asking after the close until the session itself ends.
    // A tick sent behind the close would then be the last message and fail the check below.
    auto out = run(io, converse(socket_schema(), {init, sub, sub}, 1'000'000, true));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().kind, Outgoing::Kind::Close) << shown(out);
    EXPECT_EQ(out.back().code, ws::kCloseDuplicateId);
}

// A caller may race its wait for the next message with other events and
// give it up when one of them comes first; the conversation goes on, and
// the message that comes later is the next one's.
TEST(SocketProtocol, AWaitGivenUpLeavesTheConversationGoing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto seen = run(io, []() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // The client's init comes once the first wait has been given up.
        auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        auto sent = std::make_shared<bool>(false);
        ws::Session session(
            socket_schema(),
            [gate, sent]() -> asio::awaitable<std::optional<std::string>> {
                // The first call waits at the gate and then hands over the init. Calls after that
                // find `sent` set and keep the input open, as in converse.
                if (*sent) {
                    asio::steady_timer forever(co_await asio::this_coro::executor,
                                               asio::steady_timer::time_point::max());
                    boost::system::error_code ec;
                    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    co_return std::nullopt;
                }
                boost::system::error_code ec;
                // Cancelling the timer is what opens the gate, so the wait ends with an error
                // code. It is taken into `ec` because it would be thrown otherwise.
                co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                *sent = true;
                co_return std::string(
                    R"({"type":"connection_init","payload":{"authorization":"Bearer good"}})");
            },
            admit);
        // This timer has expired before it is waited on, so its wait finishes at once while next()
        // has nothing to give, the gate being shut. The || operator then cancels next() and yields
        // index 1, the place of the timer.
        asio::steady_timer now(ex, asio::steady_timer::time_point::min());
        auto first = co_await (session.next() || now.async_wait(asio::use_awaitable));
        if (first.index() != 1) {
            co_return std::string("the wait was not given up");
        }
        // cancel reaches just the waits that are already pending, so this depends on the first
        // next() having started the reader and brought it to the gate.
        gate->cancel();
        auto next = co_await session.next();
        co_return next ? next->text : std::string("the conversation ended");
    }());
    EXPECT_EQ(seen, R"({"type":"connection_ack"})");
}

// Wraps every stream so that each response it yields is marked, as the
// hub's error masking and log span wrap subscriptions.
class Marking : public Extension {
  public:
    ResponseStream subscribe(ExtensionContext&, ResponseStream inner) override {
        // The inner stream has to outlive this call, so the closure of the new stream owns it. The
        // shared pointer lets that closure be copied whether or not a stream can be.
        auto source = std::make_shared<ResponseStream>(std::move(inner));
        return ResponseStream([source]() -> asio::awaitable<std::optional<Response>> {
            auto next = co_await source->next();
            // The empty value that ends the stream is passed on as it is, since there is no
            // response in it to mark.
            if (next)
                next->extensions["marked"] = true;
            co_return next;
        });
    }
};

class MarkingFactory : public ExtensionFactory {
  public:
    std::shared_ptr<Extension> create() const override { return std::make_shared<Marking>(); }
};

TEST(SocketProtocol, PassesEachStreamThroughTheExtensions) {
    Schema s = socket_schema(std::make_shared<MarkingFactory>());
    asio::io_context io;
    // The captures live in the closure object, which is a temporary. It lasts to the end of the
    // full expression, and so until run has returned; a detached coroutine could not borrow from
    // it like this.
    auto responses = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        Request r;
        r.query = "subscription { ticks(count: 2) }";
        ResponseStream stream = execute_stream(s, std::move(r), Data{});
        std::vector<std::string> out;
        while (true) {
            auto next = co_await stream.next();
            if (!next)
                break;
            out.push_back(test::json_text(*next));
        }
        co_return out;
    }());
    EXPECT_EQ(responses,
              (std::vector<std::string>{R"({"data":{"ticks":1},"extensions":{"marked":true}})",
                                        R"({"data":{"ticks":2},"extensions":{"marked":true}})"}));
}

// The engine over a real WebSocket, as `serve` runs it.
class BeastSocket : public ws::TextSocket {
  public:
    explicit BeastSocket(websocket::stream<beast::tcp_stream> s) : ws_(std::move(s)) {}

    asio::awaitable<std::optional<std::string>> read() override {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        // An ordinary close by the client arrives as an error code too, so a clean end and a
        // broken connection both read as the end of the input.
        if (ec)
            co_return std::nullopt;
        co_return beast::buffers_to_string(buffer.data());
    }
    asio::awaitable<bool> write(std::string_view text) override {
        // The messages are JSON text, so they go out as text frames and not as binary ones.
        ws_.text(true);
        boost::system::error_code ec;
        // The buffer just refers to the caller's bytes, which therefore have to stay in place
        // until the write is done.
        co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
        boost::system::error_code ec;
        // The cast lets codes through that have no name in the enum, such as the protocol's own
        // 4429.
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    }

  private:
    websocket::stream<beast::tcp_stream> ws_;
};

// The socket and the schema are taken by value because this coroutine runs detached and outlives
// the turn of the accept loop that started it.
asio::awaitable<void> serve_one(tcp::socket socket, Schema schema) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    // The decorator has to be set before async_accept, which sends the handshake reply. The client
    // asks for a subprotocol and gives up the connection when the reply names none.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, ws::kSubprotocol);
    }));
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    // The adapter lives in this coroutine's frame, and serve is awaited here, so the reference it
    // gets stays valid for the whole conversation.
    BeastSocket text(std::move(ws));
    co_await ws::serve(text, schema, admit);
}

// The acceptor is borrowed, so its owner has to keep it until the loop no longer runs.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Schema schema) {
    while (true) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor makes the pending accept fail, and that is how the loop is told to
        // end.
        if (ec)
            co_return;
        // Connections run as coroutines of their own, so a long subscription does not hold up the
        // next client.
        asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), schema),
                       asio::detached);
    }
}

// Runs a query and then a subscription and prints what they gave. An operation resolves to the
// list of its values, or to an error holding the close code when there is one. Retries are off, so
// a refused connection is reported at once. The subscription is skipped when the query failed,
// which is why the output for a bad token has just the `query` key.
constexpr const char* kClientScript = R"(
const { createClient } = require('graphql-ws');
const WebSocket = require('ws');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', async () => {
  const { port, token } = JSON.parse(input);
  const client = createClient({
    url: `ws://127.0.0.1:${port}/graphql`,
    webSocketImpl: WebSocket,
    connectionParams: { authorization: token },
    retryAttempts: 0,
  });
  const collect = (payload) => new Promise((resolve) => {
    const values = [];
    client.subscribe(payload, {
      next: (v) => values.push(v),
      error: (e) => resolve({ error: e && e.code !== undefined ? e.code : String(e) }),
      complete: () => resolve(values),
    });
  });
  const out = {};
  out.query = await collect({ query: '{ hello }' });
  if (!out.query.error) {
    out.subscription = await collect({ query: 'subscription { ticks(count: 3) }' });
  }
  await client.dispose();
  process.stdout.write(JSON.stringify(out));
  process.exit(0);
});
)";

TEST(SocketProtocol, ServesTheReferenceClient) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back below and passed to the client,
    // so test runs side by side do not collide.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short port = acceptor.local_endpoint().port();
    // The loop is spawned before the thread starts, because run() returns at once when the context
    // has no work.
    asio::co_spawn(io, accept_loop(acceptor, socket_schema()), asio::detached);
    // run_node holds this thread until the client has finished, so the server needs a thread of
    // its own.
    std::thread server([&io] { io.run(); });

    auto good = test::run_node(
        kClientScript, json::serialize(json::object{{"port", port}, {"token", "Bearer good"}}));
    auto bad = test::run_node(
        kClientScript, json::serialize(json::object{{"port", port}, {"token", "Bearer bad"}}));

    asio::post(io, [&] { acceptor.close(); });
    io.stop();
    // The thread is joined before the assertions. A failed ASSERT returns from the function, and
    // destroying a thread that is still joinable ends the program.
    server.join();

    ASSERT_TRUE(good) << "node client failed";
    // Both sides are parsed, so the order of keys and the spacing of the client's output do not
    // matter.
    EXPECT_EQ(
        json::parse(*good),
        json::parse(
            R"({"query":[{"data":{"hello":"hello operator"}}],"subscription":[{"data":{"ticks":1}},{"data":{"ticks":2}},{"data":{"ticks":3}}]})"));
    ASSERT_TRUE(bad);
    // 1002 is the code that the table of cases above expects for a refused init, seen here from
    // the client's side.
    EXPECT_EQ(json::parse(*bad), json::parse(R"({"query":{"error":1002}})"));
}

}  // namespace
}  // namespace graphql
