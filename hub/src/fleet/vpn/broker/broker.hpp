#pragma once

// The hub's one client of the VPN broker's Unix socket: one request line and
// one reply line per connection, one call at a time in the whole hub (the
// turn that every copy of the client shares), and every reply buffer wiped
// before it is freed.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fleet/vpn/broker/records.hpp"
#include "fleet/vpn/error.hpp"
#include "json/value.hpp"
#include "runtime/turn.hpp"

namespace hub::fleet::vpn::broker {

// How long a call waits for the turn, how long one exchange may take, and
// how long the broker is given to close after its reply.
struct Limits {
    std::chrono::steady_clock::duration turn_wait = std::chrono::seconds(20);
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(65);
    std::chrono::steady_clock::duration drain = std::chrono::seconds(2);
};

inline constexpr std::size_t kReplyBuffer = 65'537;
inline constexpr std::size_t kLongestReply = 65'536;
inline constexpr std::size_t kDrainBuffer = 512;
inline constexpr std::size_t kDetailLimit = 160;

// The request members besides "verb", and the verb.
struct Request {
    std::string verb;
    json::Object members;
};

// The compact line, members in ascending byte order of their keys, ended by
// a line feed.
std::string request_line(const Request& request);

// Bytes that are overwritten with zeros, over their whole allocation,
// before they are freed: a reply may carry a pre-auth key.
class Wiped {
  public:
    explicit Wiped(std::size_t size = 0) : bytes_(size, 0) {}
    Wiped(Wiped&& other) noexcept : bytes_(std::move(other.bytes_)), used_(other.used_) {
        other.used_ = 0;
    }
    Wiped& operator=(Wiped&& other) noexcept;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> used() const { return {bytes_.data(), used_}; }
    void set_used(std::size_t n) { used_ = n; }
    void wipe();

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// A reply envelope that says the broker did what was asked: its document,
// wiped when it goes, and its value inside it.
class Envelope {
  public:
    explicit Envelope(json::Value document);
    Envelope(Envelope&&) noexcept;
    Envelope& operator=(Envelope&&) = delete;
    ~Envelope();
    const json::Value& value() const { return *value_; }

  private:
    json::Value document_;
    const json::Value* value_ = nullptr;
};

// The envelope of a success, or the failure it says (`BrokerRefused`,
// `BrokerUnreadable`).
std::expected<Envelope, Error> read_envelope(std::span<const std::uint8_t> bytes);

// The reply's value read as T, or the failure its envelope says.
template <class T>
std::expected<T, Error> parse_reply(std::span<const std::uint8_t> bytes) {
    auto envelope = read_envelope(bytes);
    if (!envelope) {
        return std::unexpected(envelope.error());
    }
    auto value = Reader<T>::read(envelope->value());
    if (!value) {
        return std::unexpected(Error::of(Error::Kind::BrokerUnreadable));
    }
    return std::move(*value);
}

class Broker {
  public:
    // A client of the socket at `path` with a fresh, free turn; the socket
    // is not touched.
    static Broker make(std::filesystem::path path, Limits limits = {});

    // Waits for the turn (at most `turn_wait`), then exchanges.
    template <class T>
    boost::asio::awaitable<std::expected<T, Error>> call(Request request) const {
        auto held = co_await turn_.take(limits_.turn_wait);
        if (!held) {
            co_return std::unexpected(Error::of(Error::Kind::BrokerBusy));
        }
        auto exchanging = call_holding(std::move(request));
        auto reply = co_await std::move(exchanging);
        if (!reply) {
            co_return std::unexpected(reply.error());
        }
        co_return parse_reply<T>(reply->used());
    }

    // The broker's nodes and policy sites, only when the turn is free now.
    boost::asio::awaitable<std::expected<BrokerView, Error>> nodes_if_free() const;

    const std::filesystem::path& path() const { return path_; }
    const runtime::Turn& turn() const { return turn_; }

  private:
    Broker(std::filesystem::path path, Limits limits, uid_t uid)
        : path_(std::move(path)), limits_(limits), uid_(uid) {}

    // One connection's reply line, the turn held: connect, write, read,
    // then give the broker a moment to close.
    boost::asio::awaitable<std::expected<Wiped, Error>> call_holding(Request request) const;

    std::filesystem::path path_;
    runtime::Turn turn_;
    Limits limits_;
    uid_t uid_ = 0;
};

// What the schema holds: the hub's one client, or none when no broker
// socket is configured.
struct Configured {
    std::optional<Broker> broker;
};

}  // namespace hub::fleet::vpn::broker
