// Tickets presented on a real socket. The relay routes here exist only in
// this test: like the terminal and tunnel relays, each sweeps expired
// tickets, admits the WebSocket by its ticket and holds the session's
// `Unfinished` while the client stays, then records how the client went.
// curl presents tickets every wrong way; the npm ws client opens and closes.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/sessions/admission.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/end/record.hpp"
#include "http/serve.hpp"
#include "http/stream.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "sessions_api.hpp"
#include "testing/async.hpp"
#include "testing/node.hpp"

namespace hub::fleet::sessions {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using fixture::SessionsApi;
using Ws = websocket::stream<http::AnyStream>;

// How long the test waits for the relays to record what the clients did.
constexpr auto kRecordLimit = 10s;

// The sessions by their end reason ("live" while open): "live 2, timeout 1".
constexpr std::string_view kEnds =
    "select string_agg(r || ' ' || n, ', ' order by r) from (select coalesce(end_reason, 'live') "
    "r, count(*) n from sessions.sessions group by 1) s";

struct Relay {
    live::Live live;
    end::record::Records records;
};

// The relay of one admitted client. There is no device behind it: the
// client's "exit" stands for the device closing the session. Otherwise it
// reads until the client goes and records what its going means.
asio::awaitable<void> relay(std::shared_ptr<Ws> ws, http::RequestHead head,
                            std::shared_ptr<end::record::Unfinished> guard) {
    auto [failed] = co_await ws->async_accept(head, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = failed;
    boost::beast::flat_buffer buffer;
    while (!ec) {
        auto [read, size] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        ec = read;
        if (!ec && boost::beast::buffers_to_string(buffer.data()) == "exit") {
            auto [closed] = co_await ws->async_close(websocket::close_code::normal,
                                                     asio::as_tuple(asio::use_awaitable));
            (void)closed;
            const end::cause::End how{std::nullopt, EndReason::RemoteClosed, std::nullopt};
            co_await guard->finish(how);
            co_return;
        }
        buffer.clear();
    }
    const end::cause::End how{std::nullopt, end::cause::reason_of(end::cause::unreadable(ec)),
                              std::nullopt};
    co_await guard->finish(how);
}

asio::awaitable<http::Response> present(std::shared_ptr<const Relay> route, std::string path,
                                        http::Request& request) {
    if (!websocket::is_upgrade(request.head()) || !request.exchange.take_stream) {
        co_return http::empty(bh::status::bad_request);
    }
    const Instant now = route->records.clock->now();
    auto swept = co_await end::sweep(route->records.pool, route->live, now);
    if (!swept) {
        co_return http::empty(bh::status::service_unavailable);
    }
    auto redeemed = admission::redeem(route->live, request, now, path);
    if (!redeemed) {
        co_return http::empty(redeemed.error());
    }
    auto ws = std::make_shared<Ws>(std::move(*request.exchange.take_stream()));
    auto ex = ws->get_executor();
    auto guard =
        std::make_shared<end::record::Unfinished>(std::move(*redeemed), route->records, ex);
    asio::co_spawn(ex, relay(ws, request.head(), guard), asio::detached);
    co_return http::empty(bh::status::switching_protocols);
}

http::Router relay_routes(const schema::Dependencies& d) {
    auto route = std::make_shared<const Relay>(
        Relay{*d.live, end::record::Records{*d.pool, *d.bus, d.clock}});
    http::Router router;
    for (std::string path : {"/terminal", "/tunnel"}) {
        router.get(path,
                   [route, path](http::Request& request) { return present(route, path, request); });
    }
    return router;
}

// The status curl got for a WebSocket upgrade of `target`, sent from the
// address `from`.
std::string curl(unsigned short port, const std::string& target, const std::string& from) {
    const std::string command =
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface " + from +
        " -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
        "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' 'http://127.0.0.1:" +
        std::to_string(port) + target + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

class RelayRoute : public SessionsApi {
  protected:
    void SetUp() override {
        SessionsApi::SetUp();
        hub_.add_router(relay_routes);
    }

    // A new session's ticket: its id and token.
    asio::awaitable<std::pair<std::string, std::string>> ticket(DeviceId device,
                                                                std::string protocol) {
        auto vars = input(device, protocol);
        auto answer = co_await start(std::move(vars));
        const auto& t = answer.at("data").at("startSession");
        co_return std::pair{std::string(t.at("sessionId").as_string()),
                            std::string(t.at("token").as_string())};
    }

    // curl off the hub's thread, which serves the database work meanwhile.
    static asio::awaitable<std::string> present_with_curl(unsigned short port, std::string target,
                                                          std::string from) {
        // Named first: GCC 12 can copy a closure temporary of a co_await
        // expression bitwise into the coroutine frame.
        auto run = [port, target, from] { return curl(port, target, from); };
        co_return co_await runtime::blocking(std::move(run));
    }

    static asio::awaitable<json::array> open_with_ws(json::array clients) {
        json::object input{{"clients", std::move(clients)}};
        auto run = [input] {
            return pelko::testing::run_node_file(
                std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/relay_client.mjs",
                json::serialize(input));
        };
        auto out = co_await runtime::blocking(std::move(run));
        if (!out) {
            ADD_FAILURE() << "the ws client did not run";
            co_return json::array();
        }
        co_return json::parse(*out).at("results").as_array();
    }

    // Waits until the query gives `want` or the record limit passes.
    asio::awaitable<std::string> settled(std::string query, std::string want) {
        const auto until = std::chrono::steady_clock::now() + kRecordLimit;
        std::string got = sql(query);
        while (got != want && std::chrono::steady_clock::now() < until) {
            co_await runtime::sleep_for(20ms);
            got = sql(query);
        }
        co_return got;
    }
};

TEST_F(RelayRoute, AnyWrongPresentationIsRefusedAndAClientThatLeavesEndsItsSession) {
    const DeviceId device = ready_device("shell");
    using Target = std::function<std::string(const std::string&)>;
    const struct Case {
        const char* what;
        const char* protocol;
        Target target;  // of the curl, by the session's token
        const char* from;
        bool spent;  // the ticket no longer opens afterwards
    } cases[] = {
        {"another client address", "SSH", [](auto& t) { return "/terminal?token=" + t; },
         "127.0.0.2", true},
        {"an SSH ticket on the tunnel route", "SSH", [](auto& t) { return "/tunnel?token=" + t; },
         "127.0.0.1", true},
        {"a VNC ticket on the terminal route", "VNC",
         [](auto& t) { return "/terminal?token=" + t; }, "127.0.0.1", true},
        {"42 characters", "SSH", [](auto& t) { return "/terminal?token=" + t.substr(0, 42); },
         "127.0.0.1", false},
        {"44 characters", "SSH", [](auto& t) { return "/terminal?token=" + t + "A"; }, "127.0.0.1",
         false},
        {"padding", "SSH", [](auto& t) { return "/terminal?token=" + t + "="; }, "127.0.0.1",
         false},
        {"a percent-encoded character", "SSH",
         [](auto& t) { return fmt::format("/terminal?token=%{:02X}{}", t[0], t.substr(1)); },
         "127.0.0.1", false},
        {"an empty token", "SSH", [](auto&) { return std::string("/terminal?token="); },
         "127.0.0.1", false},
        {"another key", "SSH", [](auto& t) { return "/terminal?Token=" + t; }, "127.0.0.1", false},
        {"no query", "SSH", [](auto&) { return std::string("/terminal"); }, "127.0.0.1", false},
    };
    with_hub([&]() -> asio::awaitable<void> {
        http::testing::Server server(hub_.service(), 2);
        const std::string origin = "ws://127.0.0.1:" + std::to_string(server.port());
        std::vector<std::pair<std::string, std::string>> tickets;
        std::vector<std::string> rightly;  // each ticket's right presentation
        for (const Case& c : cases) {
            std::string protocol = c.protocol;
            auto t = co_await ticket(device, std::move(protocol));
            std::string target = c.target(t.second);
            std::string from = c.from;
            EXPECT_EQ(co_await present_with_curl(server.port(), std::move(target), std::move(from)),
                      "403")
                << c.what;
            // The right presentation, the token as the second part of the query.
            const std::string path = c.protocol == std::string("SSH") ? "/terminal" : "/tunnel";
            rightly.push_back(origin + path + "?x=1&token=" + t.second);
            tickets.push_back(std::move(t));
        }
        // A client whose stand-in device closes the session.
        std::string ssh = "SSH";
        auto last = co_await ticket(device, std::move(ssh));
        json::array clients;
        for (std::string& url : rightly) {
            clients.push_back(json::object{{"url", url}});
        }
        clients.push_back(
            json::object{{"url", origin + "/terminal?token=" + last.second}, {"say", "exit"}});
        auto opened = co_await open_with_ws(std::move(clients));
        PELKO_CO_ASSERT(opened.size() == std::size(cases) + 1);
        int open = 0;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(opened[i], cases[i].spent ? json::value(403) : json::value("open"))
                << cases[i].what;
            open += cases[i].spent ? 0 : 1;
        }
        EXPECT_EQ(opened.back(), "closed 1000");
        // A client that closes its socket has gone away, the operator's end;
        // the device's close ends its session remote_closed.
        const int spent = static_cast<int>(std::size(cases)) - open;
        const std::string ends = fmt::format("live {}, operator {}, remote_closed 1", spent, open);
        std::string query(kEnds);
        EXPECT_EQ(co_await settled(std::move(query), ends), ends);
        EXPECT_EQ(sql("select string_agg(m || ' ' || n, ' | ' order by m) from (select message m, "
                      "count(*) n from events.event_log group by 1) e"),
                  fmt::format("The device or the gateway closed the SSH session. 1 | The operator "
                              "closed the SSH session. {}",
                              open));
        // A ticket that opened once never opens again.
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (!cases[i].spent) {
                std::string again = "/terminal?token=" + tickets[i].second;
                std::string from = "127.0.0.1";
                EXPECT_EQ(
                    co_await present_with_curl(server.port(), std::move(again), std::move(from)),
                    "403")
                    << cases[i].what;
            }
        }
        // The spent tickets' rows stay open until the sweep after their
        // expiry, which the next presentation runs.
        clock_.advance(31s);
        std::string sweeping = "/terminal?token=";
        std::string from = "127.0.0.1";
        EXPECT_EQ(co_await present_with_curl(server.port(), std::move(sweeping), std::move(from)),
                  "403");
        EXPECT_EQ(sql(kEnds), fmt::format("operator {}, remote_closed 1, timeout {}", open, spent));
        EXPECT_EQ(
            sql("select string_agg(r || ' ' || a || ' ' || n, ', ' order by r) from (select "
                "change->>'reason' r, actor_kind a, count(*) n from events.audit_log where "
                "action = 'end' group by 1, 2) e"),
            fmt::format("operator user {}, remote_closed user 1, timeout hub {}", open, spent));
    });
}

}  // namespace
}  // namespace hub::fleet::sessions
