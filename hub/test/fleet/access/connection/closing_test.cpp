// Signed-in sockets with live subscriptions, ended by their clients (a close
// or a reset) while events are published from other threads: the hub's
// listener, the socket route and the engine's transport, many times over.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "fleet/access/connection/connection.hpp"
#include "fleet/access/listen/harness.hpp"
#include "fleet/events/bus.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "graphql/transport_ws.hpp"
#include "http/test_schema.hpp"
#include "routes.hpp"

namespace hub::fleet::access::connection {
namespace {

namespace json = boost::json;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;
using std::chrono::milliseconds;

// How long a client waits for one step; the sanitized build is slow.
constexpr auto patience = std::chrono::seconds(20);

asio::awaitable<std::expected<std::optional<sign_in::SocketIdentity>, AccessError>> identify(
    std::string token, bool, Time now) {
    if (token != "good-token") {
        co_return std::nullopt;
    }
    sign_in::SocketIdentity who;
    who.expires = now + std::chrono::hours(24);
    who.token.bytes[0] = 1;
    who.data.set(http::testing::Caller{"tester"});
    co_return who;
}

asio::awaitable<std::expected<bool, AccessError>> exists(const pg::Uuid&) {
    co_return true;
}

// A schema whose one subscription streams the bus's events, as the hub's
// event feed does, and whose query answers at once.
graphql::Schema events_schema(events::Bus bus) {
    using graphql::Output;
    graphql::Type query;
    query.name = "Query";
    graphql::Field hello;
    hello.name = "hello";
    hello.type = "String";
    hello.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output("world");
    };
    query.fields = {hello};
    graphql::Type subscription;
    subscription.name = "Subscription";
    graphql::Field added;
    added.name = "eventAdded";
    added.type = "String";
    added.subscribe = [bus](const graphql::ResolveContext&)
        -> asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> {
        auto rx = std::make_shared<events::Receiver>(bus.subscribe());
        co_return graphql::SubscriptionStream(
            [rx]() -> asio::awaitable<graphql::SubscriptionStream::Event> {
                auto next = events::next_event(*rx, events::Severity::Info);
                auto got = co_await std::move(next);
                if (!got) {
                    co_return std::nullopt;
                }
                co_return std::expected<Output, graphql::Error>(Output(got->message));
            });
    };
    subscription.fields = {added};
    graphql::SchemaBuilder builder;
    builder.add(query).add(subscription).query("Query").subscription("Subscription");
    auto schema = graphql::build(std::move(builder));
    if (!schema) {
        throw std::runtime_error(graphql::to_string(schema.error()));
    }
    return *schema;
}

// A listener serving the schema of `bus`'s events at the GraphQL route, on
// `lanes` lanes (none: its own context of four threads), over TLS when
// `tls` names its files.
listen_test::Hub::Options events_hub(events::Bus bus, std::optional<listen::TlsFiles> tls,
                                     std::size_t lanes) {
    routes::GraphqlRoute route;
    route.schema = events_schema(bus);
    route.now = [] { return std::chrono::system_clock::now(); };
    route.identify_socket = identify;
    route.token_exists = exists;
    const auto service = routes::routes(std::move(route)).service();
    listen_test::Hub::Options o;
    o.tls = std::move(tls);
    o.lanes = lanes;
    o.router = [service](http::Exchange& exchange) { return service.reply(exchange); };
    return o;
}

enum class Ending { Close, Reset };

// Runs what `start` began on `io` until it completes or the patience runs
// out (the socket is then closed under it): its error.
template <class Socket, class Start>
error_code settle(asio::io_context& io, Socket& socket, Start start) {
    std::optional<error_code> done;
    start([&done](error_code ec, auto&&...) { done = ec; });
    io.restart();
    io.run_for(patience);
    if (!done) {
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        return boost::asio::error::timed_out;
    }
    return *done;
}

// One client's conversation: signed in, subscribed to the events and asking
// one query, reading what comes for `linger`, then ending as `ending` says.
// Empty when every step went as a client expects, else what went wrong.
template <class Next>
std::string converse(websocket::stream<Next>& ws, asio::io_context& io, Ending ending,
                     milliseconds linger) {
    auto& socket = beast::get_lowest_layer(ws);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::sec_websocket_protocol, "graphql-transport-ws");
    }));
    if (auto ec =
            settle(io, socket, [&](auto h) { ws.async_handshake("127.0.0.1", "/graphql", h); })) {
        return "handshake: " + ec.message();
    }
    ws.text(true);
    auto write = [&](const std::string& text) {
        return settle(io, socket, [&](auto h) { ws.async_write(boost::asio::buffer(text), h); });
    };
    beast::flat_buffer buffer;
    auto read_type = [&]() -> std::string {
        buffer.clear();
        if (auto ec = settle(io, socket, [&](auto h) { ws.async_read(buffer, h); })) {
            return "(" + ec.message() + ")";
        }
        auto v = json::parse(beast::buffers_to_string(buffer.data()));
        return std::string(v.at("type").as_string());
    };
    if (write(R"({"type":"connection_init","payload":{"authorization":"Bearer good-token"}})")) {
        return "init not written";
    }
    if (auto type = read_type(); type != "connection_ack") {
        return "instead of connection_ack: " + type;
    }
    if (write(
            R"({"type":"subscribe","id":"e","payload":{"query":"subscription { eventAdded }"}})") ||
        write(R"({"type":"subscribe","id":"q","payload":{"query":"{ hello }"}})")) {
        return "subscriptions not written";
    }
    // What comes while the client lingers: events, the query's answer.
    const auto until = std::chrono::steady_clock::now() + linger;
    std::optional<error_code> reading;
    while (true) {
        buffer.clear();
        reading.reset();
        ws.async_read(buffer, [&reading](error_code ec, std::size_t) { reading = ec; });
        io.restart();
        io.run_until(until);
        if (!reading) {
            break;  // a read under way as the client ends
        }
        if (*reading) {
            return "while subscribed: " + reading->message();
        }
        auto v = json::parse(beast::buffers_to_string(buffer.data()));
        const auto type = v.at("type").as_string();
        if (type != "next" && type != "complete") {
            return "while subscribed: " + std::string(type);
        }
    }
    if (ending == Ending::Reset) {
        // A reset rather than a FIN: the socket lingers for no time.
        ::linger reset{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        return "";
    }
    std::optional<error_code> closed;
    ws.async_close(websocket::close_code::normal, [&closed](error_code ec) { closed = ec; });
    io.restart();
    io.run_for(patience);
    if (!closed || !reading) {
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        return "the close was not answered";
    }
    return "";
}

