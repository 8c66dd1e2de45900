#include "fleet/events/process_log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "fleet/events/process_log/line_writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hub::fleet::events::process_log {

namespace detail {

struct SpanData {
    std::string name;
    Level level;
    // Field name and its value as JSON text; `text` keeps the plain form that
    // field constraints of the filter compare with.
    struct Value {
        std::string name;
        std::string json;
        // The plain text is most often the JSON text itself (a number) or
        // inside its quotes (a string that needed no escape): then it is
        // not kept twice.
        enum class Text : std::uint8_t { Own, Json, InQuotes };
        Text text_is = Text::Own;
        std::string text;

        std::string_view plain() const {
            switch (text_is) {
                case Text::Json:
                    return json;
                case Text::InQuotes:
                    return std::string_view(json).substr(1, json.size() - 2);
                case Text::Own:
                    break;
            }
            return text;
        }
    };
    // Spans have a field or two: kept inside the span's own allocation.
    boost::container::small_vector<Value, 2> fields;
    std::shared_ptr<const SpanData> parent;
};

}  // namespace detail

namespace {

using detail::SpanData;

thread_local std::shared_ptr<const SpanData> t_current;

// ---- JSON text -------------------------------------------------------------

// Whether an ASCII byte stands for itself inside a JSON string.
constexpr bool plain_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

// Whether any of the eight bytes of `v` needs more than a copy: a control,
// '"', '\\', DEL, or a byte of a multi-byte sequence (checked one by one).
constexpr bool needs_care(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto any_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    const bool below_space = ((v - ones * 0x20) & ~v & highs) != 0;
    return below_space || (v & highs) != 0 || any_zero(v ^ (ones * '"')) ||
           any_zero(v ^ (ones * '\\')) || any_zero(v ^ (ones * 0x7f));
}

#if defined(__SSE2__)
// Where the first of the sixteen bytes at `at` that needs care is, as the
// lowest set bit of the result; 0 when none does.
inline unsigned care_mask(const char* at) {
    const auto v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Compared as signed bytes, those from 0x80 up are below the space too.
    const auto care = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))));
    return static_cast<unsigned>(_mm_movemask_epi8(care));
}

// The length of the run of plain ASCII at the start of `s`, sixteen bytes
// at a time; the last few are looked at in a block padded with plain bytes.
std::size_t plain_run(std::string_view s) {
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
        if (const auto mask = care_mask(s.data() + i); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    if (i < s.size()) {
        char block[16];
        std::memset(block, 'a', sizeof block);
        std::memcpy(block, s.data() + i, s.size() - i);
        if (const auto mask = care_mask(block); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    return s.size();
}
#else
// The length of the run of plain ASCII at the start of `s`.
std::size_t plain_run(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, sizeof v);
        if (needs_care(v)) {
            break;
        }
    }
    while (i < s.size() && plain_ascii(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    return i;
}
#endif

// The most bytes a JSON string of `n` bytes takes, quotes included: a
// control byte takes six ("\u001f").
constexpr std::size_t json_string_bound(std::size_t n) {
    return 6 * n + 2;
}

// Writes `s` as a JSON string at `p` (room for json_string_bound) and
// returns the end; bytes that are not UTF-8 become U+FFFD so that every
// line stays readable JSON. Runs of plain ASCII, nearly all of a line, are
// copied whole.
char* put_json_string(char* p, std::string_view s) {
    *p++ = '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto run = plain_run(s.substr(i));
        std::memcpy(p, s.data() + i, run);
        p += run;
        i += run;
        if (i == s.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            char escape = 0;
            switch (c) {
                case '"':
                    escape = '"';
                    break;
                case '\\':
                    escape = '\\';
                    break;
                case '\n':
                    escape = 'n';
                    break;
                case '\r':
                    escape = 'r';
                    break;
                case '\t':
                    escape = 't';
                    break;
                case '\b':
                    escape = 'b';
                    break;
                case '\f':
                    escape = 'f';
                    break;
                default:
                    break;
            }
            if (escape != 0) {
                *p++ = '\\';
                *p++ = escape;
            } else {
                // The other controls and DEL.
                static constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                std::memcpy(p, escaped, sizeof escaped);
                p += sizeof escaped;
            }
            ++i;
            continue;
        }
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        bool ok = len != 0 && c < 0xf5 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        }
        if (ok && len == 3) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && len == 4) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            std::memcpy(p, s.data() + i, len);
            p += len;
            i += len;
        } else {
            std::memcpy(p, "\xef\xbf\xbd", 3);
            p += 3;
            ++i;
        }
    }
    *p++ = '"';
    return p;
}

