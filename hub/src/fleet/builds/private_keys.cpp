#include "fleet/builds/private_keys.hpp"

#include <array>

#include "fleet/builds/detail/utf8.hpp"

namespace hub::fleet::builds::private_keys {

namespace {

bool has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The header fields that may stand inside a key block: encrypted PEM, the
// OpenPGP armor headers and those of PuTTY key files.
constexpr std::array<std::string_view, 14> kHeaderFields = {
    "Proc-Type",
    "DEK-Info",
    "Version",
    "Comment",
    "Hash",
    "Charset",
    "Encryption",
    "Public-Lines",
    "Private-Lines",
    "Key-Derivation",
    "Argon2-Memory",
    "Argon2-Passes",
    "Argon2-Parallelism",
    "Argon2-Salt",
};

bool is_key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '_' || c == '-';
}

}  // namespace

std::optional<std::uint16_t> opens(std::string_view text) {
    const bool begins = has(text, "-----BEGIN") || has(text, "---- BEGIN SSH2");
    if (begins && (has(text, "PRIVATE KEY") || has(text, "SECRET KEY"))) {
        return kFileLines;
    }
    if (has(text, "Private-Lines:")) {
        return kFileLines;
    }
    if (has(text, "untrusted comment:") && has(text, "secret key")) {
        return kMinisignLines;
    }
    return std::nullopt;
}

bool closes(std::string_view text) {
    return has(text, "-----END") || has(text, "---- END") || has(text, "Private-MAC:");
}

bool is_material(std::string_view text) {
    const std::string_view line = detail::trim(text);
    if (line.empty()) {
        return true;
    }
    for (std::string_view field : kHeaderFields) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
            return true;
        }
    }
    for (char c : line) {
        if (!is_key_character(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace hub::fleet::builds::private_keys
