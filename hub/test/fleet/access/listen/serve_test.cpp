#include "fleet/access/listen/serve.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fleet/access/listen/harness.hpp"
#include "http/connection.hpp"
#include "http/router.hpp"
#include "runtime/blocking.hpp"

namespace {

using namespace listen_test;

listen::ServingLimits quick_limits() {
    auto l = listen::serving_limits;
    l.header_read = 300ms;
    l.body = 300ms;
    l.response = 300ms;
    l.write_stall = 300ms;
    l.handshake = 300ms;
    return l;
}

// What a client read of answers one after another: the last one's status
// and every body, joined by "|".
struct Answers {
    std::string last_status;
    std::string bodies;
};

void split_answers(const std::string& all, Answers& out) {
    for (std::size_t at = 0; at < all.size();) {
        const auto head_end = all.find("\r\n\r\n", at);
        ASSERT_NE(head_end, std::string::npos) << all;
        out.last_status = all.substr(at + 9, 3);
        const auto cl = all.find("Content-Length: ", at);
        ASSERT_LT(cl, head_end) << all;
        const auto length = std::stoul(all.substr(cl + 16));
        out.bodies += (out.bodies.empty() ? "" : "|") + all.substr(head_end + 4, length);
        at = head_end + 4 + length;
    }
}

TEST(Serving, KeepsAConnectionAliveAcrossRequests) {
    Hub hub({});
    ASSERT_EQ(hub.error, "");
    Client c(hub.endpoint);
    ASSERT_FALSE(c.ec);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(get("/health", true)));
        const auto r = c.read_response();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
        EXPECT_TRUE(r.ends_with("\r\n\r\nok")) << r;
    }
    ASSERT_TRUE(c.send(get("/peer")));
    const auto r = c.read_all();
    EXPECT_NE(r.find("\r\n\r\n127.0.0.1 "), std::string::npos) << r;
}

// The hub's end of a client's connection, found among this process's
// descriptors by its two addresses; -1 while there is none.
int server_end_of(tcp::socket& client) {
    const auto near = client.local_endpoint();
    const auto far = client.remote_endpoint();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage mine{}, peer{};
        socklen_t mine_len = sizeof mine, peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            mine.ss_family != AF_INET) {
            continue;
        }
        const auto& m = reinterpret_cast<const sockaddr_in&>(mine);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        if (ntohs(m.sin_port) == far.port() && ntohs(p.sin_port) == near.port()) {
            return fd;
        }
    }
    return -1;
}

// Relays write many small messages in a row; with Nagle's algorithm the
// last of a burst would wait for the client's delayed acknowledgement.
TEST(Serving, SendsSmallWritesAtOnce) {
    Hub hub({});
    ASSERT_EQ(hub.error, "");
    Client c(hub.endpoint);
    ASSERT_FALSE(c.ec);
    ASSERT_TRUE(c.send(get("/health", true)));
    EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 200 OK\r\n"));
    const int fd = server_end_of(c.socket());
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
}

// Far more than a socket's buffer takes at once, and no byte like its
// neighbours, so that a piece written twice or left out shows.
std::string large_body() {
    std::string body(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 23 + (i / 4096) % 3);
    }
    return body;
}

