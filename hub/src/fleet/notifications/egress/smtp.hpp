#pragma once

// The hub's SMTP client for notices, on Asio and OpenSSL: it connects only
// to the vetted addresses, speaks TLS from the first byte or upgrades with
// a mandatory STARTTLS (nothing but EHLO and STARTTLS before it), signs in
// with PLAIN or LOGIN, submits one message with dot-stuffing and reports a
// refusal by its reply code.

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
#include "fleet/notifications/egress/reply.hpp"

namespace hub::fleet::notifications::egress::smtp {

using channels::SmtpSecurity;
using dispatch::failure::Failure;

// The client identity of EHLO.
inline constexpr std::string_view kClientIdentity = "[127.0.0.1]";
// Each TCP connect attempt.
inline constexpr std::chrono::seconds kConnectLimit{8};
// Server challenges answered during one sign-in.
inline constexpr int kChallengeLimit = 10;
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
