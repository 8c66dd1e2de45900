#pragma once

// URLs as browsers read them (the WHATWG URL Standard): parsing with an
// optional base, which is also how a reference such as a redirect's Location
// is resolved; the host parser with IPv4 number forms, IPv6 and international
// names; the serialiser, node's URL getters and the origin.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/error.hpp"

namespace url {

enum class HostKind {
    Domain,  // ASCII, lower case, international labels in their xn-- form
    Ipv4,
    Ipv6,
    Opaque,  // the percent-encoded host of a scheme the standard does not know
    Empty,   // file URLs and some others have an empty host
};

struct Host {
    HostKind kind = HostKind::Empty;
    std::string name;  // Domain and Opaque
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;  // none when it is the scheme's default
    // A URL such as "mailto:a@b" or "data:,x" has one opaque path text;
    // others a list of segments.
    bool opaque_path = false;
    std::string opaque;
    std::vector<std::string> segments;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // http, https, ws, wss, ftp and file.
    bool special() const;

    // node's URL getters, each the same text.
    std::string href() const;
    std::string protocol() const;
    std::string host_text() const;  // "host:port", node's `host`
    std::string hostname() const;
    std::string port_text() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    // "https://example.com", default port left out, "null" for URLs without
    // a tuple origin; node's `origin`.
    std::string browser_origin() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses the text as an absolute URL, or as a reference against base when
// one is given (`new URL(text, base)`).
Result<Url> parse(std::string_view text, const Url* base = nullptr);

// A redirect's Location, or any other reference, resolved against base.
inline Result<Url> resolve(std::string_view reference, const Url& base) {
    return parse(reference, &base);
}

// The port of a special scheme when none is written: 80, 443, 80, 443, 21;
// nothing for file and others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The host parser alone; not_special picks the opaque host of other schemes.
Result<Host> parse_host(std::string_view text, bool not_special = false);
std::string serialize(const Host& host);

// The tuple origin, with the port always given.
struct Origin {
    std::string scheme;
    Host host;
    std::uint16_t port = 0;

    friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an http, https, ws, wss or ftp URL, its port the written one
// or the scheme's default; nothing for other URLs.
std::optional<Origin> origin(const Url& u);

// "https://example.com:443": the port always written out.
std::string serialize(const Origin& o);

}  // namespace url
