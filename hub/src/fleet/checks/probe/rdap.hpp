#pragma once

// The domain expiry probe: the domain's registry found through the IANA
// bootstrap file (kept for a day), its RDAP record fetched over HTTPS, and
// the registration's expiration judged against the check's warning days.
// Only a registry that does not know the domain marks the check down; every
// other problem leaves it undecided.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/rdap/cache.hpp"
#include "fleet/checks/probe/rdap/egress.hpp"
#include "fleet/checks/probe/rdap/reply.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::rdap {

// Where IANA publishes the bootstrap file for DNS.
inline constexpr std::string_view iana_bootstrap = "https://data.iana.org/rdap/dns.json";

// The bootstrap file and a record are read no further than these.
inline constexpr std::size_t bootstrap_limit = 1024 * 1024;
inline constexpr std::size_t record_limit = 256 * 1024;

// The RDAP client state of the hub, shared by every attempt: copies share
// one bootstrap cache.
class Rdap {
  public:
    Rdap(egress::Egress egress, url::Url bootstrap_address);

    // The expiration of a lower-case domain (none when the record names
    // none), or why not. Callers bound it with the check's time limit.
    boost::asio::awaitable<std::expected<std::optional<reply::Stamp>, outcome::Failure>> expiry(
        std::string domain, clock::Instant now) const;

    // One attempt of a domain expiry check, bounded by its time limit.
    boost::asio::awaitable<outcome::ProbeResult> observe(config::DomainExpiry config,
                                                         clock::Instant now) const;

    const cache::Cache& cache() const { return *cache_; }

  private:
    egress::Egress egress_;
    url::Url bootstrap_;
    std::shared_ptr<cache::Cache> cache_;
};

}  // namespace hub::fleet::checks::probe::rdap
