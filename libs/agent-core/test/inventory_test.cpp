// The inventory a batch may carry: how it reads and which it accepts.

#include "agent_core/inventory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent_core/wire/reader.hpp"

namespace {

using namespace agent_core::inventory;

// An empty result covers two failures: the text is not a document, or the document does not have
// the shape of an inventory. Reading is the first of two gates, because a body that reads can
// still be refused by accepted().
std::optional<BatchInventory> read(const std::string& body) {
    auto doc = agent_core::wire::reader::document(body);
    if (!doc) {
        return std::nullopt;
    }
    return read_inventory(*doc);
}

// The tools and targets arguments go in as raw JSON between the brackets, so the caller supplies
// quotes, braces and commas, and an empty string gives an empty list. The version goes between
// quotes without escaping.
std::string body(const std::string& version, const std::string& tools, const std::string& targets) {
    return R"({"architecture":"x86_64","os":"linux","osVersion":")" + version + R"(","tools":[)" +
           tools + R"(],"buildTargets":[)" + targets + "]}";
}

// Numbering each item keeps the items distinct, so a case that tests a count limit does not trip
// over the rule against duplicates. With n = 2, stem "t and tail ", the result is "t0","t1".
std::string many(std::size_t n, const std::string& stem, const std::string& tail) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += (i ? "," : "") + stem + std::to_string(i) + tail;
    }
    return out;
}

// One bad entry refuses the whole batch instead of being removed from it. The exception is a
// well-formed tool with an unknown name, such as make, which does not cause a refusal but still
// counts: 65 unknown tools are over the limit of 64.
TEST(Inventory, AcceptsOrRefusesWhole) {
    struct Case {
        std::string name;
        std::string body;
        bool accepted;
    } cases[] = {
        {"empty lists", body("14.2.1", "", ""), true},
        {"kernel version", body("6.8.0-49-generic", "", ""), true},
        {"empty version", body("", "", ""), false},
        {"65-byte version", body(std::string(65, '1'), "", ""), false},
        {"version with a space", body("1 2", "", ""), false},
        {"version with a comma", body("1,2", "", ""), false},
        {"version not ASCII", body("1\xc3\xa9", "", ""), false},
        {"64 tools", body("1", many(64, R"({"name":"t)", R"(","version":"1"})"), ""), true},
        {"65 unknown tools", body("1", many(65, R"({"name":"t)", R"(","version":"1"})"), ""),
         false},
        {"git twice", body("1", R"({"name":"git","version":"1"},{"name":"git","version":"2"})", ""),
         false},
        {"version and state", body("1", R"({"name":"git","version":"1","state":"exited"})", ""),
         false},
        {"neither", body("1", R"({"name":"git"})", ""), false},
        {"null state is absent", body("1", R"({"name":"git","version":"1","state":null})", ""),
         true},
        {"capital in a name", body("1", R"({"name":"Git","version":"1"})", ""), false},
        {"bang in a name", body("1", R"({"name":"gi!","version":"1"})", ""), false},
        {"unknown tool", body("1", R"({"name":"make","version":"4.3"})", ""), true},
        {"128 targets", body("1", "", many(128, R"("t)", R"(")")), true},
        {"129 targets", body("1", "", many(129, R"("t)", R"(")")), false},
        {"two equal targets", body("1", "", R"("a","a")"), false},
        {"target with a capital", body("1", "", R"("A")"), false},
        {"target with a plus", body("1", "", R"("a+b")"), false},
    };
    for (Case& c : cases) {
        auto read_back = read(c.body);
        // Every body in the table has to read, including those marked false. That places each
        // refusal in accepted() and keeps a typing slip in the JSON from passing as an expected
        // refusal.
        ASSERT_TRUE(read_back) << c.name;
        EXPECT_EQ(std::move(*read_back).accepted().has_value(), c.accepted) << c.name;
    }
}

TEST(Inventory, SortsToolsAndTargetsAndDropsUnknownTools) {
    auto in = read(body("1",
                        R"({"name":"node","version":"20.1"},{"name":"make","version":"4"},)"
                        R"({"name":"cargo","state":"no_version"},{"name":"git","state":"failed"},)"
                        R"({"name":"rustc","state":"something new"})",
                        R"("x86_64-unknown-linux-gnu","aarch64-apple-darwin")"));
    ASSERT_TRUE(in);
    auto accepted = std::move(*in).accepted();
    ASSERT_TRUE(accepted);
    // Five tools go in and four come out, because make has no ToolName. The order is Git, Rustc,
    // Cargo, Node, which is neither the input order nor alphabetical.
    ASSERT_EQ(accepted->tools.size(), 4u);
    EXPECT_EQ(accepted->tools[0], (Tool{ToolName::Git, std::nullopt, Reason::Failed}));
    // A state word that is not known, here "something new", becomes Failed, so the tool stays in
    // the list.
    EXPECT_EQ(accepted->tools[1], (Tool{ToolName::Rustc, std::nullopt, Reason::Failed}));
    EXPECT_EQ(accepted->tools[2], (Tool{ToolName::Cargo, std::nullopt, Reason::NoVersion}));
    EXPECT_EQ(accepted->tools[3], (Tool{ToolName::Node, "20.1", std::nullopt}));
    EXPECT_EQ(accepted->build_targets,
              (std::vector<std::string>{"aarch64-apple-darwin", "x86_64-unknown-linux-gnu"}));
}

// These bodies fail at reading, before accepted() is reached: an architecture or system word must
// match a known one exactly, and buildTargets may not be left out.
TEST(Inventory, UnknownPlatformWordsDoNotRead) {
    EXPECT_FALSE(read(R"({"architecture":"riscv64","os":"linux","osVersion":"1","tools":[],)"
                      R"("buildTargets":[]})"));
    EXPECT_FALSE(read(R"({"architecture":"x86_64","os":"Linux","osVersion":"1","tools":[],)"
                      R"("buildTargets":[]})"));
    EXPECT_FALSE(read(R"({"architecture":"x86_64","os":"linux","osVersion":"1","tools":[]})"));
    // The same inventory also reads from an array, where position replaces the keys: architecture,
    // os, osVersion, tools, buildTargets.
    EXPECT_TRUE(read(R"(["aarch64","macos","14.2",[],[]])"));
}

// The two parsers treat unknown words differently: a tool name gives nothing, while a reason falls
// back to Failed, even for an empty word or one with a different capital.
TEST(Inventory, WordsParseExactly) {
    EXPECT_EQ(tool_name_from_str("cargo-nextest"), ToolName::CargoNextest);
    EXPECT_FALSE(tool_name_from_str("Git"));
    EXPECT_EQ(reason_from_str(""), Reason::Failed);
    EXPECT_EQ(reason_from_str("timed_out"), Reason::TimedOut);
    EXPECT_EQ(reason_from_str("Exited"), Reason::Failed);
}

}  // namespace
