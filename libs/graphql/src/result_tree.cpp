#include "detail/result_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "graphql/response_data.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace graphql {

namespace json = boost::json;

namespace detail {

namespace {

void put_object(Node& slot, ResultArena& arena, const json::object& o) {
    auto* keys = static_cast<std::string_view*>(
        arena.take(o.size() * sizeof(std::string_view), alignof(std::string_view)));
    std::size_t i = 0;
    for (const auto& member : o) {
        const std::string_view key = member.key();
        char* at = static_cast<char*>(arena.take(key.size(), 1));
        std::memcpy(at, key.data(), key.size());
        ::new (&keys[i++]) std::string_view(at, key.size());
    }
    Node* values = slot.set_object(arena, keys, o.size());
    i = 0;
    for (const auto& member : o)
        put_json(values[i++], arena, member.value());
}

// Appends to a string through a pointer, making room ahead in steps that
// double: one bounds check per piece instead of one per character. The
// first step is small, as most answers are (and the room is zero-filled).
class Text {
  public:
    explicit Text(std::string& out) : out_(out) {
        const std::size_t used = out.size();
        out.resize(used + kFirstStep);
        at_ = out.data() + used;
        end_ = out.data() + out.size();
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

    // Room for `n` more characters, written there and then passed with
    // `advance`.
    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]]
            grow(n);
        return at_;
    }
    void advance(std::size_t n) { at_ += n; }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        at_ += s.size();
    }

  private:
    static constexpr std::size_t kFirstStep = 256;

    // The text outgrown is wiped before it is freed: an answer may carry a
    // secret (a sign-in's token, a new API key).
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
        std::string larger(std::max(out_.size() * 2, used + n + kFirstStep), '\0');
        std::memcpy(larger.data(), out_.data(), used);
        explicit_bzero(out_.data(), out_.capacity());
        out_.swap(larger);
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// One character as boost::json writes it when it must be escaped.
char* put_escaped(char* at, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    *at++ = '\\';
    switch (c) {
        case '"':
        case '\\':
            *at++ = static_cast<char>(c);
            break;
        case '\b':
            *at++ = 'b';
            break;
        case '\t':
            *at++ = 't';
            break;
        case '\n':
            *at++ = 'n';
            break;
        case '\f':
            *at++ = 'f';
            break;
        case '\r':
            *at++ = 'r';
            break;
        default:
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = hex[c >> 4];
            *at++ = hex[c & 0xf];
            break;
    }
    return at;
}

bool plain(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\';
}

