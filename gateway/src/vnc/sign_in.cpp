// The RFB greeting, security types 1, 2 and 30, and the initialisation.

#include "vnc/sign_in.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "secret.hpp"
#include "vnc/auth.hpp"
#include "vnc/requests.hpp"

namespace gateway::vnc::sign_in {

using boost::system::error_code;

namespace {

constexpr std::uint32_t reason_limit = 4096;
constexpr std::uint32_t name_limit = 65536;

asio::awaitable<bool> read_exact(tcp::socket& s, void* data, std::size_t n) {
    auto [ec, got] =
        co_await asio::async_read(s, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
    co_return !ec && got == n;
}

asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec && n == bytes.size();
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// Reads a 32-bit length and drops that many bytes.
asio::awaitable<std::expected<void, SignInError>> skip(tcp::socket& s, std::uint32_t limit) {
    std::array<std::uint8_t, 4> len{};
    if (!co_await read_exact(s, len.data(), 4)) {
        co_return std::unexpected(SignInError::Io);
    }
    std::uint32_t left = be32(len.data());
    if (left > limit) {
        co_return std::unexpected(SignInError::Invalid);
    }
    std::vector<std::uint8_t> buffer(8192);
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, buffer.size());
        if (!co_await read_exact(s, buffer.data(), n)) {
            co_return std::unexpected(SignInError::Io);
        }
        left -= static_cast<std::uint32_t>(n);
    }
    co_return std::expected<void, SignInError>{};
}

std::uint8_t security_type(Method m) {
    switch (m) {
        case Method::NoPassword:
            return 1;
        case Method::Password:
            return 2;
        case Method::Apple:
            return 30;
    }
    return 0;
}

std::expected<Method, SignInError> Offered::method(bool username_given, bool password_given) const {
    std::vector<Method> preference;
    if (username_given) {
        preference = {Method::Apple};
    } else if (password_given) {
        preference = {Method::Password, Method::Apple};
    } else {
        preference = {Method::NoPassword, Method::Password, Method::Apple};
    }
    for (auto m : preference) {
        for (auto t : types) {
            if (t == security_type(m)) {
                return m;
            }
        }
    }
    return std::unexpected(SignInError::NoMethod);
}

asio::awaitable<std::expected<Offered, SignInError>> offered(tcp::socket& stream) {
    std::array<std::uint8_t, 12> greeting{};
    if (!co_await read_exact(stream, greeting.data(), 12)) {
        co_return std::unexpected(SignInError::Io);
    }
    const std::string_view g(reinterpret_cast<const char*>(greeting.data()), 12);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (g.substr(0, 8) != "RFB 003." || !digit(g[8]) || !digit(g[9]) || !digit(g[10]) ||
        g[11] != '\n' || g.substr(8, 3) < "008") {
        co_return std::unexpected(SignInError::Version);
    }
    if (!co_await write_all(stream, "RFB 003.008\n")) {
        co_return std::unexpected(SignInError::Io);
    }
    std::uint8_t count = 0;
    if (!co_await read_exact(stream, &count, 1)) {
        co_return std::unexpected(SignInError::Io);
    }
    if (count == 0) {
        auto skipped = co_await skip(stream, reason_limit);
        if (!skipped) {
            co_return std::unexpected(skipped.error());
        }
        co_return std::unexpected(SignInError::Refused);
    }
    Offered out;
    out.types.resize(count);
    if (!co_await read_exact(stream, out.types.data(), count)) {
        co_return std::unexpected(SignInError::Io);
    }
    co_return out;
}

asio::awaitable<std::expected<ScreenSize, SignInError>> sign_in(tcp::socket& stream, Method method,
                                                                std::string_view username,
                                                                std::string_view password,
                                                                RandomSource random) {
    const char type = static_cast<char>(security_type(method));
    if (!co_await write_all(stream, std::string_view(&type, 1))) {
        co_return std::unexpected(SignInError::Io);
    }
    if (method == Method::Password) {
        std::array<std::uint8_t, 16> challenge{};
        if (!co_await read_exact(stream, challenge.data(), 16)) {
            co_return std::unexpected(SignInError::Io);
        }
        auto answer = auth::vnc_password_answer(challenge, password);
        if (!answer) {
            co_return std::unexpected(SignInError::Invalid);
        }
        const std::string_view bytes(reinterpret_cast<const char*>(answer->data()), 16);
        if (!co_await write_all(stream, bytes)) {
            co_return std::unexpected(SignInError::Io);
        }
    } else if (method == Method::Apple) {
        std::array<std::uint8_t, 4> head{};
        if (!co_await read_exact(stream, head.data(), 4)) {
            co_return std::unexpected(SignInError::Io);
        }
        auth::AppleChallenge challenge;
        challenge.generator = be16(head.data());
        const std::size_t length = be16(head.data() + 2);
        if (length < 128 || length > 512) {
            co_return std::unexpected(SignInError::Invalid);
        }
        challenge.prime.resize(length);
        challenge.server_key.resize(length);
        if (!co_await read_exact(stream, challenge.prime.data(), length) ||
            !co_await read_exact(stream, challenge.server_key.data(), length)) {
            co_return std::unexpected(SignInError::Io);
        }
        WipedBytes private_key(length);
        WipedBytes padding(128);
        random(std::span<std::uint8_t>(private_key.data(), length));
        random(std::span<std::uint8_t>(padding.data(), 128));
        auto answer = auth::apple_answer(challenge, username, password,
                                         std::span<const std::uint8_t>(private_key.data(), length),
                                         std::span<const std::uint8_t, 128>(padding.data(), 128));
        if (!answer) {
            co_return std::unexpected(answer.error() == auth::AuthError::TooLong
                                          ? SignInError::TooLong
                                          : SignInError::Invalid);
        }
        const bool sent = co_await write_all(stream, *answer);
        wipe(*answer);
        if (!sent) {
            co_return std::unexpected(SignInError::Io);
        }
    }
    std::array<std::uint8_t, 4> result{};
    if (!co_await read_exact(stream, result.data(), 4)) {
        co_return std::unexpected(SignInError::Io);
    }
    if (be32(result.data()) != 0) {
        co_await skip(stream, reason_limit);
        co_return std::unexpected(SignInError::Denied);
    }
    if (!co_await write_all(stream, std::string_view("\x01", 1))) {
        co_return std::unexpected(SignInError::Io);
    }
    std::array<std::uint8_t, 20> init{};
    if (!co_await read_exact(stream, init.data(), init.size())) {
        co_return std::unexpected(SignInError::Io);
    }
    auto name = co_await skip(stream, name_limit);
    if (!name) {
        co_return std::unexpected(name.error());
    }
    ScreenSize size{be16(init.data()), be16(init.data() + 2)};
    if (size.width < 1 || size.width > 8192 || size.height < 1 || size.height > 8192) {
        co_return std::unexpected(SignInError::Invalid);
    }
    const std::string setup = requests::pixel_format() + requests::encodings();
    if (!co_await write_all(stream, setup)) {
        co_return std::unexpected(SignInError::Io);
    }
    co_return size;
}

}  // namespace gateway::vnc::sign_in
