#pragma once

// The outgoing guard of RDAP requests: https only, every host resolved and
// refused whole when the address policy refuses one of its addresses, the
// connection made only to those addresses, at most three redirects, and
// bodies cut off at the caller's limit.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "fleet/checks/probe/outcome.hpp"
#include "fleet/targets/targets.hpp"
#include "outgoing/client.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::rdap::egress {

// Requests per fetch: the first and up to three redirects.
inline constexpr int max_requests = 4;

struct GetError {
    enum Kind : std::uint8_t { Lookup, NotHttps, Redirects, HttpStatus, TooLong, Tls, Transfer };
    Kind kind;
    bool refused = false;      // Lookup: an address was refused, not missing
    std::uint16_t status = 0;  // HttpStatus

    friend bool operator==(const GetError&, const GetError&) = default;
};

// The probe failure of each kind.
outcome::Failure failure(const GetError& e);

// A TLS error (of the handshake or of the stream later) or any other
// failure of the transfer.
GetError classify(const outgoing::Error& e);

struct Egress {
    targets::AddressPolicy policy;
    // DER roots trusted beside the system's; none for the public registries.
    std::vector<std::string> extra_roots;
    // Fixed answers for host names; always empty in the hub, filled by tests.
    targets::Overrides names;

    // The body of a 2xx answer to a GET of the address, at most `limit`
    // bytes (a longer body, or a longer announced length, is TooLong).
    boost::asio::awaitable<std::expected<std::string, GetError>> get(url::Url address,
                                                                     std::size_t limit) const;
};

}  // namespace hub::fleet::checks::probe::rdap::egress
