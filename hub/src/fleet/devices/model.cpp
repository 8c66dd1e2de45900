/*
 * Converts the inventory's small value types to and from text, and turns its errors into messages.
 * One table per enum drives both directions, so writing a value with `stored` and reading it back
 * through the matching `*_from_str` agree on the spelling. Hardware addresses are parsed into
 * bytes in one pass and then checked as a whole before a `MacAddress` is built. Parse failures
 * come back as values in `std::expected`, and the `describe` and `display` functions give their
 * wording.
 */
#include "fleet/devices/model.hpp"

#include <fmt/format.h>

#include <utility>

#include "text.hpp"

namespace hub::fleet::devices {

namespace {

// Compares whole words byte for byte, so "linux" is found but "Linux" and " linux" are not. `kind`
// plays no part in the search; it only names the sort of value in the error.
template <class E, std::size_t N>
std::expected<E, UnknownValue> parse_word(
    std::string_view kind, std::string_view text,
    const std::array<std::pair<E, std::string_view>, N>& table) {
    for (const auto& [value, word] : table) {
        if (word == text) {
            return value;
        }
    }
    return std::unexpected(UnknownValue{std::string(kind), std::string(text)});
}

// Gives an empty view for a value that has no row. The views point at string literals, so they
// stay valid after the call.
template <class E, std::size_t N>
std::string_view word_of(E value, const std::array<std::pair<E, std::string_view>, N>& table) {
    for (const auto& [v, word] : table) {
        if (v == value) {
            return word;
        }
    }
    return {};
}

// A new enumerator needs a row in its table and a larger array size; without the row, writing it
// gives an empty word and reading its word fails.
constexpr std::array<std::pair<OperatingSystem, std::string_view>, 4> kOs{{
    {OperatingSystem::Linux, "linux"},
    {OperatingSystem::Macos, "macos"},
    {OperatingSystem::Windows, "windows"},
    {OperatingSystem::Other, "other"},
}};
constexpr std::array<std::pair<SshAuth, std::string_view>, 2> kAuth{{
    {SshAuth::Password, "password"},
    {SshAuth::PrivateKey, "private_key"},
}};
constexpr std::array<std::pair<RdpSecurity, std::string_view>, 6> kSecurity{{
    {RdpSecurity::Any, "any"},
    {RdpSecurity::Nla, "nla"},
    {RdpSecurity::NlaExt, "nla_ext"},
    {RdpSecurity::Tls, "tls"},
    {RdpSecurity::Vmconnect, "vmconnect"},
    {RdpSecurity::Rdp, "rdp"},
}};
constexpr std::array<std::pair<ResizeMethod, std::string_view>, 2> kResize{{
    {ResizeMethod::DisplayUpdate, "display_update"},
    {ResizeMethod::Reconnect, "reconnect"},
}};
constexpr std::array<std::pair<MetricsSource, std::string_view>, 3> kSource{{
    {MetricsSource::None, "none"},
    {MetricsSource::Ssh, "ssh"},
    {MetricsSource::Agent, "agent"},
}};

}  // namespace

std::string describe(const UnknownValue& e) {
    return fmt::format("unknown {} '{}'", e.kind, e.text);
}

std::string_view stored(OperatingSystem v) {
    return word_of(v, kOs);
}
std::string_view stored(SshAuth v) {
    return word_of(v, kAuth);
}
std::string_view stored(RdpSecurity v) {
    return word_of(v, kSecurity);
}
std::string_view stored(ResizeMethod v) {
    return word_of(v, kResize);
}
std::string_view stored(MetricsSource v) {
    return word_of(v, kSource);
}

std::expected<OperatingSystem, UnknownValue> operating_system_from_str(std::string_view text) {
    return parse_word("operating system", text, kOs);
}
std::expected<SshAuth, UnknownValue> ssh_auth_from_str(std::string_view text) {
    return parse_word("ssh auth", text, kAuth);
}
std::expected<RdpSecurity, UnknownValue> rdp_security_from_str(std::string_view text) {
    return parse_word("rdp security", text, kSecurity);
}
std::expected<ResizeMethod, UnknownValue> resize_method_from_str(std::string_view text) {
    return parse_word("rdp resize method", text, kResize);
}
std::expected<MetricsSource, UnknownValue> metrics_source_from_str(std::string_view text) {
    return parse_word("metrics source", text, kSource);
}

std::string_view display(MacAddressError e) {
    switch (e) {
        case MacAddressError::Malformed:
            return "a hardware address is six pairs of hex digits, such as aa:bb:cc:dd:ee:ff";
        case MacAddressError::AllZero:
            return "the all-zero address is not a network card";
        case MacAddressError::Group:
            return "a group address (multicast or broadcast) is not one network card";
    }
    return {};
}

std::expected<MacAddress, MacAddressError> MacAddress::from_str(std::string_view text) {
    // The separator is chosen once for the whole text. In "aa:bb-cc" the colon wins, so "bb-cc"
    // becomes one piece and is refused for its length.
    const char separator = text.find(':') != std::string_view::npos ? ':' : '-';
    std::array<std::uint8_t, 6> bytes{};
    std::size_t part = 0;
    std::size_t at = 0;
    while (true) {
        // `find` gives `npos` after the last separator; the `min` turns that into the end of the
        // text.
        const std::size_t end = std::min(text.find(separator, at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        // Testing `part` before the store below keeps a seventh pair from being written past the
        // array. Empty text also ends here, as its only piece has no characters.
        if (part == 6 || piece.size() != 2) {
            return std::unexpected(MacAddressError::Malformed);
        }
        const int high = text::hex_value(piece[0]);
        const int low = text::hex_value(piece[1]);
        if (high < 0 || low < 0) {
            return std::unexpected(MacAddressError::Malformed);
        }
        // "ab" gives 10 * 16 + 11 = 171.
        bytes[part++] = static_cast<std::uint8_t>(high * 16 + low);
        if (end == text.size()) {
            break;
        }
        // After a trailing separator this equals the text's size, which `substr` allows; the next
        // piece is then empty and refused.
        at = end + 1;
    }
    if (part != 6) {
        return std::unexpected(MacAddressError::Malformed);
    }
    bool all_zero = true;
    for (std::uint8_t b : bytes) {
        all_zero = all_zero && b == 0;
    }
    if (all_zero) {
        return std::unexpected(MacAddressError::AllZero);
    }
    // The lowest bit of the first byte marks a group address: 01 has it set and so has the ff of
    // broadcast, while aa does not.
    if ((bytes[0] & 1U) != 0) {
        return std::unexpected(MacAddressError::Group);
    }
    return MacAddress(bytes);
}

std::string MacAddress::to_string() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes_[0], bytes_[1], bytes_[2],
                       bytes_[3], bytes_[4], bytes_[5]);
}

// An empty result has two causes, no new host or a new host that is not an IP literal; look at
// `host` to tell them apart.
std::optional<IpAddr> DeviceChange::ip() const {
    if (!host) {
        return std::nullopt;
    }
    return scalars::parse_ip(*host);
}

std::string describe(const Missing& m) {
    if (const DeviceId* d = std::get_if<DeviceId>(&m.what)) {
        return "device " + d->to_string();
    }
    return "site " + std::get<SiteId>(m.what).to_string();
}

std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::NotFound:
            // Needs `missing` to be set, as `Error::not_found` does; a `NotFound` error built by
            // hand must fill it too.
            return describe(*e.missing) + " not found";
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.problems);
    }
    return {};
}

}  // namespace hub::fleet::devices
