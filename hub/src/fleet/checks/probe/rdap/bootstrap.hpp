#pragma once

// The IANA RDAP bootstrap file for DNS read into the registries it names,
// and the query address of a domain picked by its longest matching suffix.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/probe/outcome.hpp"
#include "json/value.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::rdap::bootstrap {

struct Registry {
    // Lower case, without leading or trailing dots, never empty.
    std::vector<std::string> suffixes;
    // An https base address without user, query or fragment whose path ends
    // with "/"; absent when the service lists none such.
    std::optional<url::Url> url;
};

// A service of the file as a registry; nothing when it is unusable.
std::optional<Registry> registry(const json::Value& service);

struct Bootstrap {
    std::vector<Registry> registries;

    // The file's services in their order, the unusable ones dropped;
    // nothing when the file is not JSON or has no one array "services".
    static std::optional<Bootstrap> parse(std::string_view bytes);

    // The RDAP address of a lower-case domain: "domain/" and the domain
    // against the base of the registry whose suffix has the most labels (a
    // later one of equal weight wins); NoRdapService or RdapNotHttps.
    std::expected<url::Url, outcome::Failure> query(std::string_view domain) const;
};

}  // namespace hub::fleet::checks::probe::rdap::bootstrap