// One session over plain TCP or TLS; what went wrong, if anything.
std::string session(const tcp::endpoint& hub, const boost::asio::ip::address& from,
                    ssl::context* tls, Ending ending, milliseconds linger) {
    asio::io_context io;
    // Each client from an address of its own, as people are: the listener
    // bounds the handshakes of one address.
    auto connect = [&](tcp::socket& socket) {
        error_code ec;
        socket.open(hub.protocol(), ec);
        if (!ec) {
            socket.bind(tcp::endpoint(from, 0), ec);
        }
        if (!ec) {
            socket.connect(hub, ec);
        }
        return ec;
    };
    if (tls == nullptr) {
        websocket::stream<tcp::socket> ws(io);
        if (auto ec = connect(ws.next_layer())) {
            return "connect: " + ec.message();
        }
        return converse(ws, io, ending, linger);
    }
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, *tls);
    if (auto ec = connect(beast::get_lowest_layer(ws))) {
        return "connect: " + ec.message();
    }
    auto& socket = beast::get_lowest_layer(ws);
    if (auto shook = settle(io, socket, [&](auto h) {
            ws.next_layer().async_handshake(ssl::stream_base::client, h);
        })) {
        return "TLS handshake: " + shook.message();
    }
    return converse(ws, io, ending, linger);
}

struct Crowd {
    const char* name;
    bool tls;
    std::size_t loops;     // clients side by side
    std::size_t sessions;  // one after another in each
};

