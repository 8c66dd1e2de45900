#pragma once

// The one way a notice leaves the hub: the target resolved and vetted by
// the hub itself (a single refused address refuses the host), connections
// made only to those addresses, TLS with verified certificates (HTTPS, or
// SMTP with implicit TLS or mandatory STARTTLS), no redirect followed, one
// 8-second deadline per delivery, and no reply text kept: the outcome is
// Sent or a Failure with a fixed reason and at most a status or reply code.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/egress/http.hpp"
#include "fleet/notifications/egress/smtp.hpp"
#include "fleet/targets/targets.hpp"

namespace hub::fleet::notifications::egress {

namespace asio = boost::asio;
using dispatch::failure::Failure;

// One delivery, from its start to its outcome.
inline constexpr std::chrono::seconds kDeadline{8};

struct Sent {
    std::optional<unsigned> status;  // an HTTP delivery's
};

// Immutable; any number of deliveries use one at the same time.
struct Egress {
    targets::AddressPolicy policy;
    // DER roots trusted beside the system's; none for the hub's own sends.
    std::vector<std::string> extra_roots;
    // Fixed answers for host names; always empty in the hub, filled by tests.
    targets::Overrides names;

    asio::awaitable<std::expected<Sent, Failure>> send_http(http::HttpRequest request) const;
    asio::awaitable<std::expected<Sent, Failure>> send_mail(smtp::MailRequest request) const;
};

}  // namespace hub::fleet::notifications::egress