// Answers of different sizes and heads, one after another on one kept-alive
// connection: each arrives byte for byte as it should, with nothing of the
// answer before it.
TEST(Serving, WritesEachAnswerOfAKeptAliveConnectionWhole) {
    namespace bh = boost::beast::http;
    Hub::Options o;
    o.router = [](hub::http::Exchange& ex) -> asio::awaitable<hub::http::Response> {
        hub::http::Response res{bh::status::ok, 11};
        const std::string target(ex.head.target());
        if (target == "/long") {
            res.set("X-Long", std::string(600, 'a'));
            res.set("X-Second", "two");
            res.body() = "long body";
        } else if (target == "/short") {
            res.result(bh::status::created);
            res.body() = "s";
        } else if (target == "/large") {
            res.body() = large_body();
        } else if (target == "/chunked") {
            res.chunked(true);
            res.body() = "abc";
        } else if (target == "/sized" || target == "/sized-own") {
            // With its length already, as the hub's router gives its answers.
            if (target == "/sized-own") {
                res.set(bh::field::connection, "keep-alive");
            }
            res.body() = "sized";
            res.prepare_payload();
        } else {
            res.result(bh::status::not_found);
        }
        co_return res;
    };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const std::string long_head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(600, 'a') +
                                  "\r\nX-Second: two\r\nContent-Length: 9\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"long head", get("/long", true), long_head + "long body"},
        {"short head after a long one", get("/short", true),
         "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\ns"},
        {"HEAD: the head alone, its length kept", "HEAD /long HTTP/1.1\r\nHost: h\r\n\r\n",
         long_head},
        {"no body", get("/missing", true), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"a body larger than the socket takes at once", get("/large", true),
         "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + large_body()},
        {"short after large", get("/short", true),
         "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\ns"},
        {"an answer with its length", get("/sized", true),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsized"},
        {"with its length and a Connection field of its own", get("/sized-own", true),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsized"},
        {"with its length, HTTP/1.0 kept alive",
         "GET /sized HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nsized"},
        {"HTTP/1.0 kept alive", "GET /short HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 201 Created\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\ns"},
        {"chunked, then closed", get("/chunked"),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n"},
    };
    Client c(hub.endpoint);
    ASSERT_FALSE(c.ec);
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        ASSERT_TRUE(c.send(one.request));
        std::string got(one.answer.size(), '\0');
        boost::system::error_code e;
        got.resize(asio::read(c.socket(), asio::buffer(got), e));
        EXPECT_EQ(got, one.answer) << e.message();
    }
    // The last answer closed the connection; nothing followed it.
    boost::system::error_code end;
    EXPECT_EQ(c.read_all(&end), "");
    EXPECT_EQ(end, asio::error::eof) << end.message();
    // Answers with their length that close their connection.
    const Case closing[] = {
        {"with its length, then closed", get("/sized"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsized"},
        {"with its length, HTTP/1.0", "GET /sized HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nsized"},
        {"with a Connection field of its own, then closed", get("/sized-own"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsized"},
    };
    for (const auto& one : closing) {
        SCOPED_TRACE(one.name);
        Client last(hub.endpoint);
        ASSERT_TRUE(last.send(one.request));
        boost::system::error_code closed;
        EXPECT_EQ(last.read_all(&closed), one.answer);
        EXPECT_EQ(closed, asio::error::eof) << closed.message();
    }
}

TEST(Serving, AsksTheGateOnlyAboutOtherAddresses) {
    auto asked = std::make_shared<std::vector<std::string>>();
    auto recorded = std::make_shared<std::atomic<int>>(0);
    auto mutex = std::make_shared<std::mutex>();
    Hub::Options o;
    o.gate.connection =
        [=](const asio::ip::address& ip) -> asio::awaitable<listen::Gate::Judgement> {
        {
            std::lock_guard lock(*mutex);
            asked->push_back(ip.to_string());
        }
        if (ip.to_string() == "127.0.0.3") {
            co_return listen::Gate::Judgement{listen::Gate::Verdict::Refused,
                                              [recorded]() -> asio::awaitable<void> {
                                                  ++*recorded;
                                                  co_return;
                                              }};
        }
        co_return listen::Gate::Judgement{};
    };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    {
        Client here(hub.endpoint, "127.0.0.1");
        here.send(get("/health"));
        EXPECT_NE(here.read_all().find("ok"), std::string::npos);
    }
    {
        Client other(hub.endpoint, "127.0.0.2");
        other.send(get("/peer"));
        EXPECT_NE(other.read_all().find("127.0.0.2"), std::string::npos);
    }
    {
        Client refused(hub.endpoint, "127.0.0.3");
        refused.send(get("/health"));
        EXPECT_TRUE(refused.closed_silently());
    }
    EXPECT_TRUE(eventually([&] { return recorded->load() == 1; }));
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*asked, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// A request whose caller the routes judged signed in, its body still to
// come (its length 4, 2 bytes of it sent).
std::string signed_in_upload(const std::string& first = "ab") {
    return "POST /signed-in HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Length: 4\r\n\r\n" +
           first;
}

// With 64 connections open from one address, the 65th from it is refused
// only while none of the 64 can give way (each in a signed-in request, or
// being answered), a connection from another address accepted meanwhile,
// and when one of the 64 closes the address connects again. While some of
// them sent nothing, or are idle between requests, the 65th is served in
// the place of the oldest of those, which the hub closes. So too in IPv6
// for 64 in one /64.
TEST(Serving, RefusesThe65thConnectionFromOneAddressOnlyWhileNoneOfItsOwnGivesWay) {
    const struct {
        const char* what;
        std::string held_by;  // what each of the 64 sends
        bool answered;        // ... and whether it is answered before the next comes
        bool refused;
    } cases[] = {
        {"64 in signed-in requests", signed_in_upload(), false, true},
        {"64 being answered", get("/slow?3000"), false, true},
        {"64 idle between requests", get("/health", true), true, false},
        {"64 that sent nothing", "", false, false},
        {"64 with half a head", "GET /health HTTP/1.1\r\n", false, false},
    };
    for (const auto& c : cases) {
        for (const bool v6 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (v6 ? ", IPv6" : ""));
            Hub hub({}, v6 ? "::1" : "127.0.0.1");
            ASSERT_EQ(hub.error, "");
            const char* from = v6 ? "::1" : "127.0.0.2";
            std::vector<std::unique_ptr<Client>> open;
            for (int i = 0; i < 64; ++i) {
                const int signed_in_before = kept_started;
                const int slow_before = slow_started;
                open.push_back(std::make_unique<Client>(hub.endpoint, from));
                ASSERT_FALSE(open.back()->ec);
                if (c.held_by.empty()) {
                    continue;
                }
                ASSERT_TRUE(open.back()->send(c.held_by));
                if (c.answered) {
                    ASSERT_NE(open.back()->read_response().find("ok"), std::string::npos);
                } else if (c.held_by.starts_with("POST /signed-in")) {
                    ASSERT_TRUE(eventually([&] { return kept_started > signed_in_before; }));
                } else if (c.held_by.starts_with("GET /slow")) {
                    ASSERT_TRUE(eventually([&] { return slow_started > slow_before; }));
                }
            }
            // Each is counted before the next comes.
            ASSERT_TRUE(eventually([&] { return hub.held_by(from) == 64; }));
            Client extra(hub.endpoint, from);
            extra.send(get("/health"));
            if (c.refused) {
                EXPECT_TRUE(extra.closed_silently()) << "the 65th from one address";
                if (!v6) {
                    Client elsewhere(hub.endpoint, "127.0.0.4");
                    elsewhere.send(get("/health"));
                    EXPECT_NE(elsewhere.read_all().find("ok"), std::string::npos);
                }
                open.pop_back();
                EXPECT_TRUE(eventually([&] {
                    Client again(hub.endpoint, from, 2000ms);
                    again.send(get("/health"));
                    return again.read_all().find("ok") != std::string::npos;
                }));
                continue;
            }
            EXPECT_NE(extra.read_all().find("\r\n\r\nok"), std::string::npos)
                << "the 65th from one address";
            // The oldest of them gave way; the youngest is served still.
            boost::system::error_code ended;
            EXPECT_EQ(open.front()->read_all(&ended), "");
            if (c.answered || c.held_by.empty()) {
                ASSERT_TRUE(open.back()->send(get("/health", true)));
                EXPECT_NE(open.back()->read_response().find("ok"), std::string::npos);
            }
        }
    }
}

// A credential holds as many connections as an address may: signed in on
// more, its next request is told so by the routes and its connection ends,
// while another credential's is kept; once one of its connections ends it
// is kept again.
TEST(Serving, BoundsTheConnectionsOfOneCredential) {
    Hub::Options o;
    o.limits.per_client = 2;
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto upload = [](const std::string& credential) {
        return "POST /signed-in?" + credential +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Length: 4\r\n\r\nab";
    };
    std::vector<std::unique_ptr<Client>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        const int before = kept_started;
        held.push_back(std::make_unique<Client>(hub.endpoint, from));
        ASSERT_TRUE(held.back()->send(upload("5")));
        ASSERT_TRUE(eventually([&] { return kept_started > before; }));
    }
    Client past(hub.endpoint, "127.0.0.4");
    ASSERT_TRUE(past.send(upload("5")));
    const auto refused = past.read_all();
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    EXPECT_TRUE(refused.ends_with("crowded")) << refused;
    // Logged once, a credential without a name by its id.
    std::vector<std::string> named;
    for (const auto& line : hub.lines()) {
        if (line.message == "a credential holds as many connections as one may") {
            for (const auto& [field, value] : line.fields) {
                if (field == "credential") {
                    named.push_back(value);
                }
            }
        }
    }
    EXPECT_EQ(named, std::vector<std::string>{"05000000-0000-0000-0000-000000000000"});

    Client other(hub.endpoint, "127.0.0.4");
    ASSERT_TRUE(other.send(upload("6")));
    ASSERT_TRUE(other.send("cd"));
    EXPECT_NE(other.read_all().find("inabcd"), std::string::npos);

    ASSERT_TRUE(held.front()->send("cd"));
    EXPECT_NE(held.front()->read_all().find("inabcd"), std::string::npos);
    held.erase(held.begin());
    EXPECT_TRUE(eventually([&] {
        Client again(hub.endpoint, "127.0.0.5", 2000ms);
        again.send(upload("5"));
        again.send("cd");
        return again.read_all().find("inabcd") != std::string::npos;
    })) << "room for the credential again";
}

// A connection past a limit gets the gate's answer for that limit: its
// address's when that address holds its share, the hub's when the address
// holds none but every slot is held by a connection that keeps it (in a
// signed-in request).
TEST(Serving, AnswersConnectionsPastTheLimitWithTheGatesAnswer) {
    const struct {
        const char* what;
        std::size_t connections;
        std::size_t per_client;
        const char* held_from[2];
        std::string held_by;  // what each of the two that hold the slots sends
        bool answered;        // ... and whether it is answered before the next comes
        const char* extra_from;
        const char* answer;
        bool room_elsewhere;  // another address is served meanwhile
    } cases[] = {
        {"the address's limit",
         1024,
         2,
         {"127.0.0.2", "127.0.0.2"},
         signed_in_upload(),
         false,
         "127.0.0.2",
         "address",
         true},
        {"the hub's limit",
         2,
         64,
         {"127.0.0.2", "127.0.0.3"},
         signed_in_upload(),
         false,
         "127.0.0.5",
         "hub",
         false},
    };
    const auto answer = [](std::string name) {
        return std::make_shared<const hub::http::Respond>(
            [name](hub::http::Exchange& ex) -> hub::http::Reply {
                hub::http::Response res{boost::beast::http::status::service_unavailable,
                                        ex.head.version()};
                res.body() = "over the " + name + " limit " + std::string(ex.head.target());
                res.keep_alive(false);
                res.prepare_payload();
                return res;
            });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub::Options o;
        o.limits.connections = c.connections;
        o.limits.per_client = c.per_client;
        o.gate.over_limit = answer("address");
        o.gate.hub_full = answer("hub");
        Hub hub(std::move(o));
        ASSERT_EQ(hub.error, "");
        std::vector<std::unique_ptr<Client>> open;
        for (const char* from : c.held_from) {
            const int signed_in_before = kept_started;
            open.push_back(std::make_unique<Client>(hub.endpoint, from));
            open.back()->send(c.held_by);
            if (c.answered) {
                ASSERT_NE(open.back()->read_response().find("ok"), std::string::npos);
            } else {
                ASSERT_TRUE(eventually([&] { return kept_started > signed_in_before; }));
            }
        }
        // Asked to keep the connection, the hub still ends it with the
        // answer, which says so.
        Client extra(hub.endpoint, c.extra_from);
        extra.send(get("/terminal?token=t", true));
        boost::system::error_code ended;
        const std::string answered = extra.read_all(&ended);
        EXPECT_EQ(answered.substr(0, 12), "HTTP/1.1 503") << answered;
        EXPECT_NE(answered.find("Connection: close\r\n"), std::string::npos) << answered;
        EXPECT_EQ(ended, asio::error::eof) << ended.message();
        EXPECT_NE(answered.find("over the " + std::string(c.answer) + " limit /terminal?token=t"),
                  std::string::npos)
            << answered;
        if (c.room_elsewhere) {
            Client elsewhere(hub.endpoint, "127.0.0.4");
            elsewhere.send(get("/health"));
            EXPECT_NE(elsewhere.read_all().find("ok"), std::string::npos);
        }

        open.pop_back();
        EXPECT_TRUE(eventually([&] {
            Client elsewhere(hub.endpoint, "127.0.0.4", 2000ms);
            elsewhere.send(get("/health"));
            return elsewhere.read_all().find("ok") != std::string::npos;
        })) << "a slot given back";
    }
}

// When every slot is held, a new connection takes the slot of one that
// offers it: any connection not in a signed-in request (whatever it sent:
// nothing, half a head, a whole request answered, part of a signed-out
// body), strangers' before those of an address signed in from lately,
// those before connections with a signed-in request behind them, and of
// those the one offered longest ago, however many its address offers. That one is closed without an
// answer; the others are served once their request comes, and so is the new one.
TEST(Serving, GivesANewConnectionTheSlotThatGivesWayFirst) {
    struct Holder {
        const char* from;
        std::string sent;  // before the new one comes
        bool answered;     // the hub answers what was sent before the new one comes
        std::string rest;  // what makes its next request whole; empty: it gives way;
                           // "answer": it is answered what it sent
    };
    const std::string body_head =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
    const struct {
        const char* what;
        std::size_t connections;
        std::vector<Holder> holders;  // in the order they connect
        // Whether the newcomer comes once a person's first bytes would
        // have come on them.
        bool aged = false;
    } cases[] = {
        {"nothing sent",
         2,
         {{"127.0.0.2", "", false, ""}, {"127.0.0.3", "", false, get("/health")}}},
        {"half a head",
         2,
         {{"127.0.0.2", "GET /health HTTP/1.1\r\n", false, ""},
          {"127.0.0.3", "GET /health HTTP/1.1\r\n", false,
           "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"}}},
        {"idle after an answer",
         2,
         {{"127.0.0.2", get("/health", true), true, ""},
          {"127.0.0.3", get("/health", true), true, get("/health")}}},
        {"in a signed-out body",
         2,
         {{"127.0.0.2", body_head + "ab", false, ""},
          {"127.0.0.3", body_head + "ab", false, "cd"}}},
        {"a signed-out connection before a younger signed-in request",
         2,
         {{"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.3", get("/health", true), true, ""}}},
        {"a signed-out connection before one idle after a signed-in request",
         2,
         {{"127.0.0.2", get("/signed-in", true), true, get("/health")},
          {"127.0.0.3", get("/health", true), true, ""}}},
        {"one idle after a signed-in request, when nothing else is offered",
         2,
         {{"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.3", get("/signed-in", true), true, ""}}},
        {"a signed-out connection before an older one a route took over",
         2,
         {{"127.0.0.2", get("/take", true), false, "x"},
          {"127.0.0.3", get("/health", true), true, ""}}},
        {"the oldest offer, though another address offers more",
         3,
         {{"127.0.0.3", "", false, ""},
          {"127.0.0.2", "", false, get("/health")},
          {"127.0.0.2", "", false, get("/health")}}},
        {"a stranger's whole request before an older one of an address signed in from lately",
         3,
         {{"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.2", get("/slow?500"), false, "answer"},
          {"127.0.0.3", get("/slow?500"), false, ""}}},
        {"one that sent nothing at an address signed in from lately as a stranger's, the "
         "oldest first",
         3,
         {{"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.2", "", false, ""},
          {"127.0.0.3", "", false, get("/health")}},
         true},

        {"one idle after its answer before a younger half head",
         2,
         {{"127.0.0.2", get("/health", true), true, ""},
          {"127.0.0.3", "GET /health HTTP/1.1\r\n", false,
           "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"}}},
        {"a younger one that sent nothing before a whole request being answered",
         2,
         {{"127.0.0.2", get("/slow?500"), false, "answer"}, {"127.0.0.3", "", false, ""}}},
        {"the oldest offer, when an address holds more only in signed-in requests",
         4,
         {{"127.0.0.3", "", false, ""},
          {"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.2", signed_in_upload(), false, "cd"},
          {"127.0.0.2", "", false, get("/health")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub::Options o;
        o.limits.connections = c.connections;
        Hub hub(std::move(o));
        ASSERT_EQ(hub.error, "");
        std::vector<std::unique_ptr<Client>> holding;
        for (const auto& h : c.holders) {
            // Counted before it sends: the hub may route its request at once.
            const int signed_in_before = kept_started;
            const int slow_before = slow_started;
            // An answered connection offers its slot again once the hub
            // has written the answer, a moment after the client may have
            // read it: the next one connects after that, its offer the
            // younger, as a client that comes later finds it.
            const auto again = h.sent.starts_with("GET /signed-in")
                                   ? listen::slots::Standing::SignedIn
                                   : listen::slots::Standing::SignedOut;
            const std::size_t offered_before = hub.offered(again);
            holding.push_back(std::make_unique<Client>(hub.endpoint, h.from));
            ASSERT_TRUE(holding.back()->send(h.sent));
            if (h.answered) {
                ASSERT_NE(holding.back()->read_response().find("HTTP/1.1 200"), std::string::npos);
                ASSERT_TRUE(eventually([&] { return hub.offered(again) > offered_before; }));
            } else if (h.sent.starts_with("GET /slow")) {
                ASSERT_TRUE(eventually([&] { return slow_started > slow_before; }));
            } else if (h.sent.starts_with("POST /signed-in") || h.sent.starts_with("GET /take")) {
                // Accepted, and so offered, in the order they connect; a
                // signed-in request keeps its slot once the routes said so,
                // a stream a route took over once it took it.
                ASSERT_TRUE(eventually([&] { return kept_started > signed_in_before; }));
            }
        }
        if (c.aged) {
            // What they show, they would have shown by now: the time itself
            // is what the case is about.
            std::this_thread::sleep_for(listen::slots::shown_within);
        }
        // A connection answered after a signed-in request offers its slot
        // again only once the hub has written the answer, a moment after
        // the client may have read it; a newcomer that came in that moment
        // found nothing offered and was refused, so it comes again.
        EXPECT_TRUE(eventually([&] {
            Client newcomer(hub.endpoint, "127.0.0.9", 2000ms);
            newcomer.send(get("/health"));
            return newcomer.read_all().find("\r\n\r\nok") != std::string::npos;
        })) << "the newcomer served";
        for (std::size_t i = 0; i < c.holders.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.holders[i].rest.empty()) {
                EXPECT_TRUE(holding[i]->closed_silently());
                continue;
            }
            if (c.holders[i].rest != "answer") {
                ASSERT_TRUE(holding[i]->send(c.holders[i].rest));
            }
            EXPECT_NE(holding[i]->read_all().find("HTTP/1.1 200"), std::string::npos);
        }
    }
}

// A connection that gave way stops counting once its socket is closed,
// whatever work its request began: with a table of one, a request whose
// route waits on work nothing can cut short gives way to a newcomer, and
// the newcomer's place goes to the next while that work still runs (were
// the first still counted among those given up and open, the next would
// be refused as the hub full).
TEST(Serving, ForgetsAConnectionThatGaveWayOnceItsSocketIsClosed) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<int> stuck{0};
    Hub::Options o;
    o.limits.connections = 1;
    o.router = [released, &stuck, rest = test_router()](
                   hub::http::Exchange& ex) -> asio::awaitable<hub::http::Response> {
        if (ex.head.target() != "/stuck") {
            auto answer = rest(ex).task();
            co_return co_await std::move(answer);
        }
        ++stuck;
        // Named, then moved in: GCC 12 destroys a lambda written inside a
        // co_await operand twice, and with it a reference to the future.
        auto wait_for_release = [released] { released.wait_for(20s); };
        co_await runtime::blocking(std::move(wait_for_release));
        co_return hub::http::Response{boost::beast::http::status::ok, 11};
    };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    Client first(hub.endpoint, "127.0.0.2");
    ASSERT_TRUE(first.send(get("/stuck")));
    ASSERT_TRUE(eventually([&] { return stuck == 1; }));
    Client second(hub.endpoint, "127.0.0.3");
    EXPECT_TRUE(first.closed_silently()) << "the first gave way";
    Client third(hub.endpoint, "127.0.0.4");
    ASSERT_TRUE(third.send(get("/health")));
    EXPECT_NE(third.read_all().find("\r\n\r\nok"), std::string::npos)
        << "the second gave way to the third, the first's work still running";
    EXPECT_TRUE(second.closed_silently());
    release->set_value();
}

// What a request began for a connection that gave way is dropped once its
// socket is closed: a route waiting 20 s ends at once, as at the drain's
// limit, instead of working on for a client that is gone.
TEST(Serving, DropsTheWorkOfAConnectionThatGaveWay) {
    std::atomic<int> waiting{0};
    std::atomic<int> ended{0};
    Hub::Options o;
    o.limits.connections = 1;
    o.router = [&waiting, &ended](hub::http::Exchange&) -> asio::awaitable<hub::http::Response> {
        struct Ends {
            std::atomic<int>& ended;
            ~Ends() { ++ended; }
        } ends{ended};
        ++waiting;
        asio::steady_timer wait(co_await asio::this_coro::executor, 20s);
        co_await wait.async_wait(asio::use_awaitable);
        co_return hub::http::Response{boost::beast::http::status::ok, 11};
    };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    Client first(hub.endpoint, "127.0.0.2");
    ASSERT_TRUE(first.send(get("/wait")));
    ASSERT_TRUE(eventually([&] { return waiting == 1; }));
    Client second(hub.endpoint, "127.0.0.3");
    EXPECT_TRUE(first.closed_silently()) << "the first gave way";
    EXPECT_TRUE(eventually([&] { return ended == 1; })) << "its route's wait was dropped";
}

// A client that resets its connection while its answer is awaited (a
// crowd's sign-in that leaves its place in line) is gone: the route's work
// for it is dropped within moments, not at the answer's limit. One that
// closes its side after its request (`nc -N`, a shutdown after sending) or
// sends more (the next request) has each of its requests answered, also
// when it then closes its side; one that resets after sending more (as a
// TLS client resets after its close_notify) is gone all the same.
TEST(Serving, DropsTheWorkOfAClientThatWentAwayWhileItsAnswerWasAwaited) {
    enum class Then { Stays, Resets, ClosesItsSide };
    struct Case {
        const char* what;
        bool sends_more;
        Then then;
        bool dropped;
    };
    const Case cases[] = {
        {"reset", false, Then::Resets, true},
        {"its side closed", false, Then::ClosesItsSide, false},
        {"its next request sent", true, Then::Stays, false},
        {"its next request sent, then its side closed", true, Then::ClosesItsSide, false},
        {"its next request sent, then reset", true, Then::Resets, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> waiting{0};
        std::atomic<int> ended{0};
        std::atomic<int> answered{0};
        Hub::Options o;
        o.router = [&](hub::http::Exchange&) -> asio::awaitable<hub::http::Response> {
            struct Ends {
                std::atomic<int>& ended;
                ~Ends() { ++ended; }
            } ends{ended};
            ++waiting;
            asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
            co_await wait.async_wait(asio::use_awaitable);
            ++answered;
            co_return hub::http::Response{boost::beast::http::status::ok, 11};
        };
        Hub hub(std::move(o));
        ASSERT_EQ(hub.error, "");
        Client client(hub.endpoint, "127.0.0.2");
        // Kept alive for the next, when it comes.
        ASSERT_TRUE(client.send(get("/wait", c.sends_more)));
        ASSERT_TRUE(eventually([&] { return waiting == 1; }));
        if (c.sends_more) {
            ASSERT_TRUE(client.send(get("/wait")));
        }
        if (c.then == Then::Resets) {
            const linger reset{1, 0};
            ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset,
                         sizeof reset);
            client.socket().close();
        } else if (c.then == Then::ClosesItsSide) {
            client.socket().shutdown(tcp::socket::shutdown_send);
        }
        EXPECT_TRUE(eventually([&] { return ended >= 1; }));
        EXPECT_EQ(answered == 0, c.dropped) << "its route's wait was dropped, not answered";
        if (!c.dropped) {
            for (int k = 0; k < (c.sends_more ? 2 : 1); ++k) {
                EXPECT_NE(client.read_response().find("200 OK"), std::string::npos) << k;
            }
        }
    }
}

// The answer awaited is told when its client ends what it sends (its
// FIN), whether the FIN came with the request, a while after it, or after
// the next request's bytes, which the watch leaves where they are (sent
// once the watch began); and
// not told while the client still sends nothing, or only more. The route
// answers whether it was told.
TEST(Serving, TellsTheAnswerAwaitedWhenItsClientEndsWhatItSends) {
    struct Case {
        const char* what;
        bool sends_more;
        bool ends;
        std::chrono::milliseconds ends_after;
    };
    const Case cases[] = {
        {"it stays", false, false, 0ms},
        {"its side closed with the request", false, true, 0ms},
        {"its side closed a while after", false, true, 200ms},
        {"its next request sent", true, false, 0ms},
        {"its next request sent, then its side closed a while after", true, true, 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub::Options o;
        o.router = [](hub::http::Exchange& exchange) -> asio::awaitable<hub::http::Response> {
            auto told = std::make_shared<bool>(false);
            if (exchange.when_ended) {
                exchange.when_ended([told] { *told = true; });
            }
            asio::steady_timer wait(co_await asio::this_coro::executor, 600ms);
            co_await wait.async_wait(asio::use_awaitable);
            co_return hub::http::text(boost::beast::http::status::ok, *told ? "told" : "untold");
        };
        Hub hub(std::move(o));
        ASSERT_EQ(hub.error, "");
        Client client(hub.endpoint, "127.0.0.2");
        ASSERT_TRUE(client.send(get("/wait", c.sends_more)));
        if (c.sends_more) {
            // Once the watch began (20 ms into the wait): the hub has read
            // the first request alone.
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(client.send(get("/wait")));
        }
        if (c.ends) {
            std::this_thread::sleep_for(c.ends_after);  // the client's pause before it ends
            client.socket().shutdown(tcp::socket::shutdown_send);
        }
        for (int k = 0; k < (c.sends_more ? 2 : 1); ++k) {
            const auto answer = client.read_response();
            EXPECT_NE(answer.find("200 OK"), std::string::npos) << k;
            EXPECT_TRUE(answer.ends_with(c.ends ? "\r\n\r\ntold" : "\r\n\r\nuntold")) << answer;
        }
    }
}

// A stream a route took over that offers its slot and, once the slot went
// to a newer connection, stays open `linger` before it closes, as a
// WebSocket's close frame goes out first.
asio::awaitable<void> linger_once_displaced(std::shared_ptr<hub::http::AnyStream> stream,
                                            std::chrono::milliseconds linger) {
    const auto ex = co_await asio::this_coro::executor;
    auto displaced = std::make_shared<asio::steady_timer>(ex, 20s);
    auto offer = stream->offer_slot([ex, weak = std::weak_ptr<asio::steady_timer>(displaced)] {
        asio::post(ex, [weak] {
            if (auto timer = weak.lock()) {
                timer->cancel();
            }
        });
    });
    (void)co_await displaced->async_wait(asio::as_tuple(asio::use_awaitable));
    asio::steady_timer lingering(ex, linger);
    (void)co_await lingering.async_wait(asio::as_tuple(asio::use_awaitable));
    stream->close();
}

// A newcomer that finds as many connections that gave way still open as
// the table has slots is taken as soon as one of them has closed, instead
// of being refused as the hub full: with a table of one, the first (a
// taken stream that lingers after it gave way) gives way to the second,
// and the third, come while the first is still open, is served once it
// closed, the second giving way to it. One that lingers past the wait
// leaves the third told that the hub is full, and the fourth too.
TEST(Serving, TakesANewcomerOnceAConnectionThatGaveWayHasClosed) {
    const struct {
        const char* what;
        std::chrono::milliseconds linger;
        const char* answer;  // to the third and the fourth
    } cases[] = {
        {"closed soon", 10ms, "\r\n\r\nok"},
        {"closed long after", 1000ms, "the hub is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> taken{0};
        Hub::Options o;
        o.limits.connections = 1;
        o.gate.hub_full = std::make_shared<const hub::http::Respond>(
            [](hub::http::Exchange& ex) -> hub::http::Reply {
                hub::http::Response res{boost::beast::http::status::service_unavailable,
                                        ex.head.version()};
                res.body() = "the hub is full";
                res.keep_alive(false);
                res.prepare_payload();
                return res;
            });
        o.router = [&taken, linger = c.linger, rest = test_router()](
                       hub::http::Exchange& ex) -> asio::awaitable<hub::http::Response> {
            if (ex.head.target() != "/linger") {
                auto answer = rest(ex).task();
                co_return co_await std::move(answer);
            }
            if (auto stream = ex.take_stream ? ex.take_stream() : nullptr) {
                std::shared_ptr<hub::http::AnyStream> held(std::move(stream));
                const auto on = held->get_executor();
                asio::co_spawn(on, linger_once_displaced(std::move(held), linger), asio::detached);
                ++taken;
            }
            co_return hub::http::Response{boost::beast::http::status::ok, 11};
        };
        Hub hub(std::move(o));
        ASSERT_EQ(hub.error, "");
        Client first(hub.endpoint, "127.0.0.2");
        ASSERT_TRUE(first.send(get("/linger")));
        ASSERT_TRUE(eventually([&] { return taken == 1; }));
        Client second(hub.endpoint, "127.0.0.3");
        Client third(hub.endpoint, "127.0.0.4");
        ASSERT_TRUE(third.send(get("/health")));
        const std::string answered = third.read_all();
        EXPECT_NE(answered.find(c.answer), std::string::npos) << answered;
        Client fourth(hub.endpoint, "127.0.0.5");
        ASSERT_TRUE(fourth.send(get("/health")));
        const std::string told = fourth.read_all();
        EXPECT_NE(told.find(c.answer), std::string::npos) << told;
        EXPECT_TRUE(first.closed_silently()) << "the first gave way";
    }
}

TEST(Serving, ClosesASlowRequestHead) {
    Hub::Options o;
    o.limits = quick_limits();
    Hub hub(std::move(o));
    Client c(hub.endpoint);
    c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_silently());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

// Each request head has its own time, counted from the answer before it:
// a connection that keeps sending within that time is served for longer
// than one such time, and once it stops halfway through a head it is closed.
TEST(Serving, TimesEachRequestHeadOfAKeptAliveConnection) {
    Hub::Options o;
    o.limits = quick_limits();
    Hub hub(std::move(o));
    Client c(hub.endpoint);
    const auto started = std::chrono::steady_clock::now();
    auto answered = started;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c.send(get("/health", true)));
        const auto r = c.read_response();
        answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r;
        std::this_thread::sleep_for(150ms);  // the client pausing between its requests
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, 600ms);
    c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
    EXPECT_TRUE(c.closed_silently());
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 250ms);
}

// One kept-alive connection whose request heads arrive in every shape: cut
// into pieces, two in one piece (also behind routes that wait), larger than
// one read takes, and one past the head limit, which ends the connection
// without an answer. Each head is answered as its own request, in order.
TEST(Serving, ReadsEachHeadHoweverItsBytesArrive) {
    Hub::Options o;
    o.limits = quick_limits();
    Hub hub(std::move(o));
    Client c(hub.endpoint);
    const auto expect_answer = [&c](const std::string& status, const std::string& body) {
        const auto r = c.read_response();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 " + status + " ")) << r;
        EXPECT_TRUE(r.ends_with("\r\n\r\n" + body)) << r;
    };
    {
        SCOPED_TRACE("a head in three pieces");
        for (const char* piece : {"GET /hea", "lth HTTP/1.1\r\nHost: 127.0.0.1\r\n", "\r\n"}) {
            ASSERT_TRUE(c.send(piece));
            std::this_thread::sleep_for(20ms);  // the client pausing inside its head
        }
        expect_answer("200", "ok");
    }
    {
        SCOPED_TRACE("two heads in one piece");
        ASSERT_TRUE(c.send(get("/health", true) + get("/nothing", true)));
        expect_answer("200", "ok");
        expect_answer("404", "");
    }
    {
        SCOPED_TRACE("a head behind routes that wait, in one piece and sent during the wait");
        ASSERT_TRUE(c.send(get("/slow?50", true) + get("/health", true)));
        expect_answer("200", "slow");
        expect_answer("200", "ok");
        ASSERT_TRUE(c.send(get("/slow?100", true)));
        std::this_thread::sleep_for(20ms);  // the next head arriving while the routes wait
        ASSERT_TRUE(c.send(get("/health", true)));
        expect_answer("200", "slow");
        expect_answer("200", "ok");
    }
    {
        SCOPED_TRACE("a head larger than one read");
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                           std::string(6000, 'v') + "\r\n\r\n"));
        expect_answer("200", "ok");
    }
    {
        SCOPED_TRACE("a head past the limit");
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                           std::string(9000, 'v') + "\r\n\r\n"));
        EXPECT_TRUE(c.closed_silently());
    }
}

TEST(Serving, EndsAConnectionWhoseClientNeverReads) {
    Hub::Options o;
    o.limits = quick_limits();
    o.limits.response = 10s;
    Hub hub(std::move(o));
    Client c(hub.endpoint);
    c.send(get("/big"));
    // The hub's write blocks on the full socket buffers and gives up; then
    // reading shows an answer cut short.
    std::this_thread::sleep_for(1s);  // the client deliberately does not read for a while
    boost::system::error_code end;
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = c.read_all(&end);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_LT(got.size(), 64u * 1024 * 1024) << "the whole body arrived";
    EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

TEST(Serving, AnswersLateRoutesWith503) {
    Hub::Options o;
    o.limits = quick_limits();
    Hub hub(std::move(o));
    Client c(hub.endpoint);
    c.send(get("/slow?2000", true));
    const auto r = c.read_all();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r;
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
}

TEST(Serving, BodyLimitsAndTimes) {
    Hub::Options o;
    o.limits = quick_limits();
    o.limits.response = 5s;
    Hub hub(std::move(o));
    struct Case {
        const char* name;
        std::string request;
        std::string status;
        std::string body;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    const Case cases[] = {
        {"small body", post + "Content-Length: 5\r\n\r\nhello", "200", "hello"},
        {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200",
         "abc"},
        {"over the route's limit", post + "Content-Length: 2000\r\n\r\n", "413", ""},
        {"body still arriving at its deadline", post + "Content-Length: 10\r\n\r\nabc", "400", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(hub.endpoint);
        client.send(c.request);
        const auto r = client.read_all();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.status + " ")) << r;
        EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.body)) << r;
    }
}

