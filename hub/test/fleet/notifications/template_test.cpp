/*
 * Checks how notice templates are parsed, filled with values from a JSON payload and cut to their
 * limits. Most cases go through render, which takes a title, a body and the values and yields both
 * texts or the first fault. Values are cleaned and cut on their own when read from a payload, and
 * the rendered texts are cut again afterwards. field_errors applies the length and syntax rules to
 * templates before use and reports them per field. The tests share no mutable state, so their
 * order does not matter.
 */
#include "fleet/notifications/template.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace hub::fleet::notifications::templates {
namespace {

constexpr std::string_view kDefaultTitle = "{device}: {check} is {status}";
constexpr std::string_view kDefaultBody =
    "{check} on {device} was {previous} and is now {status} at {at}. {message}";

// message and days are null here, so their placeholders render as nothing.
Values nas() {
    return Values::from_payload(
        boost::json::parse(R"({"device":"nas","check":"web","status":"down","previous":"up",)"
                           R"("message":null,"at":"2026-06-02T10:00:00Z","days":null})"));
}

// A template's text rendered as a title, or the display text of its fault.
std::string outcome(std::string_view text, const Values& values) {
    // The empty body always parses, so a fault reported here comes from `text`.
    auto r = render(text, "", values);
    return r ? r->title : "error: " + display(r.error());
}

TEST(Template, ParsesAndRendersTable) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // A doubled brace is a literal one, read from the left: "{{{device}}}" is a literal brace, the
    // placeholder, then a literal brace. Names must match exactly, including case and spaces. An
    // unknown name is quoted up to 30 characters, so the 36 characters of the long one end at
    // "0123".
    const Case cases[] = {
        {"{device}", "nas"},
        {"{{device}}", "{device}"},
        {"{{{device}}}", "{nas}"},
        {"a }} b {{", "a } b {"},
        {"plain", "plain"},
        {"", ""},
        {"{days} days", " days"},
        {"{device", "error: a { has no closing }"},
        {"{dev{ice}", "error: a { has no closing }"},
        {"{", "error: a { has no closing }"},
        {"device}", "error: a } has no opening {"},
        {"ok {device}}", "error: a } has no opening {"},
        {"}", "error: a } has no opening {"},
        {"{}", "error: {} is not a placeholder"},
        {"{Device}", "error: {Device} is not a placeholder"},
        {"{ device }", "error: { device } is not a placeholder"},
        {"{abcdefghijklmnopqrstuvwxyz0123456789}",
         "error: {abcdefghijklmnopqrstuvwxyz0123} is not a placeholder"},
        // The first fault from the left is the one reported.
        {"} {", "error: a } has no opening {"},
        {"{host} }", "error: {host} is not a placeholder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.text, nas()), c.expected) << c.text;
    }
}

TEST(Template, LiteralPiecesAreJoinedAndNeverEmpty) {
    auto t = Template::parse("a{{b{device}{check}c");
    ASSERT_TRUE(t);
    // Four pieces, not five: the escaped brace joins its neighbours into "a{b", and no empty
    // literal stands between the two adjacent placeholders.
    ASSERT_EQ(t->pieces.size(), 4u);
    EXPECT_EQ(std::get<std::string>(t->pieces[0]), "a{b");
    EXPECT_EQ(std::get<Placeholder>(t->pieces[1]), Placeholder::Device);
    EXPECT_EQ(std::get<Placeholder>(t->pieces[2]), Placeholder::Check);
    EXPECT_EQ(std::get<std::string>(t->pieces[3]), "c");
}

TEST(Template, DefaultTemplatesRenderAStatusNotice) {
    auto r = render(kDefaultTitle, kDefaultBody, nas());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "nas: web is down");
    // The text ends in a space because the null message after it renders as nothing.
    EXPECT_EQ(r->body, "web on nas was up and is now down at 2026-06-02T10:00:00Z. ");
}

// One fault in the body fails the whole render, even though the title alone would have rendered.
TEST(Template, BodyFaultIsReportedAfterATitleThatParses) {
    auto r = render("{device}", "{nope}", nas());
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "{nope} is not a placeholder");
}

