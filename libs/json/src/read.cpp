#include "json/read.hpp"

#include <string.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "detail.hpp"

namespace json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the document bottom up on one stack: a finished array or object
// takes its last n entries off it, as the parser counts them.
// Boost's parser takes every character of a string after its first escape
// one at a time, and GitHub sends a file's content as base64 broken into
// lines by "\n" escapes: a megabyte of it reads many times slower than the
// same string without them. A large text is therefore first read with each
// "\n" escape turned into a DEL byte, which the parser passes over in bulk
// like any other character of a string and the builder turns back into a
// line feed. Outside a string a DEL is refused, so when the turned text
// reads and its strings hold no more DELs than were made, the text itself
// reads as the same value; otherwise it is read again as it stands, so that
// every refusal and every DEL of its own are the plain reader's.
constexpr char turned_escape = '\x7f';
// Below this size the escapes cost less than the copy.
constexpr std::size_t turned_from = 4096;

class Builder {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // A document refused midway still holds what was read of it: wiped too.
    ~Builder() {
        for (auto& v : values_) {
            wipe(v);
        }
        for (auto& k : keys_) {
            detail::wipe_text(k);
        }
        detail::wipe_text(scratch_);
        detail::wipe_text(number_);
    }

    // With `turned`, every DEL byte in the text stands for a line feed.
    Builder(bool repeated_keys, bool turned) : repeated_keys_(repeated_keys), turned_(turned) {}

    // The DEL bytes turned back, in keys and strings.
    std::size_t turned_back() const { return turned_back_; }

    bool duplicate_key() const { return duplicate_key_; }
    Value take() { return std::move(values_.back()); }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }

    bool on_array_end(std::size_t n, error_code&) {
        Array array;
        array.reserve(n);
        auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
        std::move(first, values_.end(), std::back_inserter(array));
        values_.erase(first, values_.end());
        values_.emplace_back(std::move(array));
        return true;
    }

    bool on_object_end(std::size_t n, error_code& ec) {
        auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
        if (!repeated_keys_ && has_duplicate(first_key, keys_.end())) {
            duplicate_key_ = true;
            ec = boost::json::error::syntax;
            return false;
        }
        Object object;
        auto& members = ObjectAccess::members(object);
        members.reserve(n);
        auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            members.push_back(Member{std::move(first_key[i]), std::move(first_value[i])});
        }
        keys_.erase(first_key, keys_.end());
        values_.erase(first_value, values_.end());
        values_.emplace_back(std::move(object));
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        append(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        values_.emplace_back(finish(s));
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        append(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        keys_.push_back(finish(s));
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
    bool on_double(double, string_view s, error_code&) { return number(s); }

    bool on_bool(bool b, error_code&) {
        values_.emplace_back(b);
        return true;
    }
    bool on_null(error_code&) {
        values_.emplace_back(nullptr);
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    bool number(string_view s) {
        std::string text;
        if (number_.empty()) {
            text.assign(s.data(), s.size());
        } else {
            number_.append(s.data(), s.size());
            text = std::move(number_);
            number_.clear();
        }
        auto kind = detail::kind_of_token(text);
        values_.emplace_back(NumberAccess::make(std::move(text), kind));
        return true;
    }

    // Strings that come in parts (those with escapes) gather in scratch_.
    // It grows by hand so that the old buffer is wiped before it is freed: a
    // document that holds secrets leaves no partial copy in freed memory.
    void append(string_view s) {
        if (scratch_.size() + s.size() > scratch_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(scratch_.capacity() * 2, scratch_.size() + s.size()));
            bigger.append(scratch_);
            detail::wipe_text(scratch_);
            scratch_.swap(bigger);
        }
        scratch_.append(s.data(), s.size());
    }

    std::string finish(string_view s) {
        std::string out;
        if (scratch_.empty()) {
            out.assign(s.data(), s.size());
        } else {
            append(s);
            out = std::move(scratch_);
            scratch_ = std::string();
        }
        if (turned_) {
            char* at = out.data();
            char* const end = at + out.size();
            while ((at = static_cast<char*>(std::memchr(at, turned_escape, end - at)))) {
                *at++ = '\n';
                ++turned_back_;
            }
        }
        return out;
    }

    static bool has_duplicate(std::vector<std::string>::iterator first,
                              std::vector<std::string>::iterator last) {
        const auto n = static_cast<std::size_t>(last - first);
        if (n < 2) {
            return false;
        }
        if (n <= 16) {
            for (auto i = first; i != last; ++i) {
                for (auto j = i + 1; j != last; ++j) {
                    if (*i == *j) {
                        return true;
                    }
                }
            }
            return false;
        }
        std::vector<std::string_view> sorted(first, last);
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }

    std::vector<Value> values_;
    std::vector<std::string> keys_;
    std::string scratch_;
    std::string number_;
    bool duplicate_key_ = false;
    bool repeated_keys_ = false;
    bool turned_ = false;
    std::size_t turned_back_ = 0;
};

// Length of the UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) {
        return 0;
    }
    unsigned char b = byte(0);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xc2 && b <= 0xdf ? 2
                      : b >= 0xe0 && b <= 0xef ? 3
                      : b >= 0xf0 && b <= 0xf4 ? 4
                                               : 0;
    if (len == 0 || s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    unsigned char b1 = byte(1);
    if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) ||
        (b == 0xf4 && b1 > 0x8f)) {
        return 0;  // overlong, a surrogate, or beyond U+10FFFF
    }
    return len;
}