// Digits of any integer, or a double in its shortest form, and null, true,
// false all fit.
constexpr std::size_t json_number_bound = 32;

// The most bytes a field's value takes as JSON.
std::size_t json_value_bound(const FieldValue& v) {
    if (const auto* text = std::get_if<std::string_view>(&v)) {
        return json_string_bound(text->size());
    }
    return json_number_bound;
}

// Writes a field's value as JSON at `p` (room for json_value_bound).
char* put_json_value(char* p, const FieldValue& v) {
    return std::visit(
        [p](const auto& x) -> char* {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string_view>) {
                return put_json_string(p, x);
            } else if constexpr (std::is_same_v<X, bool>) {
                const std::string_view word = x ? "true" : "false";
                std::memcpy(p, word.data(), word.size());
                return p + word.size();
            } else if constexpr (std::is_same_v<X, double>) {
                if (!std::isfinite(x)) {
                    std::memcpy(p, "null", 4);
                    return p + 4;
                }
                return fmt::format_to_n(p, json_number_bound, "{}", x).out;
            } else {
                return std::to_chars(p, p + json_number_bound, x).ptr;
            }
        },
        v);
}

// Appends a field's value as JSON.
void append_json_value(std::string& out, const FieldValue& v) {
    const auto at = out.size();
    out.resize_and_overwrite(at + json_value_bound(v), [&](char* base, std::size_t) {
        return static_cast<std::size_t>(put_json_value(base + at, v) - base);
    });
}

// A span's field as JSON and as the plain text that the filter's field
// constraints compare with.
void render(const FieldValue& v, SpanData::Value& out) {
    using Text = SpanData::Value::Text;
    append_json_value(out.json, v);
    const auto* text = std::get_if<std::string_view>(&v);
    if (text == nullptr) {
        out.text_is = Text::Json;
    } else if (out.json.size() == text->size() + 2) {
        out.text_is = Text::InQuotes;  // nothing was escaped
    } else {
        out.text = std::string(*text);
    }
}

// ---- filter ----------------------------------------------------------------

// 0 = off, 1 = error ... 5 = trace.
using Verbosity = int;

Verbosity rank(Level level) {
    return static_cast<int>(level) + 1;
}

struct FieldMatch {
    std::string name;
    std::optional<std::string> value;
};

struct Directive {
    std::string target;
    std::optional<std::string> span;
    std::vector<FieldMatch> fields;
    Verbosity max = 0;

    bool dynamic() const { return span.has_value() || !fields.empty(); }
};

struct Filter {
    std::vector<Directive> directives;
};

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && ws(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<Verbosity> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (lower == "off")
        return 0;
    if (lower == "error")
        return 1;
    if (lower == "warn")
        return 2;
    if (lower == "info")
        return 3;
    if (lower == "debug")
        return 4;
    if (lower == "trace")
        return 5;
    return std::nullopt;
}

bool target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
}

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits at commas outside "[...]".
std::expected<std::vector<std::string_view>, std::string> split_items(std::string_view text) {
    std::vector<std::string_view> items;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth < 0) {
                return std::unexpected(std::string("unbalanced ']'"));
            }
        } else if (c == ',' && depth == 0) {
            items.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth != 0) {
        return std::unexpected(std::string("unclosed '['"));
    }
    items.push_back(text.substr(start));
    return items;
}

