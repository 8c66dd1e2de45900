#pragma once

// The hub's permitted devices: each device's mesh key, name, fixed link
// address, permission and expiry times and announced next key, and every
// key and address that has left the list, kept in devices.json and
// retired.json of the state folder.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "statedir/statedir.hpp"
#include "tunnel/keys.hpp"

namespace pelko::link::devices {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;
using tunnel::DeviceKey;

// An IPv6 address in the link mesh's unique-local prefix.
using Address = std::array<std::uint8_t, 16>;

// The mesh's prefix, fd50:454c:4b4f::/48: its first six bytes.
inline constexpr std::array<std::uint8_t, 6> prefix{0xfd, 0x50, 0x45, 0x4c, 0x4b, 0x4f};

// A key lives this long from its permission, and may be renewed in its last
// stretch only.
inline constexpr std::chrono::seconds key_life{15'552'000};
inline constexpr std::chrono::seconds renewal_window{2'592'000};

struct Device {
    DeviceKey key;
    std::string name;
    Address address{};
    Time permitted{};  // zero: none given
    Time expires{};    // zero: none given
    DeviceKey next_key;
};

struct Promotion {
    Device device;
    DeviceKey replaced;
};

// A refusal with its code, for operators and control clients.
struct Refusal {
    std::string code;
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A refusal of the store, or a failure of the state folder.
struct Error {
    std::variant<Refusal, statedir::Error> what;
    std::string text() const;
    const Refusal* refusal() const { return std::get_if<Refusal>(&what); }
};

template <class T>
using Result = std::expected<T, Error>;

// Nothing when the name is valid; the "bad_name" refusal otherwise.
std::optional<Refusal> valid_name(std::string_view name);

// The link address of a key: the prefix, then the first 10 bytes of the
// SHA-256 digest of a fixed label, a line feed and the key's text.
Address address_of(const DeviceKey& key);
std::string address_text(const Address& address);

// RFC 3339 in UTC with as many fractional digits as needed, up to nine.
std::string time_text(Time at);
std::optional<Time> parse_time(std::string_view text);

class Store {
  public:
    // Loads both files of the folder; missing files are empty lists.
    static Result<std::unique_ptr<Store>> open(const statedir::Dir& dir, Clock now);

    Result<Device> permit(Device device);
    Result<Device> revoke(const DeviceKey& key);
    Result<Device> renew(const DeviceKey& key, const DeviceKey& next);
    Result<std::optional<Promotion>> promote(const DeviceKey& key);
    std::optional<Address> address_of(const DeviceKey& key) const;
    std::size_t count() const;
    // By permission time, then by name in byte order.
    std::vector<Device> all() const;

    struct Retired {
        std::vector<DeviceKey> keys;
        std::vector<Address> addresses;
    };
    using List = std::map<DeviceKey, Device>;

  private:
    Store(const statedir::Dir& dir, Clock now) : dir_(&dir), now_(std::move(now)) {}
    Result<void> save(List list);
    Result<void> save_without(List list, Retired retired);

    const statedir::Dir* dir_;
    Clock now_;
    mutable std::shared_mutex mu_;
    List current_;
    Retired retired_;
};

}  // namespace pelko::link::devices
