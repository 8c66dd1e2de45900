#include "json/read.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "detail.hpp"

namespace json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the document bottom up on one stack: a finished array or object
// takes its last n entries off it, as the parser counts them.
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

    explicit Builder(bool repeated_keys) : repeated_keys_(repeated_keys) {}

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
        if (scratch_.empty()) {
            return std::string(s.data(), s.size());
        }
        append(s);
        std::string out = std::move(scratch_);
        scratch_ = std::string();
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

}  // namespace

Result<Value> parse(std::string_view text) {
    return parse(text, ReadOptions{});
}

Result<Value> parse(std::string_view text, const ReadOptions& read) {
    boost::json::parse_options options;
    options.max_depth = read.max_depth;
    boost::json::basic_parser<Builder> parser(options, read.repeated_keys);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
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
