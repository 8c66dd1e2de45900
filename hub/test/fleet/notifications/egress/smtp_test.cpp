/*
 * Checks the SMTP side of the egress on two levels. The first three tests feed bytes to the
 * functions that read a reply, pick out the extensions and frame the message data. The rest run a
 * whole send against Python servers on a test host: the fixture issues a certificate, writes the
 * script, starts it and waits for its ports, and a test then sends a Mail and reads what the
 * servers saw. The servers append one JSON object per line to mail.log and auth.log in the
 * certificate directory, and the tests filter those lines by port.
 */
#include "fleet/notifications/egress/smtp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/notifications/dispatch/outgoing.hpp"
#include "fleet/notifications/egress.hpp"
#include "scalars.hpp"
#include "support/delivery_failure.hpp"
#include "testing/async.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::notifications::egress {
namespace {

using pelko::testing::NetnsHost;
using namespace std::chrono_literals;
using channels::SmtpSecurity;

// In the third case the buffer goes on after the reply: 15 + 14 + 16 bytes make 45, and the X
// behind them is left for the next call. A reply without its complete last line gives NeedMore,
// even when a whole continuation line has already come.
TEST(SmtpReply, ReadsOneReplyAtATime) {
    const struct {
        const char* label;
        std::string bytes;
        std::optional<int> code;  // none: more is needed
        std::vector<std::string> lines;
        // Counts the line ends too: 250-a and 250 b with a bare line feed each are 6 + 6 = 12
        // bytes.
        std::size_t consumed = 0;
    } cases[] = {
        {"one line", "220 mail.test ready\r\n", 220, {"mail.test ready"}, 21},
        {"bare code", "250\r\n", 250, {""}, 5},
        {"several lines",
         "250-mail.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\nX",
         250,
         {"mail.test", "STARTTLS", "AUTH PLAIN"},
         45},
        {"bare line feeds", "250-a\n250 b\n", 250, {"a", "b"}, 12},
        {"a line cut short", "250-mail.test\r\n250 AU", std::nullopt, {}, 0},
        {"nothing yet", "", std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        auto step = smtp::read_reply(c.bytes);
        // No code stands for a reply that may still turn out well, so Malformed would be wrong
        // here.
        if (!c.code) {
            EXPECT_TRUE(std::holds_alternative<smtp::NeedMore>(step)) << c.label;
            continue;
        }
        auto* parsed = std::get_if<smtp::Parsed>(&step);
        ASSERT_TRUE(parsed) << c.label;
        EXPECT_EQ(parsed->reply.code, *c.code) << c.label;
        EXPECT_EQ(parsed->reply.lines, c.lines) << c.label;
        EXPECT_EQ(parsed->consumed, c.consumed) << c.label;
    }
    // Each line is a valid continuation and the last line never comes. At kReplyLines lines the
    // reader must answer Malformed and not NeedMore, or a server could make the client collect
    // lines without end.
    std::string many;
    for (std::size_t i = 0; i < smtp::kReplyLines; ++i) {
        many += "250-x\r\n";
    }
    // 199 and 600 lie just outside the accepted codes. The lines of one reply must share one code,
    // a space, a dash or the line end must follow it, and the text may hold no NUL. The explicit
    // length 9 keeps the bytes behind the NUL, which a plain C string would lose. The line of
    // kLineLimit letters has no line end yet and is refused all the same.
    for (const std::string& bad :
         {std::string("25 short\r\n"), std::string("abc text\r\n"), std::string("199 no\r\n"),
          std::string("600 no\r\n"), std::string("250-a\r\n251 b\r\n"), std::string("250x\r\n"),
          std::string("250 a\0b\r\n", 9), "250 " + std::string(smtp::kLineLimit, 'a'), many}) {
        EXPECT_TRUE(std::holds_alternative<smtp::Malformed>(smtp::read_reply(bad))) << bad;
    }
}

// Keywords match in either case, and mechanism names come out in capitals in the order offered.
// The double space before plain yields no empty name, and the AUTH= spelling adds to the same list
// instead of replacing it.
TEST(SmtpReply, ReadsTheOfferedExtensions) {
    smtp::Reply r{250,
                  {"mail.test hello", "8BITMIME", "smtputf8", "STARTTLS", "AUTH LOGIN  plain",
                   "AUTH=CRAM-MD5", "SIZE 1000"}};
    auto e = smtp::extensions_of(r);
    EXPECT_TRUE(e.starttls && e.smtputf8 && e.eightbitmime);
    EXPECT_EQ(e.auth, (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
    // The greeting line names the server and offers nothing.
    EXPECT_FALSE(smtp::extensions_of(smtp::Reply{250, {"STARTTLS"}}).starttls);
}

// A lone dot on a line ends the data in SMTP, so a leading dot is doubled and the receiver takes
// one off again. The terminator needs a line of its own: text without a final line end gets one
// first, text that has one gets no second, and empty input gives the terminator alone. Bare line
// feeds turn into CRLF.
TEST(SmtpData, StuffsDotsAndEndsTheMessage) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n.\r\n"},
        {".", "..\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},
        {"a\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"", ".\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smtp::dot_stuffed(c.in), c.out) << c.in;
    }
}

// aiosmtpd behind STARTTLS (PLAIN and LOGIN, and LOGIN alone), with
// implicit TLS, and without STARTTLS; and a scripted server for what
// aiosmtpd does not do: a refusing greeting, CRAM-MD5 alone, a QUIT left
// unanswered, a reply sent along with the STARTTLS go-ahead. Every message
// is read back with Python's e-mail parser.
constexpr const char* server_script = R"py(
import asyncio, email, email.policy, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

address, directory = sys.argv[1], sys.argv[2]

def log(name, entry):
    with open(f'{directory}/{name}', 'a') as f:
        f.write(json.dumps(entry) + '\n')

class Handler:
    def __init__(self, port):
        self.port = port
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith('nobody@'):
            return '550 5.1.1 no such mailbox'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        m = email.message_from_bytes(envelope.content, policy=email.policy.default)
        log('mail.log', {'port': self.port, 'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                         'options': envelope.mail_options, 'headers': list(m.keys()),
                         'subject': str(m['subject']), 'from_header': str(m['from']),
                         'body': m.get_content().replace('\r\n', '\n'), 'authenticated': session.authenticated})
        return '250 OK queued'

def authenticator(port):
    def check(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and data.login == b'ops' and data.password == b'pw'
        log('auth.log', {'port': port, 'mechanism': mechanism, 'ok': ok})
        return AuthResult(success=ok, handled=False)
    return check

class ImplicitTls(SMTP):
    def connection_made(self, transport):
        super().connection_made(transport)
        # TLS from the first byte counts as TLS for signing in.
        if transport.get_extra_info('sslcontext') is not None:
            self._tls_protocol = transport

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(f'{directory}/mail.pem', f'{directory}/mail.key')

async def scripted(reader, writer, mode, port):
    if mode == 'busy':
        writer.write(b'421 4.3.2 too busy\r\n')
        await writer.drain()
        writer.close()
        return
    writer.write(b'220 mail.test ESMTP\r\n')
    while True:
        line = await reader.readline()
        if not line:
            return
        command = line.decode('ascii', 'replace').strip().upper()
        if command.startswith('EHLO'):
            mechanism = b'CRAM-MD5' if mode == 'cram' else b'PLAIN'
            starttls = b'250-STARTTLS\r\n' if mode == 'inject' else b''
            writer.write(b'250-mail.test\r\n' + starttls + b'250 AUTH ' + mechanism + b'\r\n')
        elif command == 'STARTTLS' and mode == 'inject':
            # The go-ahead and a reply of someone's in one write, both before
            # TLS. A client that went on would begin TLS: it meets the end of
            # the connection instead.
            writer.write(b'220 go ahead\r\n250 injected\r\n')
            await writer.drain()
            await reader.read(1)
            writer.close()
            return
        elif command.startswith('AUTH'):
            log('auth.log', {'port': port, 'mechanism': command[5:].split(' ')[0], 'ok': True})
            writer.write(b'235 2.7.0 ok\r\n')
        elif command == 'DATA':
            writer.write(b'354 go on\r\n')
            while (await reader.readline()) not in (b'.\r\n', b''):
                pass
            log('mail.log', {'port': port})
            writer.write(b'250 queued\r\n')
        elif command == 'QUIT':
            if mode == 'mute':
                await asyncio.sleep(3600)
            writer.write(b'221 bye\r\n')
            await writer.drain()
            writer.close()
            return
        else:
            writer.write(b'250 ok\r\n')
        await writer.drain()

async def main():
    loop = asyncio.get_running_loop()
    servers = [
        (587, lambda: SMTP(Handler(587), tls_context=context, require_starttls=True,
                           authenticator=authenticator(587), auth_require_tls=True), None),
        (588, lambda: SMTP(Handler(588), tls_context=context, require_starttls=True,
                           authenticator=authenticator(588), auth_require_tls=True,
                           auth_exclude_mechanism=['PLAIN']), None),
        (465, lambda: ImplicitTls(Handler(465), authenticator=authenticator(465),
                                  auth_require_tls=True), context),
        (2525, lambda: SMTP(Handler(2525), authenticator=authenticator(2525),
                            auth_require_tls=True), None),
    ]
    for port, factory, tls in servers:
        await loop.create_server(factory, host=address, port=port, ssl=tls)
    for port, mode, tls in [(2600, 'busy', None), (2601, 'cram', context), (2602, 'mute', context),
                            (2603, 'inject', None)]:
        await asyncio.start_server(lambda r, w, m=mode, p=port: scripted(r, w, m, p), host=address, port=port,
                                   ssl=tls)
    await asyncio.Event().wait()

asyncio.run(main())
)py";

// GoogleTest builds a new fixture for each test, so the host, the certificate and the servers
// start afresh. The exact counts of log entries rely on that.
class SmtpEgress : public ::testing::Test {
  protected:
    // The order matters: the certificate names the host's address, the script lies in the
    // directory of the certificates, and the servers load mail.pem and mail.key at start, so all
    // of these must exist before spawn.
    void SetUp() override {
        // Comes before anything is built, because making a network namespace needs root.
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        pki_.emplace();
        // Covers both the address and mail.test. The settings in send name the server mail.test,
        // so that is the name a check of the certificate has to find.
        pki_->issue("mail", "IP:" + host_->address() + ",DNS:mail.test", "20200101000000Z",
                    "20991231235959Z");
        const auto script = pki_->path("server.py");
        // The temporary stream closes at the end of this statement, so the script is wholly on
        // disk before Python opens it.
        std::ofstream(script) << server_script;
        host_->spawn(fmt::format("exec /usr/bin/python3 -W ignore::DeprecationWarning {} {} {}",
                                 script, host_->address(), pki_->path("")));
        // The script opens its ports one after another, so each is awaited. Without this a test
        // could meet a refused connection and report it as a mail failure.
        for (std::uint16_t port : {587, 588, 465, 2525, 2600, 2601, 2602, 2603}) {
            ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, port)) << port;
        }
    }

    // Hands over the test CA's certificate and a fixed address for mail.test, the name that send
    // puts into the settings.
    Egress egress() const {
        Egress e{{}, {pki_->ca_der()}, {}};
        e.names = {{"mail.test", {scalars::parse_ip(host_->address()).value()}}};
        return e;
    }

    // The defaults describe a mail that the server on 587 accepts: it offers STARTTLS and knows
    // the login ops with the password pw. A test changes the fields its case is about, so the
    // outcome can be traced to them.
    struct Mail {
        std::uint16_t port = 587;
        SmtpSecurity security = SmtpSecurity::Starttls;
        std::optional<std::string> password = "pw";
        std::string from = "Pelko Hub <hub@example.com>";
        std::vector<std::string> to = {"ops@example.com"};
        std::string subject = "nas: web is down";
        std::string body = "web on nas is down.";
    };

    // Turns the mail into an outgoing request and has the egress send it. The settings carry just
    // the fact that a password exists; the password itself travels beside them as a Secret.
    std::expected<Sent, Failure> send(const Mail& m) const {
        channels::EmailSettings settings{
            "mail.test", m.port, m.security, "ops", m.from, m.to, m.password.has_value()};
        std::optional<channels::Secret> password;
        if (m.password) {
            password.emplace(*m.password);
        }
        // The time is fixed, but the tests look for the presence of the Date header and not for
        // its value.
        auto request = dispatch::outgoing::email(
            settings, std::move(password), {m.subject, m.body},
            Instant(std::chrono::sys_days(std::chrono::year(2031) / 3 / 4) + 5h));
        EXPECT_TRUE(request);
        const Egress e = egress();
        // Blocks until the send ends, so e and request, which the lambda holds by reference, stay
        // alive throughout. The 20 seconds bound the whole exchange, including the wait for a QUIT
        // reply that does not come.
        return pelko::testing::run_async([&](auto) { return e.send_mail(std::move(*request)); },
                                         20s);
    }

    // Entries come oldest first, as the servers append them. If no server has written the file
    // yet, it does not open, the loop ends at once and the list is empty, so a check for no
    // entries works without the file.
    std::vector<boost::json::object> log(const char* name) const {
        std::vector<boost::json::object> out;
        std::ifstream in(pki_->path(name));
        for (std::string line; std::getline(in, line);) {
            out.push_back(boost::json::parse(line).as_object());
        }
        return out;
    }

    // The entries can be moved out because log returns a fresh list, which the loop keeps alive
    // until it ends.
    std::vector<boost::json::object> log_of(const char* name, std::int64_t port) const {
        std::vector<boost::json::object> out;
        for (auto& e : log(name)) {
            if (e.at("port").as_int64() == port) {
                out.push_back(std::move(e));
            }
        }
        return out;
    }

    // Both stay empty until SetUp fills them, so a skipped test builds neither.
    std::optional<NetnsHost> host_;
    std::optional<checks::probe::testing::TestPki> pki_;
};

// Without a second argument the expected Failure has no code, as in the cases where no refusing
// SMTP reply decides the outcome.
Failure reason(DeliveryReason r, std::optional<std::int32_t> code = std::nullopt) {
    return Failure{r, code, false};
}

// On 587 both PLAIN and LOGIN are offered and PLAIN is taken; 588 leaves PLAIN out, so LOGIN
// remains; 465 speaks TLS from the first byte. The rows share one set of servers, and the port
// keeps their log entries apart.
TEST_F(SmtpEgress, DeliversInsideTlsAfterSigningIn) {
    const struct {
        std::uint16_t port;
        SmtpSecurity security;
        const char* mechanism;
    } cases[] = {
        {587, SmtpSecurity::Starttls, "PLAIN"},
        {588, SmtpSecurity::Starttls, "LOGIN"},
        {465, SmtpSecurity::Tls, "PLAIN"},
    };
    for (const auto& c : cases) {
        Mail m;
        m.port = c.port;
        m.security = c.security;
        // This mail strains the encoding: a subject outside ASCII, and a body with a leading dot,
        // a line feed, a tab and umlauts. Python's parser must give it all back, so a dot left
        // doubled or lost shows at the body check.
        m.subject = "Störung: web ist ausgefallen ☃";
        m.body = ".leading dot\nZeile zwei: ünïcödé\n\ttab";
        auto sent = send(m);
        ASSERT_TRUE(sent) << c.port << " " << stored(sent.error().reason);
        const auto auth = log_of("auth.log", c.port);
        // One entry means one sign-in: the client did not go on to a second mechanism after the
        // first.
        ASSERT_EQ(auth.size(), 1u) << c.port;
        EXPECT_EQ(auth[0].at("mechanism").as_string(), c.mechanism) << c.port;
        EXPECT_TRUE(auth[0].at("ok").as_bool()) << c.port;
        const auto mails = log_of("mail.log", c.port);
        ASSERT_EQ(mails.size(), 1u) << c.port;
        const auto& got = mails[0];
        // The envelope sender is the bare address, while the From header checked below keeps the
        // display name.
        EXPECT_EQ(got.at("from").as_string(), "hub@example.com");
        EXPECT_EQ(got.at("to").as_array().at(0).as_string(), "ops@example.com");
        // MAIL FROM carries no parameters although subject and body hold text outside ASCII: the
        // addresses are ASCII, so the mail does not ask for SMTPUTF8.
        EXPECT_TRUE(got.at("options").as_array().empty());
        std::vector<std::string> headers;
        for (const auto& h : got.at("headers").as_array()) {
            headers.emplace_back(h.as_string());
        }
        // The comparison covers order and number, so a header added, dropped or moved fails here.
        EXPECT_EQ(headers, (std::vector<std::string>{"From", "Subject", "Content-Type", "To",
                                                     "Content-Transfer-Encoding", "Date"}));
        EXPECT_EQ(got.at("subject").as_string(), m.subject);
        EXPECT_EQ(got.at("from_header").as_string(), "Pelko Hub <hub@example.com>");
        // The body was given without a final line end and comes back with one.
        EXPECT_EQ(got.at("body").as_string(), std::string(m.body) + "\n");
    }
}

// A code is expected just where the server sent a refusing reply: 550 for the recipient, 535 for
// the sign-in, 421 for the greeting. The sender with an umlaut ends as NotUnderstood because
// aiosmtpd does not offer SMTPUTF8 unless told to.
TEST_F(SmtpEgress, ReportsEachRefusalByItsCode) {
    Mail no_starttls;
    no_starttls.port = 2525;
    // The first recipient is accepted and the second refused, and the send as a whole must fail.
    Mail unknown_rcpt;
    unknown_rcpt.to = {"ops@example.com", "nobody@example.com"};
    Mail wrong_password;
    wrong_password.password = "nope";
    Mail busy;
    busy.port = 2600;
    // The script would answer any AUTH command on this port with success, so the failure has to
    // come from the client, which finds no mechanism it speaks.
    Mail cram;
    cram.port = 2601;
    cram.security = SmtpSecurity::Tls;
    Mail utf8_sender;
    utf8_sender.from = "hüb@example.com";
    // The client opens with a TLS handshake while this server greets in plain text, so the failure
    // is one of TLS and not of SMTP.
    Mail tls_elsewhere;
    tls_elsewhere.port = 587;
    tls_elsewhere.security = SmtpSecurity::Tls;
    const struct {
        const char* label;
        // A reference, so the Mail objects above must outlive the table.
        const Mail& mail;
        Failure failure;
    } cases[] = {
        {"no STARTTLS offered", no_starttls, reason(DeliveryReason::NoStarttls)},
        {"a recipient refused", unknown_rcpt, reason(DeliveryReason::SmtpRefused, 550)},
        {"a sign-in refused", wrong_password, reason(DeliveryReason::SmtpRefused, 535)},
        {"a refusing greeting", busy, reason(DeliveryReason::SmtpRefused, 421)},
        {"no common mechanism", cram, reason(DeliveryReason::NotUnderstood)},
        {"a sender that needs SMTPUTF8", utf8_sender, reason(DeliveryReason::NotUnderstood)},
        {"TLS asked of a plain server", tls_elsewhere, reason(DeliveryReason::TlsFailed)},
    };
    for (const auto& c : cases) {
        auto sent = send(c.mail);
        ASSERT_FALSE(sent) << c.label;
        EXPECT_EQ(sent.error(), c.failure) << c.label << ": " << stored(sent.error().reason);
    }
    // The password never went to the server that offered no STARTTLS, and
    // no refused try left a message.
    EXPECT_TRUE(log_of("auth.log", 2525).empty());
    // Four of the rows went to this port, one of them with a recipient already accepted, so this
    // also shows that no message data followed the refusal of the other.
    EXPECT_TRUE(log_of("mail.log", 587).empty());
    EXPECT_TRUE(log_of("mail.log", 2525).empty());
}

// Bytes that come with the go-ahead were sent before TLS, by anyone on the
// way: taken for the reply to the EHLO inside TLS, they would choose how the
// hub signs in. The hub stops there, before TLS and before any AUTH.
TEST_F(SmtpEgress, RefusesAReplySentAlongWithTheStarttlsGoAhead) {
    Mail m;
    m.port = 2603;
    auto sent = send(m);
    ASSERT_FALSE(sent);
    // The reason tells two behaviours apart: this server closes the connection after the go-ahead,
    // so a client that began TLS would end with a TLS failure instead.
    EXPECT_EQ(sent.error(), reason(DeliveryReason::NotUnderstood)) << stored(sent.error().reason);
    // The script logs each AUTH command it reads, so an empty log shows that none reached it.
    EXPECT_TRUE(log_of("auth.log", 2603).empty());
}

// The server on 2602 accepts and logs the message, then sleeps for an hour at QUIT. The mail is
// already delivered by then, so a reported failure would be wrong, and the sender has to stop
// waiting within the 20 seconds that send allows.
TEST_F(SmtpEgress, CountsAnUnansweredQuitAsSent) {
    Mail m;
    m.port = 2602;
    m.security = SmtpSecurity::Tls;
    auto sent = send(m);
    ASSERT_TRUE(sent) << stored(sent.error().reason);
    // Exactly one entry: the silence after QUIT did not lead to a second delivery.
    EXPECT_EQ(log_of("mail.log", 2602).size(), 1u);
}

}  // namespace
}  // namespace hub::fleet::notifications::egress