std::expected<Directive, std::string> parse_directive(std::string_view item) {
    Directive d;
    std::string_view head = item;
    std::optional<std::string_view> level_text;
    // The level follows the last "=" outside the span part.
    auto close = item.rfind(']');
    auto eq = item.find('=', close == std::string_view::npos ? 0 : close);
    if (eq != std::string_view::npos) {
        head = trim(item.substr(0, eq));
        level_text = trim(item.substr(eq + 1));
    }
    if (!level_text && item.find('[') == std::string_view::npos) {
        if (auto level = parse_level(item)) {
            d.max = *level;
            return d;
        }
    }
    auto open = head.find('[');
    std::string_view target = trim(head.substr(0, open));
    for (char c : target) {
        if (!target_char(c)) {
            return std::unexpected(fmt::format("invalid target \"{}\"", target));
        }
    }
    d.target = std::string(target);
    if (open != std::string_view::npos) {
        if (head.back() != ']') {
            return std::unexpected(std::string("text after the span part"));
        }
        std::string_view inner = head.substr(open + 1, head.size() - open - 2);
        auto brace = inner.find('{');
        std::string_view span = trim(inner.substr(0, brace));
        for (char c : span) {
            if (!name_char(c)) {
                return std::unexpected(fmt::format("invalid span name \"{}\"", span));
            }
        }
        if (!span.empty()) {
            d.span = std::string(span);
        }
        if (brace != std::string_view::npos) {
            if (inner.back() != '}') {
                return std::unexpected(std::string("unclosed field list"));
            }
            std::string_view list = inner.substr(brace + 1, inner.size() - brace - 2);
            std::size_t start = 0;
            while (start <= list.size()) {
                auto comma = list.find(',', start);
                auto one =
                    trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - start));
                FieldMatch m;
                auto feq = one.find('=');
                m.name = std::string(trim(one.substr(0, feq)));
                if (feq != std::string_view::npos) {
                    m.value = std::string(trim(one.substr(feq + 1)));
                }
                if (m.name.empty() || !std::all_of(m.name.begin(), m.name.end(), name_char)) {
                    return std::unexpected(fmt::format("invalid field name \"{}\"", m.name));
                }
                d.fields.push_back(std::move(m));
                if (comma == std::string_view::npos) {
                    break;
                }
                start = comma + 1;
            }
        }
        if (!d.dynamic()) {
            return std::unexpected(std::string("empty span part"));
        }
    } else if (target.empty()) {
        return std::unexpected(std::string("missing target"));
    }
    if (level_text) {
        auto level = parse_level(*level_text);
        if (!level) {
            return std::unexpected(fmt::format("\"{}\" is not a level", *level_text));
        }
        d.max = *level;
    } else {
        d.max = 5;
    }
    return d;
}

std::expected<Filter, std::string> parse_filter(std::string_view text) {
    auto items = split_items(text);
    if (!items) {
        return std::unexpected(items.error());
    }
    Filter f;
    for (auto raw : *items) {
        auto item = trim(raw);
        if (item.empty()) {
            continue;
        }
        auto d = parse_directive(item);
        if (!d) {
            return std::unexpected(d.error());
        }
        f.directives.push_back(std::move(*d));
    }
    if (f.directives.empty()) {
        return std::unexpected(std::string("no directive"));
    }
    return f;
}

bool span_matches(const Directive& d, const SpanData& span) {
    if (d.span && *d.span != span.name) {
        return false;
    }
    for (const auto& m : d.fields) {
        auto it = std::find_if(span.fields.begin(), span.fields.end(),
                               [&](const auto& v) { return v.name == m.name; });
        if (it == span.fields.end()) {
            return false;
        }
        if (m.value && *m.value != it->plain()) {
            return false;
        }
    }
    return true;
}

// The most specific matching directive decides: one that names a span (of
// the enclosing spans) before one that does not, then the longest target.
bool filter_enabled(const Filter& f, Level level, std::string_view target, const SpanData* spans) {
    const Directive* best = nullptr;
    auto better = [&](const Directive& d) {
        if (!best)
            return true;
        if (d.dynamic() != best->dynamic())
            return d.dynamic();
        return d.target.size() >= best->target.size();
    };
    for (const auto& d : f.directives) {
        if (!target.starts_with(d.target)) {
            continue;
        }
        if (d.dynamic()) {
            bool any = false;
            for (auto s = spans; s && !any; s = s->parent.get()) {
                any = span_matches(d, *s);
            }
            if (!any) {
                continue;
            }
        }
        if (better(d)) {
            best = &d;
        }
    }
    return best && rank(level) <= best->max;
}

