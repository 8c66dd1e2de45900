#include "fleet/events/process_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace hub::fleet::events::process_log {
namespace {

namespace json = boost::json;

json::object parse_line(const std::string& line) {
    return json::parse(line).as_object();
}

std::vector<json::object> parsed(const Capture& capture) {
    std::vector<json::object> out;
    for (const auto& l : capture.lines()) {
        out.push_back(parse_line(l));
    }
    return out;
}

TEST(ProcessLogDirectives, AcceptsTheFilterFormsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"info", true},
        {"WARN", true},
        {"off", true},
        {"pelko_hub=debug", true},
        {"pelko_hub::fleet::events=trace,warn", true},
        {"pelko_hub::http", true},
        {"[graphql_request]=debug", true},
        {"pelko_hub[http_request{method=GET}]=info", true},
        {"pelko_hub[http_request{method,path}]=info", true},
        {"info, pelko_hub::x=error", true},
        {"", false},
        {" , ", false},
        {"pelko_hub=loud", false},
        {"=info", false},
        {"pelko hub=info", false},
        {"pelko_hub[=info", false},
        {"pelko_hub[]=info", false},
        {"a]=info", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_directives(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(ProcessLogLine, WritesTheMembersInOrderWithNestedFields) {
    Capture capture("info");
    Logger logger{"pelko_hub::serve"};
    logger.info("hub started", {{"listen", "127.0.0.1:8443"},
                                {"port", 8443},
                                {"delta", -3},
                                {"on", true},
                                {"quote", std::string("a\"b\n\x01\xff")}});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto line = parse_line(lines[0]);
    std::vector<std::string> keys;
    for (const auto& kv : line) {
        keys.emplace_back(kv.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["target"], "pelko_hub::serve");
    auto& fields = line["fields"].as_object();
    EXPECT_EQ(fields.begin()->key(), "message");
    EXPECT_EQ(fields["message"], "hub started");
    EXPECT_EQ(fields["listen"], "127.0.0.1:8443");
    EXPECT_EQ(fields["port"].to_number<std::int64_t>(), 8443);
    EXPECT_EQ(fields["delta"].as_int64(), -3);
    EXPECT_EQ(fields["on"], true);
    EXPECT_EQ(fields["quote"], "a\"b\n\x01\xef\xbf\xbd");
    // RFC 3339, UTC, microseconds.
    auto ts = std::string(line["timestamp"].as_string());
    ASSERT_EQ(ts.size(), 27u) << ts;
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.back(), 'Z');
}

// Each text goes into a line as one JSON string: what a JSON reader gets
// back, and the escape written for the bytes that need one.
TEST(ProcessLogLine, EscapesEachTextSoThatTheLineStaysJson) {
    struct Case {
        std::string text;
        std::string read_back;
        std::string written;  // part of the raw line
    };
    const Case cases[] = {
        {"", "", "\"q\":\"\""},
        {"plain text, all of it", "plain text, all of it", "\"plain text, all of it\""},
        {"\"quoted\"", "\"quoted\"", R"("\"quoted\"")"},
        {"back\\slash", "back\\slash", R"("back\\slash")"},
        {"a\nb\rc\td\be\ff", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("nul\0end", 7), std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\x01\x1f\x7f", "\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Long texts, whose plain runs are looked at eight bytes at a time,
        // with each kind of byte that needs care somewhere inside a run.
        {"abcdefghijklmno\"pqrstuvwxyz\\0123456789\x7f"
         "ABCDEFGH\xc3\xa9IJKLMNOP\x1fQRSTUVWXYZ",
         "abcdefghijklmno\"pqrstuvwxyz\\0123456789\x7f"
         "ABCDEFGH\xc3\xa9IJKLMNOP\x1fQRSTUVWXYZ",
         R"("abcdefghijklmno\"pqrstuvwxyz\\0123456789\u007fABCDEFGH)"
         "\xc3\xa9"
         R"(IJKLMNOP\u001fQRSTUVWXYZ")"},
        // Sixteen plain bytes exactly, and bytes that need care right
        // after a run of sixteen and of thirty-two.
        {"0123456789abcdef", "0123456789abcdef", "\"0123456789abcdef\""},
        {std::string(16, 'p') + "\t" + std::string(16, 'q') + "\x80",
         std::string(16, 'p') + "\t" + std::string(16, 'q') + "\xef\xbf\xbd",
         "\"" + std::string(16, 'p') + "\\t" + std::string(16, 'q') + "\xef\xbf\xbd\""},
        {std::string(32, 'r') + "\"" + std::string(20, 's'),
         std::string(32, 'r') + "\"" + std::string(20, 's'),
         "\"" + std::string(32, 'r') + "\\\"" + std::string(20, 's') + "\""},
        {std::string(64, 'x') + "\n" + std::string(7, 'y'),
         std::string(64, 'x') + "\n" + std::string(7, 'y'),
         "\"" + std::string(64, 'x') + "\\n" + std::string(7, 'y') + "\""},
        // Not UTF-8: a lone continuation byte, an overlong form, a cut-off
        // sequence at the end, a surrogate.
        {"a\x80z", "a\xef\xbf\xbdz", "\"a\xef\xbf\xbdz\""},
        {"\xc0\xafz", "\xef\xbf\xbd\xef\xbf\xbdz", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},
        {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd", "\"end\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        Capture capture("info");
        log(Level::Info, "pelko_hub::t", c.text, {{"q", c.text}});
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.written), std::string::npos) << lines[0];
        auto line = parse_line(lines[0]);
        auto& fields = line["fields"].as_object();
        EXPECT_EQ(std::string(fields["message"].as_string()), c.read_back) << lines[0];
        EXPECT_EQ(std::string(fields["q"].as_string()), c.read_back) << lines[0];
    }
}

// Numbers and flags are written as JSON values, not as strings.
TEST(ProcessLogLine, WritesNumbersAndFlagsAsJsonValues) {
    Capture capture("info");
    log(Level::Info, "pelko_hub::t", "values",
        {{"min", std::numeric_limits<std::int64_t>::min()},
         {"max", std::numeric_limits<std::uint64_t>::max()},
         {"zero", 0},
         {"half", 0.5},
         {"inf", std::numeric_limits<double>::infinity()},
         {"off", false}});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("min":-9223372036854775808,"max":18446744073709551615,"zero":0,)"
                            R"("half":0.5,"inf":null,"off":false})"),
              std::string::npos)
        << lines[0];
}

TEST(ProcessLogFilter, LetsThroughWhatTheMostSpecificDirectiveEnables) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool in_span;
        bool written;
    };
    const Case cases[] = {
        {"info", Level::Info, "pelko_hub::a", false, true},
        {"info", Level::Debug, "pelko_hub::a", false, false},
        {"warn", Level::Info, "pelko_hub::a", false, false},
        {"warn", Level::Error, "pelko_hub::a", false, true},
        {"off", Level::Error, "pelko_hub::a", false, false},
        {"pelko_hub::b=debug", Level::Error, "pelko_hub::a", false, false},
        {"warn,pelko_hub::a=debug", Level::Debug, "pelko_hub::a::x", false, true},
        {"debug,pelko_hub::a=error", Level::Warn, "pelko_hub::a::x", false, false},
        {"warn,[work]=trace", Level::Trace, "pelko_hub::a", true, true},
        {"warn,[work]=trace", Level::Trace, "pelko_hub::a", false, false},
        {"warn,[work{job=7}]=debug", Level::Debug, "pelko_hub::a", true, true},
        {"warn,[work{job=8}]=debug", Level::Debug, "pelko_hub::a", true, false},
        {"warn,[work{who=ann}]=debug", Level::Debug, "pelko_hub::a", true, true},
        {"warn,[work{who=an}]=debug", Level::Debug, "pelko_hub::a", true, false},
        {"warn,[work{job=7,who=ann}]=debug", Level::Debug, "pelko_hub::a", true, true},
    };
    for (const auto& c : cases) {
        Capture capture(c.directives);
        // The span itself is enabled only by the directives.
        auto span = Span::open(Level::Error, "pelko_hub::a", "work", {{"job", 7}, {"who", "ann"}});
        {
            std::optional<Entered> inside;
            if (c.in_span) {
                inside.emplace(span);
            }
            log(c.level, c.target, "line");
        }
        EXPECT_EQ(capture.lines().size(), c.written ? 1u : 0u)
            << c.directives << " " << level_name(c.level) << " " << c.target;
    }
}

