/*
 * Sends real HTTPS requests to a scripted peer on a test host and checks which outcome each reply,
 * certificate, address or silence leads to. The first fixture issues the certificates, starts the
 * peer and gives the egress a fixed table of names. The peer keeps counts of its own, so a test
 * can tell a send refused before any connection from one that failed later. The second fixture
 * builds on the first and puts the sender on top, with sealed secrets and message templates. The
 * peer is started anew for each test, so its counts begin at zero.
 */
#include "fleet/notifications/egress/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <string_view>
#include <thread>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/dispatch/sender.hpp"
#include "fleet/notifications/egress.hpp"
#include "fleet/notifications/sealing.hpp"
#include "scalars.hpp"
#include "support/delivery_failure.hpp"
#include "testing/async.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::notifications::egress {
namespace {

using pelko::testing::NetnsHost;
using namespace std::chrono_literals;

// The receiving end: one handler on four TLS servers (a good certificate,
// one for another name, an expired one, a self-signed one) and a TCP
// server that never answers. /stats tells what the handler saw.
constexpr const char* peer_script = R"js(
const https = require('https'), net = require('net'), fs = require('fs');
const dir = process.argv[2];
const stats = {requests: 0, connections: 0, big: 'none', last: null};
const handler = (req, res) => {
  const path = new URL(req.url, 'https://x').pathname;
  if (path === '/stats') { res.writeHead(200); return res.end(JSON.stringify(stats)); }
  stats.requests++;
  let body = '';
  req.on('data', d => { body += d; });
  req.on('end', () => {
    stats.last = {method: req.method, path: req.url, headers: req.headers, body};
    if (path === '/204' || path === '/hook') { res.writeHead(204); return res.end(); }
    if (path === '/301') { res.writeHead(301, {Location: '/204'}); return res.end(); }
    if (path === '/429') { res.writeHead(429); return res.end('slow down'); }
    if (path === '/big') {
      // 8 MB in pieces over about five seconds: a client that read it all
      // would see the end.
      const size = 8 * 1024 * 1024, piece = 16 * 1024;
      let sent = 0;
      stats.big = 'sending';
      res.writeHead(200, {'content-length': size});
      const timer = setInterval(() => {
        res.write(Buffer.alloc(piece, 'a'));
        sent += piece;
        if (sent >= size) { clearInterval(timer); res.end(); stats.big = 'finished'; }
      }, 10);
      res.on('close', () => {
        clearInterval(timer);
        if (stats.big === 'sending') stats.big = 'closed early';
      });
      return;
    }
    res.writeHead(404); res.end();
  });
};
const serve = (name, port) => {
  const s = https.createServer({cert: fs.readFileSync(`${dir}/${name}.pem`),
                                key: fs.readFileSync(`${dir}/${name}.key`)}, handler);
  s.on('connection', () => { if (name !== 'stats') stats.connections++; });
  s.listen(port);
};
serve('good', 8443); serve('other', 8444); serve('expired', 8445); serve('self', 8446);
serve('stats', 8450);
net.createServer(() => {}).listen(8447);
)js";