// ---- sinks -----------------------------------------------------------------

struct Sink {
    Filter filter;
    Writer writer;
    std::function<void()> flush;  // may be empty
};

std::shared_mutex g_mu;
std::shared_ptr<const Sink> g_installed;
std::shared_ptr<const Sink> g_capture;
// The installed sink, read without a lock: it is set once and stays until
// the process ends. Captures are for tests and take the locked way.
std::atomic<const Sink*> g_installed_fast{nullptr};
std::atomic<int> g_captures{0};
// Counts the changes of the sinks (and so of the filters): spans kept for
// reuse are good for one count only.
std::atomic<std::uint64_t> g_sinks_changed{1};

// The sink lines go to now; `held` keeps a capture's sink alive meanwhile.
struct Active {
    std::shared_ptr<const Sink> held;
    const Sink* sink = nullptr;
    explicit operator bool() const { return sink != nullptr; }
    const Sink* operator->() const { return sink; }
};

Active active_sink() {
    if (g_captures.load(std::memory_order_acquire) == 0) {
        return Active{nullptr, g_installed_fast.load(std::memory_order_acquire)};
    }
    std::shared_lock lock(g_mu);
    auto held = g_capture ? g_capture : g_installed;
    const auto* sink = held.get();
    return Active{std::move(held), sink};
}

Sink stdout_sink(Filter filter) {
    auto out = std::make_shared<LineWriter>(STDOUT_FILENO);
    return Sink{std::move(filter), [out](std::string_view line) { out->write(line); },
                [out] { out->flush(); }};
}

// The time now in RFC 3339 form, UTC, with microseconds:
// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
constexpr std::size_t timestamp_size = 27;

