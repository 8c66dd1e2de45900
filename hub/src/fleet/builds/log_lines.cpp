#include "fleet/builds/log_lines.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "fleet/builds/command_options.hpp"
#include "fleet/builds/detail/utf8.hpp"
#include "fleet/builds/digests.hpp"
#include "fleet/builds/hidden_text.hpp"
#include "fleet/builds/named_values.hpp"
#include "fleet/builds/private_keys.hpp"
#include "fleet/builds/published_tokens.hpp"
#include "fleet/events/redaction/names.hpp"
#include "fleet/events/redaction/text.hpp"
#include "text.hpp"

namespace hub::fleet::builds::log_lines {

namespace {

// "untrusted comment:" in standard base64, and the first bytes in it of a
// minisign secret key (scrypt-encrypted, and unencrypted) and of an OpenSSH
// private key ("openssh-key-v1").
constexpr std::string_view kMinisignCommentBase64 = "dW50cnVzdGVkIGNvbW1lbnQ6";
constexpr std::array<std::string_view, 3> kSecretKeyPrefixes = {"RWRTY0Iy", "RWQAAEIy",
                                                                "b3BlbnNzaC1rZXktdjE"};
constexpr std::string_view kMinisignComment = "untrusted comment:";
// How much of a base64 run is decoded to look at a minisign comment.
constexpr std::size_t kBase64Window = 120;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// At the start of the text, or after a character that cannot be part of the
// same base64 run.
bool starts_run(std::string_view text, std::size_t at) {
    return at == 0 || !is_base64_char(text[at - 1]);
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard base64 of a length that is a multiple of 4, with canonical
// padding and no stray bits; none for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::size_t pad = 0;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[at + k];
            if (c == '=') {
                if (!last || k < 2) {
                    return std::nullopt;
                }
                ++pad;
                bits <<= 6;
                continue;
            }
            const int v = base64_value(c);
            if (v < 0 || pad > 0) {
                return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((bits >> 16) & 0xff));
        if (pad < 2) {
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(bits & 0xff));
        }
    }
    return out;
}