TEST(ProcessLogSpan, LinesCarryTheInnermostEnabledSpan) {
    Capture capture("info");
    auto outer = Span::open(Level::Info, "pelko_hub::t", "outer", {{"request_id", "r1"}});
    {
        Entered in_outer(outer);
        auto hidden = Span::open(Level::Debug, "pelko_hub::t", "hidden");
        EXPECT_FALSE(hidden.enabled());
        Entered in_hidden(hidden);
        log(Level::Info, "pelko_hub::t", "inside");
    }
    log(Level::Info, "pelko_hub::t", "outside");
    auto lines = parsed(capture);
    ASSERT_EQ(lines.size(), 2u);
    auto& span = lines[0]["span"].as_object();
    EXPECT_EQ(span["name"], "outer");
    EXPECT_EQ(span["request_id"], "r1");
    EXPECT_EQ(std::prev(span.end())->key(), "name");
    EXPECT_FALSE(lines[1].contains("span"));
}

// A span opened after the last one ended is made in that one's room again;
// one still held somewhere keeps what it was opened with.
TEST(ProcessLogSpan, ASpanOpenedAnewNeverChangesOneStillHeld) {
    Capture capture("info");
    const auto line_in = [](const Span& span, std::string_view message) {
        Entered inside(span);
        log(Level::Info, "pelko_hub::t", message);
    };
    {
        auto first = Span::open(Level::Info, "pelko_hub::t", "request",
                                {{"request_id", "a long first id, past the short text"}, {"n", 1}});
        line_in(first, "first");
    }
    // The first is gone: the second takes its room, with fewer fields.
    auto second = Span::open(Level::Info, "pelko_hub::t", "graphql_request", {{"request_id", "b"}});
    const Span held = second;
    // The second is held: the third is made apart from it.
    auto third = Span::open(Level::Info, "pelko_hub::t", "request", {{"n", 3}, {"m", "x"}});
    line_in(held, "second");
    line_in(third, "third");
    auto lines = parsed(capture);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::serialize(lines[0]["span"]),
              R"({"request_id":"a long first id, past the short text","n":1,"name":"request"})");
    EXPECT_EQ(json::serialize(lines[1]["span"]), R"({"request_id":"b","name":"graphql_request"})");
    EXPECT_EQ(json::serialize(lines[2]["span"]), R"({"n":3,"m":"x","name":"request"})");
}

