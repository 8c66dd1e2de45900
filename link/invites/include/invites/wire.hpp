#pragma once

// The records both sides of the mesh exchange as JSON lines: the enrolment
// request and its reply on the hub's port 444, and the notice of the hub's
// next address on its port 445. Each line is one compact JSON object and a
// line feed; readers take the line without its line feed and ignore members
// they do not know.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/address.hpp"
#include "tunnel/keys.hpp"

namespace pelko::link::invites {

// The mesh ports of the hub.
inline constexpr std::uint16_t stream_port = 443;
inline constexpr std::uint16_t enrol_port = 444;
inline constexpr std::uint16_t notice_port = 445;

// The longest enrolment request the hub reads, line feed included.
inline constexpr std::size_t longest_enrol_request = 1024;

// On joining, the device's own new key; on renewal, its next key.
struct EnrolRequest {
    tunnel::DeviceKey key;

    std::string line() const;
    // Nothing unless an object whose "key" is a device key text.
    static std::optional<EnrolRequest> parse(std::string_view line);
};

struct EnrolReply {
    bool ok = false;
    // Given on joining and on promotion; zero when a next key was only
    // registered (left out of the line).
    std::chrono::system_clock::time_point expires{};
    std::string code;  // the refusal's code when ok is false

    std::string line() const;
    // Nothing unless an object with a boolean "ok" (and, when present, a
    // time "expires" and a text "code").
    static std::optional<EnrolReply> parse(std::string_view line);
};

struct Notice {
    // The hub's address text on its next relay; empty when none is announced
    // (then the line is "{}").
    tunnel::Address next_hub;

    std::string line() const;
    static std::optional<Notice> parse(std::string_view line);
};

}  // namespace pelko::link::invites
