#include "fleet/builds/private_keys.hpp"

#include <algorithm>
#include <array>

#include "encoding/base64.hpp"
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

// A PEM or RFC 4716 begin line that names a private or secret key.
bool names_private_key(std::string_view text) {
    const bool begins = has(text, "-----BEGIN") || has(text, "---- BEGIN SSH2");
    return begins && (has(text, "PRIVATE KEY") || has(text, "SECRET KEY"));
}

// The first bytes of a key file in standard base64, as a file is carried
// in a variable or a setting: "-----BEGI", "---- BEGIN SSH2" and
// "PuTTY-User-Key-File-".
constexpr std::array<std::string_view, 3> kEncodedFileStarts = {
    "LS0tLS1CRUdJ", "LS0tLSBCRUdJTiBTU0gy", "UHVUVFktVXNlci1LZXktRmls"};
// How much of the run is decoded: more than any first line of those files.
constexpr std::size_t kEncodedWindow = 120;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Whether the text carries a private key file in base64: a run of base64
// that begins as such a file does and whose first line, decoded, names a
// private key. A public key or a certificate says so as well, and stays.
bool encodes_private_key(std::string_view text) {
    for (std::string_view start : kEncodedFileStarts) {
        for (std::size_t at = text.find(start); at != std::string_view::npos;
             at = text.find(start, at + 1)) {
            if (at > 0 && is_base64_char(text[at - 1])) {
                continue;
            }
            std::size_t end = at;
            while (end < text.size() && end - at < kEncodedWindow && is_base64_char(text[end])) {
                ++end;
            }
            std::string_view run = text.substr(at, (end - at) / 4 * 4);
            std::optional<std::string> decoded = encoding::base64::decode(run);
            // A window cut inside the padding of a short file.
            while (!decoded && run.size() > 4) {
                run.remove_suffix(4);
                decoded = encoding::base64::decode(run);
            }
            if (!decoded) {
                continue;
            }
            // The first line of a key file; a PuTTY key file always holds
            // a private key.
            const std::string_view first = std::string_view(*decoded).substr(
                0, std::min(decoded->find('\n'), decoded->size()));
            if (names_private_key(first) || first.starts_with("PuTTY-User-Key-File-")) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::uint16_t> opens(std::string_view text) {
    if (names_private_key(text) || has(text, "Private-Lines:") || encodes_private_key(text)) {
        return kFileLines;
    }
    if (has(text, "untrusted comment:") && has(text, "secret key")) {
        return kMinisignLines;
    }
    return std::nullopt;
}

bool opens_public(std::string_view text) {
    const bool begins = has(text, "-----BEGIN") || has(text, "---- BEGIN SSH2");
    return begins && !opens(text);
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

bool header_line(std::string_view line) {
    return std::any_of(kHeaderFields.begin(), kHeaderFields.end(), [&](std::string_view field) {
        return line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':';
    });
}

// A key file's own line: one of the header fields and its colon, or only
// key characters.
bool own_line(std::string_view line) {
    return header_line(line) || std::all_of(line.begin(), line.end(), is_key_character);
}

// An armor checksum: "=" and four characters.
constexpr std::size_t kChecksumChars = 5;

// What may stand after a key's line at the end of a logger's line: a
// quoted value's or a JSON string's end ("...", {"msg":"..."}, ["..."]).
constexpr std::string_view kClosers = " \t\"'`}]),";
// Where a logger glues its value to its prefix (msg=, msg=", "msg":", app |,
// [cmd], INFO:), beside the blanks between words.
constexpr std::string_view kGlue = " \t=:|>\"'`[]({)";

bool glue_before(std::string_view text, std::size_t at) {
    return at == 0 || kGlue.find(text[at - 1]) != std::string_view::npos;
}

// A key file's line inside a line of any shape that a logger, a runner or
// compose repeats on every line of the file, its prefix glued to it or
// quoting it, and what the logger adds after it (a closing quote, more
// fields); or the prefix alone, or an empty value, where the file has a
// blank line (msg=, msg="", "msg":"", app |), as the name before an empty
// value ends its value too. The key's line is a header field after glue, or
// key characters after glue that end the value or the line (as after a
// blank), or that, wherever they stand, no ordinary text holds: a body
// line's width, padding at their end (as a prefix glued with "=" also ends)
// or an armor checksum. Each place is looked at once.
bool in_any_shape(std::string_view line) {
    const std::size_t last = line.find_last_not_of(kClosers);
    if (last == std::string_view::npos || kGlue.find(line[last]) != std::string_view::npos) {
        return true;
    }
    for (std::size_t cut = 0; cut < line.size(); ++cut) {
        if (glue_before(line, cut) && header_line(line.substr(cut))) {
            return true;
        }
    }
    // Each run of key characters, from its end back.
    for (std::size_t stop = line.size(); stop > 0;) {
        if (!is_key_character(line[stop - 1])) {
            --stop;
            continue;
        }
        // Where the line or a quoted value ends, or a blank ends a value
        // glued to its name with "=" (msg=KEY caller=...).
        const bool line_or_quote_ends = stop > last || line[stop] == '"' || line[stop] == '\'';
        const bool blank_ends = line[stop] == ' ' || line[stop] == '\t';
        bool besides_padding = false;
        std::size_t from = stop;
        for (; from > 0 && is_key_character(line[from - 1]); --from) {
            const char c = line[from - 1];
            besides_padding = besides_padding || c != '=';
            if (!glue_before(line, from - 1)) {
                continue;
            }
            const std::size_t size = stop - from + 1;
            const bool value_ends =
                line_or_quote_ends || (blank_ends && from >= 2 && line[from - 2] == '=');
            if (value_ends ||
                std::find(kBodyWidths.begin(), kBodyWidths.end(), size) != kBodyWidths.end() ||
                (line[stop - 1] == '=' && besides_padding) ||
                (size == kChecksumChars && c == '=')) {
                return true;
            }
        }
        stop = from;
    }
    return false;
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
    return only_prefix || in_any_shape(line);
}

}  // namespace hub::fleet::builds::private_keys
