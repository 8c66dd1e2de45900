#include "fleet/vpn/broker/broker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/program.hpp"
#include "testing/async.hpp"

namespace hub::fleet::vpn::broker {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = Error::Kind;

constexpr auto kReady = 10s;
const std::string kScript = std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/vpn_broker.py";

// Iterating as unsigned char matters: a negative char would index outside the digits. A line feed,
// 0x0a, becomes "0a".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A view without a copy, so the string has to outlive its use. A temporary passed inside a
// parse_reply call lives until the end of that full expression, which is long enough.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Limits scaled down so that the time-outs come quickly.
const Limits kQuick{.turn_wait = 300ms, .exchange = 1500ms, .drain = 300ms};

// The verb is kept apart from the members but is sent in the same object: approve(17, "x") goes
// out as {"node":17,"site":"x","verb":"approve-route"}.
Request approve(std::uint64_t node, std::string site) {
    Request r{"approve-route", {}};
    r.members.insert("node", json::Value(node));
    r.members.insert("site", json::Value(std::move(site)));
    return r;
}

// A private socket folder below /tmp and the stand-in broker serving it.
class BrokerClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer. The folder it
        // creates is open to its owner only, which the client's check of the path depends on.
        std::string tmpl = "/tmp/vpn-broker-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        answers("{}");
    }
    void TearDown() override {
        broker_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path socket() const { return folder_ / "broker.sock"; }

    // Replaces the whole scenario. The temporary stream is closed at the end of the statement, so
    // the file is complete before the next call.
    void answers(const std::string& json) { std::ofstream(folder_ / "scenario.json") << json; }
    // The verb answered with these bytes, then closed or kept open.
    void answer(std::string_view verb, std::string_view reply, const char* then = "close",
                double delay = 0) {
        // Hexadecimal lets a reply hold quotes, line feeds or broken JSON without disturbing the
        // JSON of the scenario around it.
        answers("{\"" + std::string(verb) + "\":{\"reply_hex\":\"" + hex(reply) + "\",\"then\":\"" +
                then + "\",\"delay\":" + std::to_string(delay) + "}}");
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {kScript, socket().native(),
                                         (folder_ / "scenario.json").native()};
        args.insert(args.end(), extra.begin(), extra.end());
        broker_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        // Waiting for this line avoids a race: a call made earlier could find no socket and fail
        // as not installed.
        ASSERT_TRUE(
            broker_->wait_for_line([](const std::string& l) { return l == "ready"; }, kReady));
    }

    // The bytes of the next connection the stand-in read, in hexadecimal.
    std::optional<std::string> received() {
        auto line = broker_->wait_for_line(
            [](const std::string& l) { return l.starts_with("received"); }, kReady);
        if (!line) {
            return std::nullopt;
        }
        // The word "received" and a space are 9 characters, and the rest is the data. An empty
        // string means a connection that carried no bytes, whereas nullopt means that no
        // connection was reported in time.
        return line->size() > 9 ? line->substr(9) : std::string();
    }

    template <class T>
    std::expected<T, Error> call(Request request, Limits limits = kQuick) {
        // Every call makes its own client, so calls through this helper do not share a turn. Tests
        // about sharing make one client and copy it.
        auto client = Broker::make(socket(), limits);
        return pelko::testing::run_async(
            [&](asio::any_io_executor) { return client.call<T>(request); });
    }

    fs::path folder_;
    std::optional<test_support::Running> broker_;
};

