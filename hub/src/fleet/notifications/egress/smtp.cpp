/*
 * Delivers one mail over SMTP within a single deadline. send_mail starts deliver, which resolves
 * the host, prepares TLS, connects, and then runs open (greeting, EHLO, TLS, sign-in) and submit
 * (envelope and message) on one shared Connection. Both go through read and write, which choose
 * the plain or the TLS stream by the connection's secured flag; read leaves bytes beyond the
 * current reply in the buffer for the next call. Steps return an SmtpError as a value and deliver
 * turns it into a Failure. How the goodbye goes after an accepted message does not change the
 * result.
 */
#include "fleet/notifications/egress/smtp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>

#include "fleet/notifications/egress.hpp"
#include "outgoing/tls.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::notifications::egress {

namespace smtp {

// Only a refusal passes a reply code on; the other kinds have none to give. Protocol leaves the
// switch and takes the final return.
Failure classify(const SmtpError& e) {
    switch (e.kind) {
        case SmtpError::Kind::Refused:
            return {DeliveryReason::SmtpRefused, e.code, false};
        case SmtpError::Kind::TimedOut:
            return {DeliveryReason::TimedOut, std::nullopt, false};
        case SmtpError::Kind::Tls:
            return {DeliveryReason::TlsFailed, std::nullopt, false};
        case SmtpError::Kind::Io:
            return {DeliveryReason::ConnectionFailed, std::nullopt, false};
        case SmtpError::Kind::NoStarttls:
            return {DeliveryReason::NoStarttls, std::nullopt, false};
        case SmtpError::Kind::Protocol:
            break;
    }
    return {DeliveryReason::NotUnderstood, std::nullopt, false};
}

}  // namespace smtp

namespace {

using credentials::secret::wipe_buffer;
using smtp::Reply;
using smtp::SmtpError;
using Kind = SmtpError::Kind;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One SMTP connection: the stream is TLS-capable from the start and is
// used plain until the handshake (at once for implicit TLS, after STARTTLS
// otherwise).
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : stream(ex, context) {}

    // Must stay declared before the stream, which is built from it: members are initialised in
    // this order, so swapping them would hand the stream a context that does not exist yet.
    asio::ssl::context context{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream;
    bool secured = false;
    std::string buffer;  // read and not yet taken

    tcp::socket& socket() { return stream.next_layer(); }
    void close() {
        // Errors are dropped, so a second close is harmless; deliver closes again after abandon
        // has done so. No TLS close_notify is sent.
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }
};

using Conn = std::shared_ptr<Connection>;

// The most bytes held read and not yet taken.
constexpr std::size_t kBufferLimit = smtp::kLineLimit * smtp::kReplyLines + 4096;

// The result of a dialogue step: its value, or the SmtpError that ends the dialogue.
template <class T>
using Step = std::expected<T, SmtpError>;

SmtpError error(Kind k, int code = 0) {
    return SmtpError{k, code};
}

// A failure of the stream: TLS records and alerts are Tls; a reset or an
// early end of the peer (a TLS stream cut short included) is Io.
SmtpError stream_error(const error_code& ec) {
    // Has to come before the category test: stream_truncated belongs to the stream category and
    // would otherwise be reported as Tls, although it only means that the peer went away early.
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
        return error(Kind::Io);
    }
    const auto& category = ec.category();
    if (category == asio::error::get_ssl_category() ||
        category == asio::ssl::error::get_stream_category()) {
        return error(Kind::Tls);
    }
    return error(Kind::Io);
}