TEST(Template, RenderedTextsAreCutToTheirLimits) {
    Values v;
    // These values are set directly, not through from_payload, so the cuts seen below are those of
    // render.
    v.device = std::string(200, 'd');
    v.check = std::string(200, 'c');
    // Three placeholders of 200 characters give 600: the title keeps 500.
    auto r = render("{device}{check}{device}",
                    std::string(1000, 'x') +
                        "{device}{device}{device}"
                        "{device}{device}{device}{device}{device}"
                        "{device}{device}{device}{device}{device}"
                        "{device}{device}{device}",
                    v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, std::string(200, 'd') + std::string(200, 'c') + std::string(100, 'd'));
    // The body would be 1000 characters plus 16 placeholders of 200, 4200 in all, and keeps 4000.
    EXPECT_EQ(r->body.size(), 4000u);

    // Characters, not bytes: a cut never splits a letter.
    Values wide;
    wide.device = std::string(200, 'a');
    // The optional must hold a string before the loop can append to it through `*`.
    wide.check = "";
    for (int i = 0; i < 200; ++i) {
        *wide.check += "\xC3\xA9";  // é
    }
    auto w = render("{device}{check}{check}", "", wide);
    ASSERT_TRUE(w);
    // 200 letters of one byte and 300 of two bytes make the 500 characters kept, so the size in
    // bytes is 800.
    EXPECT_EQ(w->title.size(), 200u + 2u * 300u);
}

TEST(Template, ValuesFromPayloadTable) {
    struct Case {
        std::string_view payload;
        std::string_view device;
        std::string_view message;
        std::string_view days;
    };
    // A value of the wrong type, or a payload that is not an object, gives empty text, not an
    // error. Days must be a whole number from 0 to 4294967295, the largest 32-bit unsigned value;
    // one more is dropped, not clamped. Control characters and the zero-width space are removed,
    // so the escaped device name becomes "abcd".
    const Case cases[] = {
        {R"({"device":"nas","message":"timed out","days":14})", "nas", "timed out", "14"},
        {R"({"days":0})", "", "", "0"},
        {R"({"days":4294967295})", "", "", "4294967295"},
        {R"({"days":4294967296})", "", "", ""},
        {R"({"days":-1})", "", "", ""},
        {R"({"days":1.5})", "", "", ""},
        {R"({"days":"14"})", "", "", ""},
        {R"({"device":7,"message":{"a":1}})", "", "", ""},
        {R"({"device":"a\u0000b\u200bc\u001bd"})", "abcd", "", ""},
        {R"(["device","nas"])", "", "", ""},
        {R"("nas")", "", "", ""},
        {"null", "", "", ""},
    };
    for (const Case& c : cases) {
        const Values v = Values::from_payload(boost::json::parse(c.payload));
        EXPECT_EQ(v.get(Placeholder::Device), c.device) << c.payload;
        EXPECT_EQ(v.get(Placeholder::Message), c.message) << c.payload;
        EXPECT_EQ(v.get(Placeholder::Days), c.days) << c.payload;
    }
}

TEST(Template, ValuesFromPayloadAreCutPerField) {
    // Each field is longer than its own limit: a status of 30 characters keeps 20, a message of
    // 600 keeps 500.
    boost::json::object p;
    p["device"] = std::string(300, 'd');
    p["check"] = std::string(300, 'c');
    p["status"] = std::string(30, 's');
    p["previous"] = std::string(30, 'p');
    p["message"] = std::string(600, 'm');
    p["at"] = std::string(50, 'a');
    const Values v = Values::from_payload(p);
    EXPECT_EQ(v.device->size(), 200u);
    EXPECT_EQ(v.check->size(), 200u);
    EXPECT_EQ(v.status->size(), 20u);
    EXPECT_EQ(v.previous->size(), 20u);
    EXPECT_EQ(v.message->size(), 500u);
    EXPECT_EQ(v.at->size(), 40u);
}

TEST(Template, FieldErrorsTitleFirstAndLengthBeforeParsing) {
    // Syntax faults carry this advice after their text; length faults do not.
    const std::string advice =
        ". Use {device}, {check}, {status}, {previous}, {message}, {at}, {days}. Write {{ for a { "
        "and }} for a }.";
    auto both = field_errors("{host}", "oops }");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].field, "template.title");
    EXPECT_EQ(both[0].message, "{host} is not a placeholder" + advice);
    EXPECT_EQ(both[1].field, "template.body");
    EXPECT_EQ(both[1].message, "a } has no opening {" + advice);

    // 501 characters with an unclosed brace at the end: only the length is reported, so an
    // overlong template is not also reported for its syntax.
    auto long_title = field_errors(std::string(500, 'x') + "{", "fine");
    ASSERT_EQ(long_title.size(), 1u);
    EXPECT_EQ(long_title[0].field, "template.title");
    EXPECT_EQ(long_title[0].message, "Use at most 500 characters.");

    // Exactly 500 and 4000 characters are still accepted, and an empty title is no fault.
    EXPECT_TRUE(field_errors(std::string(500, 'x'), std::string(4000, 'y')).empty());
    auto long_body = field_errors("", std::string(4001, 'y'));
    ASSERT_EQ(long_body.size(), 1u);
    EXPECT_EQ(long_body[0].message, "Use at most 4000 characters.");
}

}  // namespace
}  // namespace hub::fleet::notifications::templates
