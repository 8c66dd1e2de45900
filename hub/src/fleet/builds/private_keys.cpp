#include "fleet/builds/private_keys.hpp"

#include <algorithm>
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

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A word of what runners, build steps and compose print before each line:
// a time (2027-01-02T09:22:01.1234567Z, 0.123), a step or a service with
// its number (#5, app-1), a sign (|, >), a name in brackets ([build]) or a
// label (remote:).
bool prefix_word(std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
           std::none_of(word.begin(), word.end(), is_letter_or_digit) ||
           (word.size() >= 2 && word.front() == '[' && word.back() == ']') ||
           (word.size() >= 2 && word.back() == ':');
}

// A key file's own line: one of the header fields and its colon, or only
// key characters.
bool own_line(std::string_view line) {
    for (std::string_view field : kHeaderFields) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
            return true;
        }
    }
    return std::all_of(line.begin(), line.end(), is_key_character);
}

}  // namespace

bool is_material(std::string_view text) {
    const std::string_view line = detail::trim(text);
    if (line.empty() || own_line(line)) {
        return true;
    }
    // The same after a prefix: what follows a blank is the key file's line,
    // or the prefix stands alone where the file has a blank line.
    bool only_prefix = true;
    for (std::size_t from = 0; from < line.size();) {
        const std::size_t blank = std::min(line.find_first_of(" \t", from), line.size());
        if (blank == line.size()) {
            only_prefix = only_prefix && prefix_word(line.substr(from));
            break;
        }
        only_prefix =
            only_prefix && (blank == from || prefix_word(line.substr(from, blank - from)));
        std::size_t next = blank;
        while (next < line.size() && is_blank(line[next])) {
            ++next;
        }
        if (own_line(line.substr(next))) {
            return true;
        }
        from = next;
    }
    return only_prefix;
}

}  // namespace hub::fleet::builds::private_keys