// The viewed bytes must stay alive until the write completes; callers pass a literal or a string
// held in their own coroutine frame.
asio::awaitable<Step<void>> write(Conn c, std::string_view bytes) {
    error_code ec;
    if (c->secured) {
        co_await asio::async_write(c->stream, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(c->socket(), asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        co_return std::unexpected(stream_error(ec));
    }
    co_return Step<void>{};
}

// Sends a line that holds a secret and wipes it.
asio::awaitable<Step<void>> write_secret(Conn c, std::string line) {
    // A failed write comes back as a value, so the wipe runs for it as well and only then is the
    // result returned.
    auto sent = co_await write(c, line);
    wipe_buffer(line);
    co_return sent;
}

asio::awaitable<Step<Reply>> read(Conn c) {
    for (;;) {
        // Parses before reading, because an earlier read may already have brought this reply;
        // waiting for more bytes first could stall the dialogue.
        auto step = smtp::read_reply(c->buffer);
        if (auto* parsed = std::get_if<smtp::Parsed>(&step)) {
            // Takes only this reply's bytes. The rest stays for the next call, and open looks for
            // such a rest after STARTTLS.
            c->buffer.erase(0, parsed->consumed);
            co_return std::move(parsed->reply);
        }
        if (std::holds_alternative<smtp::Malformed>(step)) {
            co_return std::unexpected(error(Kind::Protocol));
        }
        std::array<char, 4096> piece{};
        error_code ec;
        std::size_t n = 0;
        if (c->secured) {
            n = co_await c->stream.async_read_some(asio::buffer(piece),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        } else {
            n = co_await c->socket().async_read_some(asio::buffer(piece),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            co_return std::unexpected(stream_error(ec));
        }
        // The limit checked next is 2048 * 128 + 4096 = 266240 bytes; the largest accepted reply
        // takes 128 * 2049 = 262272 with its line feeds.
        c->buffer.append(piece.data(), n);
        // One reply at its limits fits; a server that sends more ahead of
        // the client's commands is not one the client talks to.
        if (c->buffer.size() > kBufferLimit) {
            co_return std::unexpected(error(Kind::Protocol));
        }
    }
}

// A reply of the class `want` (2 or 3) passes; 4xx and 5xx are refusals
// with their code; anything else is not understood.
Step<Reply> expect(Step<Reply> got, int want) {
    if (!got) {
        return got;
    }
    // Integer division leaves the first digit: 354 passes when 3 is wanted, 535 becomes a refusal
    // with its code, and 354 when 2 is wanted fits neither test and ends as Protocol.
    if (got->code / 100 == want) {
        return got;
    }
    if (got->code >= 400) {
        return std::unexpected(error(Kind::Refused, got->code));
    }
    return std::unexpected(error(Kind::Protocol));
}

// Sends one line and waits for its reply before returning, so replies pair up with commands in
// order. The line is taken by value to keep the view given to write valid while it is suspended.
asio::awaitable<Step<Reply>> command(Conn c, std::string line, int want) {
    auto sent = co_await write(c, line);
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto got = co_await read(c);
    co_return expect(std::move(got), want);
}

asio::awaitable<Step<void>> handshake(Conn c) {
    error_code ec;
    co_await c->stream.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
    // Every handshake error counts as Tls here, even a reset that stream_error would call Io.
    if (ec) {
        co_return std::unexpected(error(Kind::Tls));
    }
    // Set only after success; from here on read and write use the TLS stream.
    c->secured = true;
    co_return Step<void>{};
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 8 + 1. The resize below drops the NUL again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The decoded text of a LOGIN challenge, lower case; empty when it is not
// base64.
std::string challenge_text(std::string_view b64) {
    // Base64 comes in groups of four characters, so another length cannot be decoded; the cap of
    // 512 keeps the decoded challenge under 400 bytes.
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 512) {
        return {};
    }
    std::string out(b64.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded bytes, so the text may end in NULs. That does not
    // disturb sign_in, which only searches it for words.
    out.resize(static_cast<std::size_t>(n));
    for (auto& ch : out) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

bool offers(const smtp::Extensions& ext, std::string_view mechanism) {
    for (const auto& m : ext.auth) {
        // An exact comparison is enough because extensions_of stores mechanisms in upper case; the
        // name passed in must be upper case too.
        if (m == mechanism) {
            return true;
        }
    }
    return false;
}

// Signs in with PLAIN, else LOGIN, answering at most kChallengeLimit
// challenges; every line that carries a credential is wiped once sent.
asio::awaitable<Step<void>> sign_in(Conn c, const smtp::Extensions* ext,
                                    const smtp::Credentials* creds) {
    // Both pointers must outlive this coroutine: the extensions live in open's frame, the
    // credentials in the request that deliver holds. With neither mechanism on offer, nothing is
    // sent.
    const bool plain = offers(*ext, "PLAIN");
    if (!plain && !offers(*ext, "LOGIN")) {
        co_return std::unexpected(error(Kind::Protocol));
    }
    const std::string_view password = creds->password.text();
    std::string first;
    std::string plain_response;
    if (plain) {
        std::string joined;
        // Room for the username, the password and two NULs, so appending never reallocates and
        // leaves a copy of the password where wipe_buffer cannot reach it. The reserve for the
        // command line serves the same end: 11 characters before the response and 2 after it fit
        // in the extra 16.
        joined.reserve(creds->username.size() + password.size() + 2);
        // The PLAIN response is an authorisation identity, NUL, the username, NUL and the
        // password; the identity is left empty, hence the leading NUL.
        joined += '\0';
        joined += creds->username;
        joined += '\0';
        joined += password;
        plain_response = base64(joined);
        wipe_buffer(joined);
        first.reserve(plain_response.size() + 16);
        first += "AUTH PLAIN ";
        first += plain_response;
        first += "\r\n";
    } else {
        first = "AUTH LOGIN\r\n";
    }
    auto sent = co_await write_secret(c, std::move(first));
    if (!sent) {
        wipe_buffer(plain_response);
        co_return std::unexpected(sent.error());
    }
    bool user_sent = false;
    for (int challenges = 0;; ++challenges) {
        auto got = co_await read(c);
        if (!got) {
            wipe_buffer(plain_response);
            co_return std::unexpected(got.error());
        }
        // Any code but 334 ends the exchange: 2xx is success, 4xx and 5xx are refusals with their
        // code, and the remaining codes are Protocol.
        if (got->code != 334) {
            wipe_buffer(plain_response);
            auto done = expect(std::move(got), 2);
            if (!done) {
                co_return std::unexpected(done.error());
            }
            co_return Step<void>{};
        }
        // Tested before answering, so ten challenges get an answer and the eleventh ends the
        // sign-in.
        if (challenges == smtp::kChallengeLimit) {
            wipe_buffer(plain_response);
            co_return std::unexpected(error(Kind::Protocol));
        }
        std::string answer;
        if (plain) {
            // A server that still asks after AUTH PLAIN gets the same response again, this time on
            // a line of its own.
            answer = plain_response;
        } else {
            // front() is valid because read_reply stores at least one line, if only an empty one,
            // in each reply it returns.
            const std::string asked = challenge_text(got->lines.front());
            // A prompt with "pass" in it gets the password, else one with "user" the username. Any
            // other, an undecodable one included, gets the username first and the password once
            // the username has gone, so two unlabelled prompts are answered in the usual order.
            const bool wants_password = asked.find("pass") != std::string::npos ||
                                        (asked.find("user") == std::string::npos && user_sent);
            answer = wants_password ? base64(password) : base64(creds->username);
            user_sent = user_sent || !wants_password;
        }
        answer += "\r\n";
        auto replied = co_await write_secret(c, std::move(answer));
        if (!replied) {
            wipe_buffer(plain_response);
            co_return std::unexpected(replied.error());
        }
    }
}

// An address that goes between angle brackets on a command line.
bool envelope_address(std::string_view a) {
    if (a.empty()) {
        return false;
    }
    for (const char ch : a) {
        // Without the cast a byte from 0x80 up could be negative and fail the 0x20 test. Such
        // bytes pass here and submit asks for SMTPUTF8 instead. A space, a control character or an
        // angle bracket could end the address or the command line early.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') {
            return false;
        }
    }
    return true;
}

// MAIL FROM, RCPT TO for each recipient, DATA and the message.
asio::awaitable<Step<void>> submit(Conn c, smtp::Extensions ext, const dispatch::mail::Message* m) {
    bool utf8 = !dispatch::mail::is_ascii(m->sender);
    if (!envelope_address(m->sender)) {
        co_return std::unexpected(error(Kind::Protocol));
    }
    // All recipients are checked before the first command goes out, so a bad address leaves no
    // half-finished transaction on the server.
    for (const auto& r : m->recipients) {
        if (!envelope_address(r)) {
            co_return std::unexpected(error(Kind::Protocol));
        }
        utf8 = utf8 || !dispatch::mail::is_ascii(r);
    }
    const bool eight_bit = !dispatch::mail::is_ascii(m->data);
    // Non-ASCII addresses need SMTPUTF8 and non-ASCII data needs 8BITMIME. When the server lacks
    // the one needed, the mail fails here, as nothing in this client re-encodes it.
    if ((utf8 && !ext.smtputf8) || (eight_bit && !ext.eightbitmime)) {
        co_return std::unexpected(error(Kind::Protocol));
    }
    std::string from = "MAIL FROM:<" + m->sender + ">";
    if (utf8) {
        from += " SMTPUTF8";
    }
    if (eight_bit) {
        from += " BODY=8BITMIME";
    }
    from += "\r\n";
    auto mail_from = co_await command(c, std::move(from), 2);
    if (!mail_from) {
        co_return std::unexpected(mail_from.error());
    }
    for (const auto& r : m->recipients) {
        // One refused recipient fails the whole mail before DATA, so the others do not receive it
        // either.
        auto rcpt = co_await command(c, "RCPT TO:<" + r + ">\r\n", 2);
        if (!rcpt) {
            co_return std::unexpected(rcpt.error());
        }
    }
    // DATA is the one command that wants a 3xx reply, the go-ahead for the message.
    auto data = co_await command(c, "DATA\r\n", 3);
    if (!data) {
        co_return std::unexpected(data.error());
    }
    // The stuffed message already carries the end marker, so the reply awaited here is the
    // server's verdict on the whole mail.
    auto body = co_await command(c, smtp::dot_stuffed(m->data), 2);
    if (!body) {
        co_return std::unexpected(body.error());
    }
    co_return Step<void>{};
}

// Connects to the first address that accepts, each within kConnectLimit;
// when none does, the last attempt's error.
asio::awaitable<Step<void>> connect(Conn c, std::vector<targets::SocketAddr> addresses) {
    // Also the result for an empty address list, where the loop never runs.
    SmtpError last = error(Kind::Io);
    for (const auto& address : addresses) {
        error_code ec;
        auto attempt =
            c->socket().async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
        auto within = co_await runtime::timeout(smtp::kConnectLimit, std::move(attempt));
        if (within && !ec) {
            // The outcome of set_option is not looked at: a connection without no_delay is still
            // used.
            c->socket().set_option(tcp::no_delay(true), ec);
            co_return Step<void>{};
        }
        last = within ? error(Kind::Io) : error(Kind::TimedOut);
        error_code ignored;
        // The socket has to be closed before the next attempt; async_connect then opens it anew,
        // with the protocol that the next address needs.
        c->socket().close(ignored);
    }
    co_return std::unexpected(last);
}

// Greeting, EHLO, STARTTLS with its second EHLO, and the sign-in: the
// extensions that count are those offered inside TLS.
asio::awaitable<Step<smtp::Extensions>> open(Conn c, const smtp::MailRequest* req) {
    // With implicit TLS the server speaks only after the handshake, so reading the greeting first
    // would wait for bytes that do not come.
    if (req->security == smtp::SmtpSecurity::Tls) {
        auto secured = co_await handshake(c);
        if (!secured) {
            co_return std::unexpected(secured.error());
        }
    }
    auto greeting = co_await read(c);
    auto greeted = expect(std::move(greeting), 2);
    if (!greeted) {
        co_return std::unexpected(greeted.error());
    }
    const std::string ehlo = fmt::format("EHLO {}\r\n", smtp::kClientIdentity);
    auto hello = co_await command(c, ehlo, 2);
    if (!hello) {
        co_return std::unexpected(hello.error());
    }
    smtp::Extensions ext = smtp::extensions_of(*hello);
    if (req->security == smtp::SmtpSecurity::Starttls) {
        // There is no fallback to plain text: without the offer the dialogue ends before the
        // sign-in and the message.
        if (!ext.starttls) {
            co_return std::unexpected(error(Kind::NoStarttls));
        }
        auto go = co_await command(c, "STARTTLS\r\n", 2);
        if (!go) {
            co_return std::unexpected(go.error());
        }
        // Bytes that came with the go-ahead were sent before TLS and could
        // be anyone's: a server does not send them.
        if (!c->buffer.empty()) {
            co_return std::unexpected(error(Kind::Protocol));
        }
        auto secured = co_await handshake(c);
        if (!secured) {
            co_return std::unexpected(secured.error());
        }
        auto again = co_await command(c, ehlo, 2);
        if (!again) {
            co_return std::unexpected(again.error());
        }
        ext = smtp::extensions_of(*again);
    }
    if (req->credentials) {
        auto signed_in = co_await sign_in(c, &ext, &*req->credentials);
        if (!signed_in) {
            co_return std::unexpected(signed_in.error());
        }
    }
    co_return ext;
}

// Ends a dialogue that failed: QUIT without waiting for its reply.
asio::awaitable<void> abandon(Conn c) {
    // The result of the write is ignored, since the dialogue has failed already and its first
    // error is the one reported.
    co_await write(c, "QUIT\r\n");
    c->close();
}

// Ends a dialogue that succeeded: QUIT, its reply ignored.
asio::awaitable<void> quit(Conn c) {
    auto sent = co_await write(c, "QUIT\r\n");
    if (sent) {
        // Reads only if QUIT went out, and drops what it gets. Closing is left to send_mail, which
        // also covers a goodbye that runs out of time.
        co_await read(c);
    }
}

std::variant<std::string, outgoing::IpAddr> tls_peer(std::string_view host) {
    std::string_view bare = host;
    // An address literal loses its brackets so that make_address can parse it. Whatever does not
    // parse as an IP address is returned as a host name, also without the brackets.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    error_code ec;
    auto ip = asio::ip::make_address(std::string(bare), ec);
    if (!ec) {
        return ip;
    }
    return std::string(bare);
}

Failure refusal(targets::TargetError e) {
    // A name that does not resolve is a look-up's failure, which may pass
    // later; a refused address stays refused.
    if (e == targets::TargetError::Refused) {
        return Failure{DeliveryReason::TargetNotPermitted, std::nullopt, false};
    }
    return Failure{DeliveryReason::Unresolved, std::nullopt, false};
}

// The whole dialogue up to the accepted message; the open connection on
// success, so that the caller can say goodbye within what is left.
asio::awaitable<std::expected<Conn, Failure>> deliver(targets::AddressPolicy policy,
                                                      std::vector<std::string> extra_roots,
                                                      targets::Overrides names,
                                                      std::shared_ptr<smtp::MailRequest> req) {
    // The connection is made only to addresses that this look-up returns; the host name itself is
    // used again just for the TLS peer.
    auto lookup =
        targets::resolve_checked(req->host, req->port, std::move(policy), std::move(names));
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
        co_return std::unexpected(refusal(resolved.error()));
    }
    auto ex = co_await asio::this_coro::executor;
    // Shared because each step's coroutine takes its own reference, which keeps the socket and
    // buffer alive while that step is suspended.
    auto c = std::make_shared<Connection>(ex);
    outgoing::Tls tls;
    tls.peer = tls_peer(req->host);
    tls.extra_roots = std::move(extra_roots);
    // Done before connecting and whatever the security setting, so unreadable roots end in
    // SetupFailed without a connection to the server.
    if (!outgoing::roots_readable(tls.extra_roots) ||
        !outgoing::prepare_tls(c->context.native_handle(), c->stream.native_handle(), tls)) {
        co_return std::unexpected(Failure{DeliveryReason::SetupFailed, std::nullopt, false});
    }
    auto connected = co_await connect(c, std::move(*resolved));
    if (!connected) {
        co_return std::unexpected(smtp::classify(connected.error()));
    }
    auto opened = co_await open(c, req.get());
    Step<void> outcome;
    if (!opened) {
        outcome = std::unexpected(opened.error());
    } else {
        outcome = co_await submit(c, std::move(*opened), &req->message);
    }
    if (!outcome) {
        const SmtpError failed = outcome.error();
        // QUIT makes sense only on a stream that still works. After Io or Tls the connection is
        // broken or its TLS state unusable, so it is closed without a word.
        if (failed.kind != Kind::Io && failed.kind != Kind::Tls) {
            co_await abandon(c);
        }
        c->close();
        co_return std::unexpected(smtp::classify(failed));
    }
    co_return c;
}

}  // namespace

asio::awaitable<std::expected<Sent, Failure>> Egress::send_mail(smtp::MailRequest request) const {
    // Taken before the work starts, so the look-up, the dialogue and the goodbye share one
    // allowance rather than getting one each.
    const auto deadline = Clock::now() + kDeadline;
    auto req = std::make_shared<smtp::MailRequest>(std::move(request));
    // The policy, roots and names are copied into the coroutine, and the request is shared with
    // it.
    auto work = deliver(policy, extra_roots, names, req);
    auto done = co_await runtime::timeout(kDeadline, std::move(work));
    if (!done) {
        co_return std::unexpected(Failure{DeliveryReason::TimedOut, std::nullopt, false});
    }
    // Two layers are unwrapped: the outer one is empty when time ran out, the inner one holds
    // deliver's own failure.
    if (!*done) {
        co_return std::unexpected(done->error());
    }
    Conn c = std::move(**done);
    const auto left = deadline - Clock::now();
    if (left > Clock::duration::zero()) {
        auto bye = quit(c);
        // The message is already accepted, so the outcome of the goodbye is ignored and Sent is
        // returned even if QUIT fails or times out.
        co_await runtime::timeout(left, std::move(bye));
    }
    c->close();
    co_return Sent{};
}

}  // namespace hub::fleet::notifications::egress
