/*
 * Feeds literal tool and file output for Nvidia, AMD, Intel and Apple graphics to the four parsers
 * and compares the readings they build. The readings share one form: index, name, vendor and
 * optional figures. A figure that is missing or does not parse leaves its own field empty while
 * the rest of the reading stands. Input that lacks the basic structure gives no reading at all.
 */
#include "agent_core/readings/gpu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_core::readings::gpu {
namespace {

// A line is taken apart from both ends: the index is the first field, the last five are figures,
// and whatever lies between is the name. Three lines are kept. The others have a negative index,
// an index of 2^32, one field too few, or no closing newline.
TEST(Nvidia, ReadsTheQueryLines) {
    const auto got = nvidia::gpus(
        "0, NVIDIA GeForce RTX 3090, 45, 1024, 24576, 61, 112.35\n"
        "1, Tesla, V100, 32GB, [N/A], [N/A], 32768, 40, 30.5\n"
        "2, , 1, 2, 0, 3, 4\n"
        "-1, X, 1, 2, 3, 4, 5\n"
        "4294967296, X, 1, 2, 3, 4, 5\n"
        "3, X, 1, 2, 3, 4\n"
        "+4, A, 1, 2, 3, 4, 5");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].name, "NVIDIA GeForce RTX 3090");
    EXPECT_EQ(got[0].busy_percent, 45.0);
    // Memory arrives in MiB and is stored in bytes: 1024 * 1048576 = 1073741824 used, and 24576 *
    // 1048576 = 25769803776 in total.
    EXPECT_EQ(got[0].vram, (Vram{1073741824, 25769803776}));
    EXPECT_EQ(got[0].temperature_c, 61.0);
    EXPECT_EQ(got[0].power_w, 112.35);
    EXPECT_EQ(got[0].vendor, GpuVendor::Nvidia);
    // A name with commas stays whole; fields not available are absent.
    EXPECT_EQ(got[1].name, "Tesla, V100, 32GB");
    EXPECT_EQ(got[1].busy_percent, std::nullopt);
    // VRAM is a pair of used and total. The total of 32768 does read, but without a used figure
    // the whole pair is absent.
    EXPECT_EQ(got[1].vram, std::nullopt);
    EXPECT_EQ(got[1].temperature_c, 40.0);
    // An empty name is the default; a total of 0 MiB gives no VRAM.
    EXPECT_EQ(got[2].name, nvidia::kDefaultName);
    EXPECT_EQ(got[2].vram, std::nullopt);
    EXPECT_TRUE(nvidia::gpus("").empty());
    EXPECT_TRUE(nvidia::gpus("0, A, 1, 2, 3, 4, 5").empty());
    // This is the largest count that fits: (2^44 - 1) * 2^20 stays below 2^64, while one more MiB
    // would reach 2^64 and is refused, not wrapped.
    EXPECT_EQ(nvidia::mebibytes(" 17592186044415 "), 17592186044415u * 1048576);
    EXPECT_EQ(nvidia::mebibytes("17592186044416"), std::nullopt);
    EXPECT_EQ(nvidia::mebibytes("-1"), std::nullopt);
}

TEST(Amd, ReadsOneCardsFiles) {
    const auto r = amd::card(1, "", "37\n", "1073741824\n", "8589934592\n");
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.name, amd::kDefaultName);
    EXPECT_EQ(r.vendor, GpuVendor::Amd);
    EXPECT_EQ(r.busy_percent, 37.0);
    EXPECT_EQ(r.vram, (Vram{1073741824, 8589934592}));
    // The text must end in a newline to count, so the bare "37" gives nothing although "37\n"
    // reads as 37. A signed zero and NaN are refused as well.
    for (const char* busy : {"-0\n", "NaN\n", "37"}) {
        EXPECT_EQ(amd::card(0, "", busy, "", "").busy_percent, std::nullopt) << busy;
    }
    EXPECT_EQ(amd::card(0, "", "", "1\n", "0\n").vram, std::nullopt);
    EXPECT_EQ(amd::card(0, "", "", "1", "2").vram, std::nullopt);
    EXPECT_EQ(amd::card(0, "Radeon", "", "", "").name, "Radeon");
}

