#pragma once

// Recognises the lines of private key files in builder text by the markers
// of their formats (PEM, RFC 4716, PuTTY, OpenPGP armor, minisign), so that
// a key a build step printed is dropped whole, over several lines and
// several reports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::fleet::builds::private_keys {

// The most lines a key file's block takes after its opening line, and the
// one key line after a minisign secret key comment.
inline constexpr std::uint16_t kFileLines = 200;
inline constexpr std::uint16_t kMinisignLines = 1;

// The widths at which key files wrap their body: 64 characters of standard
// base64 in PEM, OpenPGP armor and PuTTY files, 70 in OpenSSH's.
inline constexpr std::array<std::size_t, 2> kBodyWidths = {64, 70};

// The number of further lines the key block this text begins may take, or
// none when it begins none.
std::optional<std::uint16_t> opens(std::string_view text);

// Whether the text begins a public key file's block: a PEM or RFC 4716
// begin line that names no private or secret key (a certificate, a public
// key, a certificate request, a revocation list, a signature).
bool opens_public(std::string_view text);

// Whether the text ends a key block (any end boundary, whatever key it names).
bool closes(std::string_view text);

// Whether the text can be a line inside a key block: blank, a header field
// of the formats above, or only base64 and base64url characters; also
// after a prefix that a runner, a build step or compose prints before each
// line (2027-01-02T09:22:01.1234567Z, #5 0.123, app-1  |, [build], remote:), or
// that prefix alone; and inside a logger's line of any shape, glued to its
// prefix or quoted and followed by more (time="..." level=info msg="...",
// msg=..., {"msg":"...","ts":1}, app  |), or that line's prefix alone or
// its empty value.
bool is_material(std::string_view text);

}  // namespace hub::fleet::builds::private_keys
