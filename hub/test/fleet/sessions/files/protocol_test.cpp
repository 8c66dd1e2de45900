// The files session's messages: what the client may send, read strictly,
// and the hub's answers as exact texts.

#include "fleet/sessions/files/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::sessions::files::protocol {
namespace {

// What a text reads as, in words.
std::string read_as(const std::string& text) {
    // The last branch of each choice is a fallback: any other ParseError reads as "bad path" and
    // any other message as "ping", so a new kind needs its own branch here to be told apart.
    auto r = parse(text);
    if (const auto* e = std::get_if<ParseError>(&r)) {
        return *e == ParseError::TooLong       ? "too long"
               : *e == ParseError::NotAMessage ? "not a message"
                                               : "bad path";
    }
    const Wire& w = std::get<Wire>(r);
    if (const auto* l = std::get_if<List>(&w)) {
        return "list " + l->path;
    }
    if (const auto* d = std::get_if<Download>(&w)) {
        return "download " + d->path;
    }
    if (const auto* u = std::get_if<Upload>(&w)) {
        return "upload " + u->path + " " + std::to_string(u->size);
    }
    return std::holds_alternative<Cancel>(w) ? "cancel" : "ping";
}

TEST(FilesWire, ReadsOnlyTheRequestsOfItsShape) {
    // A list object padded with spaces inside its path to exactly 4096 bytes.
    const std::string head = R"({"type":"list","path":")";
    // The head is 23 characters long, so 4071 letters and the closing quote and brace make exactly
    // 4096. One space more, in a case below, makes the text too long.
    const std::string longest = head + std::string(4096 - head.size() - 2, 'a') + "\"}";
    // Key order and leading whitespace are free, but unknown, repeated or missing keys are
    // refused. The size must be a plain unsigned integer: 18446744073709551615, the largest 64-bit
    // value, passes, one more does not, and neither do 1.0 or 1e3, although both are whole
    // numbers.
    const struct {
        std::string text;
        std::string reads_as;
    } cases[] = {
        {R"({"type":"ping"})", "ping"},
        {" \n\t\r{\"type\":\"ping\"}", "ping"},
        {R"({"type":"cancel"})", "cancel"},
        {R"({"type":"list","path":"/srv"})", "list /srv"},
        {R"({"path":"a b","type":"download"})", "download a b"},
        {R"({"type":"upload","path":"f","size":18446744073709551615})",
         "upload f 18446744073709551615"},
        {longest, "list " + std::string(4096 - head.size() - 2, 'a')},
        {longest + " ", "too long"},
        {"", "not a message"},
        {"   ", "not a message"},
        {R"([{"type":"ping"}])", "not a message"},
        {R"({"type":"ping","extra":1})", "not a message"},
        {R"({"type":"list","path":"/","depth":1})", "not a message"},
        {R"({"type":"list","path":"/","path":"/etc"})", "not a message"},
        {R"({"type":"upload","path":"f"})", "not a message"},
        {R"({"type":"upload","path":"f","size":-1})", "not a message"},
        {R"({"type":"upload","path":"f","size":1.0})", "not a message"},
        {R"({"type":"upload","path":"f","size":1e3})", "not a message"},
        {R"({"type":"upload","path":"f","size":18446744073709551616})", "not a message"},
        {R"({"type":"upload","path":"f","size":"3"})", "not a message"},
        {R"({"type":"list","path":7})", "not a message"},
        {R"({"type":"delete","path":"/"})", "not a message"},
        {R"({"type":"ping"} x)", "not a message"},
        {R"({"type":"list","path":""})", "bad path"},
        {R"({"type":"download","path":"a\u0000b"})", "bad path"},
    };
    // The label is cut to 80 characters, as the longest case would otherwise fill the report.
    for (const auto& c : cases) {
        EXPECT_EQ(read_as(c.text), c.reads_as) << c.text.substr(0, 80);
    }
}

TEST(FilesWire, WritesTheAnswersCompactlyInTheirKeyOrder) {
    // Zero and absent differ: a time of 0 is written as 1970-01-01T00:00:00Z, while a missing size
    // or time keeps its key with the value null. The quotes in the first name check the escaping.
    Entries listing{"/home/alice",
                    {{"a \"q\"", Kind::File, 3, 0},
                     {"d", Kind::Dir, std::nullopt, std::nullopt},
                     {"l", Kind::Link, 7, 1740830400}}};
    EXPECT_EQ(render(listing),
              R"({"type":"entries","path":"/home/alice","entries":[)"
              R"({"name":"a \"q\"","kind":"file","size":3,"modifiedAt":"1970-01-01T00:00:00Z"},)"
              R"({"name":"d","kind":"dir","size":null,"modifiedAt":null},)"
              R"({"name":"l","kind":"link","size":7,"modifiedAt":"2025-03-01T12:00:00Z"}]})");
    // A directory without entries still gets its array, so a reader need not handle a missing key.
    EXPECT_EQ(render(Entries{"/", {}}), R"({"type":"entries","path":"/","entries":[]})");
    EXPECT_EQ(render(DownloadStarts{70000}), R"({"type":"download","size":70000})");
    // These texts are compared whole, so a changed reason word, key order or space fails the test.
    EXPECT_EQ(render(Refused{Refusal::DownloadOff}),
              R"({"type":"refused","reason":"DOWNLOAD_OFF"})");
    EXPECT_EQ(render(Refused{Refusal::Exists}), R"({"type":"refused","reason":"EXISTS"})");
}

}  // namespace
}  // namespace hub::fleet::sessions::files::protocol
