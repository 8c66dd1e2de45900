/*
 * Turns values into JSON text in two ways that share one escaping routine. write and
 * write_indented recurse over a finished Value and append to a string that grows as needed.
 * SecretWriter is driven call by call and fills a buffer reserved once, so that its bytes are
 * never copied to a larger block and the old one left unwiped. Its two flags carry the state
 * between calls: one says whether a comma is due, the other that something did not fit, which
 * finish then reports.
 */
#include "json/write.hpp"

#include <cstring>

#include "detail.hpp"

namespace json {
namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t sequence_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 and above would lie beyond U+10FFFF,
    // so they get length 0, as do stray continuation bytes.
    const std::size_t len = b >= 0xc2 && b <= 0xdf   ? 2
                            : b >= 0xe0 && b <= 0xef ? 3
                            : b >= 0xf0 && b <= 0xf4 ? 4
                                                     : 0;
    if (len == 0 || s.size() - i < len) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
    }
    const unsigned char b1 = byte(i + 1);
    // In turn: overlong three-byte forms, surrogates, overlong four-byte forms, and code points
    // past U+10FFFF. For example, ed a0 80 has the right shape but would be U+D800.
    if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) ||
        (b == 0xf4 && b1 > 0x8f)) {
        return 0;
    }
    return len;
}

// Writes text as the body of a JSON string through put(bytes); plain runs go
// out in one piece.
template <class Put>
void escape(std::string_view text, Put&& put) {
    static constexpr char hex[] = "0123456789abcdef";
    // Bytes from run up to i are waiting to go out unchanged. For a"b, the quote at i == 1 flushes
    // a, puts \" and sets run to 2; the last flush sends b.
    std::size_t run = 0;
    std::size_t i = 0;
    auto flush = [&] {
        if (i > run) {
            put(text.substr(run, i - run));
        }
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (std::size_t len = sequence_at(text, i)) {
                i += len;
                continue;
            }
            // One bad byte is replaced at a time: a text ending in e2 98 gives two replacement
            // characters, since 98 alone is looked at again and starts no sequence.
            flush();
            put(replacement);
            run = ++i;
            continue;
        }
        flush();
        // This array lives for one pass of the loop, so put must use or copy the bytes before it
        // returns.
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t len = 2;
        switch (c) {
            case '"':
                esc[1] = '"';
                break;
            case '\\':
                esc[1] = '\\';
                break;
            case '\b':
                esc[1] = 'b';
                break;
            case '\f':
                esc[1] = 'f';
                break;
            case '\n':
                esc[1] = 'n';
                break;
            case '\r':
                esc[1] = 'r';
                break;
            case '\t':
                esc[1] = 't';
                break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 0xf];
                len = 6;
        }
        put(std::string_view(esc, len));
        run = ++i;
    }
    flush();
}

void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Bool:
            out += *v.if_bool() ? "true" : "false";
            return;
        case Kind::Number:
            // The number goes out as it was written, so 1.50 keeps its last zero.
            out += v.if_number()->text();
            return;
        case Kind::String:
            write_string(out, *v.if_string());
            return;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : *v.if_array()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_value(out, e);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& m : *v.if_object()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_string(out, m.key);
                out += ':';
                write_value(out, m.value);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    escape(text, [&](std::string_view piece) { out.append(piece); });
    out += '"';
}

std::string write(const Value& value) {
    std::string out;
    write_value(out, value);
    return out;
}

namespace {

// Zeros every reserved byte, written or not. The vector is first grown to
// its capacity (which never moves it), so that the wipe stays inside its
// elements: past size() a vector's memory is not the program's to write, and
// libc++ under AddressSanitizer stops there.
void wipe_reserved(std::vector<std::uint8_t>& buffer) {
    if (buffer.capacity() == 0) {
        return;  // nothing reserved, and no memory to hand to memset
    }
    buffer.resize(buffer.capacity());
    std::memset(buffer.data(), 0, buffer.size());
}

}  // namespace

SecretWriter::SecretWriter(std::size_t capacity) {
    buffer_.reserve(capacity);
}

SecretWriter::~SecretWriter() {
    wipe_reserved(buffer_);
}

// Takes a piece whole or not at all. full_ stays set after the first miss, because a shorter piece
// that still fitted would otherwise follow the gap and give broken JSON. Within the capacity,
// insert does not reallocate.
void SecretWriter::put(std::string_view bytes) {
    if (full_ || buffer_.capacity() - buffer_.size() < bytes.size()) {
        full_ = true;
        return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Called before each value or key. One flag serves all nesting levels: an opening bracket or a key
// clears it, and a closing bracket sets it, since the closed container is itself an element of its
// parent. In [1,2] the flag is clear before 1 and set before 2.
void SecretWriter::separate() {
    if (need_comma_) {
        put(",");
    }
    need_comma_ = true;
}

void SecretWriter::put_string(std::string_view text) {
    put("\"");
    escape(text, [&](std::string_view piece) { put(piece); });
    put("\"");
}

void SecretWriter::begin_object() {
    separate();
    put("{");
    need_comma_ = false;
}

void SecretWriter::end_object() {
    // No separate() here, or a comma would precede the bracket. The caller must pair begin and end
    // calls itself, as no stack of open containers is kept.
    put("}");
    need_comma_ = true;
}

void SecretWriter::begin_array() {
    separate();
    put("[");
    need_comma_ = false;
}

void SecretWriter::end_array() {
    put("]");
    need_comma_ = true;
}

void SecretWriter::key(std::string_view name) {
    separate();
    put_string(name);
    put(":");
    // The value that follows calls separate() too, and must not put a comma after the colon.
    need_comma_ = false;
}

void SecretWriter::string(std::string_view text) {
    separate();
    put_string(text);
}

void SecretWriter::null() {
    separate();
    put("null");
}

void SecretWriter::boolean(bool b) {
    separate();
    put(b ? "true" : "false");
}

void SecretWriter::number(const Number& n) {
    separate();
    put(n.text());
}

// Ends the writer's use. On success the buffer moves to the caller, who from then on has to wipe
// it; on failure the partial text is zeroed before the error is returned.
Result<std::vector<std::uint8_t>> SecretWriter::finish() {
    if (full_) {
        wipe_reserved(buffer_);
        buffer_.clear();
        return std::unexpected(Error{ErrorKind::BufferFull, 0});
    }
    return std::move(buffer_);
}

namespace {

// depth is the level of the value's own closing bracket, and its children stand one level deeper.
// The opening bracket goes where the output already stands, after ": " or a fresh indent. So
// {"a":[1]} puts "a" after two spaces, 1 after four, and the inner ] after two.
void indented(std::string& out, const Value& value, std::size_t depth) {
    const auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(2 * level, ' ');
    };
    if (const Object* o = value.if_object()) {
        if (o->empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const Member& m : *o) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(depth + 1);
            write_string(out, m.key);
            out += ": ";
            indented(out, m.value, depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (const Array* a = value.if_array()) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Value& v : *a) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(depth + 1);
            indented(out, v, depth + 1);
        }
        newline(depth);
        out += ']';
    } else {
        out += write(value);
    }
}

}  // namespace

std::string write_indented(const Value& value) {
    std::string out;
    indented(out, value, 0);
    out += '\n';
    return out;
}

}  // namespace json
