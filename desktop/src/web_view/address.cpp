// Tab addresses and the trust setting made from them.

#include "web_view/address.hpp"

namespace pelko_desktop::web_view {

// Checks a tab's address and settles from it what the tab may load, connect to and trust.
// WebUrl::parse tests length before parsing and scheme before user information, so an ftp address
// with a user name gives Scheme, not Userinfo. The functions that take a WebUrl rely on those
// checks: embedding, for one, treats whatever is not https as plain.
std::expected<WebUrl, Error> WebUrl::parse(std::string_view text) {
    if (text.size() > longest_address) {
        return std::unexpected(Error::Url);
    }
    auto parsed = url::parse(text);
    if (!parsed) {
        return std::unexpected(Error::Url);
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(Error::Scheme);
    }
    if (!parsed->username.empty() || !parsed->password.empty()) {
        return std::unexpected(Error::Userinfo);
    }
    if (!parsed->host || url::serialize(*parsed->host).empty()) {
        return std::unexpected(Error::Host);
    }
    return WebUrl(std::move(*parsed));
}

bool may_load(const url::Url& target, bool pinning) {
    if (target.scheme == "http") {
        return true;
    }
    if (target.scheme == "https") {
        return pinning;
    }
    return false;
}

bool own_origin(const WebUrl& address, const url::Url& target) {
    const auto mine = url::origin(address.url());
    const auto theirs = url::origin(target);
    // An address without an origin matches nothing, not even another one without an origin.
    return mine && theirs && *mine == *theirs;
}

bool may_connect(const WebUrl& address, std::string_view host, std::uint16_t port, bool tls) {
    const auto mine = url::origin(address.url());
    const auto theirs = Host::of_challenge(host);
    if (!mine || !theirs) {
        return false;
    }
    // For an https tab on a.example port 8443, another host passes here at once, while a.example
    // itself passes with TLS on 8443 and fails on 443 or without TLS.
    if (*theirs != Host::read(url::serialize(mine->host))) {
        return true;
    }
    return port == mine->port && tls == (mine->scheme == "https");
}

std::expected<Embedding, Error> embedding(const WebUrl& address,
                                          const std::optional<Fingerprint>& pin, bool pinning) {
    if (address.url().scheme != "https") {
        // A pin without https is refused rather than dropped, so the caller learns that it cannot
        // apply.
        if (pin) {
            return std::unexpected(Error::PinScheme);
        }
        return Embedding{};
    }
    if (!pinning) {
        return std::unexpected(Error::PinningUnavailable);
    }
    auto origin = PinnedOrigin::parse(address.serialization());
    if (const auto* e = std::get_if<OriginError>(&origin)) {
        return std::unexpected(error_of(*e));
    }
    Embedding e;
    e.kind = Embedding::Kind::Secure;
    e.origin = std::get<PinnedOrigin>(origin);
    if (pin) {
        e.pin = Pin{*e.origin, *pin};
    }
    return e;
}

}  // namespace pelko_desktop::web_view
