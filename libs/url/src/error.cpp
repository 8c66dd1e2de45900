/*
 * Turns an error kind into a fixed English sentence: display returns a view of a string literal,
 * and describe copies that text into a string the caller owns.
 */
#include "url/error.hpp"

namespace url {

std::string_view display(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidUtf8:
            return "the address is not valid UTF-8";
        case ErrorKind::MissingScheme:
            return "the address has no scheme";
        case ErrorKind::MissingHost:
            return "the address has no host";
        case ErrorKind::ForbiddenHost:
            return "the host of the address holds a character a host cannot hold";
        case ErrorKind::InvalidDomain:
            return "the host of the address is not a valid domain name";
        case ErrorKind::InvalidIpv4:
            return "the host of the address is not a valid IPv4 address";
        case ErrorKind::InvalidIpv6:
            return "the host of the address is not a valid IPv6 address";
        case ErrorKind::InvalidPort:
            return "the port of the address is not a number from 0 to 65535";
    }
    // Reached only when kind holds a value outside the enumerators; the switch has no default, so
    // a compiler can warn when a new kind lacks its text.
    return "the address is not valid";
}

std::string describe(const Error& e) {
    return std::string(display(e.kind));
}

}  // namespace url
