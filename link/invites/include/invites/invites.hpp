#pragma once

// Single-use invites: an invite's text (the hub's mesh address and a random
// code), the temporary mesh key both sides derive from the code, and the
// hub's store of open invites in invites.json, which holds no code.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devices/devices.hpp"
#include "redacted/redacted.hpp"
#include "statedir/statedir.hpp"
#include "tunnel/address.hpp"
#include "tunnel/keys.hpp"

namespace pelko::link::invites {

using Time = std::chrono::system_clock::time_point;
using tunnel::DeviceKey;
using Refusal = devices::Refusal;
using Error = devices::Error;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view prefix = "pelko-invite.1.";
inline constexpr std::chrono::seconds invite_life{900};

// The hub's address and the code: secret as a whole.
class Invite : public redacted::Secret {
  public:
    Invite() = default;
    Invite(tunnel::Address hub, std::array<std::uint8_t, 16> code);
    ~Invite();
    Invite(Invite&&) noexcept = default;
    Invite& operator=(Invite&&) noexcept = default;

    // The "bad_invite" refusal for anything but an invite's text; white
    // space around it is dropped.
    static std::expected<Invite, Refusal> parse(std::string_view text);
    std::string reveal() const;
    tunnel::PrivateKey temporary_key() const;
    const tunnel::Address& hub() const { return hub_; }

  private:
    tunnel::Address hub_;
    std::array<std::uint8_t, 16> code_{};
};

struct Record {
    DeviceKey key;  // the temporary key's public key
    std::string name;
    Time expires{};
};

// An invite's id: the fingerprint of its temporary key.
std::string id_of(const Record& record);

// Fills the bytes from a cryptographic source; false when it fails.
using Random = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> bytes);

// RFC 3339 in the local offset, as invites.json and the verbs show times.
std::string local_time_text(Time at);

class Store {
  public:
    static Result<std::unique_ptr<Store>> open(const statedir::Dir& dir);

    struct Made {
        Invite invite;
        Record record;
    };
    Result<Made> make(const tunnel::Address& hub, std::string_view name, Time now,
                      const Random& random);
    bool admits(Time now, const DeviceKey& key) const;
    Result<Record> use(Time now, const DeviceKey& key);
    Result<void> cancel(std::string_view id, Time now);
    std::vector<Record> all(Time now) const;

  private:
    using Book = std::map<DeviceKey, Record>;
    explicit Store(const statedir::Dir& dir) : dir_(&dir) {}
    Result<void> save(Book book);

    const statedir::Dir* dir_;
    mutable std::mutex mu_;
    Book current_;
};

}  // namespace pelko::link::invites
