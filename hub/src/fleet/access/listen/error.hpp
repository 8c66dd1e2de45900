#pragma once

// The start-up failures of the hub's network entrance. Each carries only
// what its text shows: an address, a path, and the kind of an I/O failure,
// never the operating system's own message.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <variant>

namespace hub::fleet::access::listen {

namespace asio = boost::asio;

// The short lower-case description of an I/O failure's kind ("address in
// use", "permission denied", "not found", ...).
std::string io_kind(const boost::system::error_code& ec);

struct Error {
    enum class Kind {
        Listen,            // endpoint, io
        Unspecified,       // address
        Public,            // address
        PlainNotLoopback,  // address
        Certificate,       // detail: the certificate fault's text
        TlsRefused,        //
        LinkFolder,        // path
        LinkNotSocket,     // path
        LinkSocketFailed,  // path, io
    };
    Kind kind;
    asio::ip::tcp::endpoint endpoint{};
    asio::ip::address address{};
    std::string path{};
    std::string io{};      // the I/O kind's description
    std::string detail{};  // the embedded fault's text
};

std::string to_string(const Error& error);

}  // namespace hub::fleet::access::listen
