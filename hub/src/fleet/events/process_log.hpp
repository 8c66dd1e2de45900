#pragma once

// The hub's process log: one JSON object per line on standard output, with a
// level, a message, named fields, the module path of the code that logged
// (its target, "pelko_hub::..."), and the innermost open span.
//
// Logging from any module:
//
//     inline constexpr process_log::Logger logger{"pelko_hub::http::serve"};
//     logger.info("hub started", {{"listen", address}});
//     logger.error("sync failed", {{"domain", "checks"}, {"fault", "database"},
//                                  {"error", text}});
//
// Spans follow the coroutine that opened them, not the thread: run a piece of
// asynchronous work with `in_span`, and every line it logs, after any number
// of suspensions and on whatever worker thread it resumes, carries the span.
// Synchronous code enters a span with `Entered`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/spawn.hpp"

namespace hub::fleet::events::process_log {

namespace asio = boost::asio;

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The value of a named field. Texts are copied when the line is made, so
// views of temporaries are fine inside one logging call.
using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view name;
    FieldValue value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string_view n, I v)
        : name(n),
          value(std::is_signed_v<I> ? FieldValue(static_cast<std::int64_t>(v))
                                    : FieldValue(static_cast<std::uint64_t>(v))) {}
};

using Fields = std::initializer_list<Field>;

namespace detail {
struct SpanData;
}

// An open span: a name, a level, a target and fields. A shared handle; the
// span ends when the last copy goes. A span that the filter does not enable
// is empty: lines inside it carry the enclosing span instead.
class Span {
  public:
    Span() = default;

    // Opens a span inside the current one.
    static Span open(Level level, std::string_view target, std::string_view name,
                     Fields fields = {});

    // Opens a span as `open` does, but hands out the one this thread made
    // last for the same level, target, name and fields inside the same
    // span, under the same filter: for spans opened for nearly every
    // request with one of a few values each (an HTTP request's method and
    // route). A span holds nothing but what it was opened with, so the
    // earlier one is the same span.
    static Span open_reused(Level level, std::string_view target, std::string_view name,
                            Fields fields = {});

    // Whether the filter enabled this span.
    bool enabled() const { return enabled_; }

    // The span lines carry inside this one: itself when enabled, else the
    // enclosing span it was opened in.
    const std::shared_ptr<const detail::SpanData>& data() const { return data_; }

    Span(std::shared_ptr<const detail::SpanData> data, bool enabled)
        : data_(std::move(data)), enabled_(enabled) {}

  private:
    std::shared_ptr<const detail::SpanData> data_;
    bool enabled_ = false;
};

// The span lines written here and now carry (possibly empty).
Span current();

// Makes `span` current for this scope of synchronous code, on this thread.
class Entered {
  public:
    explicit Entered(const Span& span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

  private:
    std::shared_ptr<const detail::SpanData> previous_;
};

// Whether a line of this level and target would be written now (inside the
// current span).
bool enabled(Level level, std::string_view target);

// Writes one line (when the filter lets it through).
void log(Level level, std::string_view target, std::string_view message, Fields fields = {});

// The logging handle of one module: its target and one call per level.
struct Logger {
    std::string_view target;

    void error(std::string_view message, Fields fields = {}) const {
        log(Level::Error, target, message, fields);
    }
    void warn(std::string_view message, Fields fields = {}) const {
        log(Level::Warn, target, message, fields);
    }
    void info(std::string_view message, Fields fields = {}) const {
        log(Level::Info, target, message, fields);
    }
    void debug(std::string_view message, Fields fields = {}) const {
        log(Level::Debug, target, message, fields);
    }
    void trace(std::string_view message, Fields fields = {}) const {
        log(Level::Trace, target, message, fields);
    }
};

// Why `init` failed.
struct InitError {
    enum class Kind { BadDirective, AlreadyInstalled };
    Kind kind;
    std::string detail;      // the parser's complaint
    std::string directives;  // a copy of the refused text
};
std::string display(const InitError& error);

// Where finished lines go (one call per line, without the line end).
using Writer = std::function<void(std::string_view line)>;

// Installs the process-wide logger writing to standard output, filtered by
// the directives (comma-separated; each a level name, or a target prefix,
// optionally with a span name and field constraints in "[span{field=value}]",
// then "=" and a level). Fails on a text the filter refuses, and when a
// logger is installed already (the first stays).
std::expected<void, InitError> init(std::string_view directives);
// The same with another writer.
std::expected<void, InitError> init(std::string_view directives, Writer writer);

// Checks a directive text without installing anything.
std::expected<void, InitError> check_directives(std::string_view directives);

// For tests: while it lives, every line goes into it instead of the
// process-wide logger, filtered by its own directives.
class Capture {
  public:
    explicit Capture(std::string_view directives = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The lines written so far, in order.
    std::vector<std::string> lines() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {
// Makes `span` current on this thread (no scope).
void restore(const Span& span);
// The executor that makes `span` current around everything it runs.
asio::any_io_executor span_executor(asio::any_io_executor inner,
                                    std::shared_ptr<const SpanData> span);
}  // namespace detail

// Runs `task` with `span` current across all its suspensions; other tasks on
// the same threads never see it. The task's exception passes through.
// (A non-void T must be default-constructible.)
template <class T>
asio::awaitable<T> in_span(Span span, asio::awaitable<T> task) {
    auto ex = co_await asio::this_coro::executor;
    auto outside = current();
    // The task's end may resume this coroutine inline, still inside the
    // task's span: put back the span this coroutine had.
    auto spanned = detail::span_executor(ex, span.data());
    if constexpr (std::is_void_v<T>) {
        co_await runtime::spawn_now(spanned, std::move(task), asio::use_awaitable);
        detail::restore(outside);
    } else {
        auto value = co_await runtime::spawn_now(spanned, std::move(task), asio::use_awaitable);
        detail::restore(outside);
        co_return value;
    }
}

}  // namespace hub::fleet::events::process_log