// The ports share one request handler and differ in their certificates, so a test picks the
// certificate to meet by picking a port. 8447 is plain TCP and says nothing.
class HttpEgress : public ::testing::Test {
  protected:
    // The certificates must all exist before the script is spawned, since it reads them as it
    // starts.
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        pki_.emplace();
        const std::string at = host_->address();
        // Names both the address and hook.test, because the tests reach this port either way.
        pki_->issue("good", "IP:" + at + ",DNS:hook.test", "20200101000000Z", "20991231235959Z");
        pki_->issue("stats", "IP:127.0.0.1", "20200101000000Z", "20991231235959Z");
        // In date and signed by the trusted authority: only the names are wrong, so a refusal can
        // have no other cause.
        pki_->issue("other", "IP:198.51.100.250,DNS:other.test", "20200101000000Z",
                    "20991231235959Z");
        // The right names and the trusted authority, but its last day has passed.
        pki_->issue("expired", "IP:" + at + ",DNS:hook.test", "20200101000000Z", "20210101000000Z");
        // The right names and in date, but signed by its own key and not by the authority the
        // egress trusts.
        const auto self = pelko::testing::run_command(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
            "-subj /CN=hook.test -addext subjectAltName=DNS:hook.test,IP:" +
            at + " -keyout " + pki_->path("self.key") + " -out " + pki_->path("self.pem"));
        ASSERT_EQ(self.status, 0) << self.output;
        const auto script = pki_->path("peer.js");
        std::ofstream(script) << peer_script;
        host_->spawn(fmt::format("exec node {} {}", script, pki_->path("")));
        // The silent server is waited for as well; if it were not listening yet, its test would
        // see a refused connection and no timeout.
        for (std::uint16_t port : {8443, 8444, 8445, 8446, 8447, 8450}) {
            ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, port)) << port;
        }
    }

    // The default policy refuses none of the addresses used here; a test that wants a refusal
    // passes its own. The test authority is added as a root, without which even the good
    // certificate would fail.
    Egress egress(targets::AddressPolicy policy = {}) const {
        Egress e{std::move(policy), {pki_->ca_der()}, {}};
        const auto here = scalars::parse_ip(host_->address()).value();
        // "hook.invalid" stands for no address: no name server is asked.
        e.names = {{"hook.test", {here}},
                   {"mixed.test", {here, scalars::parse_ip("10.1.2.3").value()}},
                   {"hook.invalid", {}}};
        return e;
    }

    // Asked on a port of its own, whose connections the peer leaves out of its count, and on a
    // path it answers before counting requests. Reading the stats therefore does not change them.
    boost::json::object stats() const {
        auto r = host_->run("curl -sk https://127.0.0.1:8450/stats");
        EXPECT_EQ(r.status, 0) << r.output;
        return boost::json::parse(r.output).as_object();
    }

    // Waits until the peer's stats satisfy `ok`.
    bool stats_until(const std::function<bool(const boost::json::object&)>& ok) const {
        // The peer may notice a closed connection a little after the send has returned, so one
        // look would be a race. It looks again every 50 ms and gives up after 10 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ok(stats())) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static http::HttpRequest post(const std::string& address) {
        http::HttpRequest r;
        r.url = url::parse(address).value();
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = R"({"kind":"test"})";
        return r;
    }

    // The egress is a local that the send uses while it runs, which holds because run_async
    // returns only with the result. Its 20 seconds are a guard above the egress's own deadline.
    std::expected<Sent, Failure> send(const std::string& address,
                                      targets::AddressPolicy policy = {}) const {
        const Egress e = egress(std::move(policy));
        return pelko::testing::run_async([&](auto) { return e.send_http(post(address)); }, 20s);
    }

    // Addresses the peer by number, so the table of names is not used.
    std::string at(std::uint16_t port, const std::string& path) const {
        return fmt::format("https://{}:{}{}", host_->address(), port, path);
    }

    std::optional<NetnsHost> host_;
    std::optional<checks::probe::testing::TestPki> pki_;
};

// The expected failure in full: comparing it checks the code and the transient flag along with the
// reason, so by default a test also claims that there is no code and that the failure is not
// transient.
Failure reason(DeliveryReason r, std::optional<std::int32_t> code = std::nullopt,
               bool transient = false) {
    return Failure{r, code, transient};
}

TEST_F(HttpEgress, JudgesTheReplyStatus) {
    auto sent = send("https://hook.test:8443/204");
    ASSERT_TRUE(sent) << stored(sent.error().reason);
    EXPECT_EQ(sent->status, 204u);
    // What the peer received, not what the hub meant to send: headers the hub adds itself show up
    // only here.
    const auto last = stats().at("last").as_object();
    EXPECT_EQ(last.at("method").as_string(), "POST");
    EXPECT_EQ(last.at("body").as_string(), R"({"kind":"test"})");
    EXPECT_EQ(last.at("headers").as_object().at("user-agent").as_string(), "pelko-hub");
    // The port belongs in the host header because it is not 443.
    EXPECT_EQ(last.at("headers").as_object().at("host").as_string(), "hook.test:8443");

    // A redirect is not followed: one request, and its status is the outcome.
    const auto before = stats().at("requests").as_int64();
    auto moved = send(at(8443, "/301"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), reason(DeliveryReason::HttpStatus, 301));
    // Following the redirect to /204 would have made two requests and ended in success.
    EXPECT_EQ(stats().at("requests").as_int64(), before + 1);

    auto slow = send(at(8443, "/429"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), reason(DeliveryReason::HttpStatus, 429));
}