TEST(ClosingSockets, OutliveSubscribedClientsThatCloseOrResetWhileEventsArrive) {
    const Crowd crowds[] = {
        {"plain", false, 24, 16},
        {"tls", true, 24, 12},
    };
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    namespace fs = std::filesystem;
    const fs::path dir = listen_test::temp_folder("pelko-closing");
    for (const auto& crowd : crowds) {
        SCOPED_TRACE(crowd.name);
        events::Bus bus;
        std::optional<listen::TlsFiles> tls;
        if (crowd.tls) {
            tls = listen_test::make_certificate(dir, crowd.name);
        }
        listen_test::Hub hub(events_hub(bus, std::move(tls), 2));
        ASSERT_EQ(hub.error, "");
        ssl::context client_tls(ssl::context::tls_client);
        client_tls.set_verify_mode(ssl::verify_none);

        // Events from threads of their own, as writers on other lanes and
        // the blocking pool publish them.
        std::atomic<bool> done{false};
        std::vector<std::thread> publishers;
        for (int p = 0; p < 3; ++p) {
            publishers.emplace_back([&bus, &done, p] {
                events::EventSummary e;
                e.message = "event from publisher " + std::to_string(p);
                while (!done.load()) {
                    bus.publish(events::Signal{events::Signal::Event{e}});
                    // A pace, not a wait: a publisher that never pauses
                    // measures the lock rather than the sockets.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> clients;
        for (std::size_t c = 0; c < crowd.loops; ++c) {
            clients.emplace_back([&, c] {
                std::mt19937 rng(seed + static_cast<unsigned>(c));
                const auto from =
                    boost::asio::ip::make_address("127.0.0." + std::to_string(20 + c));
                for (std::size_t s = 0; s < crowd.sessions; ++s) {
                    const auto ending = rng() % 2 == 0 ? Ending::Close : Ending::Reset;
                    const milliseconds linger(rng() % 20);
                    auto wrong = session(hub.endpoint, from, crowd.tls ? &client_tls : nullptr,
                                         ending, linger);
                    if (!wrong.empty()) {
                        std::lock_guard lock(mu);
                        failures.push_back(fmt::format("client {} session {} ({}, {} ms): {}", c, s,
                                                       ending == Ending::Close ? "close" : "reset",
                                                       linger.count(), wrong));
                    }
                }
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        // The hub still answers a signed-in socket once the crowd is gone.
        auto last = session(hub.endpoint, boost::asio::ip::make_address("127.0.0.1"),
                            crowd.tls ? &client_tls : nullptr, Ending::Close, milliseconds(50));
        done = true;
        for (auto& t : publishers) {
            t.join();
        }
        EXPECT_EQ(last, "");
        EXPECT_TRUE(failures.empty())
            << failures.size()
            << " sessions went wrong, the first: " << (failures.empty() ? "" : failures.front());
    }
    fs::remove_all(dir);
}

// A socket's engine runs on its connection's strand only, also when the
// read that met the client's close completed on the stream's own executor:
// from there it would end its operations while they run on the strand, at
// the same time on a context of several threads. Each ending, plain and
// TLS, on the hub's single-threaded lanes and on a context of four threads.
TEST(ClosingSockets, RunTheirEngineOnTheirStrandOnly) {
    struct Case {
        const char* name;
        bool tls;
        Ending ending;
        std::size_t lanes;  // none: the listener's own context of four threads
    };
    const Case cases[] = {
        {"plain, closed, on lanes", false, Ending::Close, 2},
        {"plain, closed, on four threads", false, Ending::Close, 0},
        {"plain, reset, on four threads", false, Ending::Reset, 0},
        {"tls, closed, on lanes", true, Ending::Close, 2},
        {"tls, closed, on four threads", true, Ending::Close, 0},
        {"tls, reset, on lanes", true, Ending::Reset, 2},
    };
    namespace fs = std::filesystem;
    const fs::path dir = listen_test::temp_folder("pelko-strand");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events::Bus bus;
        std::optional<listen::TlsFiles> tls;
        if (c.tls) {
            tls = listen_test::make_certificate(dir, "strand");
        }
        listen_test::Hub hub(events_hub(bus, std::move(tls), c.lanes));
        ASSERT_EQ(hub.error, "");
        ssl::context client_tls(ssl::context::tls_client);
        client_tls.set_verify_mode(ssl::verify_none);
        const auto before = graphql::ws::Session::turns_off_strand();
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> clients;
        for (int k = 0; k < 4; ++k) {
            clients.emplace_back([&, k] {
                const auto from = boost::asio::ip::make_address("127.0.1." + std::to_string(k + 1));
                for (int s = 0; s < 4; ++s) {
                    auto wrong = session(hub.endpoint, from, c.tls ? &client_tls : nullptr,
                                         c.ending, milliseconds(s * 5));
                    if (!wrong.empty()) {
                        std::lock_guard lock(mu);
                        failures.push_back(wrong);
                    }
                }
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        EXPECT_TRUE(failures.empty()) << failures.size() << ": " << failures.front();
        // The stop drains every connection: each engine has read its end.
        hub.stop();
        EXPECT_EQ(graphql::ws::Session::turns_off_strand(), before)
            << "turns of an engine that its input resumed off its strand";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace hub::fleet::access::connection
