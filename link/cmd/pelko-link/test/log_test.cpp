// The agent's text log: quoting of values and the shape of a line.

#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace program = pelko::link::program;

namespace {

// Checks that a value is written bare unless a space, an equals sign, a quote or a control
// character would make its line ambiguous, and that two logged calls give two complete lines.
TEST(LinkLog, QuotesValuesThatWouldSplitALine) {
    struct Case {
        std::string value, written;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"abc", "abc"},
        {"fd50::1", "fd50::1"},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\slash"},
        {"line\nfeed", "\"line\\nfeed\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"tab\t", "\"tab\\t\""},
        {"naïve", "naïve"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program::log_value(c.value), c.written) << c.value;
    }
}

TEST(LinkLog, WritesTimeLevelMessageAndAttributes) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    program::Log log(pipe_fds[1]);
    log.info("the hub link is ready", {{"relay", "ams"}, {"devices", "2"}});
    log.warning("a stream was refused", {{"name", ""}});
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    // Ends when read() gives 0, which needs the write end closed first; otherwise the loop would
    // block.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);

    // Accepts Z or a numeric offset, so the test passes in any time zone.
    const std::string stamp = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )";
    std::regex lines(stamp + R"(level=INFO msg="the hub link is ready" relay=ams devices=2\n)" +
                     stamp + R"(level=WARN msg="a stream was refused" name=""\n)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

}  // namespace