TEST_F(HttpEgress, StopsReadingALongReply) {
    // The peer sends 16 KB every 10 ms, so the 8 MB take 512 steps, a little over five seconds.
    // The status alone makes this a success, though the body is never read to its end.
    auto sent = send(at(8443, "/big"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200u);
    // The hub hung up long before 8 MB had gone out.
    EXPECT_TRUE(stats_until([](const auto& s) { return s.at("big").as_string() != "sending"; }));
    // The wait above ends on either final state; this tells a hang-up from a peer that got to send
    // everything.
    EXPECT_EQ(stats().at("big").as_string(), "closed early");
}

TEST_F(HttpEgress, RefusesWhatItCannotVerify) {
    // Each certificate has one flaw, and hook.test leads to the same host in every case. The name
    // and path are those that succeed on port 8443, so the certificate alone decides.
    const struct {
        const char* label;
        std::uint16_t port;
    } cases[] = {{"another name", 8444}, {"expired", 8445}, {"self-signed", 8446}};
    for (const auto& c : cases) {
        auto sent = send(fmt::format("https://hook.test:{}/204", c.port));
        ASSERT_FALSE(sent) << c.label;
        EXPECT_EQ(sent.error(), reason(DeliveryReason::TlsFailed)) << c.label;
    }
}

TEST_F(HttpEgress, SendsOnlyToVettedAddresses) {
    targets::AddressPolicy deny_ten({{scalars::parse_ip("10.0.0.0").value(), 8}});
    const auto connections = stats().at("connections").as_int64();
    // The failures come at different steps: the policy, a name with no address, a scheme other
    // than https, and a port where nothing listens.
    const struct {
        const char* address;
        Failure failure;
    } cases[] = {
        // One refused address refuses the host: no connection to the other.
        {"https://mixed.test:8443/204", reason(DeliveryReason::TargetNotPermitted)},
        {"https://hook.invalid/204", reason(DeliveryReason::Unresolved)},
        {"http://hook.test:8443/204", reason(DeliveryReason::BadAddress)},
        {"https://hook.test:8449/204", reason(DeliveryReason::ConnectionFailed)},
    };
    for (const auto& c : cases) {
        auto sent = send(c.address, deny_ten);
        ASSERT_FALSE(sent) << c.address;
        EXPECT_EQ(sent.error(), c.failure) << c.address;
    }
    // The peer counts a connection when TCP accepts it, before any TLS, so even a handshake that
    // was started and dropped would show here.
    EXPECT_EQ(stats().at("connections").as_int64(), connections);
}

TEST_F(HttpEgress, GivesUpOnASilentServerAtTheDeadline) {
    // The server accepts the connection but never answers the handshake, so only the egress's own
    // deadline can end the send.
    auto sent = send("https://hook.test:8447/204");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), reason(DeliveryReason::TimedOut));
}

// The sender over the same peer: templates chosen, secrets opened.
class SenderOverHttp : public HttpEgress {
  protected:
    // Seals in webhook() and opens in the sender, so both must use this one vault.
    std::shared_ptr<const credentials::vault::Vault> vault_ = [] {
        std::array<std::uint8_t, 32> key{};
        key.fill(7);
        return credentials::vault::Vault::from_key(key);
    }();

    Channel webhook(const std::string& address, std::optional<std::string> title,
                    std::optional<std::string> body) const {
        Channel c;
        c.id = ChannelId::make();
        c.name = "Ops";
        c.kind = ChannelKind::Webhook;
        channels::WebhookSettings settings{
            "https://hook.test:8443", channels::WebhookMethod::Post, {}};
        channels::WebhookSecrets secrets;
        secrets.url = channels::Secret(address);
        c.settings = channels::to_stored(settings);
        c.secrets =
            sealing::seal(*vault_, c.id, settings, channels::Secrets(std::move(secrets))).value();
        c.title_template = std::move(title);
        c.body_template = std::move(body);
        return c;
    }

