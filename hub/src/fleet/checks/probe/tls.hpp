#pragma once

// The TLS probe: a TCP connect, a handshake that accepts any chain and any
// name (the check is about the certificate's dates, and a certificate that
// would not validate must still be read), and the leaf's validity judged
// against the attempt's instant.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::tls {

using outcome::Date;

struct Validity {
    Date not_before;
    Date not_after;
};

// The leaf's validity times; CertificateUnreadable when the certificate
// does not parse or a time has no calendar date.
std::expected<Validity, outcome::Failure> validity(std::span<const std::uint8_t> der);

struct Judged {
    outcome::Failure failure;
    std::optional<Date> not_after;  // when the dates were read
};

// Valid from the very second of not-before through the very second of
// not-after: the not-after; else why not, with the not-after when read.
std::expected<Date, Judged> judge(std::span<const std::uint8_t> der, clock::Instant now);

boost::asio::awaitable<outcome::ProbeResult> probe(std::string target, config::Tls config,
                                                   ProbeEnv env);

}  // namespace hub::fleet::checks::probe::tls