// Every encoded minisign comment must decode to a public key's comment.
bool hides_encoded_key(std::string_view text) {
    for (std::size_t at = text.find(kMinisignCommentBase64); at != std::string_view::npos;
         at = text.find(kMinisignCommentBase64, at + 1)) {
        if (!starts_run(text, at)) {
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && end - at < kBase64Window && is_base64_char(text[end])) {
            ++end;
        }
        const std::size_t length = (end - at) / 4 * 4;
        auto decoded = decode_base64(text.substr(at, length));
        if (!decoded) {
            return true;
        }
        std::string_view first_line = *decoded;
        first_line = first_line.substr(0, first_line.find('\n'));
        if (first_line.ends_with('\r')) {
            first_line.remove_suffix(1);
        }
        // Broken UTF-8 becomes U+FFFD, which no key word holds, so the words
        // are looked for in the bytes as they are.
        if (first_line.find("public key") == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool holds_raw_secret_key(std::string_view text) {
    for (std::string_view prefix : kSecretKeyPrefixes) {
        for (std::size_t at = text.find(prefix); at != std::string_view::npos;
             at = text.find(prefix, at + 1)) {
            if (starts_run(text, at)) {
                return true;
            }
        }
    }
    return false;
}

bool is_hex(char c) {
    return hub::text::hex_value(c) >= 0;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where a minisign public key comment's key words end in a colon followed by
// a key id: the colon's position.
std::optional<std::size_t> public_key_colon(std::string_view text) {
    if (text.find(kMinisignComment) == std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view words = "public key:";
    const std::size_t at = text.find(words);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colon = at + words.size() - 1;
    std::size_t k = colon + 1;
    while (k < text.size() && text[k] == ' ') {
        ++k;
    }
    const std::size_t digits = k;
    while (k < text.size() && is_hex(text[k])) {
        ++k;
    }
    if (k == digits) {
        return std::nullopt;
    }
    if (k < text.size()) {
        std::size_t next = k;
        auto c = hub::text::next_code_point(text, next);
        if (!c || !hub::text::is_white_space(*c)) {
            return std::nullopt;
        }
    }
    return colon;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// The end of a signature value that begins at `from`.
std::size_t value_end(std::string_view lower, std::size_t from) {
    std::size_t k = from;
    while (k < lower.size()) {
        const char c = lower[k];
        if (is_ascii_space(c) || c == '"' || c == '\'' || c == '&' || c == ',' || c == ';' ||
            c == '}' || lower.substr(k, 3) == "%26") {
            break;
        }
        ++k;
    }
    return k;
}

// Replaces the value after every "signature" followed by "=" or ":" (or
// their URL encodings).
std::string redact_signatures(std::string_view text) {
    const std::string lower = ascii_lower(text);
    constexpr std::string_view word = "signature";
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = lower.find(word, from);
        if (at == std::string::npos) {
            break;
        }
        std::size_t k = at + word.size();
        from = k;
        while (k < lower.size() && (lower[k] == '"' || lower[k] == '\'')) {
            ++k;
        }
        while (k < lower.size() && is_ascii_space(lower[k])) {
            ++k;
        }
        if (k < lower.size() && (lower[k] == '=' || lower[k] == ':')) {
            ++k;
        } else if (lower.compare(k, 3, "%3d") == 0 || lower.compare(k, 3, "%3a") == 0) {
            k += 3;
        } else {
            continue;
        }
        while (k < lower.size() && (lower[k] == ' ' || lower[k] == '"' || lower[k] == '\'')) {
            ++k;
        }
        const std::size_t end = value_end(lower, k);
        if (end == k) {
            continue;
        }
        out.append(text.substr(copied, k - copied));
        out.append(kMarker);
        copied = end;
        from = end;
    }
    out.append(text.substr(copied));
    return out;
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return is_upper(c) || is_lower(c) || is_digit(c);
}

// A cloud access key id: AKIA (a long-lived key) or ASIA (a session's),
// then 16 capitals or digits.
constexpr std::array<std::string_view, 2> kAccessKeyIdPrefixes = {"AKIA", "ASIA"};
constexpr std::size_t kAccessKeyIdChars = 20;
// A secret access key: 40 characters of base64 without padding.
constexpr std::size_t kSecretKeyChars = 40;
// How many letters or digits in all may stand right beside a key.
constexpr std::size_t kBesideChars = 2;

bool is_id_char(char c) {
    return is_upper(c) || is_digit(c);
}

// An id stands wherever no capital or digit runs on into it: "keyAKIA..."
// holds one, "AKIA...X" (a longer run of capitals) does not.
bool access_key_id_at(std::string_view text, std::size_t at) {
    if (at + kAccessKeyIdChars > text.size() || (at > 0 && is_id_char(text[at - 1])) ||
        (at + kAccessKeyIdChars < text.size() && is_id_char(text[at + kAccessKeyIdChars]))) {
        return false;
    }
    const std::string_view id = text.substr(at, kAccessKeyIdChars);
    if (std::none_of(kAccessKeyIdPrefixes.begin(), kAccessKeyIdPrefixes.end(),
                     [&](std::string_view p) { return id.starts_with(p); })) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), is_id_char);
}

// 40 characters holding capitals and small letters, as a random key does
// (all but about one in 900 hold digits too) and no word, path or hex
// digest of that length does.
bool secret_key(std::string_view run) {
    return run.size() == kSecretKeyChars && std::any_of(run.begin(), run.end(), is_upper) &&
           std::any_of(run.begin(), run.end(), is_lower);
}

// 40 that run on into a letter or digit hold two capitals and two small
// letters at least, as all but about one random key in 20 million does: a
// letter beside a digest in capitals, with a sign between, makes up no mix.
constexpr std::ptrdiff_t kBesideMix = 2;
bool mixed_beside(std::string_view key) {
    return std::count_if(key.begin(), key.end(), is_upper) >= kBesideMix &&
           std::count_if(key.begin(), key.end(), is_lower) >= kBesideMix;
}

// A key's own characters, and the '/' and '+' that a path, a diff or a
// concatenation also joins other characters with.
bool is_separator(char c) {
    return c == '/' || c == '+';
}
bool is_key_char(char c) {
    return is_alnum(c) || is_separator(c);
}

// A key holds a '/' in one of about 64 characters; 40 characters with two
// or more inside may as well be folders of a path, and 40 without a digit
// an identifier. Those are a key only when they do not read as names: a
// random key's neighbouring characters are independent draws from 64,
// where names are spelt as words are, a vowel after a consonant, digits at
// a word's end, a capital where a word begins. Each pair of neighbours adds
// how much likelier its two kinds are in folder names and identifiers than
// in random base64, in half bits (the log odds measured on the folder names
// and identifiers of a Linux system's files and headers); from ten bits on
// the 40 read as a name, unless a '+' stands inside them, which no name
// has between its letters. A random key reads as a name about once in
// five million, and is left unmasked for it (holding two slashes or no
// digit) about once in seven million.
constexpr std::ptrdiff_t kPathSlashes = 2;
constexpr int kNameHalfBits = 20;

enum Kind { kCapital, kVowel, kConsonant, kDigit, kSeparator };

Kind kind(char c) {
    if (is_upper(c)) {
        return kCapital;
    }
    if (is_lower(c)) {
        return std::string_view("aeiou").find(c) != std::string_view::npos ? kVowel : kConsonant;
    }
    return is_digit(c) ? kDigit : kSeparator;
}

// By the kind of a character (row) and of the next one (column).
constexpr std::array<std::array<int, 5>, 5> kNameHalfBitsOfPair = {{
    {-2, 5, 0, -7, -1},
    {-6, 1, 2, -14, 1},
    {-4, 5, 0, -7, 4},
    {-5, -6, -3, 3, 7},
    {-1, 1, 1, -4, -7},
}};

bool reads_as_name(std::string_view key) {
    if (key.substr(1, key.size() - 2).find('+') != std::string_view::npos) {
        return false;
    }
    int half_bits = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
        half_bits += kNameHalfBitsOfPair[kind(key[i - 1])][kind(key[i])];
    }
    return half_bits >= kNameHalfBits;
}

bool random_enough(std::string_view key) {
    const std::string_view inside = key.substr(1, key.size() - 2);
    if (std::count(inside.begin(), inside.end(), '/') < kPathSlashes &&
        std::any_of(key.begin(), key.end(), is_digit)) {
        return true;
    }
    return !reads_as_name(key);
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Whether padding after the run [from, to) makes it one base64 value: one
// or two "=" that bring it to a whole number of four-character groups, as
// every encoder writes them, and before two of them a last character that
// holds no stray bits (A, Q, g or w). A letter written beside a key, with
// its own "=" after (xKEY=, KEYx==), makes a length no encoder writes; two
// letters with "==" make one, but seldom that last character.
bool padded_value(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t pads = 0;
    while (to + pads < text.size() && text[to + pads] == '=') {
        ++pads;
    }
    const bool whole_groups = pads > 0 && pads <= 2 && (to - from + pads) % 4 == 0;
    return whole_groups &&
           (pads == 1 || std::string_view("AQgw").find(text[to - 1]) != std::string_view::npos);
}

// The secret keys in one run of key characters, [from, to). A key may hold
// '/' and '+', and what stands around it is joined to it with them too (a
// path or address with '/', a diff's sign or a concatenation with '+'), so
// a key is any 40 characters from a segment's start to a segment's end,
// the '+' signs that open or close the run (a diff of a diff prints two)
// being no part of it. A key may begin or end with its own '/' or '+',
// after "a+" or inside "folder/.../config" as anywhere: the separator
// before or after those 40 is then what joins them to what is around.
// Padding after the run makes the whole run one base64 value (a digest,
// say): then only the whole run can be a key.
//
// A letter or digit may also be written right beside a key: a word run on
// into it, a counter after it, the final letter of a colour sequence that
// a reading keeps. So the 40 may also stand inside segments that run on by
// up to two characters in all. Those 40 are a key only when they do not
// read as names whatever they hold, since an identifier of 41 or 42
// characters with a digit is far commoner than a key beside a letter, and
// never inside a padded value.
void secret_keys_in_run(std::string_view text, std::size_t from, std::size_t to,
                        std::vector<Span>& spans) {
    const bool padded = padded_value(text, from, to);
    std::size_t lead = 0;
    while (from + lead < to && text[from + lead] == '+') {
        ++lead;
    }
    std::size_t trail = 0;
    while (to - trail > from + lead && text[to - trail - 1] == '+') {
        ++trail;
    }
    // How far the segment runs on before `at` and after `end`, counted up
    // to one past the most that may stand beside a key.
    const auto run_on_before = [&](std::size_t at) {
        std::size_t n = 0;
        while (n <= kBesideChars && at - n > from + lead && !is_separator(text[at - n - 1])) {
            ++n;
        }
        return n;
    };
    const auto run_on_after = [&](std::size_t end) {
        std::size_t n = 0;
        while (n <= kBesideChars && end + n < to - trail && !is_separator(text[end + n])) {
            ++n;
        }
        return n;
    };
    std::vector<Span> whole;
    std::vector<Span> beside;
    for (std::size_t at = from; at + kSecretKeyChars <= to; ++at) {
        const std::size_t end = at + kSecretKeyChars;
        const std::size_t before = run_on_before(at);
        const std::size_t after = run_on_after(end);
        if (before + after > kBesideChars ||
            (padded && (before + after > 0 || (end == to && at != from)))) {
            continue;
        }
        const std::string_view key = text.substr(at, kSecretKeyChars);
        if (!secret_key(key)) {
            continue;
        }
        if (before + after == 0 && random_enough(key)) {
            whole.push_back({at, end});
        } else if (before + after > 0 && mixed_beside(key) && !reads_as_name(key)) {
            beside.push_back({at, end});
        }
    }
    // Where a key fills its segments, the 40 that run on past it into a
    // sign or a path's slash are that key again, not another beside it:
    // its marker leaves them be.
    spans.insert(spans.end(), whole.begin(), whole.end());
    for (const Span& b : beside) {
        if (std::none_of(whole.begin(), whole.end(),
                         [&](const Span& w) { return b.begin < w.end && w.begin < b.end; })) {
            spans.push_back(b);
        }
    }
}

// A text with the '+', '/' and '=' that an address writes as %2B, %2F and
// %3D read back, and where each of its characters stands in the original.
struct Decoded {
    std::string text;
    std::vector<std::size_t> at;  // one more than text: the original's end
};

Decoded percent_decoded(std::string_view text) {
    Decoded out;
    out.text.reserve(text.size());
    out.at.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        out.at.push_back(i);
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = ascii_lower(text.substr(i + 1, 2));
            const char c = code == "2b" ? '+' : code == "2f" ? '/' : code == "3d" ? '=' : '\0';
            if (c != '\0') {
                out.text.push_back(c);
                i += 3;
                continue;
            }
        }
        out.text.push_back(text[i]);
        ++i;
    }
    out.at.push_back(text.size());
    return out;
}

// Cloud access key ids and secret access keys, wherever they stand: beside
// a name they are already a secret pair, and inside a path, an address
// (percent-encoded there) or after a word they are still one.
std::string redact_cloud_keys(std::string_view original) {
    const Decoded decoded = percent_decoded(original);
    const std::string_view text = decoded.text;
    std::vector<Span> spans;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (access_key_id_at(text, at)) {
            spans.push_back({at, at + kAccessKeyIdChars});
        }
    }
    for (std::size_t at = 0; at < text.size();) {
        if (!is_key_char(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_key_char(text[end])) {
            ++end;
        }
        secret_keys_in_run(text, at, end, spans);
        at = end;
    }
    if (spans.empty()) {
        return std::string(original);
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // One marker for spans that overlap or touch.
    std::string out;
    std::size_t copied = 0;
    bool marked = false;
    for (const Span& span : spans) {
        const std::size_t begin = decoded.at[span.begin];
        const std::size_t end = decoded.at[span.end];
        if (marked && begin <= copied) {
            copied = std::max(copied, end);
            continue;
        }
        out.append(original.substr(copied, begin - copied));
        out.append(kMarker);
        copied = end;
        marked = true;
    }
    out.append(original.substr(copied));
    return out;
}

using private_keys::kBodyWidths;
constexpr std::size_t kMostPadding = 2;
// How many folders named in small letters make a word a path.
constexpr std::size_t kPathFolders = 2;
constexpr std::size_t kFolderLetters = 3;

// A path's folders are words in small letters (/home/runner/work/.../build);
// a key's '/' falls about once in its line, between random characters.
bool reads_as_path(std::string_view word) {
    std::size_t folders = 0;
    for (std::size_t from = 0; from <= word.size();) {
        const std::size_t slash = std::min(word.find('/', from), word.size());
        const std::string_view part = word.substr(from, slash - from);
        if (part.size() >= kFolderLetters && std::all_of(part.begin(), part.end(), is_lower)) {
            ++folders;
        }
        from = slash + 1;
    }
    return folders >= kPathFolders;
}

// A whole line of a key file's body: one of the widths, standard base64
// (the body's last line may end in its padding), holding capitals, small
// letters and digits as random key material does (all but about one in
// 50,000 lines), and read neither as a path nor as a name. A digest that
// tools print in base64 alone has the width of such a line (SHA-384's 64)
// and cannot be told from one: only a tool's marker before it (sha384-)
// says it is a digest, and that makes it no line on its own.
bool body_line(std::string_view line) {
    if (std::find(kBodyWidths.begin(), kBodyWidths.end(), line.size()) == kBodyWidths.end()) {
        return false;
    }
    std::string_view word = line;
    while (word.size() + kMostPadding > line.size() && word.ends_with('=')) {
        word.remove_suffix(1);
    }
    return std::all_of(word.begin(), word.end(), is_key_char) &&
           std::any_of(word.begin(), word.end(), is_upper) &&
           std::any_of(word.begin(), word.end(), is_lower) &&
           std::any_of(word.begin(), word.end(), is_digit) && !reads_as_path(word) &&
           !reads_as_name(word);
}

// What may close a word after a key's body line: quotes, a comma or
// semicolon, a JSON string's brace or bracket.
constexpr std::string_view kAfterBody = "\"',;}])";
// What may glue a body line to the word before it in a logger's line
// (msg=, msg=", "msg":", [cmd], app|).
constexpr std::string_view kBeforeBody = "=:|>\"'`[({])";

// A body line inside the word [from, to), glued to what a logger prints
// before it and followed by the word's end or by what closes its value
// ({"msg":"<body>","ts":1}); none when the word holds none.
std::optional<Span> glued_body_line(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t end = to; end > from; --end) {
        if (end < to && kAfterBody.find(text[end]) == std::string_view::npos) {
            continue;
        }
        for (std::size_t width : kBodyWidths) {
            if (end - from > width &&
                kBeforeBody.find(text[end - width - 1]) != std::string_view::npos &&
                body_line(text.substr(end - width, width))) {
                return Span{end - width, end};
            }
        }
    }
    return std::nullopt;
}

// Each word that is a key's body line: printed without its block (a file
// cut by a tool, a line echoed) it is key material all the same. Quotes
// around a word, and a comma, semicolon or JSON's closing brace after it,
// are no part of it; nor is what a logger glues before it (msg="...") or
// adds after it.
std::string redact_body_lines(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (is_ascii_space(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !is_ascii_space(text[end])) {
            ++end;
        }
        std::size_t begin = at;
        std::size_t stop = end;
        while (begin < stop && (text[begin] == '"' || text[begin] == '\'')) {
            ++begin;
        }
        while (stop > begin && kAfterBody.find(text[stop - 1]) != std::string_view::npos) {
            --stop;
        }
        const std::optional<Span> body = body_line(text.substr(begin, stop - begin))
                                             ? std::optional(Span{begin, stop})
                                             : glued_body_line(text, at, end);
        if (body) {
            out.append(text.substr(copied, body->begin - copied));
            out.append(kMarker);
            copied = body->end;
        }
        at = end;
    }
    if (copied == 0) {
        return std::string(text);
    }
    out.append(text.substr(copied));
    return out;
}

bool is_name_char(char c) {
    return is_alnum(c) || c == '.' || c == '-' || c == '_';
}

// The colons that join the paths of a list ("/opt/pin:/usr/bin") or end a
// path: the folder before one is no name of a secret, even when the shared
// redaction would read it as one and take the next path for its value.
std::vector<std::size_t> path_list_colons(std::string_view text) {
    std::vector<std::size_t> out;
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        if (colon + 1 < text.size() && text[colon + 1] != '/') {
            continue;
        }
        std::size_t name = colon;
        while (name > 0 && is_name_char(text[name - 1])) {
            --name;
        }
        if (name == colon || name == 0 || text[name - 1] != '/' ||
            (name > 1 && text[name - 2] == '/')) {
            continue;
        }
        if (events::redaction::names::secrecy(text.substr(name, colon - name)) !=
            events::redaction::names::Secrecy::Plain) {
            out.push_back(colon);
        }
    }
    return out;
}

// The shared redaction and signature values of one piece.
std::string redact_piece(std::string_view piece) {
    return redact_signatures(events::redaction::text::redact_text(piece));
}

// What a secret's name, a header, a scheme or an address shows to be a
// secret: the shared redaction and signature values, each piece of a list
// of paths on its own, since a folder's name does not make the next path a
// secret value.
std::string redact_named(std::string_view text) {
    // What makes a whole text secret (a key file, say) still takes it whole.
    const std::string whole = events::redaction::text::redact_text(text);
    if (whole == kMarker) {
        return std::string(kMarker);
    }
    const std::vector<std::size_t> colons = path_list_colons(text);
    if (colons.empty()) {
        return redact_signatures(whole);
    }
    std::string out;
    std::size_t from = 0;
    for (std::size_t colon : colons) {
        out.append(redact_piece(text.substr(from, colon - from)));
        out.push_back(':');
        from = colon + 1;
    }
    out.append(redact_piece(text.substr(from)));
    return out;
}

// The members of a JSON web key that hold its private part: an EC or OKP
// key's d, an RSA key's primes and their exponents, a symmetric key's k.
constexpr std::array<std::string_view, 7> kPrivateKeyMembers = {"d",  "p",  "q", "dp",
                                                                "dq", "qi", "k"};

// A JSON string's quote, also where the JSON is itself a string's value
// (\") or HTML-escaped (&quot;, &#34;), or the single quote of a dictionary
// as Python prints it; its length there, or 0.
std::size_t quote_at(std::string_view text, std::size_t at) {
    if (text[at] == '"' || text[at] == '\'') {
        return 1;
    }
    if (text.substr(at, 6) == "&quot;") {
        return 6;
    }
    if (text.substr(at, 5) == "&#34;") {
        return 5;
    }
    return text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"' ? 2 : 0;
}

// A JSON web key says what it is by its "kty": in a text that names one,
// the values of its private members become the marker, and the public ones
// (n, e, x, y, kid) stay. Every quoted text between two quotes is looked at
// once as a member's name.
std::string redact_key_members(std::string_view text) {
    if (text.find("kty\"") == std::string_view::npos &&
        text.find("kty\\\"") == std::string_view::npos &&
        text.find("kty'") == std::string_view::npos &&
        text.find("kty&quot;") == std::string_view::npos &&
        text.find("kty&#34;") == std::string_view::npos) {
        return std::string(text);
    }
    struct Quote {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Quote> quotes;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = quote_at(text, at);
        if (n > 0) {
            quotes.push_back({at, at + n});
            at += n;
        } else {
            ++at;
        }
    }
    std::string out;
    std::size_t copied = 0;
    for (std::size_t q = 0; q + 3 < quotes.size(); ++q) {
        const std::string_view name =
            text.substr(quotes[q].end, quotes[q + 1].begin - quotes[q].end);
        if (std::find(kPrivateKeyMembers.begin(), kPrivateKeyMembers.end(), name) ==
            kPrivateKeyMembers.end()) {
            continue;
        }
        std::size_t k = quotes[q + 1].end;
        while (k < text.size() && is_ascii_space(text[k])) {
            ++k;
        }
        if (k == text.size() || text[k] != ':') {
            continue;
        }
        ++k;
        while (k < text.size() && is_ascii_space(text[k])) {
            ++k;
        }
        if (quotes[q + 2].begin != k || quotes[q + 3].begin == quotes[q + 2].end) {
            continue;
        }
        out.append(text.substr(copied, quotes[q + 2].end - copied));
        out.append(kMarker);
        copied = quotes[q + 3].begin;
        q += 3;
    }
    out.append(text.substr(copied));
    return out;
}

// The query parameters that make an address signed (a presigned S3
// address, a shared access signature, a tokened link), in any case.
constexpr std::array<std::string_view, 6> kSigningParameters = {
    "x-amz-signature", "x-amz-credential", "x-amz-security-token", "signature", "sig", "token"};

bool ends_address(char c) {
    return is_ascii_space(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// A signed address goes whole: what signs it is its query, which a logger
// may print in any order and encoding.
std::string redact_signed_addresses(std::string_view text) {
    const std::string lower = ascii_lower(text);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = lower.find("http"); at != std::string::npos;
         at = lower.find("http", at + 1)) {
        if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_')) {
            continue;
        }
        const std::size_t scheme = lower.compare(at, 8, "https://") == 0  ? 8
                                   : lower.compare(at, 7, "http://") == 0 ? 7
                                                                          : 0;
        if (scheme == 0) {
            continue;
        }
        std::size_t end = at + scheme;
        while (end < text.size() && !ends_address(text[end])) {
            ++end;
        }
        if (end == at + scheme) {
            continue;
        }
        bool signed_address = false;
        for (std::size_t k = at; k < end && !signed_address; ++k) {
            if (lower[k] != '?' && lower[k] != '&') {
                continue;
            }
            for (std::string_view parameter : kSigningParameters) {
                if (lower.compare(k + 1, parameter.size(), parameter) == 0 &&
                    k + 1 + parameter.size() < end && lower[k + 1 + parameter.size()] == '=') {
                    signed_address = true;
                    break;
                }
            }
        }
        if (signed_address) {
            out.append(text.substr(copied, at - copied));
            out.append(kMarker);
            copied = end;
        }
        at = end - 1;
    }
    if (copied == 0) {
        return std::string(text);
    }
    out.append(text.substr(copied));
    return out;
}

// The control characters a terminal draws nothing for: they neither take
// a place nor move the cursor, as a tab, the line ends and a backspace do.
bool draws_nothing(char32_t c) {
    return (c < 0x20 && (c < U'\b' || c > U'\r')) || c == 0x7f;
}

// A backspace takes a terminal's cursor back one place, so that the next
// character is drawn over the one before it: the reading keeps what the
// terminal then shows, not a space in the backspace's place. As drawn, the
// controls that draw nothing are left out rather than made spaces.
void append_printable(std::string& out, std::string_view reading, bool drawn) {
    if (!drawn && reading.find('\b') == std::string_view::npos) {
        for (std::size_t i = 0; i < reading.size();) {
            auto c = hub::text::next_code_point(reading, i);
            hub::text::append_code_point(out, printable(c ? *c : char32_t{0xfffd}));
        }
        return;
    }
    std::vector<char32_t> cells;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < reading.size();) {
        const char32_t c = hub::text::next_code_point(reading, i).value_or(char32_t{0xfffd});
        if (c == U'\b') {
            cursor -= cursor > 0 ? 1 : 0;
            continue;
        }
        if (drawn && draws_nothing(c)) {
            continue;
        }
        if (cursor < cells.size()) {
            cells[cursor] = printable(c);
        } else {
            cells.push_back(printable(c));
        }
        ++cursor;
    }
    for (char32_t c : cells) {
        hub::text::append_code_point(out, c);
    }
}

std::string printable_reading(std::string_view read, bool drawn) {
    std::string out;
    out.reserve(read.size());
    append_printable(out, read, drawn);
    return out;
}

std::string reading(std::string_view raw, hidden_text::Mode mode, bool spaced) {
    return printable_reading(hidden_text::read(raw, mode, spaced), false);
}

// The text without its colours: each select-graphic-rendition sequence
// (ESC [ or CSI, parameters, m) taken out whole.
std::string without_colours(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t params = raw.substr(i, 2) == "\x1b[" || raw.substr(i, 2) == "\xc2\x9b"
                                       ? i + 2
                                       : std::string_view::npos;
        std::size_t end = params;
        while (end < raw.size() && raw[end] >= 0x20 && raw[end] <= 0x3f) {
            ++end;
        }
        if (params != std::string_view::npos && end < raw.size() && raw[end] == 'm') {
            i = end + 1;
            continue;
        }
        out.push_back(raw[i++]);
    }
    return out;
}

std::string without_spaces(std::string_view text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out),
                 [](char c) { return c != ' '; });
    return out;
}

// The spans of `reading` that its redaction `redacted` replaced by the
// marker; none when the redaction cannot be laid over the reading.
std::optional<std::vector<std::string_view>> removed_spans(std::string_view reading,
                                                           std::string_view redacted) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = redacted.find(kMarker, from);
        if (at == std::string_view::npos) {
            pieces.push_back(redacted.substr(from));
            break;
        }
        pieces.push_back(redacted.substr(from, at - from));
        from = at + kMarker.size();
    }
    if (!reading.starts_with(pieces.front())) {
        return std::nullopt;
    }
    std::vector<std::string_view> spans;
    std::string_view rest = reading.substr(pieces.front().size());
    if (pieces.size() == 1) {
        return spans;
    }
    for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
        const std::string_view piece = pieces[p];
        if (piece.empty()) {
            return std::nullopt;
        }
        const std::size_t at = rest.find(piece);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        spans.push_back(rest.substr(0, at));
        rest = rest.substr(at + piece.size());
    }
    const std::string_view last = pieces.back();
    if (!rest.ends_with(last)) {
        return std::nullopt;
    }
    spans.push_back(rest.substr(0, rest.size() - last.size()));
    return spans;
}

// Where the drawn reading, the last, stands among the readings.
constexpr std::size_t kDrawn = 4;

// Whether any reading opens, or closes, a key block.
template <class Test>
bool any_reading(const Readings& r, Test test) {
    return std::any_of(r.texts.begin(), r.texts.end(),
                       [&](const std::string& t) { return test(std::string_view(t)); });
}

}  // namespace

char32_t printable(char32_t c) {
    if (c == U'\t') {
        return c;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
        return U' ';
    }
    return c;
}

std::string redact(std::string_view text, bool in_public_block) {
    if (private_keys::opens(text)) {
        return std::string(kMarker);
    }
    if (hides_encoded_key(text) || holds_raw_secret_key(text)) {
        return std::string(kMarker);
    }
    if (auto colon = public_key_colon(text)) {
        std::string out = redact(text.substr(0, *colon), in_public_block);
        out.push_back(':');
        out.append(redact(text.substr(*colon + 1), in_public_block));
        return out;
    }
    // Key material, tokens of a published prefix and passwords on a command
    // line are masked first, then what names show to be secret: each stays
    // masked whatever it looks like, a digest's form included, but for the
    // value of a cache's key, which names nothing secret.
    const std::string marked =
        redact_key_members(named_values::redact(redact_signed_addresses(text)));
    const std::string before = command_options::redact(
        published_tokens::redact(in_public_block ? marked : redact_body_lines(marked)));
    const std::string named =
        digests::keep(before, redact_named(before), digests::cache_key_values);
    // Cloud keys are known by their shape alone, which a digest's characters
    // also take: what that rule masks inside a digest's printed form is
    // given back.
    return digests::keep(named, redact_cloud_keys(named), digests::find);
}

Readings Readings::of(std::string_view raw) {
    using hidden_text::Mode;
    // The plain reading and the drawn one differ only in how they are made
    // printable. Every terminal draws a colour as nothing, so the readings
    // that keep other sequences' final letters take colours away whole: a
    // colour's m run on into the word beside it would make another word of
    // it, and a coloured line is cleaned as the same line plain.
    const std::string strict = hidden_text::read(raw, Mode::Strict, false);
    const std::string uncoloured = without_colours(raw);
    return Readings{{printable_reading(strict, false), reading(uncoloured, Mode::Letters, true),
                     reading(uncoloured, Mode::Letters, false),
                     reading(raw, Mode::NoColours, false), printable_reading(strict, true)}};
}

std::string Readings::redacted(bool in_public_block) const {
    const std::string& main = texts[0];
    const std::string& drawn = texts[kDrawn];
    std::string base = redact(main, in_public_block);
    std::string drawn_done;
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const std::string& other = texts[i];
        if (other == main) {
            continue;
        }
        const std::string done = redact(other, in_public_block);
        if (i == kDrawn) {
            drawn_done = done;
        }
        if (done == other) {
            continue;
        }
        if (done == kMarker) {
            if (base == kMarker) {
                continue;
            }
            return std::string(kMarker);
        }
        auto spans = removed_spans(other, done);
        if (!spans) {
            return std::string(kMarker);
        }
        for (std::string_view span : *spans) {
            if (!span.empty() && base.find(span) != std::string::npos) {
                return std::string(kMarker);
            }
        }
    }
    // A secret that controls drawn as nothing split is no run in the plain
    // reading, where they are spaces: when the drawn reading's redaction
    // masks more than the plain one's, spaces aside, the whole text goes.
    // The loop has redacted it already.
    if (drawn != main && drawn_done != drawn &&
        without_spaces(drawn_done) != without_spaces(base)) {
        return std::string(kMarker);
    }
    return base;
}

std::string_view bounded(std::string_view raw) {
    const std::string_view cut = detail::cut_bytes(raw, kLineBytes);
    if (cut.size() == raw.size() || is_ascii_space(raw[cut.size()]) || cut.empty() ||
        is_ascii_space(cut.back())) {
        return cut;
    }
    std::size_t word = cut.size();
    while (word > 0 && !is_ascii_space(cut[word - 1])) {
        --word;
    }
    return word == 0 ? cut : cut.substr(0, word);
}

std::expected<std::vector<ReadLine>, api_errors::FieldError> read_all(
    const std::vector<std::string>& lines) {
    if (lines.size() > kMaxLines) {
        return std::unexpected(api_errors::FieldError::make("logLines", kTooManyLines));
    }
    std::vector<ReadLine> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) {
        const Readings r = Readings::of(bounded(line));
        ReadLine read;
        read.closes = any_reading(r, private_keys::closes);
        read.material = any_reading(r, private_keys::is_material);
        for (const std::string& t : r.texts) {
            if (auto n = private_keys::opens(t)) {
                read.opens = std::max(read.opens.value_or(0), *n);
            }
        }
        if (!read.opens) {
            // A marker may stand longer than what it masks.
            read.kept = std::string(detail::cut_bytes(r.redacted(), kLineBytes));
            read.opens_public = any_reading(r, private_keys::opens_public);
            if (read.material) {
                read.kept_in_public = std::string(detail::cut_bytes(r.redacted(true), kLineBytes));
            }
        }
        out.push_back(std::move(read));
    }
    return out;
}

Cleaned clean_read(const std::vector<ReadLine>& lines, KeyBlock block, PublicBlock public_block) {
    Cleaned out;
    PublicBlock public_left = public_block;
    for (const ReadLine& line : lines) {
        if (public_left > 0) {
            if (line.closes || !line.kept_in_public) {
                public_left = 0;
            } else {
                --public_left;
                if (detail::has_visible(*line.kept_in_public)) {
                    out.lines.push_back(*line.kept_in_public);
                }
                continue;
            }
        }
        if (block) {
            if (line.closes) {
                block.reset();
                continue;
            }
            if (*block > 0 && line.material) {
                --*block;
                continue;
            }
            block.reset();
        }
        if (line.opens) {
            out.lines.emplace_back(kKeyBlockMarker);
            if (!line.closes) {
                block = line.opens;
            }
            continue;
        }
        if (line.opens_public && !line.closes) {
            public_left = private_keys::kFileLines;
        }
        if (detail::has_visible(line.kept)) {
            out.lines.push_back(line.kept);
        }
    }
    out.block = block;
    out.public_block = public_left;
    return out;
}

std::expected<Cleaned, api_errors::FieldError> clean_all(const std::vector<std::string>& lines,
                                                         KeyBlock block, PublicBlock public_block) {
    auto read = read_all(lines);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return clean_read(*read, block, public_block);
}

std::string reason(std::optional<std::string_view> text) {
    const std::string kept = Readings::of(bounded(text.value_or(std::string_view{}))).redacted();
    std::string_view cut = detail::trim(detail::cut_bytes(kept, kLineBytes));
    cut = detail::first_chars(cut, kReasonChars);
    if (cut.empty()) {
        return std::string(kNoReason);
    }
    return std::string(cut);
}

}  // namespace hub::fleet::builds::log_lines
