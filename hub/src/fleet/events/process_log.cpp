#include "fleet/events/process_log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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

#include "fleet/events/process_log/line_writer.hpp"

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
        std::string text;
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

// Appends `s` as a JSON string; bytes that are not UTF-8 become U+FFFD so
// that every line stays readable JSON. Runs of plain ASCII, nearly all of
// a line, are copied whole.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto run = plain_run(s.substr(i));
        out.append(s.data() + i, run);
        i += run;
        if (i == s.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default: {
                    // The other controls and DEL.
                    static constexpr char hex[] = "0123456789abcdef";
                    const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                    out.append(escaped, sizeof escaped);
                }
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
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    out.push_back('"');
}

template <class I>
void append_integer(std::string& out, I x) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, x).ptr;
    out.append(digits, end);
}

// Appends a field's value as JSON.
void append_json_value(std::string& out, const FieldValue& v) {
    std::visit(
        [&out](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string_view>) {
                append_json_string(out, x);
            } else if constexpr (std::is_same_v<X, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<X, double>) {
                if (!std::isfinite(x)) {
                    out += "null";
                } else {
                    fmt::format_to(std::back_inserter(out), "{}", x);
                }
            } else {
                append_integer(out, x);
            }
        },
        v);
}

struct Rendered {
    std::string json;
    std::string text;
};

// A span's field as JSON and as the plain text that the filter's field
// constraints compare with.
Rendered render(const FieldValue& v) {
    Rendered r;
    append_json_value(r.json, v);
    if (const auto* text = std::get_if<std::string_view>(&v)) {
        r.text = std::string(*text);
    } else {
        r.text = r.json;
    }
    return r;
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
        if (m.value && *m.value != it->text) {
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

// Appends the time now in RFC 3339 form, UTC, with microseconds. The date
// and time of day are made once a second on each thread: breaking a time
// down takes the C library's time zone lock, which every serving thread
// would meet on for each line.
void append_timestamp(std::string& out) {
    struct Second {
        std::int64_t at = std::numeric_limits<std::int64_t>::min();
        std::string text;  // "YYYY-MM-DDTHH:MM:SS"
    };
    thread_local Second second;
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(us);
    if (secs.count() != second.at) {
        std::time_t t = secs.count();
        std::tm tm{};
        gmtime_r(&t, &tm);
        second.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second.at = secs.count();
    }
    out += second.text;
    auto frac = static_cast<int>((us - secs).count());
    char d[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    for (int k = 6; k >= 1; --k) {
        d[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    out.append(d, sizeof d);
}

void make_line(std::string& out, Level level, std::string_view target, std::string_view message,
               Fields fields, const SpanData* span) {
    out += "{\"timestamp\":\"";
    append_timestamp(out);
    out += "\",\"level\":\"";
    out += level_name(level);
    out += "\",\"fields\":{\"message\":";
    append_json_string(out, message);
    for (const auto& f : fields) {
        out.push_back(',');
        append_json_string(out, f.name);
        out.push_back(':');
        append_json_value(out, f.value);
    }
    out += "},\"target\":";
    append_json_string(out, target);
    if (span) {
        out += ",\"span\":{";
        for (const auto& v : span->fields) {
            append_json_string(out, v.name);
            out.push_back(':');
            out += v.json;
            out.push_back(',');
        }
        out += "\"name\":";
        append_json_string(out, span->name);
        out.push_back('}');
    }
    out.push_back('}');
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

Span Span::open(Level level, std::string_view target, std::string_view name, Fields fields) {
    auto parent = t_current;
    auto sink = active_sink();
    if (!sink || !filter_enabled(sink->filter, level, target, parent.get())) {
        return Span(std::move(parent), false);
    }
    auto data = std::make_shared<SpanData>();
    data->name = std::string(name);
    data->level = level;
    for (const auto& f : fields) {
        auto r = render(f.value);
        data->fields.push_back({std::string(f.name), std::move(r.json), std::move(r.text)});
    }
    data->parent = std::move(parent);
    return Span(std::move(data), true);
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
}

Capture::~Capture() {
    std::unique_lock lock(g_mu);
    g_capture = std::move(state_->previous);
    g_captures.fetch_sub(1, std::memory_order_acq_rel);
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