    std::expected<void, Failure> send_with(Channel channel) const {
        dispatch::sender::Sender sender{vault_, egress()};
        // The installation's own templates, used when the channel's are not: with the values below
        // they give "nas: web is down" and "refused".
        InstallationSettings settings{{21, 14, 7}, "{device}: {check} is {status}", "{message}"};
        templates::Values values;
        values.device = "nas";
        values.check = "web";
        values.status = "down";
        values.message = "refused";
        // The lambda refers to locals and to the channel parameter, all of which live until
        // run_async returns.
        return pelko::testing::run_async(
            [&](auto) {
                return sender.send(channel, settings, values, NotificationKind::Down,
                                   Instant(std::chrono::sys_days(std::chrono::year(2031) / 1 / 1)));
            },
            20s);
    }
};

TEST_F(SenderOverHttp, UsesTheChannelsTemplatesOnlyWhenBothAreSet) {
    // A channel with only a title or only a body gets neither of its own: both parts then come
    // from the installation, so the two are not mixed in one message.
    const struct {
        std::optional<std::string> title;
        std::optional<std::string> body;
        const char* sent_title;
        const char* sent_body;
    } cases[] = {
        {"own {check}", std::nullopt, "nas: web is down", "refused"},
        {std::nullopt, "own {check}", "nas: web is down", "refused"},
        {"own {check}", "body {device}", "own web", "body nas"},
    };
    for (const auto& c : cases) {
        auto sent = send_with(webhook("https://hook.test:8443/hook", c.title, c.body));
        ASSERT_TRUE(sent) << c.sent_title;
        // Parsed twice: the stats are JSON, and the request body they hold as a string is JSON of
        // its own.
        const auto body =
            boost::json::parse(stats().at("last").as_object().at("body").as_string()).as_object();
        EXPECT_EQ(std::string_view(body.at("title").as_string()), c.sent_title);
        EXPECT_EQ(std::string_view(body.at("body").as_string()), c.sent_body);
        EXPECT_EQ(std::string_view(body.at("kind").as_string()), "down");
    }
}

TEST_F(SenderOverHttp, FailsOnBadStoredDataBeforeAnyTraffic) {
    const auto connections = stats().at("connections").as_int64();
    // Secrets sealed for another origin.
    Channel moved = webhook("https://hook.test:8443/hook", std::nullopt, std::nullopt);
    // The settings are changed after sealing, so the secrets no longer belong to them, although
    // the address inside is still good.
    moved.settings = channels::to_stored(
        channels::WebhookSettings{"https://elsewhere.test", channels::WebhookMethod::Post, {}});
    Channel extra_key = webhook("https://hook.test:8443/hook", std::nullopt, std::nullopt);
    // Unknown keys are refused and not ignored. The outcome is SetupFailed, not SecretUnreadable,
    // though these settings too differ from the sealed ones.
    extra_key.settings.as_object()["colour"] = "red";
    // {host} is no placeholder. The body has to be set as well, for a title alone would be passed
    // over and the send would succeed.
    Channel bad_template = webhook("https://hook.test:8443/hook", "{host}", "{device}");
    Channel no_secrets = webhook("https://hook.test:8443/hook", std::nullopt, std::nullopt);
    no_secrets.secrets.reset();
    const struct {
        const char* label;
        Channel channel;
        DeliveryReason reason;
    } cases[] = {
        {"sealed for another origin", moved, DeliveryReason::SecretUnreadable},
        {"a key the kind lacks", extra_key, DeliveryReason::SetupFailed},
        {"a template that does not parse", bad_template, DeliveryReason::SetupFailed},
        {"no secrets", no_secrets, DeliveryReason::SecretUnreadable},
    };
    for (const auto& c : cases) {
        auto sent = send_with(c.channel);
        ASSERT_FALSE(sent) << c.label;
        EXPECT_EQ(sent.error(), reason(c.reason)) << c.label;
    }
    // The stored address is one that works, so a send that got past the checks would raise this
    // count.
    EXPECT_EQ(stats().at("connections").as_int64(), connections);
}

TEST_F(SenderOverHttp, PassesOnTheEgressOutcome) {
    auto refused = send_with(webhook("https://hook.test:8443/301", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    // The sender adds nothing and hides nothing: reason and code are the same as when the egress
    // is called directly.
    EXPECT_EQ(refused.error(), reason(DeliveryReason::HttpStatus, 301));
}

}  // namespace
}  // namespace hub::fleet::notifications::egress
