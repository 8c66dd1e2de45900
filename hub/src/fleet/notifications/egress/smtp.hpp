#pragma once

// The hub's SMTP client for notices, on Asio and OpenSSL: it connects only
// to the vetted addresses, speaks TLS from the first byte or upgrades with
// a mandatory STARTTLS (nothing but EHLO and STARTTLS before it), signs in
// with PLAIN or LOGIN, submits one message with dot-stuffing and reports a
// refusal by its reply code. The reply reader is kept apart from the
// connection so that it can be tested and fuzzed on bytes alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/dispatch/mail.hpp"

namespace hub::fleet::notifications::egress::smtp {

using channels::SmtpSecurity;
using dispatch::failure::Failure;

// The client identity of EHLO.
inline constexpr std::string_view kClientIdentity = "[127.0.0.1]";
// Each TCP connect attempt.
inline constexpr std::chrono::seconds kConnectLimit{8};
// Server challenges answered during one sign-in.
inline constexpr int kChallengeLimit = 10;
// The longest reply line and the most lines of one reply that are read.
inline constexpr std::size_t kLineLimit = 2048;
inline constexpr std::size_t kReplyLines = 128;

struct Credentials {
    std::string username;
    credentials::secret::Secret password;
};

struct MailRequest {
    dispatch::mail::Message message;
    std::optional<Credentials> credentials;
    std::string host;
    std::uint16_t port = 587;
    SmtpSecurity security = SmtpSecurity::Starttls;
};

// One reply of the server: its code and the text of each line after it.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;

    bool positive() const { return code >= 200 && code <= 399; }
};

// What the reply reader found at the start of the buffered bytes.
struct NeedMore {};
struct Malformed {};
struct Parsed {
    Reply reply;
    std::size_t consumed = 0;  // bytes of the buffer the reply took
};
using ReadStep = std::variant<NeedMore, Malformed, Parsed>;

// One reply from the start of `buffer`: lines of three digits, then "-"
// (more lines follow), " " or nothing (the last line), ended by CR LF (a
// bare LF is taken too). Every line must carry the same code, whose first
// digit is 2 to 5; a line longer than kLineLimit or a reply of more than
// kReplyLines lines is Malformed, and so is a NUL.
ReadStep read_reply(std::string_view buffer);

// The extensions an EHLO reply offers (its lines after the first).
struct Extensions {
    bool starttls = false;
    bool smtputf8 = false;
    bool eightbitmime = false;
    std::vector<std::string> auth;  // mechanisms, upper case
};
Extensions extensions_of(const Reply& ehlo);

// The message as DATA carries it: each line that starts with "." gets
// another, line ends are CR LF, and the end marker "." closes it.
std::string dot_stuffed(std::string_view data);

// Why a dialogue failed, before it becomes a Failure.
struct SmtpError {
    enum class Kind {
        Refused,     // a 4xx or 5xx reply, with its code
        TimedOut,    // a connect attempt ran out of time
        Tls,         // the handshake, the certificate or the TLS stream
        Io,          // the connection could not be opened or broke
        NoStarttls,  // STARTTLS required and not offered
        Protocol,    // a reply that cannot be read, no common mechanism, ...
    };
    Kind kind = Kind::Protocol;
    int code = 0;  // Refused
};

Failure classify(const SmtpError& e);

}  // namespace hub::fleet::notifications::egress::smtp
