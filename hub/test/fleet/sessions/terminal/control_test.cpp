/*
 * Feeds parse a table of texts and compares each whole result, which is a Resize with its numbers,
 * a Ping or a Refusal. Accepted forms come first, then the length limit, the number ranges and the
 * malformed texts. The table is the contract: a change in which refusal a text gets fails here
 * even if the text is still refused.
 */
#include "fleet/sessions/terminal/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::sessions::terminal::control {
namespace {

// size must be at least text.size(), since the unsigned subtraction would wrap otherwise. The
// 37-byte resize padded to 256 gains 219 spaces.
std::string padded(std::string text, std::size_t size) {
    // Spaces before the closing brace keep it one valid object.
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
}

TEST(ControlParse, ReadsResizesAndPingsAndRefusesEverythingElse) {
    const std::string resize = R"({"type":"resize","cols":80,"rows":24})";
    struct Case {
        std::string text;
        Parsed expected;
    };
    // Length is judged before content, so 300 spaces are TooLong while three are Unreadable. A
    // whole number slightly past the limit, 1001, is OutOfRange, but 70000 is already Unreadable,
    // as are -1, 80.0 and 8e1.
    const std::vector<Case> cases = {
        {resize, Resize{80, 24}},
        {R"({"rows":24,"cols":80,"type":"resize"})", Resize{80, 24}},
        {" \n\t\r" + resize, Resize{80, 24}},
        {resize + " \n", Resize{80, 24}},
        {R"({"type":"resize","cols":1000,"rows":1})", Resize{1000, 1}},
        {R"({"type":"ping"})", Ping{}},
        {padded(resize, 256), Resize{80, 24}},
        {padded(resize, 257), Refusal::TooLong},
        {std::string(300, ' '), Refusal::TooLong},
        {R"({"type":"resize","cols":0,"rows":24})", Refusal::OutOfRange},
        {R"({"type":"resize","cols":1001,"rows":24})", Refusal::OutOfRange},
        {R"({"type":"resize","cols":80,"rows":0})", Refusal::OutOfRange},
        {R"({"type":"resize","cols":70000,"rows":24})", Refusal::Unreadable},
        {R"({"type":"resize","cols":"80","rows":24})", Refusal::Unreadable},
        {R"({"type":"resize","cols":80.0,"rows":24})", Refusal::Unreadable},
        {R"({"type":"resize","cols":8e1,"rows":24})", Refusal::Unreadable},
        {R"({"type":"resize","cols":-1,"rows":24})", Refusal::Unreadable},
        {R"({"type":"resize","cols":80})", Refusal::Unreadable},
        {R"({"type":"resize","cols":80,"rows":24,"x":1})", Refusal::Unreadable},
        {R"({"type":"resize","cols":80,"cols":81,"rows":24})", Refusal::Unreadable},
        {R"({"type":"ping","at":1})", Refusal::Unreadable},
        {R"({"type":"Ping"})", Refusal::Unreadable},
        {R"({"type":"end","reason":"OPERATOR"})", Refusal::Unreadable},
        {R"({"cols":80,"rows":24})", Refusal::Unreadable},
        {R"({"type":7})", Refusal::Unreadable},
        {resize + "x", Refusal::Unreadable},
        {R"([{"type":"ping"}])", Refusal::Unreadable},
        {"", Refusal::Unreadable},
        {"   ", Refusal::Unreadable},
        {"ping", Refusal::Unreadable},
    };
    // The text is printed on failure because the cases have no names.
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace hub::fleet::sessions::terminal::control