// The input is a run of JSON objects that may be cut off at the end, and the last complete one
// with a usable engine figure wins. Busy is the highest engine value, so 12.5 and 40.0 give 40.0.
TEST(Intel, TakesTheLastObjectWithEngines) {
    const std::string first =
        R"({"period": {"duration": 500}, "engines": {"Render/3D": {"busy": 12.5, "unit": "%"},)"
        R"( "Video": {"busy": 40.0}}, "power": {"GPU": 3.25, "Package": 9.1}})";
    const std::string second =
        R"({"engines": {"Render/3D": {"busy": 150.0}}, "power": {"Package": 1}})";
    const std::string negative = R"({"engines": {"Render/3D": {"busy": -1}, "x": {"busy": "7"}}})";
    struct Case {
        std::string output;
        std::optional<double> busy;
        std::optional<double> power;
    };
    // In the first case power is empty because the chosen object has no GPU entry, and the 3.25 of
    // the earlier object is not borrowed. In the second, -1 and "7" are unusable, so the earlier
    // object is taken whole. Braces inside strings do not end an object, and stray bytes before
    // one are skipped.
    const std::vector<Case> cases{
        {"[\n" + first + ",\n" + second + ",\n{\"engines\": {\"Rend", 150.0, std::nullopt},
        {first + "\n" + negative, 40.0, 3.25},
        {first, 40.0, 3.25},
        {R"({"text": "a \" } {", "engines": {"e": {"busy": 1}}, "power": {"GPU": -2}})", 1.0,
         std::nullopt},
        {"} \xff " + first, 40.0, 3.25},
    };
    for (const Case& c : cases) {
        auto r = intel::gpu(c.output);
        ASSERT_TRUE(r.has_value()) << c.output;
        EXPECT_EQ(r->busy_percent, c.busy) << c.output;
        EXPECT_EQ(r->power_w, c.power) << c.output;
        EXPECT_EQ(r->name, intel::kDefaultName);
        EXPECT_EQ(r->index, 0u);
    }
    EXPECT_EQ(intel::gpu(R"({"period": {}} {"engines": {}})"), std::nullopt);
    EXPECT_EQ(intel::gpu(""), std::nullopt);
}

// Lines starting with +-o open an entry, and the quoted keys below belong to it until the next
// such line. The index counts the entries that are kept, not those seen.
TEST(Apple, ReadsEachAcceleratorEntry) {
    const std::string output =
        "+-o AGXAcceleratorG13X  <class AGXAcceleratorG13X, id 0x1000005e8>\n"
        "    {\n"
        "      \"model\" = \"Apple M1 Pro\"\n"
        "      \"PerformanceStatistics\" = {\"In use system memory\"=2097152,"
        "\"Device Utilization %\"=12.5,\"Renderer Utilization %\"=3}\n"
        "    }\n"
        "+-o Empty  <class IOAccelerator>\n"
        "    {\n"
        "      \"other\" = 1\n"
        "    }\n"
        "+-o Second  <class IOAccelerator>\n"
        "      \"model\" = \"Broken\n"
        "      \"Xmodel\" = 1, \"model\" = \"Late\"\n"
        "      \"Device Utilization %\" = 7\n";
    const auto got = apple::gpus(output);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].name, "Apple M1 Pro");
    EXPECT_EQ(got[0].busy_percent, 12.5);
    EXPECT_EQ(got[0].memory_in_use, 2097152u);
    EXPECT_EQ(got[0].vram, std::nullopt);
    EXPECT_EQ(got[0].vendor, GpuVendor::Apple);
    // The empty entry takes no index; an unclosed model gives nothing and
    // a later line of the entry may still name it.
    EXPECT_EQ(got[1].index, 1u);
    EXPECT_EQ(got[1].name, "Late");
    EXPECT_EQ(got[1].busy_percent, 7.0);

    // The result runs from after the equals sign to the end of the text, newline included. The
    // quoted key must match whole, so "modelx" is passed over, and a colon does not count as the
    // separator.
    EXPECT_EQ(apple::value("  \"model\" = <data>\n", "model"), "<data>\n");
    EXPECT_EQ(apple::value("\"model\" : 1\n", "model"), std::nullopt);
    EXPECT_EQ(apple::value("\"modelx\"=1, \"model\"=2\n", "model"), "2\n");
    const auto unclosed =
        apple::gpus("+-o A\n  \"model\" = \"Open\n  \"Device Utilization %\"=1\n");
    // An entry whose name cannot be read is still kept for its utilization figure and takes the
    // default name.
    ASSERT_EQ(unclosed.size(), 1u);
    EXPECT_EQ(unclosed[0].name, apple::kDefaultName);
}

}  // namespace
}  // namespace agent_core::readings::gpu
