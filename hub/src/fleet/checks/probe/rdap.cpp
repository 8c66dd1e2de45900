/*
 * Looks up when a domain's registration ends and turns that into a check result. An attempt takes
 * the list of registries from the shared cache or fetches it, asks it for the domain's address,
 * fetches the record there and reads the expiration from it. The caller's instant is passed all
 * the way through, so cache age and remaining days are measured from the same moment.
 */
#include "fleet/checks/probe/rdap.hpp"

#include <chrono>

#include "fleet/checks/probe/rdap/expiry.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::checks::probe::rdap {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

Rdap::Rdap(egress::Egress egress, url::Url bootstrap_address)
    : egress_(std::move(egress)),
      bootstrap_(std::move(bootstrap_address)),
      cache_(std::make_shared<cache::Cache>()) {}

asio::awaitable<std::expected<std::optional<reply::Stamp>, Failure>> Rdap::expiry(
    std::string domain, clock::Instant now) const {
    // Attempts that find nothing fresh at the same time each fetch the list; the last one to
    // finish replaces what the others kept.
    auto file = cache_->fresh(now);
    if (!file) {
        auto fetch = egress_.get(bootstrap_, bootstrap_limit);
        auto fetched = co_await std::move(fetch);
        if (!fetched) {
            // A failed fetch or parse leaves the cache as it was, so the next attempt tries again.
            co_return std::unexpected(egress::failure(fetched.error()));
        }
        auto parsed = bootstrap::Bootstrap::parse(*fetched);
        if (!parsed) {
            co_return std::unexpected(Failure(Reason::RdapUnreadable));
        }
        file = std::make_shared<const bootstrap::Bootstrap>(std::move(*parsed));
        cache_->keep(now, file);
    }
    auto address = file->query(domain);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    auto fetch = egress_.get(std::move(*address), record_limit);
    auto record = co_await std::move(fetch);
    if (!record) {
        // Only the record request reads 404 as an unknown domain; a 404 for the bootstrap file
        // stays an ordinary status failure.
        if (record.error().kind == egress::GetError::HttpStatus && record.error().status == 404) {
            co_return std::unexpected(Failure(Reason::DomainNotFound));
        }
        co_return std::unexpected(egress::failure(record.error()));
    }
    auto expires = reply::expiration(*record);
    if (!expires) {
        co_return std::unexpected(Failure(Reason::RdapUnreadable));
    }
    co_return *expires;
}

asio::awaitable<ProbeResult> Rdap::observe(config::DomainExpiry config, clock::Instant now) const {
    std::string domain = config.domain;
    // Suffixes are kept in lower case and compared byte by byte, so "Example.COM" would match none
    // of them unfolded.
    for (auto& c : domain) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const auto limit = std::chrono::milliseconds(config.timeoutMs);
    auto lookup = expiry(std::move(domain), now);
    auto outcome = co_await runtime::timeout(limit, std::move(lookup));
    auto undecided = [](const Failure& f) {
        auto r = ProbeResult::failed(f);
        r.kind = outcome::ResultKind::Undecided;
        return r;
    };
    if (!outcome) {
        co_return undecided(Reason::TimedOut);
    }
    // The outer level is empty when time ran out, the inner one holds the lookup's own failure.
    if (!*outcome) {
        if (outcome->error().reason() == Reason::DomainNotFound) {
            co_return ProbeResult::failed(outcome->error());
        }
        co_return undecided(outcome->error());
    }
    co_return expiry::judge(**outcome, config.warnDays, now);
}

}  // namespace hub::fleet::checks::probe::rdap
