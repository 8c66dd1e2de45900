#pragma once

// The hub's client of the link agent's control socket: for each call one new
// connection, proven the hub's own, one request line written and one reply
// line read, all within one deadline.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "fleet/link/error.hpp"
#include "fleet/link/wire.hpp"

namespace hub::fleet::link::socket {

namespace asio = boost::asio;

// The whole of one call: the ownership check, connecting, writing and
// reading the reply.
inline constexpr std::chrono::seconds call_limit{5};
// The reply buffer starts here and doubles up to room for a reply of 1 MiB
// and its line feed.
inline constexpr std::size_t first_size = 8192;
inline constexpr std::size_t longest_reply = 1'048'576;
inline constexpr std::size_t last_size = longest_reply + 1;

inline constexpr std::string_view peer_reason = "the socket's process runs as another user";

// Bytes that are overwritten with zeros, over their whole allocation, before
// they are freed on any path: a reply may carry an invite.
class Buffer {
  public:
    Buffer() = default;
    // `size` zero bytes, none of them in use yet.
    explicit Buffer(std::size_t size) : bytes_(size, 0) {}
    ~Buffer() { wipe(); }
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::size_t size() const { return bytes_.size(); }
    std::uint8_t* data() { return bytes_.data(); }
    // The bytes in use: the reply.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), used_}; }
    void set_used(std::size_t n) { used_ = n; }

    // Zeroes everything and frees it.
    void wipe();

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// A new buffer of `size` zero bytes with `bytes` (never more than `size`)
// copied to its start; the caller wipes the old one.
Buffer grown(std::span<const std::uint8_t> bytes, std::size_t size);

// The control socket as one API operation sees it; it holds no connection.
struct Control {
    std::filesystem::path path;
    uid_t uid = 0;
    // Tests shorten it; the hub never changes it.
    std::chrono::steady_clock::duration limit = call_limit;

    // The socket at `path` for the hub's effective user.
    static Control of(std::filesystem::path path);

    // One request and its decoded reply, the parsing after the deadline.
    template <class T>
    asio::awaitable<std::expected<T, Error>> call(wire::Request request) const {
        auto reply = co_await within_limit(request);
        if (!reply) {
            co_return std::unexpected(reply.error());
        }
        auto parsed = wire::parse_reply<T>(reply->bytes());
        reply->wipe();
        co_return parsed;
    }

    // The connection work of one call: the reply line without its line feed.
    asio::awaitable<std::expected<Buffer, Error>> exchange(wire::Request request) const;

  private:
    asio::awaitable<std::expected<Buffer, Error>> within_limit(wire::Request request) const;
};

}  // namespace hub::fleet::link::socket
