#pragma once

// Reading a DNS answer message ourselves: the records of the asked type,
// their data, and the texts an expected value is compared with.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hub::fleet::checks::probe::dns {

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
}  // namespace type

struct Address4 {
    std::array<std::uint8_t, 4> bytes;
};
struct Address6 {
    std::array<std::uint8_t, 16> bytes;
};
// CNAME, NS and PTR data: one name in presentation form.
struct Name {
    std::string name;
};
struct Mx {
    std::uint16_t preference = 0;
    std::string exchange;
};
struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
};
struct Txt {
    std::vector<std::string> strings;  // the bytes as sent
};
struct Other {};

using RecordData = std::variant<Address4, Address6, Name, Mx, Srv, Txt, Other>;

// The data of the answer records of `asked` type, in answer order (a CNAME
// the server puts in front is left out unless CNAME was asked). Nothing when
// the message or one of those records is malformed.
std::optional<std::vector<RecordData>> walk(std::span<const std::uint8_t> message,
                                            std::uint16_t asked);

// Trailing dots removed and ASCII letters lower-cased; nothing else.
std::string normal(std::string_view text);

// The texts one record may be expected as, each in normal form.
std::vector<std::string> spellings(const RecordData& data);

}  // namespace hub::fleet::checks::probe::dns