// Many tasks, each in its own span, suspend and resume on a pool of threads
// in any interleaving; every line names the span of the task that wrote it.
TEST(ProcessLogSpan, FollowsEachCoroutineAcrossSuspensionsAndThreads) {
    Capture capture("info");
    asio::thread_pool pool(4);
    constexpr int tasks = 16;
    constexpr int steps = 20;
    std::atomic<int> done{0};
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(
            pool,
            [t, &done]() -> asio::awaitable<void> {
                auto span = Span::open(Level::Info, "pelko_hub::t", "task", {{"n", t}});
                auto stepping = [t]() -> asio::awaitable<void> {
                    for (int s = 0; s < steps; ++s) {
                        co_await asio::post(co_await asio::this_coro::executor,
                                            asio::use_awaitable);
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        timer.expires_after(std::chrono::microseconds(0));
                        co_await timer.async_wait(asio::use_awaitable);
                        log(Level::Info, "pelko_hub::t", "step", {{"n", t}});
                    }
                };
                co_await in_span(span, stepping());
                // Back outside the span once the task is over.
                log(Level::Info, "pelko_hub::t", "after", {{"n", t}});
                ++done;
            },
            asio::detached);
    }
    pool.join();
    ASSERT_EQ(done.load(), tasks);
    auto lines = parsed(capture);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(tasks * (steps + 1)));
    for (auto& line : lines) {
        auto& fields = line["fields"].as_object();
        if (fields["message"] == "after") {
            EXPECT_FALSE(line.contains("span"));
            continue;
        }
        ASSERT_TRUE(line.contains("span"));
        EXPECT_EQ(line["span"].as_object()["n"], fields["n"]);
    }
}

// A span handed out again is the one its level, target, name and fields
// would open now: inside another span, under another filter, or with other
// values it is made anew.
TEST(ProcessLogSpan, AReusedSpanIsTheOneThatWouldBeOpenedNow) {
    // The name of the span the line logged inside `span` carries, "" for none.
    const auto carried = [](const Capture& capture, const Span& span) {
        const auto before = capture.lines().size();
        {
            Entered inside(span);
            log(Level::Info, "pelko_hub::t", "line");
        }
        auto lines = capture.lines();
        if (lines.size() == before) {
            return std::string("<not written>");
        }
        auto line = parse_line(lines.back());
        if (!line.contains("span")) {
            return std::string();
        }
        auto& fields = line["span"].as_object();
        std::string out(fields["name"].as_string());
        if (fields.contains("path")) {
            out += " " + std::string(fields["path"].as_string());
        }
        return out;
    };
    const auto request = [](std::string_view path) {
        return Span::open_reused(Level::Info, "pelko_hub::t", "request", {{"path", path}});
    };

    Capture capture("info");
    EXPECT_EQ(carried(capture, request("/a")), "request /a");
    EXPECT_EQ(carried(capture, request("/a")), "request /a");
    EXPECT_EQ(carried(capture, request("/b")), "request /b");
    EXPECT_EQ(carried(capture, request("/a")), "request /a");
    {
        // The filter enables the span only inside "outer": opened outside,
        // it is off, and lines inside it carry the enclosing span.
        Capture narrow("warn,[outer]=info");
        auto outer = Span::open(Level::Warn, "pelko_hub::t", "outer");
        EXPECT_EQ(carried(narrow, request("/a")), "<not written>");
        {
            Entered in_outer(outer);
            EXPECT_EQ(carried(narrow, request("/a")), "request /a");
        }
        EXPECT_EQ(carried(narrow, request("/a")), "<not written>");
    }
    // Back under the first filter.
    EXPECT_EQ(carried(capture, request("/a")), "request /a");
}

TEST(ProcessLogInit, RefusesABadDirectiveAndASecondInstall) {
    auto bad = init("pelko_hub=loud", [](std::string_view) {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, InitError::Kind::BadDirective);
    EXPECT_EQ(bad.error().directives, "pelko_hub=loud");

    std::vector<std::string> written;
    ASSERT_TRUE(init("info", [&](std::string_view l) { written.emplace_back(l); }).has_value());
    auto again = init("info", [](std::string_view) {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, InitError::Kind::AlreadyInstalled);
    log(Level::Info, "pelko_hub::t", "to the first");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(parse_line(written[0])["fields"].as_object()["message"], "to the first");
}

}  // namespace
}  // namespace hub::fleet::events::process_log