#if defined(__SSE2__)
// The first of the sixteen bytes at `at` that must be escaped (a control
// character, a quote or a backslash), as the lowest set bit; 0 for none.
unsigned escape_mask(const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// The length of the run at the start of `s` that goes out as it is,
// sixteen bytes at a time.
std::size_t plain_run(std::string_view s) {
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
        if (const unsigned mask = escape_mask(s.data() + i); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    while (i < s.size() && plain(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}
#else
// Whether any of the eight bytes must be escaped; exact for the word as a
// whole, not for each byte.
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    return (control | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

// The length of the run at the start of `s` that goes out as it is.
std::size_t plain_run(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (needs_escape(word))
            break;
    }
    while (i < s.size() && plain(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}
#endif

// From this length a string goes out in runs copied whole between the
// characters that must be escaped (a file's text, a log), with room made
// for what is written instead of for every character escaped.
constexpr std::size_t kLongString = 64;

void write_long_string(Text& out, std::string_view s) {
    out.put('"');
    for (;;) {
        const std::size_t run = plain_run(s);
        out.put(s.substr(0, run));
        if (run == s.size())
            break;
        char* const at = out.room(6);
        out.advance(
            static_cast<std::size_t>(put_escaped(at, static_cast<unsigned char>(s[run])) - at));
        s.remove_prefix(run + 1);
    }
    out.put('"');
}

// The text of a string as boost::json writes it: quotes, backslashes and
// control characters escaped, every other byte as it is.
void write_string(Text& out, std::string_view s) {
    if (s.size() >= kLongString) {
        write_long_string(out, s);
        return;
    }
    // The longest form: every character as \u00XX, and the quotes.
    char* const start = out.room(s.size() * 6 + 2);
    char* at = start;
    *at++ = '"';
    // Byte by byte: most strings here are keys and short values, for which
    // a copy call per run costs more than the bytes.
    for (const char byte : s) {
        const auto c = static_cast<unsigned char>(byte);
        if (plain(c)) [[likely]] {
            *at++ = byte;
            continue;
        }
        at = put_escaped(at, c);
    }
    *at++ = '"';
    out.advance(static_cast<std::size_t>(at - start));
}

template <class Number>
void write_number(Text& out, Number n) {
    constexpr std::size_t kDigits = 24;  // a 64-bit integer and its sign, with room to spare
    char* const start = out.room(kDigits);
    auto [end, ec] = std::to_chars(start, start + kDigits, n);
    out.advance(static_cast<std::size_t>(end - start));
}

// A double as JavaScript writes a number, and so as graphql-js answers: the
// fewest digits that read back as the same double, written out in full from
// 1e-6 up to below 1e21 (55, not the JSON library's 5.5E1) and with a
// lower-case exponent outside that range (1e+21, 1.5e-7).
void write_double(Text& out, double d) {
    if (!std::isfinite(d)) {
        // Float refuses these before they get here; JSON.stringify's form.
        out.put("null");
        return;
    }
    if (d == 0) {
        out.put('0');  // -0 as well
        return;
    }
    // d.ddde+xx: the shortest digits that round-trip, and the exponent.
    char sci[32];
    const auto [sci_end, ec] =
        std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const std::string_view form(sci, static_cast<std::size_t>(sci_end - sci));
    const bool negative = form.front() == '-';
    const std::size_t e = form.find('e');
    char digits[20];
    std::size_t k = 0;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
        if (form[i] != '.')
            digits[k++] = form[i];
    }
    int exponent = 0;
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(),
                    exponent);
    // The value is 0.digits times ten to the n.
    const int n = exponent + 1;
    const int kk = static_cast<int>(k);
    // The longest form: a sign, "0.", six zeros and 17 digits; or 21 digits.
    char* const start = out.room(48);
    char* at = start;
    if (negative)
        *at++ = '-';
    const auto put_digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            *at++ = digits[i];
    };
    if (kk <= n && n <= 21) {
        put_digits(0, k);
        for (int i = kk; i < n; ++i)
            *at++ = '0';
    } else if (0 < n && n <= 21) {
        put_digits(0, static_cast<std::size_t>(n));
        *at++ = '.';
        put_digits(static_cast<std::size_t>(n), k);
    } else if (-6 < n && n <= 0) {
        *at++ = '0';
        *at++ = '.';
        for (int i = n; i < 0; ++i)
            *at++ = '0';
        put_digits(0, k);
    } else {
        *at++ = digits[0];
        if (k > 1) {
            *at++ = '.';
            put_digits(1, k);
        }
        *at++ = 'e';
        *at++ = n - 1 < 0 ? '-' : '+';
        const int magnitude = n - 1 < 0 ? 1 - n : n - 1;
        at = std::to_chars(at, at + 4, magnitude).ptr;
    }
    out.advance(static_cast<std::size_t>(at - start));
}

void write_node(Text& out, const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Null:
            out.put("null");
            break;
        case Node::Kind::Bool:
            out.put(node.boolean() ? std::string_view("true") : std::string_view("false"));
            break;
        case Node::Kind::Int:
            write_number(out, node.integer());
            break;
        case Node::Kind::Uint:
            write_number(out, node.unsigned_integer());
            break;
        case Node::Kind::Double:
            write_double(out, node.number());
            break;
        case Node::Kind::String:
            write_string(out, node.string());
            break;
        case Node::Kind::Array: {
            out.put('[');
            for (std::size_t i = 0; i < node.size(); ++i) {
                if (i)
                    out.put(',');
                write_node(out, node.items()[i]);
            }
            out.put(']');
            break;
        }
        case Node::Kind::Object: {
            out.put('{');
            for (std::size_t i = 0; i < node.size(); ++i) {
                if (i)
                    out.put(',');
                write_string(out, node.keys()[i]);
                out.put(':');
                write_node(out, node.values()[i]);
            }
            out.put('}');
            break;
        }
    }
}

}  // namespace

void put_json(Node& slot, ResultArena& arena, const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            slot.set_null();
            break;
        case json::kind::bool_:
            slot.set_bool(v.get_bool());
            break;
        case json::kind::int64:
            slot.set_int(v.get_int64());
            break;
        case json::kind::uint64:
            slot.set_uint(v.get_uint64());
            break;
        case json::kind::double_:
            slot.set_double(v.get_double());
            break;
        case json::kind::string:
            slot.set_string(arena, v.get_string());
            break;
        case json::kind::array: {
            const auto& a = v.get_array();
            Node* items = slot.set_array(arena, a.size());
            for (std::size_t i = 0; i < a.size(); ++i)
                put_json(items[i], arena, a[i]);
            break;
        }
        case json::kind::object:
            put_object(slot, arena, v.get_object());
            break;
    }
}

