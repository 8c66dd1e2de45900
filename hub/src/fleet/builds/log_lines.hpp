#pragma once

// Cleans the text builders report before anything keeps or shows it: log
// lines and failure reasons are read as a terminal would show them, in five
// ways, so that no control sequence or invisible character can hide a
// secret; private key blocks go whole, other secrets become "[redacted]",
// and lines are bounded in number and length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"

namespace hub::fleet::builds::log_lines {

inline constexpr std::string_view kMarker = "[redacted]";
// What a line that begins a private key block is kept as.
inline constexpr std::string_view kKeyBlockMarker = "[redacted: private key block]";
inline constexpr std::size_t kMaxLines = 1000;
inline constexpr std::size_t kLineBytes = 4096;
inline constexpr std::size_t kReasonChars = 200;
inline constexpr std::string_view kNoReason = "the builder reported a failure";
inline constexpr std::string_view kTooManyLines = "Send at most 1000 lines in one report.";

// A tab stays; every other control character (below U+0020, U+007F to
// U+009F) becomes a space.
char32_t printable(char32_t c);

// One reading with every secret span replaced by the marker: what the
// shared free-text redaction finds, private key material of build tools
// (also a key's body line printed alone, a key file in base64 and a JSON
// web key's private members), secrets on command lines, values named in
// markup, encodings and other languages' pairs, signed addresses, the
// tokens of published prefixes, cloud keys and signature values. A text
// with nothing to hide comes back unchanged. Inside a public key file's
// block (`in_public_block`) a key's body line is no secret.
std::string redact(std::string_view text, bool in_public_block = false);

// Five readings of one raw text, each made printable with backspaces drawn
// over: the plain one (every sequence removed, nothing left in its place)
// is the one kept; the other four (final letters and contents kept, with
// and without a space per removal, but colours taken away whole as every
// terminal draws them; colours alone removed; and the plain one with the
// controls a terminal draws nothing for left out instead of made spaces)
// only serve to find what the plain one would hide.
struct Readings {
    std::array<std::string, 5> texts;

    static Readings of(std::string_view raw);

    // The plain reading redacted, or the marker alone when another reading
    // shows a secret that the plain one's redaction would keep.
    std::string redacted(bool in_public_block = false) const;
};

// The key block a job's last report left open: how many more lines it may
// drop; none when no block is open.
using KeyBlock = std::optional<std::uint16_t>;

// How many more lines the public key file's block that is open may take
// (0: none is open). A job keeps no such block between its reports: one
// that a report leaves open ends with it, and the rest of its body is
// cleaned as any line is.
using PublicBlock = std::uint16_t;

struct Cleaned {
    std::vector<std::string> lines;  // to store, in order
    KeyBlock block;                  // after the last line
    PublicBlock public_block = 0;    // after the last line
};

// At most what is stored of a raw line (4096 bytes, at a character
// boundary), before anything reads it. A word the bound cuts through goes
// whole, unless it begins the line: what is left of a secret cut short no
// longer has the shape that tells it.
std::string_view bounded(std::string_view raw);

// What one line's readings tell, whatever key block is open: whether a
// reading closes a block, can be a line inside one, or opens one (and how
// many lines it may take), and the text to store when none of that
// applies (empty when it opens a block).
struct ReadLine {
    bool closes = false;
    bool material = false;
    std::optional<std::uint16_t> opens;
    std::string kept;
    // Whether it begins a public key file's block (a certificate, a public
    // key, a revocation list), and for a line that can lie inside one, the
    // text to store there.
    bool opens_public = false;
    std::optional<std::string> kept_in_public;
};

// Reads one report's lines, each cut to its bound first; this is where the
// cleaning's time goes, and it needs nothing of the job. More than 1000
// lines: the field error on "logLines", and nothing is read.
std::expected<std::vector<ReadLine>, api_errors::FieldError> read_all(
    const std::vector<std::string>& lines);

// The lines to store of a report read, given the block the job had open
// (and a public key file's block open before the first line). The body of
// a public key file's block is kept as it stands but for other secrets: its
// lines are public by their own begin line.
Cleaned clean_read(const std::vector<ReadLine>& lines, KeyBlock block,
                   PublicBlock public_block = 0);

// Cleans one report's lines, given the block the job had open: read_all,
// then clean_read.
std::expected<Cleaned, api_errors::FieldError> clean_all(const std::vector<std::string>& lines,
                                                         KeyBlock block,
                                                         PublicBlock public_block = 0);

// A failure reason to store: cleaned like a line, trimmed, cut to its first
// 200 characters; "the builder reported a failure" when nothing is left.
std::string reason(std::optional<std::string_view> text);

}  // namespace hub::fleet::builds::log_lines