// Bodies that came in with their heads, whole or in part, or were cut
// anywhere: each request gets exactly its own body, and a request behind it
// in the same piece is read as the next one. (How the pieces arrive may
// differ from how they were sent; the answers may not.)
TEST(Serving, ReadsEachBodyWhetherItCameWithTheHeadOrLater) {
    Hub::Options o;
    o.limits = quick_limits();
    o.limits.response = 5s;
    Hub hub(std::move(o));
    const auto post = [](const std::string& body, bool close) {
        return "POST /echo HTTP/1.1\r\nHost: h\r\n" +
               std::string(close ? "Connection: close\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string chunked =
        "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string cut = post("0123456789", true);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after another
        std::string bodies;               // the bodies answered, in order
        std::string status;               // of the last answer
    };
    const Case cases[] = {
        {"two requests with bodies in one piece",
         {post("first", false) + post("second!", true)},
         "first|second!",
         "200"},
        {"a body cut after the head",
         {cut.substr(0, cut.size() - 7), cut.substr(cut.size() - 7)},
         "0123456789",
         "200"},
        {"a chunked body cut inside a chunk's size",
         {chunked + "3\r\nabc\r\n", "4\r\ndefg\r\n0\r\n\r\n"},
         "abcdefg",
         "200"},
        {"a chunked body over the limit, all in one piece",
         {chunked + "400\r\n" + std::string(1024, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n"},
         "",
         "413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(hub.endpoint);
        ASSERT_FALSE(client.ec);
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(client.send(piece));
        }
        const auto all = client.read_all();
        Answers answers;
        ASSERT_NO_FATAL_FAILURE(split_answers(all, answers));
        EXPECT_EQ(answers.last_status, c.status) << all;
        if (c.status == "200") {
            EXPECT_EQ(answers.bodies, c.bodies) << all;
        }
    }
}

// A route taking its body at once and one reading it as a task, on the
// real serving loop: every shape of body gets the same answer from both,
// and only a body the connection already holds whole (or none, or a length
// over the limit) is answered without a task.
TEST(Serving, GivesABodyAtOnceOnlyWhenItIsAllThere) {
    struct Given {
        std::atomic<int> calls{0};
        std::atomic<int> ready{0};
    };
    auto given = std::make_shared<Given>();
    hub::http::Router router;
    router
        .post("/at-once", hub::http::with_body_at_once(
                              [](hub::http::Request&, std::string_view body) -> hub::http::Reply {
                                  return hub::http::text(boost::beast::http::status::ok,
                                                         "[" + std::string(body) + "]");
                              }))
        .post("/read",
              hub::http::with_body([](hub::http::Request&,
                                      std::string body) -> asio::awaitable<hub::http::Response> {
                  co_return hub::http::text(boost::beast::http::status::ok, "[" + body + "]");
              }));
    router.layer(hub::http::body_limit(1024));
    Hub::Options o;
    o.limits = quick_limits();
    o.limits.response = 5s;
    o.router = [service = router.service(), given](hub::http::Exchange& ex) {
        auto reply = service.reply(ex);
        given->ready += reply.ready() ? 1 : 0;
        ++given->calls;
        return reply;
    };
    Hub hub(std::move(o));
    ASSERT_EQ(hub.error, "");
    const auto post = [](const std::string& path, const std::string& rest) {
        return "POST " + path + " HTTP/1.1\r\nHost: h\r\n" + rest;
    };
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after another, each after the
                                          // routes were called for the one before
        std::string answers;              // the bodies answered, in order
        std::string status;               // of the last answer
        int at_once;                      // answers of /at-once given without a task
    };
    const std::string close = "Connection: close\r\n";
    const Case cases[] = {
        {"a body in the head's segment",
         {close + "Content-Length: 5\r\n\r\nhello"},
         "[hello]",
         "200",
         1},
        {"a body split from its head",
         {close + "Content-Length: 5\r\n\r\nhel", "lo"},
         "[hello]",
         "200",
         0},
        {"a chunked body",
         {close + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
         "[abc]",
         "200",
         0},
        {"a length over the limit",
         {close + "Content-Length: 2000\r\n\r\n"},
         "The request body is too large.",
         "413",
         1},
        {"an empty body", {close + "Content-Length: 0\r\n\r\n"}, "[]", "200", 1},
        {"no Content-Length", {close + "\r\n"}, "[]", "200", 1},
        {"a body at once, then one split from its head, on one connection",
         {"Content-Length: 3\r\n\r\none{NEXT}" + close + "Content-Length: 5\r\n\r\nhel", "lo"},
         "[one]|[hello]",
         "200",
         1},
        {"two requests with bodies in one segment",
         {"Content-Length: 3\r\n\r\none{NEXT}" + close + "Content-Length: 4\r\n\r\nfour"},
         "[one]|[four]",
         "200",
         2},
    };
    for (const auto& c : cases) {
        std::string answered[2];
        for (const bool at_once : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (at_once ? ", at once" : ", read"));
            const std::string path = at_once ? "/at-once" : "/read";
            given->calls = 0;
            given->ready = 0;
            Client client(hub.endpoint);
            ASSERT_FALSE(client.ec);
            int heads = 0;
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                // The first piece opens with the request line; {NEXT} opens
                // the next request.
                std::string piece = i == 0 ? post(path, c.pieces[i]) : c.pieces[i];
                heads += i == 0 ? 1 : 0;
                if (const auto next = piece.find("{NEXT}"); next != std::string::npos) {
                    piece.replace(next, 6, post(path, ""));
                    ++heads;
                }
                ASSERT_TRUE(client.send(piece));
                if (i + 1 < c.pieces.size()) {
                    // Every head sent so far has reached the routes.
                    ASSERT_TRUE(eventually([&] { return given->calls == heads; }));
                }
            }
            const auto all = client.read_all();
            Answers answers;
            ASSERT_NO_FATAL_FAILURE(split_answers(all, answers));
            EXPECT_EQ(answers.last_status, c.status) << all;
            EXPECT_EQ(answers.bodies, c.answers) << all;
            EXPECT_EQ(given->ready.load(), at_once ? c.at_once : 0);
            answered[at_once ? 0 : 1] = all;
        }
        EXPECT_EQ(answered[0], answered[1]) << c.name;
    }
}

// A serving loop waiting for routes that never answer (and ignore being
// cancelled), whose context then goes: nothing is left holding the
// connection, so its socket closes and the client sees the end.
TEST(Serving, ALoopWaitingForAnAnswerGoesWithItsContext) {
    auto io = std::make_unique<asio::io_context>();
    auto acceptor =
        std::make_unique<tcp::acceptor>(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Client c(acceptor->local_endpoint());
    ASSERT_FALSE(c.ec);
    tcp::socket server = acceptor->accept();
    acceptor.reset();  // it must go before its context does
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto router = std::make_shared<const hub::http::Respond>(
        [started](hub::http::Exchange&) -> asio::awaitable<hub::http::Response> {
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            *started = true;
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return hub::http::Response{};
        });
    const hub::http::ConnectionLimits limits{5s, 5s, 1h};
    asio::co_spawn(*io,
                   hub::http::serve(hub::http::AnyStream(std::move(server)), hub::http::Peer{},
                                    router, limits, hub::http::Connections::make()),
                   asio::detached);
    ASSERT_TRUE(c.send(get("/never", true)));
    ASSERT_TRUE(eventually([&] {
        io->run_for(10ms);
        return started->load();
    }));
    io.reset();
    boost::system::error_code end;
    EXPECT_EQ(c.read_all(&end), "");
    EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

TEST(Serving, DrainsAtStop) {
    Hub::Options o;
    o.drain = 10s;
    Hub hub(std::move(o));
    Client idle(hub.endpoint);
    idle.send(get("/health", true));
    ASSERT_NE(idle.read_response().find("ok"), std::string::npos);
    Client busy(hub.endpoint);
    const int before = slow_started;
    busy.send(get("/slow?1000", true));
    ASSERT_TRUE(eventually([&] { return slow_started > before; }));
    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&] { hub.stop(); });
    EXPECT_TRUE(idle.closed_silently()) << "an idle keep-alive connection closes at once";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    const auto r = busy.read_all();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("slow")) << r;
    stopper.join();
    for (const auto& m : hub.messages()) {
        EXPECT_NE(m, "drain limit reached; open requests are dropped");
    }
}

TEST(Serving, DropsWhatOutlastsTheDrainLimit) {
    Hub::Options o;
    o.drain = 300ms;
    Hub hub(std::move(o));
    Client busy(hub.endpoint);
    const int before = slow_started;
    busy.send(get("/slow?5000", true));
    ASSERT_TRUE(eventually([&] { return slow_started > before; }));
    hub.stop();
    EXPECT_TRUE(busy.closed_silently());
    const auto messages = hub.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "drain limit reached; open requests are dropped"),
              1);
}

}  // namespace
