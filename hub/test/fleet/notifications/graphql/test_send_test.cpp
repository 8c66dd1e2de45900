// The test notice through the API against a real HTTPS peer on a test
// host: what the peer receives, the delivery answered and logged with its
// audit entry, a refused send answered as a delivery, a client that goes
// away before the answer, and the refusals of the argument.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/notifications/graphql/fixture.hpp"
#include "runtime/task.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::notifications::graphql {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::asio::awaitable;

// Answers /hook with 204, /fail with 503 and /slow with 204 after three
// seconds; /stats tells how many requests came and the last body.
constexpr const char* kPeer = R"js(
const https = require('https'), fs = require('fs');
const dir = process.argv[2];
const stats = {requests: 0, last: null};
const handler = (req, res) => {
  const path = new URL(req.url, 'https://x').pathname;
  if (path === '/stats') { res.writeHead(200); return res.end(JSON.stringify(stats)); }
  let body = '';
  req.on('data', d => { body += d; });
  req.on('end', () => {
    stats.requests++;
    stats.last = body;
    if (path === '/fail') { res.writeHead(503); return res.end(); }
    if (path === '/slow') { return setTimeout(() => { res.writeHead(204); res.end(); }, 3000); }
    res.writeHead(204); res.end();
  });
};
https.createServer({cert: fs.readFileSync(`${dir}/peer.pem`), key: fs.readFileSync(`${dir}/peer.key`)},
                   handler).listen(8443);
)js";

// Mail behind STARTTLS on port 587; each message's subject goes to
// subjects.log.
constexpr const char* kMailServer = R"py(
import asyncio, email, email.policy, ssl, sys
from aiosmtpd.smtp import SMTP

address, directory = sys.argv[1], sys.argv[2]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        m = email.message_from_bytes(envelope.content, policy=email.policy.default)
        with open(f'{directory}/subjects.log', 'a') as f:
            f.write(str(m['subject']) + '\n')
        return '250 OK queued'

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(f'{directory}/peer.pem', f'{directory}/peer.key')

async def main():
    loop = asyncio.get_running_loop()
    await loop.create_server(lambda: SMTP(Handler(), tls_context=context, require_starttls=True),
                             host=address, port=587)
    await asyncio.Event().wait()

asyncio.run(main())
)py";

// The certificate authority and the network host are optionals so that they are built in SetUp,
// after the root check and the base class's SetUp, and not when the test object is constructed.
// The host runs both servers. The directory of pki_ holds their certificate, their scripts and the
// log of mail subjects.
class TestSend : public test::NotificationsApi {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        NotificationsApi::SetUp();
        // The log's day partitions are made only near the database's own day.
        clock_.set(std::chrono::system_clock::now());
        // The order matters from here on: the certificate needs the host's address, and both
        // server scripts load peer.pem and peer.key as they start, so the certificate has to be
        // issued before either is spawned.
        host_.emplace();
        pki_.emplace();
        // The hub's webhook URL and mail host name the peer by IP address, so the certificate must
        // carry that address as an IP name or the hub's TLS check would fail.
        pki_->issue("peer", "IP:" + host_->address() + ",IP:127.0.0.1", "20200101000000Z",
                    "20991231235959Z");
        // The hub's own sends trust the system's roots, which this test's
        // authority stands in for.
        ::setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
        // The stream is a temporary that is destroyed at the semicolon, so the script is flushed
        // and closed before node reads it.
        std::ofstream(pki_->path("peer.js")) << kPeer;
        // With exec the shell is replaced by node, so the spawned process is the server itself and
        // not a shell waiting on it.
        host_->spawn(fmt::format("exec node {} {}", pki_->path("peer.js"), pki_->path("")));
        // A send made before the port is open would be refused and recorded as a failed delivery.
        // A failed assertion in SetUp also keeps the test body from running.
        ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, 8443));
        std::ofstream(pki_->path("mail.py")) << kMailServer;
        // The last argument is the directory that receives subjects.log, the same one in which the
        // mail test looks for it.
        host_->spawn(fmt::format("exec /usr/bin/python3 -W ignore::DeprecationWarning {} {} {}",
                                 pki_->path("mail.py"), host_->address(), pki_->path("")));
        ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, 587));
    }
    // The variable belongs to the whole process, so if it stayed set, later tests in this binary
    // would look for their roots in this test's file.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    json::object stats() const {
        auto r = host_->run("curl -sk https://127.0.0.1:8443/stats");
        EXPECT_EQ(r.status, 0) << r.output;
        return json::parse(r.output).as_object();
    }

    // A webhook channel to `path` on the peer; its id.
    awaitable<std::string> channel(std::string name, std::string path) {
        // Name and path are spliced into JSON text without escaping, so they must hold no quotes
        // or backslashes.
        json::object variables;
        variables["i"] = json::parse(R"({"name":")" + name + R"(","settings":{"webhook":{"url":")" +
                                     "https://" + host_->address() + ":8443" + path + R"("}}})");
        auto made = co_await send(
            "mutation($i: NotificationChannelInput!) { createNotificationChannel(input: $i) { id } "
            "}",
            std::move(variables));
        co_return std::string(data(made, "createNotificationChannel").at("id").as_string());
    }

    // Sends the test notice and returns the whole answer, so a caller can read either the delivery
    // or the refusal. The coroutine takes its own copy of the id and does not depend on the
    // caller's string while it is suspended or runs as a spawned task.
    awaitable<json::value> test(std::string id) {
        json::object variables;
        variables["id"] = std::move(id);
        co_return co_await send(
            "mutation($id: ID!) { sendTestNotification(id: $id) { id channelId channelName kind "
            "at ok reason code } }",
            std::move(variables));
    }

    std::optional<pelko::testing::NetnsHost> host_;
    std::optional<checks::probe::testing::TestPki> pki_;
};