// Writes the time now at `p` (timestamp_size bytes). The date and time of
// day are made once a second on each thread: breaking a time down takes the
// C library's time zone lock, which every serving thread would meet on for
// each line.
char* put_timestamp(char* p) {
    struct Second {
        std::int64_t at = std::numeric_limits<std::int64_t>::min();
        char text[20] = {};  // "YYYY-MM-DDTHH:MM:SS"
    };
    thread_local Second second;
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(us);
    if (secs.count() != second.at) {
        std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        fmt::format_to_n(second.text, 19, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second.at = secs.count();
    }
    std::memcpy(p, second.text, 19);
    p += 19;
    auto frac = static_cast<int>((us - secs).count());
    char d[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    for (int k = 6; k >= 1; --k) {
        d[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    std::memcpy(p, d, sizeof d);
    return p + sizeof d;
}

// Writes text that needs no escaping.
char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// Appends one line. Its greatest length is reckoned first, so that the line
// is written straight into the buffer, which keeps its room from line to
// line, without a check of room for every piece.
void make_line(std::string& out, Level level, std::string_view target, std::string_view message,
               Fields fields, const SpanData* span) {
    constexpr std::string_view opening = "{\"timestamp\":\"";
    constexpr std::string_view after_time = "\",\"level\":\"";
    constexpr std::string_view before_message = "\",\"fields\":{\"message\":";
    constexpr std::string_view before_target = "},\"target\":";
    constexpr std::string_view before_span = ",\"span\":{";
    constexpr std::string_view before_name = "\"name\":";
    const auto level_text = level_name(level);
    std::size_t bound = opening.size() + timestamp_size + after_time.size() + level_text.size() +
                        before_message.size() + json_string_bound(message.size()) +
                        before_target.size() + json_string_bound(target.size()) + 1;
    for (const auto& f : fields) {
        bound += 2 + json_string_bound(f.name.size()) + json_value_bound(f.value);
    }
    if (span) {
        bound += before_span.size() + before_name.size() + json_string_bound(span->name.size()) + 1;
        for (const auto& v : span->fields) {
            bound += json_string_bound(v.name.size()) + 2 + v.json.size();
        }
    }
    const auto at = out.size();
    out.resize_and_overwrite(at + bound, [&](char* base, std::size_t) {
        char* p = base + at;
        p = put(p, opening);
        p = put_timestamp(p);
        p = put(p, after_time);
        p = put(p, level_text);
        p = put(p, before_message);
        p = put_json_string(p, message);
        for (const auto& f : fields) {
            *p++ = ',';
            p = put_json_string(p, f.name);
            *p++ = ':';
            p = put_json_value(p, f.value);
        }
        p = put(p, before_target);
        p = put_json_string(p, target);
        if (span) {
            p = put(p, before_span);
            for (const auto& v : span->fields) {
                p = put_json_string(p, v.name);
                *p++ = ':';
                p = put(p, v.json);
                *p++ = ',';
            }
            p = put(p, before_name);
            p = put_json_string(p, span->name);
            *p++ = '}';
        }
        *p++ = '}';
        return static_cast<std::size_t>(p - base);
    });
}

// ---- the span executor -----------------------------------------------------

class CurrentScope {
  public:
    explicit CurrentScope(std::shared_ptr<const SpanData> span)
        : previous_(std::exchange(t_current, std::move(span))) {}
    ~CurrentScope() { t_current = std::move(previous_); }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

  private:
    std::shared_ptr<const SpanData> previous_;
};

// Wraps an executor so that each function it runs, and so each resumption
// of a coroutine whose executor it is, sees the span as current.
template <class Inner>
class SpanExecutor {
  public:
    SpanExecutor(Inner inner, std::shared_ptr<const SpanData> span) noexcept
        : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
            CurrentScope scope(span);
            std::move(f)();
        });
    }

    template <class P>
    requires asio::can_query<const Inner&, const P&>::value decltype(auto) query(const P& p) const {
        return asio::query(inner_, p);
    }

    template <class P>
    requires asio::can_require<const Inner&, const P&>::value auto require(const P& p) const {
        using R = std::decay_t<decltype(asio::require(inner_, p))>;
        return SpanExecutor<R>(asio::require(inner_, p), span_);
    }

    template <class P>
    requires asio::can_prefer<const Inner&, const P&>::value auto prefer(const P& p) const {
        using R = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return SpanExecutor<R>(asio::prefer(inner_, p), span_);
    }

    const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_ == b.span_;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    template <class>
    friend class SpanExecutor;
    Inner inner_;
    std::shared_ptr<const SpanData> span_;
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

namespace {

// The span this thread opened last, made again for its next span once
// nothing else holds it: a span opened for every request (a GraphQL
// request's, with the request's id) then costs no allocation, and its
// fields' texts keep their room.
thread_local std::shared_ptr<SpanData> t_spare_span;

std::shared_ptr<SpanData> span_room() {
    auto& spare = t_spare_span;
    if (spare && spare.use_count() == 1) {
        // What the last holder on another thread did with it comes before.
        std::atomic_thread_fence(std::memory_order_acquire);
        return spare;
    }
    spare = std::make_shared<SpanData>();
    return spare;
}

}  // namespace

Span Span::open(Level level, std::string_view target, std::string_view name, Fields fields) {
    auto parent = t_current;
    auto sink = active_sink();
    if (!sink || !filter_enabled(sink->filter, level, target, parent.get())) {
        return Span(std::move(parent), false);
    }
    auto data = span_room();
    data->name.assign(name);
    data->level = level;
    data->fields.resize(fields.size());
    std::size_t i = 0;
    for (const auto& f : fields) {
        auto& value = data->fields[i++];
        value.name.assign(f.name);
        value.json.clear();
        value.text.clear();
        value.text_is = SpanData::Value::Text::Own;
        render(f.value, value);
    }
    data->parent = std::move(parent);
    return Span(std::move(data), true);
}

namespace {

// A field's value kept beyond the call that gave it.
using KeptValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

bool same_value(const KeptValue& kept, const FieldValue& value) {
    if (kept.index() != value.index()) {
        return false;
    }
    return std::visit(
        [&kept](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string_view>) {
                return std::get<std::string>(kept) == x;
            } else {
                return std::get<X>(kept) == x;
            }
        },
        value);
}

KeptValue kept(const FieldValue& value) {
    return std::visit(
        [](const auto& x) -> KeptValue {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string_view>) {
                return std::string(x);
            } else {
                return x;
            }
        },
        value);
}

// A span kept for reuse and what it was opened with. The span holds its
// enclosing span (`within`), so that address is not another span's while
// the entry lives.
struct KeptSpan {
    std::uint64_t sinks = 0;  // g_sinks_changed when made; 0 for an empty entry
    Level level = Level::Info;
    const SpanData* within = nullptr;
    std::string target;
    std::string name;
    boost::container::small_vector<std::pair<std::string, KeptValue>, 2> fields;
    Span span;

    bool opened_with(std::uint64_t now_sinks, Level l, const SpanData* parent, std::string_view t,
                     std::string_view n, Fields f) const {
        if (sinks != now_sinks || level != l || within != parent || name != n || target != t ||
            fields.size() != f.size()) {
            return false;
        }
        std::size_t i = 0;
        for (const auto& field : f) {
            if (fields[i].first != field.name || !same_value(fields[i].second, field.value)) {
                return false;
            }
            ++i;
        }
        return true;
    }
};

// A few per thread, replaced in turn.
constexpr std::size_t kept_spans = 8;
struct KeptSpans {
    std::array<KeptSpan, kept_spans> spans;
    std::size_t next = 0;
};
thread_local KeptSpans t_kept;

}  // namespace

