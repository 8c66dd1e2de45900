/*
 * Exercises how the SSH code opens connections: moving past a dead address, refusing denied ones,
 * setting the socket's options, and dialling again while a host is not yet listening. The far ends
 * are SSH servers or network namespaces shaped with nft rules and plain listeners, so every test
 * skips without root. Each test hands one helper a coroutine maker and a reader; the helper runs
 * the coroutine and returns only what the reader took from its result, usually the peer's address
 * or the error.
 */
#include "fleet/ssh/ssh.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "fleet/ssh/link.hpp"
#include "fleet/ssh/probe.hpp"
#include "runtime/time.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::NetnsHost;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

// What `look` reads of the coroutine's result, while the io_context it ran on
// still lives: a socket belongs to its context and may not outlive it. co_spawn
// wants results it can default-construct, hence the optional.
template <class Make, class Look>
auto outcome(Make make, Look look) {
    using Result = typename std::invoke_result_t<Make>::value_type;
    std::optional<std::invoke_result_t<Look, Result&>> out;
    pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        auto task = make();
        Result got = co_await std::move(task);
        // The result is a local of this coroutine and dies with it, so look must return a value
        // that refers to nothing inside it.
        out.emplace(look(got));
    });
    return std::move(*out);
}

// The address a connected socket reached, or why there is none.
auto peer = [](const auto& connected) {
    using Error = std::remove_cvref_t<decltype(connected.error())>;
    using Peer = std::expected<asio::ip::address, Error>;
    return connected ? Peer(connected->remote_endpoint().address())
                     : Peer(std::unexpected(connected.error()));
};

targets::IpAddr ip(const std::string& text) {
    return asio::ip::make_address(text);
}

// Runs nft inside the host; a failure fails the test.
void nft(const NetnsHost& host, const std::string& rules) {
    // The rules reach the shell in single quotes, which keeps their braces and semicolons whole;
    // they must not contain a single quote themselves.
    auto r = host.run("nft '" + rules + "'");
    ASSERT_EQ(r.status, 0) << rules << "\n" << r.output;
}

// A TCP listener inside the host that accepts and never says anything.
void listen_silently(NetnsHost& host) {
    // The accepted sockets stay in a list, because Python would close a dropped one and the client
    // would see the connection end instead of silence.
    host.spawn(
        "exec /usr/bin/python3 -c 'import socket, time\n"
        "s = socket.socket()\n"
        "s.bind((\"" +
        host.address() +
        "\", 22))\n"
        "s.listen()\n"
        "held = [s.accept() for _ in range(8)]\n"
        "time.sleep(600)'");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (host.run("ss -Hltn 'sport = :22'").output.find("LISTEN") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the listener did not start";
    }
}

TEST(Reach, PassesABlackholedAddressForTheNextAfterItsOwnLimit) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost dead;
    // Dropping the packets leaves the dial unanswered. A closed port would refuse at once, and the
    // next address would be tried without any limit having passed.
    nft(dead,
        "add table inet t; add chain inet t in { type filter hook input priority 0; }; "
        "add rule inet t in tcp dport 22 drop");
    SshdHost live(SshdOptions{});
    const targets::Overrides names{{"device.test", {ip(dead.address()), ip(live.address())}}};
    auto reached =
        outcome([&] { return link::connect::reach("device.test", 22, {}, names); }, peer);
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, ip(live.address()));
}

TEST(Reach, GivesASocketWithoutNaglesDelay) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost live(SshdOptions{});
    auto no_delay = outcome([&] { return link::connect::reach(live.address(), 22, {}); },
                            [](auto& connected) -> std::optional<int> {
                                if (!connected) {
                                    return std::nullopt;
                                }
                                int on = 0;
                                socklen_t size = sizeof on;
                                if (::getsockopt(connected->native_handle(), IPPROTO_TCP,
                                                 TCP_NODELAY, &on, &size) != 0) {
                                    return std::nullopt;
                                }
                                return on;
                            });
    ASSERT_TRUE(no_delay.has_value());
    // Any non-zero value means the option is on, so the test does not insist on 1.
    EXPECT_NE(*no_delay, 0);
}

TEST(Reach, RefusesANameWithOneDeniedAddress) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost live(SshdOptions{});
    const targets::Overrides names{{"mixed.test", {ip(live.address()), ip("203.0.113.7")}}};
    const targets::AddressPolicy policy({targets::DenyNetwork{ip("203.0.113.0"), 24}});
    auto reached =
        outcome([&] { return link::connect::reach("mixed.test", 22, policy, names); }, peer);
    ASSERT_FALSE(reached.has_value());
    EXPECT_EQ(reached.error().kind, link::Error::Kind::RefusedTarget);
    EXPECT_EQ(live.log().find("Connection from"), std::string::npos) << live.log();
}

TEST(Reach, LeavesASilentServerToTheCallersLimit) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost quiet;
    listen_silently(quiet);
    auto read = outcome(
        [&] {
            auto probing = probe::read_host_key(quiet.address(), 22, {}, 10s);
            // The timeout's result is empty only if 1 s passes first; a probe that ended by
            // itself, even with an error, would give a value and fail the test.
            return runtime::timeout(1s, std::move(probing));
        },
        [](auto& got) { return got.has_value(); });
    EXPECT_FALSE(read);
}

TEST(ConnectWaking, TriesAgainUntilTheHostAnswersAndNotAfterARefusal) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost waking;
    // Counts the attempts: nothing listens yet, so each is turned away.
    nft(waking,
        "add table inet t; add chain inet t in { type filter hook input priority 0; }; "
        "add rule inet t in tcp dport 22 tcp flags syn counter");
    std::optional<std::expected<asio::ip::address, SshError>> got;
    // The dial blocks until it succeeds, so it runs on its own thread while this one counts
    // attempts and then starts the listener.
    std::thread dialling([&] {
        got = outcome([&] { return connect_waking(waking.address(), 22, {}, 50ms); }, peer);
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto attempts = [&] {
        const std::string rules = waking.run("nft list chain inet t in").output;
        const auto at = rules.find("packets ");
        // Skips the eight characters of "packets " and reads up to the next space: "packets 3
        // bytes 180" gives 3.
        return at == std::string::npos ? 0 : std::stoi(rules.substr(at + 8));
    };
    while (attempts() < 2 && std::chrono::steady_clock::now() < until) {
    }
    // An ASSERT here could return with the thread still joinable, and its destructor would end the
    // whole program.
    EXPECT_GE(attempts(), 2);
    listen_silently(waking);
    // The thread writes the result without a lock, so it may be read only after the join.
    dialling.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, ip(waking.address()));

    // The host is listening by now, so a refusal can only come from the policy, whose /32 covers
    // just this address.
    const targets::AddressPolicy policy({targets::DenyNetwork{ip(waking.address()), 32}});
    auto refused =
        outcome([&] { return connect_waking(waking.address(), 22, policy, 50ms); }, peer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SshError::RefusedTarget);
}

}  // namespace
}  // namespace hub::fleet::ssh