const std::string_view* put_keys(ResultArena& arena, const std::string_view* keys, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; ++i)
        chars += keys[i].size();
    auto* out = static_cast<std::string_view*>(
        arena.take(n * sizeof(std::string_view), alignof(std::string_view)));
    char* at = static_cast<char*>(arena.take(chars, 1));
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(at, keys[i].data(), keys[i].size());
        ::new (&out[i]) std::string_view(at, keys[i].size());
        at += keys[i].size();
    }
    return out;
}

void write_json(std::string& out, const Node& node) {
    Text text(out);
    write_node(text, node);
}

json::value to_json(const Node& node, const json::storage_ptr& storage) {
    switch (node.kind()) {
        case Node::Kind::Null:
            return json::value(storage);
        case Node::Kind::Bool:
            return json::value(node.boolean(), storage);
        case Node::Kind::Int:
            return json::value(node.integer(), storage);
        case Node::Kind::Uint:
            return json::value(node.unsigned_integer(), storage);
        case Node::Kind::Double:
            return json::value(node.number(), storage);
        case Node::Kind::String:
            return json::value(json::string(node.string(), storage));
        case Node::Kind::Array: {
            json::array out(storage);
            out.reserve(node.size());
            for (std::size_t i = 0; i < node.size(); ++i)
                out.push_back(to_json(node.items()[i], storage));
            return out;
        }
        case Node::Kind::Object: {
            json::object out(node.size(), storage);
            // The keys of one object are distinct: those of a selection are
            // its response keys, those of a JSON value came from an object.
            for (std::size_t i = 0; i < node.size(); ++i)
                out.emplace(node.keys()[i], to_json(node.values()[i], storage));
            return out;
        }
    }
    return json::value(storage);
}

const json::value& ResultTree::json() const {
    // Made in place: assigning would copy it onto the default resource.
    std::call_once(
        made_, [this] { json_.emplace(to_json(root, json::make_shared_resource<ResultArena>())); });
    return *json_;
}

}  // namespace detail

const json::value& ResponseData::operator*() const {
    if (json_)
        return *json_;
    if (tree_)
        return tree_->json();
    static const json::value none;
    return none;
}

json::value& ResponseData::operator*() {
    if (tree_) {
        json_.emplace(
            detail::to_json(tree_->root, json::make_shared_resource<detail::ResultArena>()));
        tree_.reset();
    }
    if (!json_)
        json_.emplace();
    return *json_;
}

}  // namespace graphql