TEST_F(BrokerClient, ReadsOneReplyLineByTheRules) {
    start();
    const std::string ok = R"({"ok":true,"value":{}})";
    std::string longest = ok;
    // Spaces after the JSON value are still valid JSON, so the 22 characters of the plain reply
    // can be padded up to the limit and still parse.
    longest.resize(kLongestReply, ' ');
    struct Case {
        const char* name;
        std::string reply;
        const char* then;
        std::optional<K> failure;
    };
    // The reply ends at the first line feed, or at the close if there is none. Bytes after the
    // line feed are ignored, and a connection left open does not delay the result. The limit does
    // not count the line feed: 65,536 bytes plus one pass, while a 65,537th byte of content fails.
    const std::vector<Case> cases = {
        {"closes at once", "", "close", K::BrokerUnreadable},
        {"a line feed first", "\n" + ok + "\n", "close", K::BrokerUnreadable},
        {"trailing bytes after the line", ok + "\n{garbage", "close", std::nullopt},
        {"no line feed before the close", ok, "close", std::nullopt},
        {"CRLF", ok + "\r\n", "close", std::nullopt},
        {"65,536 bytes and a line feed", longest + "\n", "close", std::nullopt},
        {"65,537 bytes without a line feed", longest + " ", "close", K::BrokerUnreadable},
        {"a reply over two lines", "{\"ok\":true,\n\"value\":{}}\n", "close", K::BrokerUnreadable},
        {"kept open after the reply", ok + "\n", "open", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("approve-route", c.reply, c.then);
        auto got = call<Approved>(approve(17, "x"));
        EXPECT_EQ(got.has_value(), !c.failure.has_value()) << (got ? "" : debug(got.error()));
        if (!got && c.failure) {
            EXPECT_EQ(got.error().kind, *c.failure);
        }
        // Read in every round, also after a failure: it shows that the request was sent in full,
        // and it uses up the report so that the next round sees its own.
        EXPECT_EQ(received(), hex("{\"node\":17,\"site\":\"x\",\"verb\":\"approve-route\"}\n"));
    }
}

TEST_F(BrokerClient, ABrokerThatDoesNotAnswerInTimeIsTimedOut) {
    start();
    // No reply is configured, so the connection just stays open and silent.
    answers(R"({"approve-route":{"then":"open"}})");
    auto silent = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, K::BrokerTimedOut);
    // The reply itself is valid and only comes too late: the delay outlasts the 1500 ms that
    // kQuick allows for an exchange. The line feed is a separate literal because a raw string does
    // not interpret escapes.
    answer("approve-route",
           R"({"ok":true,"value":0})"
           "\n",
           "close", 30);
    auto slow = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, K::BrokerTimedOut);
}

TEST_F(BrokerClient, MissingSocketOrListenerIsNotInstalled) {
    // start() has not been called yet, so there is no socket file at all.
    auto missing = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::NotInstalled);
    start();
    broker_.reset();  // the socket file stays behind
    // Makes sure that the second half meets a file nobody listens on and does not repeat the first
    // case.
    ASSERT_TRUE(fs::exists(socket()));
    auto stale = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, K::NotInstalled);
}

TEST_F(BrokerClient, AnUntrustedPathOrPeerIsRefusedBeforeWriting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the stand-in as another user";
    }
    start({"--drop", "65534"});
    answer("approve-route", "{\"ok\":true,\"value\":{}}\n");
    auto other_user = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(other_user);
    EXPECT_EQ(other_user.error().kind, K::BrokerUntrusted);
    EXPECT_EQ(received(), "");  // connected, and closed without a byte
    broker_.reset();

    start();
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    auto open_folder = call<Approved>(approve(1, "x"));
    ASSERT_FALSE(open_folder);
    EXPECT_EQ(open_folder.error().kind, K::BrokerUntrusted);
    // The folder is repaired before the socket is opened up, so that the socket's mode is the only
    // thing wrong in the next call.
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(socket().c_str(), 0606), 0);
    auto open_socket = call<Approved>(approve(2, "x"));
    ASSERT_FALSE(open_socket);
    EXPECT_EQ(open_socket.error().kind, K::BrokerUntrusted);
    ASSERT_EQ(::chmod(socket().c_str(), 0600), 0);
    // The first connection the broker saw is the one after the repair.
    auto fine = call<Approved>(approve(3, "x"));
    EXPECT_TRUE(fine);
    // Each call uses its own node number. Finding node 3 in the first report shows that calls 1
    // and 2 were refused before connecting, since even a connection without bytes would have been
    // reported.
    EXPECT_EQ(received(), hex("{\"node\":3,\"site\":\"x\",\"verb\":\"approve-route\"}\n"));
}

