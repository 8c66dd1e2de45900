/*
 * Tests how a Tailscale ping reply is read and how the probe reports it. Reply bodies first go
 * straight to tailscale::read_reply; then probe::probe runs against a small Node server in a
 * network namespace, which picks its answer by the pinged address. A row of the probe table
 * therefore chooses its reply through its target alone. The last test leaves the proxy setting out
 * and expects an undecided result instead of a failed one. Only the test with the server needs
 * root.
 */
#include "fleet/checks/probe/tailscale.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fleet/checks/probe/probe.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe {
namespace {

using namespace std::chrono;
using pelko::testing::NetnsHost;

outcome::IpAddr ip(const std::string& text) {
    return scalars::parse_ip(text).value();
}

// A stand-in for the LocalAPI proxy: the pinged address picks the answer;
// anything but a POST of a disco ping is refused with 400.
constexpr const char* proxy_script = R"js(
const pad = (text, n) => text + ' '.repeat(n - text.length);
const replies = {
  '100.64.0.1': [200, '{"Err":"","LatencySeconds":0.0123}'],
  '100.64.0.2': [403, 'no'],
  '100.64.0.3': [404, 'not here'],
  '100.64.0.4': [200, pad('{"LatencySeconds":0.5}', 65537)],
  '100.64.0.5': [200, pad('{"LatencySeconds":0.5}', 65536)],
  '100.64.0.6': [200, '{"Err":"no reply","LatencySeconds":0.5}'],
  '100.64.0.7': [200, '{}'],
  '100.64.0.8': [200, '{"LatencySeconds":-1}'],
  '100.64.0.9': [200, 'not json'],
};
require('http').createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  if (req.method !== 'POST' || u.pathname !== '/localapi/v0/ping' ||
      u.searchParams.get('type') !== 'disco') {
    res.writeHead(400); return res.end();
  }
  const [status, body] = replies[u.searchParams.get('ip')] || [200, '{"LatencySeconds":0.002}'];
  res.writeHead(status); res.end(body);
}).listen(8088);
)js";