// The text with every "\n" escape in it turned into a DEL byte, and how
// many there were; nothing when it is small or holds no such escape. Every
// other escape is copied as it is, so that the "n" of "\\n" stays.
struct Turned {
    std::string text;
    std::size_t escapes = 0;
};

std::optional<Turned> turned(std::string_view text) {
    if (text.size() < turned_from) {
        return std::nullopt;
    }
    Turned out;
    std::size_t from = 0;
    for (std::size_t at = text.find('\\'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('\\', at + 2)) {
        if (text[at + 1] != 'n') {
            continue;
        }
        if (out.escapes++ == 0) {
            // Never grown past this, so no copy is left behind in freed memory.
            out.text.reserve(text.size());
        }
        out.text.append(text.data() + from, at - from);
        out.text += turned_escape;
        from = at + 2;
    }
    if (out.escapes == 0) {
        return std::nullopt;
    }
    out.text.append(text.data() + from, text.size() - from);
    return out;
}

std::optional<Value> read_turned(std::string_view text, const ReadOptions& read) {
    auto bulk = turned(text);
    if (!bulk) {
        return std::nullopt;
    }
    boost::json::parse_options options;
    options.max_depth = read.max_depth;
    boost::json::basic_parser<Builder> parser(options, read.repeated_keys, true);
    error_code ec;
    const std::string& in = bulk->text;
    const std::size_t used = parser.write_some(false, in.data(), in.size(), ec);
    clear_parse_stack();
    const bool whole = !ec && used == in.size() && parser.done() &&
                       parser.handler().turned_back() == bulk->escapes;
    detail::wipe_text(bulk->text);
    if (!whole) {
        return std::nullopt;
    }
    return parser.handler().take();
}

}  // namespace

// Deeper than the parser's frames reach, its escape buffer's 4 KiB among
// them.
constexpr std::size_t parse_stack_depth = 32 * 1024;

[[gnu::noinline]] void clear_parse_stack() {
    unsigned char below[parse_stack_depth];
    // Not a store the compiler may leave out as dead.
    ::explicit_bzero(below, sizeof below);
}

Result<Value> parse(std::string_view text) {
    return parse(text, ReadOptions{});
}

Result<Value> parse(std::string_view text, const ReadOptions& read) {
    if (auto value = read_turned(text, read)) {
        return std::move(*value);
    }
    boost::json::parse_options options;
    options.max_depth = read.max_depth;
    boost::json::basic_parser<Builder> parser(options, read.repeated_keys, false);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    clear_parse_stack();
    if (!ec && used == text.size() && parser.done()) {
        return parser.handler().take();
    }
    Error error{ErrorKind::Syntax, used};
    if (parser.handler().duplicate_key()) {
        error.kind = ErrorKind::DuplicateKey;
    } else if (!ec) {
        error.kind = ErrorKind::TrailingData;
    } else if (ec == boost::json::error::too_deep) {
        error.kind = ErrorKind::TooDeep;
    } else if (used < text.size() && static_cast<unsigned char>(text[used]) >= 0x80 &&
               utf8_sequence(text.substr(used)) == 0) {
        error.kind = ErrorKind::InvalidUtf8;
    } else if (ec == boost::json::error::incomplete) {
        error.kind = ErrorKind::Incomplete;
    }
    return std::unexpected(error);
}

}  // namespace json
