#pragma once

// The one error of the URL parser: why a text is no URL, as a browser would
// refuse it.

#include <expected>
#include <string>
#include <string_view>

namespace url {

enum class ErrorKind {
    InvalidUtf8,    // the text is not UTF-8
    MissingScheme,  // no scheme, and no base to resolve against
    MissingHost,    // a web address with an empty host, or user info and no host
    ForbiddenHost,  // the host holds a character no host may hold
    InvalidDomain,  // the host is no valid international domain name
    InvalidIpv4,    // the host ends in a number but is no IPv4 address
    InvalidIpv6,    // the bracketed host is no IPv6 address
    InvalidPort,    // the port is not digits, or above 65535
};

struct Error {
    ErrorKind kind = ErrorKind::MissingScheme;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The fixed text of a kind, e.g. "the address has no host".
std::string_view display(ErrorKind kind);
std::string describe(const Error& e);

}  // namespace url