Span Span::open_reused(Level level, std::string_view target, std::string_view name, Fields fields) {
    const auto sinks = g_sinks_changed.load(std::memory_order_acquire);
    const SpanData* parent = t_current.get();
    for (const auto& entry : t_kept.spans) {
        if (entry.opened_with(sinks, level, parent, target, name, fields)) {
            return entry.span;
        }
    }
    auto span = open(level, target, name, fields);
    auto& entry = t_kept.spans[t_kept.next];
    t_kept.next = (t_kept.next + 1) % kept_spans;
    entry.sinks = sinks;
    entry.level = level;
    entry.within = parent;
    entry.target.assign(target);
    entry.name.assign(name);
    entry.fields.clear();
    for (const auto& f : fields) {
        entry.fields.emplace_back(std::string(f.name), kept(f.value));
    }
    entry.span = span;
    return span;
}

Span current() {
    return Span(t_current, t_current != nullptr);
}

Entered::Entered(const Span& span) : previous_(std::exchange(t_current, span.data())) {}

Entered::~Entered() {
    t_current = std::move(previous_);
}

bool enabled(Level level, std::string_view target) {
    auto sink = active_sink();
    return sink && filter_enabled(sink->filter, level, target, t_current.get());
}

void log(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto sink = active_sink();
    if (!sink || !filter_enabled(sink->filter, level, target, t_current.get())) {
        return;
    }
    // Each thread makes its lines in one buffer that keeps its room; a line
    // logged while one is being made (a writer that logs) gets its own.
    struct LineBuffer {
        std::string text;
        bool busy = false;
    };
    thread_local LineBuffer buffer;
    // Logging never fails the caller.
    try {
        if (buffer.busy) {
            std::string own;
            make_line(own, level, target, message, fields, t_current.get());
            sink->writer(own);
            return;
        }
        buffer.busy = true;
        buffer.text.clear();
        make_line(buffer.text, level, target, message, fields, t_current.get());
        sink->writer(buffer.text);
        buffer.busy = false;
    } catch (...) {
        buffer.busy = false;
    }
}

std::string display(const InitError& error) {
    switch (error.kind) {
        case InitError::Kind::BadDirective:
            return fmt::format("the log filter \"{}\" is not valid: {}", error.directives,
                               error.detail);
        case InitError::Kind::AlreadyInstalled:
            return "a process log is installed already";
    }
    return "the process log could not be set up";
}

