// Fingerprints, hosts and pinned origins, and the rule that answers a
// server's certificate from a tab's pin.

#include "web_view/trust.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include "url/url.hpp"

namespace pelko_desktop::web_view {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Takes 64 hexadecimal digits in a row, or 32 pairs joined by colons, in either case. text() gives
// the first form in lower case, so both inputs come out alike.
std::optional<Fingerprint> Fingerprint::from_str(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::string digits;
    if (text.find(':') != std::string_view::npos) {
        std::size_t parts = 0;
        std::size_t at = 0;
        for (;;) {
            const auto colon = text.find(':', at);
            const std::string_view part = text.substr(
                at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
            // Each part must be one whole pair: "ABC:D" fails although its digits add up. A colon
            // at the end leaves an empty last part, which fails here as well.
            if (part.size() != 2) {
                return std::nullopt;
            }
            digits.append(part);
            ++parts;
            if (colon == std::string_view::npos) {
                break;
            }
            at = colon + 1;
        }
        if (parts != 32) {
            return std::nullopt;
        }
    } else {
        digits = std::string(text);
    }
    if (digits.size() != 64) {
        return std::nullopt;
    }
    Fingerprint f;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // "a0" gives 10 * 16 + 0 = 160.
        f.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return f;
}

Fingerprint Fingerprint::of_certificate(std::string_view der) {
    Fingerprint f;
    ::SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), f.bytes_.data());
    return f;
}

std::string Fingerprint::text() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : bytes_) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Host Host::read(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string held(text);
    Host h;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, held.c_str(), &v4) == 1) {
        h.kind = Kind::Ip;
        h.family = AF_INET;
        // An IPv4 address fills only the first 4 bytes of `ip`; `family` tells it from an IPv6
        // address. Keeping bytes rather than text makes different spellings of one IPv6 address
        // the same.
        std::memcpy(h.ip.data(), &v4, 4);
        return h;
    }
    if (::inet_pton(AF_INET6, held.c_str(), &v6) == 1) {
        h.kind = Kind::Ip;
        h.family = AF_INET6;
        std::memcpy(h.ip.data(), &v6, 16);
        return h;
    }
    // One closing dot goes and ASCII letters are lowered, so "Host." and "host" give the same
    // name.
    if (text.ends_with('.')) {
        text.remove_suffix(1);
    }
    h.name = std::string(text);
    for (char& c : h.name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return h;
}

std::optional<Host> Host::of_challenge(std::string_view text) {
    std::string held(text);
    // parse_host takes an IPv6 address in brackets, but a challenge may name it bare: "::1"
    // becomes "[::1]". read() takes the brackets off again.
    if (held.find(':') != std::string::npos && !held.starts_with('[')) {
        held = "[" + held + "]";
    }
    auto parsed = url::parse_host(held);
    if (!parsed) {
        return std::nullopt;
    }
    // The same serialize and read steps as in PinnedOrigin::parse, so holds() compares two hosts
    // in one form.
    return read(url::serialize(*parsed));
}

Error error_of(OriginError e) {
    switch (e) {
        case OriginError::Unreadable:
            return Error::Url;
        case OriginError::Scheme:
            return Error::Scheme;
        case OriginError::Userinfo:
            return Error::Userinfo;
        case OriginError::NoHost:
            return Error::Host;
    }
    return Error::Url;
}

std::variant<PinnedOrigin, OriginError> PinnedOrigin::parse(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) {
        return OriginError::Unreadable;
    }
    if (parsed->scheme != "https") {
        return OriginError::Scheme;
    }
    if (!parsed->username.empty() || !parsed->password.empty()) {
        return OriginError::Userinfo;
    }
    if (!parsed->host) {
        return OriginError::NoHost;
    }
    // An address without a port counts as port 443, as rule() counts a challenge with port 0.
    return PinnedOrigin{Host::read(url::serialize(*parsed->host)), parsed->port.value_or(443)};
}

bool PinnedOrigin::holds(std::string_view challenge_host, std::uint16_t challenge_port) const {
    if (challenge_port != port) {
        return false;
    }
    const auto h = Host::of_challenge(challenge_host);
    // A challenge host that cannot be read matches no origin.
    return h && *h == host;
}

// A pin decides alone for its own origin: `trusted` is not called for a tab that has one, so a
// certificate the system trusts is still refused there when it differs from the pin.
Ruling rule(const std::optional<Pin>& pin, const std::optional<PinnedOrigin>& origin,
            const Presented& presented, const std::function<bool()>& trusted) {
    // The range is tested before the port is narrowed to 16 bits: 65979 would otherwise become 443
    // and could match an origin.
    if (presented.port < 0 || presented.port > 65535 || !presented.leaf ||
        !Host::of_challenge(presented.host)) {
        return {Answer::Refuse, std::nullopt};
    }
    const auto port = static_cast<std::uint16_t>(presented.port == 0 ? 443 : presented.port);
    if (pin) {
        // The pin says nothing about other origins, so the standard check answers for them.
        if (!pin->origin.holds(presented.host, port)) {
            return {Answer::Standard, std::nullopt};
        }
        if (*presented.leaf == pin->fingerprint) {
            return {Answer::Accept, std::nullopt};
        }
        return {Answer::Refuse, Mismatch{pin->fingerprint, *presented.leaf}};
    }
    if (trusted()) {
        return {Answer::Standard, std::nullopt};
    }
    // An untrusted certificate from elsewhere than the tab's own origin is refused without a
    // report. Only the tab's own origin yields Untrusted with the fingerprint presented.
    if (!origin || !origin->holds(presented.host, port)) {
        return {Answer::Refuse, std::nullopt};
    }
    return {Answer::Refuse, Untrusted{*presented.leaf}};
}

}  // namespace pelko_desktop::web_view