TEST(TailscaleReply, ReadsTheLatencyOrWhyNot) {
    using enum outcome::Reason;
    // In rows with a latency the failure column is a filler, because the loop reads it only when
    // latency is empty. 0.0123 s becomes 12'300'000 ns. A null Err counts as no error, while an
    // Err with text wins even when a latency stands beside it. 1e300 s cannot be held in a 64-bit
    // nanosecond count, which ends near 292 years, so it has to be refused and not converted.
    const struct {
        std::string_view body;
        std::optional<nanoseconds> latency;
        outcome::Reason failure;
    } cases[] = {
        {R"({"Err":"","LatencySeconds":0.0123})", nanoseconds(12'300'000), NotProbed},
        {R"({"Err":null,"LatencySeconds":1.5,"Other":1})", nanoseconds(1'500'000'000), NotProbed},
        {R"({"LatencySeconds":0})", nanoseconds(0), NotProbed},
        {R"({"Err":"timeout","LatencySeconds":0.01})", std::nullopt, PingFailed},
        {R"({"Err":"timeout"})", std::nullopt, PingFailed},
        {R"({})", std::nullopt, ProxyReplyUnreadable},
        {R"({"LatencySeconds":-0.5})", std::nullopt, ProxyReplyUnreadable},
        {R"({"LatencySeconds":1e300})", std::nullopt, ProxyReplyUnreadable},
        {R"({"LatencySeconds":"0.1"})", std::nullopt, ProxyReplyUnreadable},
        {R"({"Err":5,"LatencySeconds":0.1})", std::nullopt, ProxyReplyUnreadable},
        {R"([0.1])", std::nullopt, ProxyReplyUnreadable},
        {R"({"LatencySeconds":0.1,"LatencySeconds":0.2})", std::nullopt, ProxyReplyUnreadable},
    };
    for (const auto& c : cases) {
        auto r = tailscale::read_reply(c.body);
        if (c.latency) {
            EXPECT_EQ(r, *c.latency) << c.body;
        } else {
            // The ASSERT ends the test before error() is asked of a reply that was read
            // successfully.
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().reason(), c.failure) << c.body;
        }
    }
}

TEST(TailscaleProbe, AsksTheLocalApiProxy) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost proxy;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pelko-localapi-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before node is started on it.
    std::ofstream(dir + "/proxy.js") << proxy_script;
    proxy.spawn(fmt::format("exec node {}/proxy.js", dir));
    // Node needs a moment to start. Without this wait the first rows could fail on a refused
    // connection instead of on the reply under test.
    ASSERT_TRUE(pelko::testing::wait_for_listener(proxy, 8088));

    // A row without a message expects success; latency and address are then given, and both stay
    // empty for a failure. The two padded replies are 65537 and 65536 bytes long, so the limit
    // itself is still read and one byte more is not. A pinged address that the script does not
    // list gets 0.002 s, which is the 2'000'000 ns of two rows.
    const struct {
        const char* label;
        std::optional<std::string> target;
        bool configured;
        std::optional<std::string> message;
        std::optional<nanoseconds> latency;
        std::optional<std::string> address;
    } cases[] = {
        {"a latency", "100.64.0.1", true, std::nullopt, nanoseconds(12'300'000), "100.64.0.1"},
        {"refused", "100.64.0.2", true, "the LocalAPI proxy refused the ping", {}, {}},
        {"another status", "100.64.0.3", true, "unexpected status 404", {}, {}},
        {"one byte too long",
         "100.64.0.4",
         true,
         "the LocalAPI proxy reply was longer than the hub reads",
         {},
         {}},
        {"exactly the limit", "100.64.0.5", true, std::nullopt, nanoseconds(500'000'000),
         "100.64.0.5"},
        {"the node's error", "100.64.0.6", true, "the Tailscale ping got no answer", {}, {}},
        {"an empty object", "100.64.0.7", true, "the LocalAPI proxy reply cannot be read", {}, {}},
        {"not JSON", "100.64.0.9", true, "the LocalAPI proxy reply cannot be read", {}, {}},
        {"the mesh address of a mixed name", "mixed.test", true, std::nullopt,
         nanoseconds(2'000'000), "100.101.102.103"},
        {"no mesh address",
         "outside.test",
         true,
         "the target has no Tailscale address the hub may ping",
         {},
         {}},
        {"a v6 address only",
         "fd7a:115c:a1e0::1",
         true,
         "the target has no Tailscale address the hub may ping",
         {},
         {}},
        {"the check's own host", std::nullopt, true, std::nullopt, nanoseconds(2'000'000),
         "100.64.1.1"},
        {"an unknown name", "nowhere.invalid", true, "the name did not resolve", {}, {}},
    };
    // The config and the environment are moved into the probe, so each row builds its own.
    for (const auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        ProbeEnv env(targets::AddressPolicy{}, system_clock::now());
        env.localapi = proxy.address() + ":8088";
        // "nowhere.invalid" stands for no address: no name server is asked.
        env.names = {{"mixed.test", {ip(proxy.peer_address()), ip("100.101.102.103")}},
                     {"outside.test", {ip("100.128.0.1")}},
                     {"nowhere.invalid", {}}};
        config::CheckConfig config{config::TailscalePing{.target = c.target, .timeoutMs = 5000}};
        auto r =
            rt.block_on(probe::probe("100.64.1.1", std::move(config), std::move(env), nullptr));
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
        // A refusal or a missing answer is still a decided result, unlike the probe without a
        // proxy setting in the next test.
        EXPECT_EQ(r.kind, ResultKind::Plain) << c.label;
        EXPECT_EQ(r.response_time, c.latency) << c.label;
        EXPECT_EQ(r.address, c.address ? std::optional(ip(*c.address)) : std::nullopt) << c.label;
    }
    std::filesystem::remove_all(dir);
}

TEST(TailscaleProbe, IsUndecidedWithoutTheProxySetting) {
    runtime::Runtime rt({.workers = 1});
    ProbeEnv env(targets::AddressPolicy{}, system_clock::now());
    // The target is one that the proxy table answers with a latency, so the missing env.localapi
    // alone makes the difference here.
    config::CheckConfig config{config::TailscalePing{.target = "100.64.0.1", .timeoutMs = 5000}};
    auto r = rt.block_on(probe::probe("100.64.0.1", std::move(config), std::move(env), nullptr));
    EXPECT_FALSE(r.ok);
    // Checking ok alone would not tell this from an ordinary failure, since both leave it false.
    EXPECT_EQ(r.kind, ResultKind::Undecided);
    EXPECT_EQ(r.message, "Tailscale ping needs the LocalAPI proxy (PELKO_TAILSCALE_LOCALAPI)");
    EXPECT_FALSE(r.address);
}

}  // namespace
}  // namespace hub::fleet::checks::probe