std::expected<void, InitError> check_directives(std::string_view directives) {
    auto filter = parse_filter(directives);
    if (!filter) {
        return std::unexpected(
            InitError{InitError::Kind::BadDirective, filter.error(), std::string(directives)});
    }
    return {};
}

std::expected<void, InitError> init(std::string_view directives, Writer writer) {
    auto filter = parse_filter(directives);
    if (!filter) {
        return std::unexpected(
            InitError{InitError::Kind::BadDirective, filter.error(), std::string(directives)});
    }
    std::unique_lock lock(g_mu);
    if (g_installed) {
        return std::unexpected(InitError{InitError::Kind::AlreadyInstalled, {}, {}});
    }
    g_installed = std::make_shared<const Sink>(Sink{std::move(*filter), std::move(writer), {}});
    g_installed_fast.store(g_installed.get(), std::memory_order_release);
    g_sinks_changed.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

std::expected<void, InitError> init(std::string_view directives) {
    auto filter = parse_filter(directives);
    if (!filter) {
        return std::unexpected(
            InitError{InitError::Kind::BadDirective, filter.error(), std::string(directives)});
    }
    std::unique_lock lock(g_mu);
    if (g_installed) {
        return std::unexpected(InitError{InitError::Kind::AlreadyInstalled, {}, {}});
    }
    g_installed = std::make_shared<const Sink>(stdout_sink(std::move(*filter)));
    g_installed_fast.store(g_installed.get(), std::memory_order_release);
    g_sinks_changed.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

void flush() {
    std::shared_ptr<const Sink> sink;
    {
        std::shared_lock lock(g_mu);
        sink = g_installed;
    }
    if (sink && sink->flush) {
        sink->flush();
    }
}

struct Capture::State {
    std::mutex mu;
    std::vector<std::string> lines;
    std::shared_ptr<const Sink> previous;
};

Capture::Capture(std::string_view directives) : state_(std::make_shared<State>()) {
    auto filter = parse_filter(directives);
    if (!filter) {
        filter = parse_filter("trace");
    }
    auto state = state_;
    auto sink = std::make_shared<const Sink>(Sink{std::move(*filter),
                                                  [state](std::string_view l) {
                                                      std::lock_guard lock(state->mu);
                                                      state->lines.emplace_back(l);
                                                  },
                                                  {}});
    std::unique_lock lock(g_mu);
    state_->previous = std::exchange(g_capture, std::move(sink));
    g_captures.fetch_add(1, std::memory_order_acq_rel);
    g_sinks_changed.fetch_add(1, std::memory_order_acq_rel);
}

Capture::~Capture() {
    std::unique_lock lock(g_mu);
    g_capture = std::move(state_->previous);
    g_captures.fetch_sub(1, std::memory_order_acq_rel);
    g_sinks_changed.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
}

namespace detail {

void restore(const Span& span) {
    t_current = span.data();
}

asio::any_io_executor span_executor(asio::any_io_executor inner,
                                    std::shared_ptr<const SpanData> span) {
    // On a lane the span wraps the lane's own executor type: small enough to
    // live inside the type-erased executor, so that the copies, queries and
    // work guards of every step allocate nothing. A span opened inside
    // another replaces it (the innermost is current either way).
    using Lane = asio::io_context::executor_type;
    if (const auto* lane = inner.target<Lane>()) {
        return asio::any_io_executor(SpanExecutor<Lane>(*lane, std::move(span)));
    }
    if (const auto* spanned = inner.target<SpanExecutor<Lane>>()) {
        return asio::any_io_executor(SpanExecutor<Lane>(spanned->inner(), std::move(span)));
    }
    if (const auto* spanned = inner.target<SpanExecutor<asio::any_io_executor>>()) {
        return asio::any_io_executor(
            SpanExecutor<asio::any_io_executor>(spanned->inner(), std::move(span)));
    }
    return asio::any_io_executor(
        SpanExecutor<asio::any_io_executor>(std::move(inner), std::move(span)));
}

}  // namespace detail

}  // namespace hub::fleet::events::process_log
