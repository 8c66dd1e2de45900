// What the hub sends to a browser, after with_bmp_text, reads back in
// guacamole-common-js's own parser to the very elements it was made of:
// that parser counts UTF-16 units, so a character above U+FFFF sent raw
// would throw it off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guac_protocol/instruction.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "testing/node.hpp"

namespace {

using guac_protocol::Instruction;

std::optional<json::Value> parse_in_browser(const std::vector<std::string>& texts) {
    std::string input = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            input += ",";
        }
        json::write_string(input, texts[i]);
    }
    input += "]";
    auto out = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/libs/guac-protocol/test/guacamole_parser.cjs", input);
    if (!out) {
        return std::nullopt;
    }
    auto v = json::parse(*out);
    if (!v) {
        return std::nullopt;
    }
    return std::move(*v);
}

TEST(BrowserParser, ReadsEveryBmpInstructionToTheSameElements) {
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::vector<Instruction> cases = {
        {"size", {"1024", "768"}},
        {"nop", {}},
        {"", {"ping", "123"}},
        {"name", {"J\xC3\xA9r\xC3\xB4me"}},
        {"clipboard", {"1", "text/plain"}},
        {"blob", {"1", "aGVsbG8="}},
        {"name", {"a" + smile + "b", smile}},
        {"error", {"Aborted. See logs.", "513"}},
        {"x", {"", "", "\xE2\x82\xAC;,.", "1.a;"}},
        {"long", {std::string(5000, 'q')}},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        texts.push_back(guac_protocol::encode(c.with_bmp_text()));
    }
    // The same emoji sent raw: the browser's parser reads its two UTF-16
    // units against a length of 1 and goes wrong.
    texts.push_back(guac_protocol::encode(Instruction{"name", {smile}}));

    auto parsed = parse_in_browser(texts);
    ASSERT_TRUE(parsed) << "node did not run guacamole-common-js";
    const auto* all = parsed->if_array();
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->size(), texts.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto expected = cases[i].with_bmp_text();
        const auto* instructions = (*all)[i].if_array();
        ASSERT_NE(instructions, nullptr) << texts[i];
        ASSERT_EQ(instructions->size(), 1u) << texts[i];
        const auto* elements = (*instructions)[0].if_array();
        ASSERT_NE(elements, nullptr);
        ASSERT_EQ(elements->size(), expected.args.size() + 1) << texts[i];
        EXPECT_EQ(*(*elements)[0].if_string(), expected.opcode);
        for (std::size_t k = 0; k < expected.args.size(); ++k) {
            EXPECT_EQ(*(*elements)[k + 1].if_string(), expected.args[k]) << texts[i];
        }
    }
    EXPECT_TRUE((*all)[cases.size()].is_null()) << "a raw emoji parsed in the browser";
}

}  // namespace