TEST_F(BrokerClient, OneCallAtATimeAcrossCopies) {
    start();
    const fs::path release = folder_ / "release";
    // Written by hand because answer() covers a single verb and has no wait_file.
    answers(
        R"({"register":{"wait_file":")" + release.native() + R"(","reply_hex":")" +
        hex("{\"ok\":true,\"value\":{\"name\":\"pc\",\"address\":\"100.64.0.7\"}}\n") +
        R"("},"personal-key":{"reply_hex":")" +
        hex("{\"ok\":true,\"value\":{\"key\":\"k\",\"expiresAt\":\"2026-01-01T00:00:00Z\"}}\n") +
        R"("}})");
    // The long exchange limit lets the first call hold its turn as long as the test needs, where
    // the 1500 ms of kQuick might run out. The short turn_wait keeps the refused call quick.
    const Limits holding{.turn_wait = 200ms, .exchange = 60s, .drain = 300ms};
    const auto client = Broker::make(socket(), holding);
    std::optional<std::expected<Registered, Error>> first;
    // run_async blocks, so the held call needs a thread of its own. That thread writes to first,
    // which is read only after the join.
    std::thread holder([&] {
        Request reg{"register", {}};
        reg.members.insert("authId", json::Value("a"));
        first = pelko::testing::run_async(
            [&](asio::any_io_executor) { return client.call<Registered>(reg); });
    });
    // The broker holds the first call's connection until the file exists.
    EXPECT_EQ(received(), hex("{\"authId\":\"a\",\"verb\":\"register\"}\n"));
    const Broker copy = client;
    auto busy =
        pelko::testing::run_async([&](asio::any_io_executor) { return copy.nodes_if_free(); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, K::BrokerBusy);
    // An ordinary call waits for its turn, but gives up as busy after the 200 ms of turn_wait
    // because the first call still holds it.
    Request renew{"renew", {}};
    renew.members.insert("node", json::Value(std::uint64_t{5}));
    auto waited = pelko::testing::run_async(
        [&](asio::any_io_executor) { return copy.call<Registered>(renew); });
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, K::BrokerBusy);
    std::ofstream(release) << "go";
    holder.join();
    // Checks that the thread stored a result and that the result is a value, both needed for the
    // dereference below.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "pc");
    // With the first call finished the turn is free again, and the copy that was refused before
    // now gets through.
    auto key = pelko::testing::run_async([&](asio::any_io_executor) {
        return copy.call<NewKey>(Request{"personal-key", {}});
    });
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key.text(), "k");
    // The renewal never reached the broker: the next connection is the key's.
    EXPECT_EQ(received(), hex("{\"verb\":\"personal-key\"}\n"));
}

TEST(BrokerReply, TheEnvelopeDecidesBetweenValueRefusalAndUnreadable) {
    // Longer than the client keeps, so that the cut can be seen further down.
    const std::string detail(200, 'd');
    struct Case {
        std::string reply;
        std::optional<K> failure;
    } cases[] = {
        {R"({"ok":true,"value":{}})", std::nullopt},
        {R"({"ok":true,"value":0})", std::nullopt},
        {R"({"ok":true,"value":""})", std::nullopt},
        {R"({"ok":true,"value":null})", K::BrokerUnreadable},
        {R"({"ok":true})", K::BrokerUnreadable},
        {R"({"ok":true,"value":{},"refusal":"undone"})", K::BrokerUnreadable},
        {R"({"ok":false,"refusal":"undone","value":{}})", K::BrokerUnreadable},
        {R"({"ok":false})", K::BrokerUnreadable},
        {R"({"ok":false,"refusal":"too-busy"})", K::BrokerUnreadable},
        {R"({"ok":true,"value":{},"extra":1})", K::BrokerUnreadable},
        {R"({"ok":true,"ok":true,"value":{}})", K::BrokerUnreadable},
        {R"({"value":{}})", K::BrokerUnreadable},
        {R"({"ok":false,"refusal":"rate-limited"})", K::BrokerRefused},
        {R"({"ok":true,"value":{}} x)", K::BrokerUnreadable},
    };
    // A success needs a value that is present and not null, though 0 and "" will do. Value and
    // refusal exclude each other, a refusal must be a known word, and repeated or unknown members
    // or text after the object make the reply unreadable.
    for (const auto& c : cases) {
        auto got = parse_reply<Approved>(bytes_of(c.reply));
        EXPECT_EQ(got.has_value(), !c.failure) << c.reply;
        if (!got && c.failure) {
            EXPECT_EQ(got.error().kind, *c.failure) << c.reply;
        }
    }
    auto refused = parse_reply<Approved>(
        bytes_of(R"({"ok":false,"refusal":"not-allowed","detail":"a\u200b)" + detail + "\"}"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal, Refusal::NotAllowed);
    EXPECT_EQ(refused.error().detail, "a" + detail.substr(0, 159));
    auto bare = parse_reply<Approved>(bytes_of(R"({"ok":false,"refusal":"undone"})"));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().detail, "");
}

