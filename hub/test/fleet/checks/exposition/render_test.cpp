/*
 * Checks the text of the metrics page without a hub or a database. Snapshots are built by hand
 * from two small helpers, rendered and compared line by line, and the number and label formatters
 * are then tried alone. The page keeps its header lines even when there is nothing to report,
 * while a sample line appears for a value that is present.
 */
#include "fleet/checks/exposition/render.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace hub::fleet::checks::exposition {
namespace {

using ids::CheckId;
using ids::DeviceId;
using model::Status;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The ids are fixed so that the tests can write out the expected labels in full.
model::DeviceIdentity nas() {
    return {*DeviceId::parse("00000000-0000-7000-8000-0000000000d1"), "nas",
            *ids::SiteId::parse("00000000-0000-7000-8000-0000000000a1")};
}

// The optional measurements are left unset for the caller to fill. All the samples made here share
// one id, so two of them differ in the labels by name alone.
model::CheckSample check(std::string name) {
    model::CheckSample c;
    c.id = *CheckId::parse("00000000-0000-7000-8000-0000000000c1");
    c.name = std::move(name);
    c.check_type = config::CheckType::Tls;
    c.device = nas();
    return c;
}

// Headers come in pairs of HELP and TYPE and do not depend on samples, which makes 14 lines for a
// snapshot with neither checks nor devices.
TEST(MetricsText, AnEmptySnapshotIsTheFourteenHeaderLines) {
    const std::string page = render({});
    const auto lines = lines_of(page);
    ASSERT_EQ(lines.size(), 14U);
    EXPECT_EQ(lines[0],
              "# HELP pelko_check_status Check status: 0 Down, 1 Up, 2 Degraded, 3 Maintenance, 4 "
              "Unknown or paused.");
    EXPECT_EQ(lines[1], "# TYPE pelko_check_status gauge");
    EXPECT_EQ(lines[13], "# TYPE pelko_device_status gauge");
    // Splitting into lines hides whether the last one was ended, so the page itself is asked for
    // its final newline.
    EXPECT_EQ(page.back(), '\n');
}

TEST(MetricsText, WritesEachFamilyOnlyForTheValuesASampleHas) {
    model::CheckSample full = check("web");
    full.status = Status::Degraded;
    // The largest 32-bit count of milliseconds must come out in seconds with no digit lost:
    // 4294967.295.
    full.response_ms = 4294967295U;
    // The slots are the windows of 1, 7 and 30 days. With the first two empty, one ratio line is
    // expected, labelled 30d.
    full.uptime = {std::nullopt, std::nullopt, 2.0 / 3.0};
    // A negative number of days must be written as it is, not cut to 0.
    full.certificate_days_left = -3;
    model::CheckSample bare = check("paused");
    bare.status = Status::Unknown;
    const model::Snapshot s{{full, bare}, {{nas(), Status::Maintenance}}};
    const std::string labels =
        "check_id=\"00000000-0000-7000-8000-0000000000c1\",check_name=\"web\",check_type=\"tls\","
        "device_id=\"00000000-0000-7000-8000-0000000000d1\",device_name=\"nas\",site="
        "\"00000000-0000-7000-8000-0000000000a1\"";
    const auto lines = lines_of(render(s));
    // Drops the header lines, which start with "#", and keeps the samples in page order.
    const std::vector<std::string> samples = [&] {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (!l.starts_with("#")) {
                out.push_back(l);
            }
        }
        return out;
    }();
    // Lines are grouped by family and then follow the order of the samples. Degraded is status 2
    // and still counts as up, while Unknown is 4 and does not. The paused sample has no
    // measurements and so appears in the first two families alone. The labels are copied before
    // the name is replaced, because replace changes the string it is called on.
    const std::vector<std::string> expected = {
        "pelko_check_status{" + labels + "} 2",
        "pelko_check_status{" + std::string(labels).replace(labels.find("web"), 3, "paused") +
            "} 4",
        "pelko_check_up{" + labels + "} 1",
        "pelko_check_up{" + std::string(labels).replace(labels.find("web"), 3, "paused") + "} 0",
        "pelko_check_response_time_seconds{" + labels + "} 4294967.295",
        "pelko_check_uptime_ratio{" + labels + ",window=\"30d\"} 0.6666666666666666",
        "pelko_check_certificate_days_left{" + labels + "} -3",
        "pelko_device_status{device_id=\"00000000-0000-7000-8000-0000000000d1\",device_name="
        "\"nas\",site=\"00000000-0000-7000-8000-0000000000a1\"} 3",
    };
    EXPECT_EQ(samples, expected);
}

TEST(MetricsText, NumbersAndLabelValuesTakeTheirWrittenForms) {
    struct Number {
        double value;
        const char* text;
    } numbers[] = {{0, "0"},         {1, "1"},       {1.5, "1.5"},          {0.005, "0.005"},
                   {1.234, "1.234"}, {0.75, "0.75"}, {0.000001, "0.000001"}};
    for (const Number& n : numbers) {
        EXPECT_EQ(number(n.value), n.text);
    }
    // Hidden characters go first, then the text is cut at 200 characters, and escaping comes last.
    // So 201 quotes become 200 escaped ones, 400 characters in all, and no escape is cut in half.
    // The two-byte letters show that characters are counted and not bytes: 200 of them take 400
    // bytes and stay whole.
    struct Label {
        const char* what;
        std::string in;
        std::string out;
    } labels[] = {
        {"quote and backslash escaped", "a\"b\\c", "a\\\"b\\\\c"},
        {"hidden characters dropped", "a\tb\nc\u200bd\ufeffe", "abcde"},
        {"cut at 200 characters", std::string(250, 'x'), std::string(200, 'x')},
        {"multi-byte characters counted as characters",
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\u00e9";
             return s;
         }()},
        {"the limit comes before escaping", std::string(201, '"'),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\\\"";
             return s;
         }()},
        {"nothing left", "\u200b", ""},
    };
    for (const Label& l : labels) {
        EXPECT_EQ(labels::label_value(l.in), l.out) << l.what;
    }
}

}  // namespace
}  // namespace hub::fleet::checks::exposition