TEST_F(TestSend, SendsTheTestNoticeAndRecordsItsDeliveryWithOneAuditEntry) {
    with_hub([&]() -> awaitable<void> {
        const std::string ops = co_await channel("Ops", "/hook");
        auto answer = co_await test(ops);
        const json::value& delivery = data(answer, "sendTestNotification");
        EXPECT_EQ(delivery.at("ok"), true) << json::serialize(delivery);
        EXPECT_TRUE(delivery.at("reason").is_null());
        EXPECT_TRUE(delivery.at("code").is_null());
        // The API gives the kind as an enum value in capitals; the body the peer receives and the
        // database row have it as "test".
        EXPECT_EQ(delivery.at("kind"), "TEST");
        EXPECT_EQ(delivery.at("channelId"), json::value(ops));
        EXPECT_EQ(delivery.at("channelName"), "Ops");
        // The mutation has been answered by now, so the request is complete. A count of 1 also
        // shows that the notice was not sent twice.
        const json::object seen = stats();
        EXPECT_EQ(seen.at("requests"), 1);
        const json::value body = json::parse(seen.at("last").as_string());
        EXPECT_EQ(body.at("kind"), "test") << json::serialize(body);
        EXPECT_EQ(body.at("device"), "Pelko");
        EXPECT_TRUE(body.at("days").is_null());
        EXPECT_EQ(body.at("title"), "Pelko: Test notification is up");
        // The row, the entry and the answer share one instant.
        EXPECT_EQ(sql("select count(*) from notifications.deliveries d join events.audit_log a on "
                      "a.at = d.at and a.action = 'send' where d.kind = 'test' and d.ok and "
                      "d.id::text = '" +
                      std::string(delivery.at("id").as_string()) + "'"),
                  "1");
        // There is no filter on the channel, so this has to run before the second send adds
        // another entry. The key order is that of jsonb text: shorter keys first, then by bytes,
        // which gives ok, code, name, reason.
        EXPECT_EQ(sql("select change::text from events.audit_log where action = 'send'"),
                  R"({"ok": true, "code": null, "name": "Ops", "reason": null})");

        const std::string failing = co_await channel("Down", "/fail");
        auto refused = co_await test(failing);
        // The mutation itself succeeds here: the failure is told by the fields of the delivery,
        // not by an error in the answer.
        const json::value& failed = data(refused, "sendTestNotification");
        EXPECT_EQ(failed.at("ok"), false);
        // The answer spells the reason HTTP_STATUS, the audit message below http_status. The code
        // is the status the peer answered with.
        EXPECT_EQ(failed.at("reason"), "HTTP_STATUS");
        EXPECT_EQ(failed.at("code"), 503);
        // Two channels with one creation and one send each give four entries in order, so a failed
        // send is audited just as a successful one is.
        EXPECT_EQ(messages(),
                  "Notification channel Ops added. | Notification channel Ops sent a test "
                  "notification. | Notification channel Down added. | Notification channel Down "
                  "failed to send a test notification: http_status.");
        // Still zero after the refused send: a test notice that fails leaves nothing queued for
        // another try.
        EXPECT_EQ(sql("select count(*) from notifications.outbox"), "0");
    });
}

