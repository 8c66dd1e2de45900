// The operator's input: keys, pointer, size and sync read from their
// instructions, the clipboard stream with its limit, and the stream that
// carries a device's clipboard to the hub.

#include "session/input.hpp"

#include <gtest/gtest.h>

#include "base64.hpp"

namespace {

using namespace gateway::session::input;
using guac_protocol::Instruction;

TEST(ClientInput, ReadsKeysPointerSizeAndSync) {
    Clipboard c;
    auto key = c.read(Instruction{"key", {"65293", "1"}});
    ASSERT_TRUE(std::holds_alternative<Key>(key));
    EXPECT_EQ(std::get<Key>(key).keysym, 0xFF0Du);
    EXPECT_TRUE(std::get<Key>(key).pressed);
    EXPECT_TRUE(std::holds_alternative<Nothing>(c.read(Instruction{"key", {"a", "1"}})));
    auto mouse = c.read(Instruction{"mouse", {"10", "+20", "257"}});
    ASSERT_TRUE(std::holds_alternative<Pointer>(mouse));
    EXPECT_EQ(std::get<Pointer>(mouse).y, 20u);
    EXPECT_EQ(std::get<Pointer>(mouse).buttons, 1);
    EXPECT_TRUE(std::holds_alternative<Nothing>(c.read(Instruction{"mouse", {"1", "2"}})));
    EXPECT_TRUE(
        std::holds_alternative<Nothing>(c.read(Instruction{"mouse", {"4294967296", "2", "0"}})));
    EXPECT_TRUE(std::holds_alternative<Size>(c.read(Instruction{"size", {"800", "600"}})));
    EXPECT_EQ(std::get<Sync>(c.read(Instruction{"sync", {"42"}})).stamp, "42");
    EXPECT_TRUE(std::holds_alternative<Nothing>(c.read(Instruction{"sync", {}})));
    EXPECT_TRUE(std::holds_alternative<Disconnect>(c.read(Instruction{"disconnect", {}})));
    EXPECT_TRUE(std::holds_alternative<Nothing>(c.read(Instruction{"nop", {}})));
}

TEST(ClientInput, CollectsAClipboardStream) {
    const std::string half(131072, 'a');
    struct Case {
        std::string name;
        std::vector<Instruction> stream;
        std::optional<std::string> text;
    };
    const auto b64 = [](const std::string& s) { return gateway::base64::encode(s); };
    const std::vector<Case> cases = {
        {"text",
         {{"clipboard", {"s", "text/plain"}}, {"blob", {"s", b64("h\xC3\xA9")}}, {"end", {"s"}}},
         "h\xC3\xA9"},
        {"empty", {{"clipboard", {"s", "text/plain"}}, {"end", {"s"}}}, ""},
        {"other media type",
         {{"clipboard", {"s", "text/html"}}, {"blob", {"s", b64("x")}}, {"end", {"s"}}},
         std::nullopt},
        {"at the limit",
         {{"clipboard", {"s", "text/plain"}},
          {"blob", {"s", b64(half)}},
          {"blob", {"s", b64(half)}},
          {"end", {"s"}}},
         half + half},
        {"over the limit",
         {{"clipboard", {"s", "text/plain"}},
          {"blob", {"s", b64(half)}},
          {"blob", {"s", b64(half)}},
          {"blob", {"s", b64("x")}},
          {"end", {"s"}}},
         std::nullopt},
        {"not UTF-8",
         {{"clipboard", {"s", "text/plain"}}, {"blob", {"s", b64("\xFF")}}, {"end", {"s"}}},
         std::nullopt},
        {"bad base64",
         {{"clipboard", {"s", "text/plain"}}, {"blob", {"s", "eA"}}, {"end", {"s"}}},
         std::nullopt},
        {"replaced by a new stream",
         {{"clipboard", {"s", "text/plain"}},
          {"blob", {"s", b64("old")}},
          {"clipboard", {"t", "text/plain"}},
          {"blob", {"s", b64("x")}},
          {"end", {"s"}},
          {"blob", {"t", b64("new")}},
          {"end", {"t"}}},
         "new"},
    };
    for (const auto& c : cases) {
        Clipboard clip;
        std::optional<std::string> got;
        for (const auto& in : c.stream) {
            auto r = clip.read(in);
            if (auto* t = std::get_if<Text>(&r)) {
                got = t->text;
            }
        }
        EXPECT_EQ(got, c.text) << c.name;
    }
}

TEST(ClientInput, CopiesATextToTheHubInPieces) {
    const std::string text(6049, 'q');
    auto out = copy_to_client(text);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (Instruction{"clipboard", {"1", "text/plain"}}));
    EXPECT_EQ(out[1].args[1], gateway::base64::encode(std::string(6048, 'q')));
    EXPECT_EQ(out[2].args[1], "cQ==");
    EXPECT_EQ(out[3], (Instruction{"end", {"1"}}));
    EXPECT_EQ(copy_to_client("").size(), 2u);
}

}  // namespace