TEST(BrokerReply, RecordsFollowTheirRules) {
    // The closing brace is left off on purpose; the caller adds it. The unknown member "extra" is
    // tolerated here, although the envelope around it allows none.
    const std::string node =
        R"({"id":7,"name":"n","user":"operator","tags":[],"ips":["fd7a:115c:a1e0::1","100.64.0.2"],)"
        R"("online":true,"approved":["10.1.0.0/16"],"available":["10.1.0.0/16"],"extra":[1])";
    auto nodes = [&](const std::string& n) {
        return R"({"ok":true,"value":{"nodes":[)" + n +
               R"(],"sites":[{"name":"home","subnet":"10.1.2.5/24"}]}})";
    };
    auto view = parse_reply<BrokerView>(bytes_of(nodes(node + "}")));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->nodes.size(), 1u);
    EXPECT_EQ(view->nodes[0].id, 7u);
    EXPECT_FALSE(view->nodes[0].expiry);
    ASSERT_EQ(view->sites.size(), 1u);
    EXPECT_EQ(view->sites[0].second.to_string(), "10.1.2.5/24");
    // Each node breaks one rule: a negative id, a fractional one, one of 2^64 that no longer fits
    // 64 bits, a missing list, a host name as address, an address with a prefix length, and a
    // route without one.
    const std::string broken[] = {
        R"({"id":-1,"name":"n","user":"u","tags":[],"ips":[],"online":true,"approved":[],"available":[]})",
        R"({"id":1.5,"name":"n","user":"u","tags":[],"ips":[],"online":true,"approved":[],"available":[]})",
        R"({"id":18446744073709551616,"name":"n","user":"u","tags":[],"ips":[],"online":true,"approved":[],"available":[]})",
        R"({"id":1,"name":"n","user":"u","tags":[],"ips":[],"online":true,"approved":[]})",
        R"({"id":1,"name":"n","user":"u","tags":[],"ips":["host.example"],"online":true,"approved":[],"available":[]})",
        R"({"id":1,"name":"n","user":"u","tags":[],"ips":["100.64.0.1/32"],"online":true,"approved":[],"available":[]})",
        R"({"id":1,"name":"n","user":"u","tags":[],"ips":[],"online":true,"approved":["10.0.0.0"],"available":[]})",
    };
    for (const auto& b : broken) {
        // A single bad node makes the whole view unreadable; it is not skipped.
        auto got = parse_reply<BrokerView>(bytes_of(nodes(b)));
        ASSERT_FALSE(got) << b;
        EXPECT_EQ(got.error().kind, K::BrokerUnreadable) << b;
    }
    EXPECT_TRUE(
        parse_reply<BrokerView>(bytes_of(R"({"ok":true,"value":{"nodes":[],"sites":[]}})")));
    // A null expiry counts as absent, and the unknown member x is ignored.
    auto registered = parse_reply<Registered>(bytes_of(
        R"({"ok":true,"value":{"name":"pc","address":"100.64.0.7","keyExpiry":null,"x":1}})"));
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->key_expiry);
    // The address of a registration must be IPv4, while the node's list of addresses above may
    // also hold IPv6.
    EXPECT_FALSE(parse_reply<Registered>(
        bytes_of(R"({"ok":true,"value":{"name":"pc","address":"fd7a:115c:a1e0::7"}})")));
    // The expiry is required here: a key without expiresAt is refused.
    EXPECT_FALSE(parse_reply<NewKey>(bytes_of(R"({"ok":true,"value":{"key":"secret"}})")));
}

// The verb is sorted in among the members, so authId comes before it. The line feed ends the
// request, and without members the verb stands alone.
TEST(BrokerRequest, MembersInByteOrderOfTheirKeys) {
    Request r{"register", {}};
    r.members.insert("authId", json::Value("hskey-authreq-ABC"));
    EXPECT_EQ(request_line(r), "{\"authId\":\"hskey-authreq-ABC\",\"verb\":\"register\"}\n");
    EXPECT_EQ(request_line(Request{"nodes", {}}), "{\"verb\":\"nodes\"}\n");
}

}  // namespace
}  // namespace hub::fleet::vpn::broker
