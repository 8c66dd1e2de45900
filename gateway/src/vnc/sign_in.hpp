#pragma once

// The RFB 3.8 client's opening on a connected stream: the greeting and the
// security offer, the choice of security type, the sign-in itself and the
// initialisation that gives the device's screen size.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace gateway::vnc::sign_in {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class Method { NoPassword, Password, Apple };

enum class SignInError { Io, Version, Refused, NoMethod, Denied, TooLong, Invalid };

struct Offered {
    std::vector<std::uint8_t> types;

    std::expected<Method, SignInError> method(bool username_given, bool password_given) const;
};

struct ScreenSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Fills the buffer with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

asio::awaitable<std::expected<Offered, SignInError>> offered(tcp::socket& stream);

asio::awaitable<std::expected<ScreenSize, SignInError>> sign_in(tcp::socket& stream, Method method,
                                                                std::string_view username,
                                                                std::string_view password,
                                                                RandomSource random);

std::uint8_t security_type(Method m);

}  // namespace gateway::vnc::sign_in