TEST_F(TestSend, SendsTheTestNoticeAsMailBehindStarttls) {
    with_hub([&]() -> awaitable<void> {
        json::object variables;
        // Neither port nor security is given. The mail server listens on 587 and requires
        // STARTTLS, so the send succeeds only if the channel's defaults lead there.
        variables["i"] =
            json::parse(R"({"name":"Mail","settings":{"email":{"host":")" + host_->address() +
                        R"(","from":"hub@example.com","to":["ops@example.com"]}}})");
        auto made = co_await send(
            "mutation($i: NotificationChannelInput!) { createNotificationChannel(input: $i) { id } "
            "}",
            std::move(variables));
        const std::string id(data(made, "createNotificationChannel").at("id").as_string());
        auto answer = co_await test(id);
        const json::value& delivery = data(answer, "sendTestNotification");
        EXPECT_EQ(delivery.at("ok"), true) << json::serialize(delivery);
        // No wait is needed: the server writes the subject and closes the log before it answers
        // 250, so the line is there once the delivery is ok.
        std::ifstream log(pki_->path("subjects.log"));
        std::string subject;
        std::getline(log, subject);
        EXPECT_EQ(subject, "Pelko: Test notification is up");
    });
}

TEST_F(TestSend, AClientThatGoesAwayDoesNotStopTheSendOrItsRecord) {
    with_hub([&]() -> awaitable<void> {
        const std::string slow = co_await channel("Slow", "/slow");
        auto executor = co_await test::asio::this_coro::executor;
        // Spawned as a task of its own so that this body can go on, watch the peer and abort the
        // call while it is still waiting.
        auto asked = runtime::spawn(executor, test(slow));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The peer counts a request when its body has arrived and only then starts its
        // three-second delay. A count of 1 therefore means that the send is under way and
        // unanswered, which is the moment the abort has to hit.
        while (stats().at("requests") != 1 && std::chrono::steady_clock::now() < deadline) {
            co_await test::asio::steady_timer(executor, 50ms).async_wait(test::asio::use_awaitable);
        }
        // The caller gives up while the receiver still holds the request.
        asked.abort();
        // Once the aborted task has ended, whatever is recorded later comes from a send that went
        // on without its caller.
        co_await asked.join();
        // The peer's answer is up to three seconds away, so the record is polled for. If the time
        // runs out the loop just ends, and the expectations below report what is missing.
        const auto recorded = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < recorded) {
            const auto sent =
                co_await query_aside("select count(*) from events.audit_log where action = 'send'");
            if (sent == "1") {
                break;
            }
            co_await test::asio::steady_timer(executor, 50ms).async_wait(test::asio::use_awaitable);
        }
        // One row that is ok: the abort neither lost the delivery nor had it recorded as a
        // failure.
        EXPECT_EQ(sql("select count(*) || ' ' || bool_and(ok) from notifications.deliveries"),
                  "1 true");
        EXPECT_EQ(sql("select count(*) from events.audit_log where action = 'send'"), "1");
    });
}

TEST_F(TestSend, RefusesAnIdThatIsNoneAndOneOfNoChannel) {
    with_hub([&]() -> awaitable<void> {
        auto bad = co_await test("x");
        EXPECT_EQ(refusal(bad), invalid({"id: That channel id is not valid."}));
        // A well-formed id passes the check that refused "x" and fails at the lookup instead,
        // since this test creates no channel.
        auto unknown = co_await test("0190d5a4-0000-7000-8000-000000000001");
        EXPECT_EQ(refusal(unknown), std::vector<std::string>{"NOT_FOUND: No such channel."});
        // Both refusals come before a send, so neither leaves a delivery behind.
        EXPECT_EQ(sql("select count(*) from notifications.deliveries"), "0");
    });
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql
