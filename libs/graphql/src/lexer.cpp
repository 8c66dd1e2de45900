/*
 * Turns GraphQL source text into tokens, with each call to next() giving one token or one syntax
 * error. next() skips blanks, commas, comments and line ends, picks a branch by the first byte,
 * and hands numbers, strings and block strings to their own readers. They share the cursor pos_,
 * which is moved past a token before make() builds it, and the line counters from which
 * location_of() works out columns. Text that has to be decoded is built in scratch_ and copied to
 * the arena by keep(), because the next string reuses the scratch buffer.
 */
#include "graphql/lexer.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

namespace graphql {

namespace {

// Names are ASCII only, tested by explicit ranges so that the locale plays no part. A byte of a
// multi-byte character therefore ends a name.
constexpr bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_continue(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
// The same as a table: names are most of a document, read a byte at a time.
constexpr auto kNameContinue = [] {
    // Has an entry for all 256 byte values, so a lookup needs no range check. The index must be
    // cast to unsigned char first, because a plain char may be negative.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = is_name_continue(static_cast<char>(c));
    return table;
}();
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Leaves out the surrogates 0xD800 to 0xDFFF, which have no valid UTF-8 form, and anything above
// 0x10FFFF.
bool is_scalar_value(std::uint32_t cp) {
    return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0x10FFFF);
}

// Returns -1 for a character that is no hex digit. That includes the '\0' the readers see past the
// end of the source, so a cut-off escape fails without a separate length check.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Expects a scalar value; callers check that first. Each branch puts the top bits in the lead byte
// and six bits in each following one: U+00E9 becomes C3 A9, and U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The UTF-16 units a UTF-8 sequence of `size` bytes stands for.
std::size_t extra_bytes(std::size_t size) {
    // The result is the surplus of bytes over UTF-16 units, which columns must leave out. Two
    // bytes make one unit (surplus 1), three make one (surplus 2), and four make a surrogate pair
    // (surplus 2). A size of 0 must not be passed, as the subtraction would wrap.
    return size == 4 ? 2 : size - 1;
}

// The lines of a block string without their common indentation, and without
// leading and trailing blank lines.
void dedent_block(const std::vector<std::string_view>& lines, std::string& out) {
    // Two passes: the first finds the smallest indentation and the range of non-blank lines, the
    // second joins that range. The lines "", "    a", "      b", "  " give common = 4, first = 1
    // and last = 2, so the result is "a\n  b". The lines must not be views of out, which is
    // cleared in between.
    std::size_t common = std::string_view::npos;
    std::size_t first = std::string_view::npos;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        std::size_t indent = 0;
        while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t'))
            ++indent;
        // A line of nothing but blanks does not count towards the indentation, or a short one in
        // the middle would reduce it for all the others.
        if (indent == line.size())
            continue;
        if (first == std::string_view::npos)
            first = i;
        last = i;
        any = true;
        if (i != 0 && indent < common)
            common = indent;
    }
    out.clear();
    // With blank lines only, first is still npos and must not be used as an index; the value is
    // empty.
    if (!any)
        return;
    for (std::size_t i = first; i <= last; ++i) {
        auto line = lines[i];
        // A blank line inside the range may be shorter than the common indentation, and
        // remove_prefix() with more than the size is undefined.
        if (i != 0)
            line.remove_prefix(std::min(common, line.size()));
        // Lines are joined with '\n' whatever ended them in the source, so "\r\n" and "\r" are
        // normalised.
        if (i != first)
            out.push_back('\n');
        out.append(line);
    }
}

}  // namespace

// These texts go into messages: punctuation is quoted, while token classes are bare words. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a new
// kind.
std::string describe(TokenKind kind) {
    switch (kind) {
        case TokenKind::StartOfFile:
            return "<SOF>";
        case TokenKind::EndOfFile:
            return "<EOF>";
        case TokenKind::Bang:
            return "\"!\"";
        case TokenKind::Dollar:
            return "\"$\"";
        case TokenKind::Amp:
            return "\"&\"";
        case TokenKind::ParenL:
            return "\"(\"";
        case TokenKind::ParenR:
            return "\")\"";
        case TokenKind::Spread:
            return "\"...\"";
        case TokenKind::Colon:
            return "\":\"";
        case TokenKind::Equals:
            return "\"=\"";
        case TokenKind::At:
            return "\"@\"";
        case TokenKind::BracketL:
            return "\"[\"";
        case TokenKind::BracketR:
            return "\"]\"";
        case TokenKind::BraceL:
            return "\"{\"";
        case TokenKind::Pipe:
            return "\"|\"";
        case TokenKind::BraceR:
            return "\"}\"";
        case TokenKind::Name:
            return "Name";
        case TokenKind::Int:
            return "Int";
        case TokenKind::Float:
            return "Float";
        case TokenKind::String:
            return "String";
        case TokenKind::BlockString:
            return "BlockString";
    }
    return "<EOF>";
}

// Kinds whose text varies also show their value, so a name token foo reads Name "foo". The value
// is inserted as it is, without escaping.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::Name:
        case TokenKind::Int:
        case TokenKind::Float:
        case TokenKind::String:
        case TokenKind::BlockString:
            return fmt::format("{} \"{}\"", describe(token.kind), token.value);
        default:
            return describe(token.kind);
    }
}

// The text passed to make() is a slice of source_ or of arena memory, so both have to stay valid
// for as long as such views are used.
Lexer::Lexer(std::string_view source, std::pmr::memory_resource& arena)
    : source_(source), arena_(arena) {}

// Gives a 1-based column in UTF-16 units. The offset must lie on the current line, and
// line_extra_bytes_ must cover just the characters before it. In the line "é" x, the x is at byte
// 5 with one surplus byte, so its column is 5 - 0 - 1 + 1 = 5.
Location Lexer::location_of(std::size_t offset) const {
    return {line_, static_cast<unsigned>(offset - line_start_ - line_extra_bytes_ + 1)};
}

Error Lexer::error_at(std::size_t offset, std::string message) const {
    Error e;
    e.message = "Syntax Error: " + std::move(message);
    e.locations.push_back(location_of(offset));
    return e;
}

// Uses token_location_, saved when the token began, rather than location_of(start). After a block
// string the line counters already describe its last line, and the start offset would give a wrong
// result.
Token Lexer::make(TokenKind kind, std::size_t start, std::size_t end,
                  std::string_view value) const {
    Token t;
    t.kind = kind;
    t.start = start;
    t.end = end;
    t.value = value;
    t.location = token_location_;
    return t;
}

void Lexer::reserve_scratch() {
    if (scratch_.text.capacity() < source_.size())
        scratch_.text.reserve(source_.size());
}

// The copy outlives the scratch buffer and is not released here; it lasts as long as the arena
// keeps its memory. Empty text needs no allocation.
std::string_view Lexer::keep(std::string_view text) {
    if (text.empty())
        return {};
    auto* p = static_cast<char*>(arena_.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
}

// Call this once per line end, with the offset just after it. The surplus count belongs to a
// single line, so keeping it would shift the columns of the next one.
void Lexer::new_line(std::size_t next_line_start) {
    ++line_;
    line_start_ = next_line_start;
    line_extra_bytes_ = 0;
}

// Decodes one character strictly. Failure is signalled by size == 0 and not by the returned
// 0xFFFD, since a real U+FFFD in the source gives the same value with size 3. The offset must be
// inside the source.
std::uint32_t Lexer::code_point_at(std::size_t offset, std::size_t& size) const {
    const auto* s = reinterpret_cast<const unsigned char*>(source_.data());
    const std::size_t n = source_.size();
    const unsigned char c = s[offset];
    size = 0;
    if (c < 0x80) {
        size = 1;
        return c;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest value that needs this many bytes. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte in lead position, or a lead byte from 0xF8 up, starts no sequence.
        return 0xFFFD;
    }
    // Must come before the loop, which reads up to len bytes without looking at the end.
    if (offset + len > n)
        return 0xFFFD;
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[offset + i] & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (s[offset + i] & 0x3F);
    }
    // Also catches encoded surrogates, such as ED A0 80 for 0xD800, and values above 0x10FFFF that
    // four bytes could hold.
    if (cp < min || !is_scalar_value(cp))
        return 0xFFFD;
    size = len;
    return cp;
}

// Makes a character readable in a message: printable ASCII is quoted, a double quote is put in
// single quotes, and the rest is shown by number, so a line feed reads U+000A. A malformed
// sequence shows as U+FFFD. Offsets at the end are accepted and give <EOF>.
std::string Lexer::print_code_point_at(std::size_t offset) const {
    if (offset >= source_.size())
        return "<EOF>";
    std::size_t size = 0;
    const auto cp = code_point_at(offset, size);
    if (cp >= 0x20 && cp <= 0x7E) {
        return cp == '"' ? std::string("'\"'") : fmt::format("\"{}\"", static_cast<char>(cp));
    }
    return fmt::format("U+{:04X}", cp);
}

// At the end of the source pos_ stays at n, so further calls keep returning EndOfFile. In the
// switch, continue goes on to look for a token, while break leads to the checks for numbers, names
// and bad characters below it.
std::expected<Token, Error> Lexer::next() {
    const std::size_t n = source_.size();
    while (pos_ < n) {
        // Blanks and commas (indentation, mostly) are the most common input.
        while (source_[pos_] == ' ' || source_[pos_] == ',' || source_[pos_] == '\t') {
            if (++pos_ == n)
                break;
        }
        if (pos_ == n)
            break;
        const char c = source_[pos_];
        const std::size_t start = pos_;
        // Taken before the token is read, because a block string moves the line counters on as it
        // goes.
        token_location_ = location_of(start);
        switch (c) {
            case ' ':
            case '\t':
            case ',':
                ++pos_;
                continue;
            case '\n':
                ++pos_;
                new_line(pos_);
                continue;
            case '\r':
                // "\r\n" is one line end. Counting its two characters separately would put every
                // later line number off by one.
                pos_ += (pos_ + 1 < n && source_[pos_ + 1] == '\n') ? 2 : 1;
                new_line(pos_);
                continue;
            case '#': {
                ++pos_;
                // Stops in front of the line end and leaves it to the outer loop, so that
                // new_line() is called in one place for comments and plain text alike.
                while (pos_ < n && source_[pos_] != '\n' && source_[pos_] != '\r') {
                    if (static_cast<unsigned char>(source_[pos_]) < 0x80) {
                        ++pos_;
                        continue;
                    }
                    std::size_t size = 0;
                    code_point_at(pos_, size);
                    // This leaves the inner loop only. The outer loop then meets the same byte
                    // again and falls through to the error at its end.
                    if (size == 0)
                        break;  // reported as an invalid character
                    line_extra_bytes_ += extra_bytes(size);
                    pos_ += size;
                }
                continue;
            }
            case '!':
                ++pos_;
                return make(TokenKind::Bang, start, pos_);
            case '$':
                ++pos_;
                return make(TokenKind::Dollar, start, pos_);
            case '&':
                ++pos_;
                return make(TokenKind::Amp, start, pos_);
            case '(':
                ++pos_;
                return make(TokenKind::ParenL, start, pos_);
            case ')':
                ++pos_;
                return make(TokenKind::ParenR, start, pos_);
            case ':':
                ++pos_;
                return make(TokenKind::Colon, start, pos_);
            case '=':
                ++pos_;
                return make(TokenKind::Equals, start, pos_);
            case '@':
                ++pos_;
                return make(TokenKind::At, start, pos_);
            case '[':
                ++pos_;
                return make(TokenKind::BracketL, start, pos_);
            case ']':
                ++pos_;
                return make(TokenKind::BracketR, start, pos_);
            case '{':
                ++pos_;
                return make(TokenKind::BraceL, start, pos_);
            case '|':
                ++pos_;
                return make(TokenKind::Pipe, start, pos_);
            case '}':
                ++pos_;
                return make(TokenKind::BraceR, start, pos_);
            case '.':
                // One or two dots are no token. They leave the switch and end up as an unexpected
                // character.
                if (pos_ + 2 < n && source_[pos_ + 1] == '.' && source_[pos_ + 2] == '.') {
                    pos_ += 3;
                    return make(TokenKind::Spread, start, pos_);
                }
                break;
            case '"':
                // Has to be tested before the plain string, since """ would otherwise read as an
                // empty string followed by a stray quote.
                if (pos_ + 2 < n && source_[pos_ + 1] == '"' && source_[pos_ + 2] == '"') {
                    return read_block_string(start);
                }
                return read_string(start);
            default:
                break;
        }
        if (is_digit(c) || c == '-')
            return read_number(start);
        if (is_name_start(c)) {
            ++pos_;
            while (pos_ < n && kNameContinue[static_cast<unsigned char>(source_[pos_])])
                ++pos_;
            return make(TokenKind::Name, start, pos_, source_.substr(start, pos_ - start));
        }
        // Accepted between any two tokens, not just at the start of the source.
        if (static_cast<unsigned char>(c) == 0xEF && pos_ + 2 < n &&
            static_cast<unsigned char>(source_[pos_ + 1]) == 0xBB &&
            static_cast<unsigned char>(source_[pos_ + 2]) == 0xBF) {
            // The byte order mark is ignored like white space.
            pos_ += 3;
            // The mark is three bytes but one UTF-16 unit, so it still takes up one column: a
            // token right after a leading mark is in column 2.
            line_extra_bytes_ += 2;
            continue;
        }
        if (c == '\'') {
            return std::unexpected(error_at(
                pos_,
                "Unexpected single quote character ('), did you mean to use a double quote (\")?"));
        }
        // Decoded just to choose the wording: size 0 means malformed UTF-8, anything else is a
        // proper character that cannot start a token. pos_ is not moved.
        std::size_t size = 0;
        code_point_at(pos_, size);
        return std::unexpected(
            error_at(pos_, fmt::format("{} character: {}.", size == 0 ? "Invalid" : "Unexpected",
                                       print_code_point_at(pos_))));
    }
    // The saved location is that of the last token or skipped character, so it is set anew for the
    // end of the source.
    token_location_ = location_of(n);
    return make(TokenKind::EndOfFile, n, n);
}

// Checks an optional minus, an integer part, then an optional fraction and exponent. Either of the
// last two makes it a Float, so 1e3 is a Float and -12 an Int. The value is the source text
// itself; nothing is converted, so the size of the number is not limited here.
std::expected<Token, Error> Lexer::read_number(std::size_t start) {
    const std::size_t n = source_.size();
    bool is_float = false;
    // Reading past the end gives '\0', which is neither a digit, a sign nor a letter. Each test
    // below then fails by itself at the end of the source.
    auto at = [&](std::size_t i) { return i < n ? source_[i] : '\0'; };
    auto read_digits = [&]() -> std::expected<void, Error> {
        // At least one digit is required, which rejects "-", "1." and "1e+".
        if (!is_digit(at(pos_))) {
            return std::unexpected(
                error_at(pos_, fmt::format("Invalid number, expected digit but got: {}.",
                                           print_code_point_at(pos_))));
        }
        while (is_digit(at(pos_)))
            ++pos_;
        return {};
    };
    if (at(pos_) == '-')
        ++pos_;
    // A leading zero must stand alone: 0, -0 and 0.5 pass, while 01 is an error at the 1.
    if (at(pos_) == '0') {
        ++pos_;
        if (is_digit(at(pos_))) {
            return std::unexpected(
                error_at(pos_, fmt::format("Invalid number, unexpected digit after 0: {}.",
                                           print_code_point_at(pos_))));
        }
    } else if (auto r = read_digits(); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (at(pos_) == '.') {
        is_float = true;
        ++pos_;
        if (auto r = read_digits(); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        is_float = true;
        ++pos_;
        if (at(pos_) == '+' || at(pos_) == '-')
            ++pos_;
        if (auto r = read_digits(); !r)
            return std::unexpected(std::move(r.error()));
    }
    // A number may not run straight into a name or another dot. Without this check 1a would become
    // the tokens 1 and a, and 1.2.3 would be split after 1.2.
    if (at(pos_) == '.' || is_name_start(at(pos_))) {
        return std::unexpected(error_at(
            pos_,
            fmt::format("Invalid number, expected digit but got: {}.", print_code_point_at(pos_))));
    }
    return make(is_float ? TokenKind::Float : TokenKind::Int, start, pos_,
                source_.substr(start, pos_ - start));
}

// Starts at the opening quote. Text is taken in chunks: chunk marks the first byte not yet copied,
// and scratch_ is filled only once an escape turns up.
std::expected<Token, Error> Lexer::read_string(std::size_t start) {
    const std::size_t n = source_.size();
    ++pos_;
    std::size_t chunk = pos_;
    bool escaped = false;
    scratch_.text.clear();
    auto at = [&](std::size_t i) { return i < n ? source_[i] : '\0'; };
    while (pos_ < n) {
        const char c = source_[pos_];
        if (c == '"') {
            std::string_view value;
            // With an escape, the tail after the last one is still missing from scratch_. Without
            // one, the value is a plain slice of the source and costs no copy.
            if (escaped) {
                scratch_.text.append(source_.substr(chunk, pos_ - chunk));
                value = keep(scratch_.text);
            } else {
                value = source_.substr(chunk, pos_ - chunk);
            }
            ++pos_;
            return make(TokenKind::String, start, pos_, value);
        }
        if (c == '\\') {
            if (!escaped) {
                reserve_scratch();
                scratch_.text.clear();
            }
            escaped = true;
            // Everything between the previous escape and this backslash is copied before the
            // decoded character, which keeps the order.
            scratch_.text.append(source_.substr(chunk, pos_ - chunk));
            const char e = at(pos_ + 1);
            // Length of the escape in source bytes, used to move pos_ on. Two fits the
            // single-letter forms; the Unicode forms set their own.
            std::size_t size = 2;
            switch (e) {
                case '"':
                    scratch_.text.push_back('"');
                    break;
                case '\\':
                    scratch_.text.push_back('\\');
                    break;
                case '/':
                    scratch_.text.push_back('/');
                    break;
                case 'b':
                    scratch_.text.push_back('\b');
                    break;
                case 'f':
                    scratch_.text.push_back('\f');
                    break;
                case 'n':
                    scratch_.text.push_back('\n');
                    break;
                case 'r':
                    scratch_.text.push_back('\r');
                    break;
                case 't':
                    scratch_.text.push_back('\t');
                    break;
                case 'u': {
                    if (at(pos_ + 2) == '{') {
                        std::uint32_t point = 0;
                        size = 3;
                        bool ok = false;
                        while (size < 12) {
                            const char h = at(pos_ + size++);
                            if (h == '}') {
                                ok = size >= 5 && is_scalar_value(point);
                                break;
                            }
                            const int v = hex_value(h);
                            // Stopping once the value is above 0x10FFFF keeps the shift below from
                            // overflowing 32 bits. ok stays false, so the escape is reported.
                            if (v < 0 || point > 0x10FFFF)
                                break;
                            point = (point << 4) | static_cast<std::uint32_t>(v);
                        }
                        if (!ok) {
                            return std::unexpected(error_at(
                                pos_, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                                  source_.substr(pos_, std::min(size, n - pos_)))));
                        }
                        append_utf8(scratch_.text, point);
                    } else {
                        // Reads exactly four hex digits, or gives -1 if one of them is missing or
                        // wrong.
                        auto read16 = [&](std::size_t i) -> int {
                            int v = 0;
                            for (std::size_t k = 0; k < 4; ++k) {
                                const int h = hex_value(at(i + k));
                                if (h < 0)
                                    return -1;
                                v = (v << 4) | h;
                            }
                            return v;
                        };
                        const int code = read16(pos_ + 2);
                        size = 6;
                        if (code >= 0 && is_scalar_value(static_cast<std::uint32_t>(code))) {
                            append_utf8(scratch_.text, static_cast<std::uint32_t>(code));
                        } else if (code >= 0xD800 && code <= 0xDBFF && at(pos_ + 6) == '\\' &&
                                   at(pos_ + 7) == 'u' && read16(pos_ + 8) >= 0xDC00 &&
                                   read16(pos_ + 8) <= 0xDFFF) {
                            const int low = read16(pos_ + 8);
                            append_utf8(scratch_.text,
                                        0x10000 +
                                            ((static_cast<std::uint32_t>(code) - 0xD800) << 10) +
                                            (static_cast<std::uint32_t>(low) - 0xDC00));
                            size = 12;
                        } else {
                            return std::unexpected(error_at(
                                pos_, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                                  source_.substr(
                                                      pos_, std::min<std::size_t>(6, n - pos_)))));
                        }
                    }
                    break;
                }
                default:
                    return std::unexpected(error_at(
                        pos_,
                        fmt::format("Invalid character escape sequence: \"{}\".",
                                    source_.substr(pos_, std::min<std::size_t>(2, n - pos_)))));
            }
            // Escapes are pure ASCII, so line_extra_bytes_ needs no change. The next chunk begins
            // after the escape.
            pos_ += size;
            chunk = pos_;
            continue;
        }
        // A plain string cannot span lines. The error is placed at the line end, where the closing
        // quote was missed, and not at the opening one.
        if (c == '\n' || c == '\r')
            break;
        if (static_cast<unsigned char>(c) < 0x80) {
            ++pos_;
            continue;
        }
        std::size_t size = 0;
        code_point_at(pos_, size);
        if (size == 0) {
            return std::unexpected(error_at(
                pos_,
                fmt::format("Invalid character within String: {}.", print_code_point_at(pos_))));
        }
        line_extra_bytes_ += extra_bytes(size);
        pos_ += size;
    }
    return std::unexpected(error_at(pos_, "Unterminated string."));
}

// Splits the literal into lines, then has dedent_block() join them. The one escape recognised is
// \"""; any other backslash is ordinary text. Lines without that escape are slices of the source,
// the others are built in raw.
std::expected<Token, Error> Lexer::read_block_string(std::size_t start) {
    const std::size_t n = source_.size();
    pos_ += 3;
    std::vector<std::string_view> lines;
    // It is given room for all the remaining source up front. Unescaping only shortens text, so
    // appending never reallocates and leaves no abandoned buffer with part of the literal in it.
    std::string raw;  // the current line, when it holds an escaped quote
    std::size_t line_begin = pos_;
    bool line_escaped = false;
    std::deque<std::string> escaped_lines;  // lines that held \""" (stable storage)
    // Each holds a piece of the literal, which may be a secret.
    raw.reserve(n - pos_);
    // The destructor also runs on the error returns. wipe is declared after the strings it refers
    // to, so it is destroyed before them. It clears the full capacity, because a moved-from or
    // cleared string can still have old bytes beyond its size, and explicit_bzero() is not
    // optimised away as a plain memset() could be.
    struct Wipe {
        std::string& raw;
        std::deque<std::string>& lines;
        ~Wipe() {
            explicit_bzero(raw.data(), raw.capacity());
            for (auto& l : lines)
                explicit_bzero(l.data(), l.capacity());
        }
    } wipe{raw, escaped_lines};
    // Closes the line that ends before end, which excludes the line terminator. If another line
    // follows, the caller must set line_begin.
    auto finish_line = [&](std::size_t end) {
        if (line_escaped) {
            raw.append(source_.substr(line_begin, end - line_begin));
            escaped_lines.push_back(std::move(raw));
            raw.clear();
            raw.reserve(n - end);
            // The view points at the string inside the deque. Adding at the end of a deque does
            // not move its elements, whereas a growing vector would, and would leave views of
            // short strings dangling.
            lines.push_back(escaped_lines.back());
        } else {
            lines.push_back(source_.substr(line_begin, end - line_begin));
        }
        line_escaped = false;
    };
    while (pos_ < n) {
        const char c = source_[pos_];
        if (c == '"' && pos_ + 2 < n && source_[pos_ + 1] == '"' && source_[pos_ + 2] == '"') {
            finish_line(pos_);
            pos_ += 3;
            reserve_scratch();
            // The result is copied to the arena before wipe runs, and nothing handed out refers to
            // raw or escaped_lines.
            dedent_block(lines, scratch_.text);
            return make(TokenKind::BlockString, start, pos_, keep(scratch_.text));
        }
        if (c == '\\' && pos_ + 3 < n && source_[pos_ + 1] == '"' && source_[pos_ + 2] == '"' &&
            source_[pos_ + 3] == '"') {
            // Copies the text before the escape and then the three quotes without their backslash.
            // line_begin moves behind the escape, so finish_line() adds just the rest of the line.
            raw.append(source_.substr(line_begin, pos_ - line_begin));
            raw.append("\"\"\"");
            line_escaped = true;
            pos_ += 4;
            line_begin = pos_;
            continue;
        }
        // Unlike in a plain string, line ends are content here. The line is closed before pos_
        // moves, and new_line() keeps the error positions and the tokens that follow on the right
        // line.
        if (c == '\n' || c == '\r') {
            finish_line(pos_);
            pos_ += (c == '\r' && pos_ + 1 < n && source_[pos_ + 1] == '\n') ? 2 : 1;
            new_line(pos_);
            line_begin = pos_;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            ++pos_;
            continue;
        }
        std::size_t size = 0;
        code_point_at(pos_, size);
        if (size == 0) {
            return std::unexpected(error_at(
                pos_,
                fmt::format("Invalid character within String: {}.", print_code_point_at(pos_))));
        }
        line_extra_bytes_ += extra_bytes(size);
        pos_ += size;
    }
    // Reached only when the source runs out, so the error points at its end and not at the opening
    // quotes.
    return std::unexpected(error_at(pos_, "Unterminated string."));
}

}  // namespace graphql
