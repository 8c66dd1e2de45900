// The catalogue's order and counts, and the shapes of the schemas it builds.

#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "checks/kinds.hpp"
#include "help.hpp"
#include "json/json.hpp"

namespace cli::mcp {
namespace {

// Null means the pointer leads nowhere, which the tests use to show that a member is absent. A
// found value lies inside v, so v has to outlive it.
const json::Value* at(const json::Value& v, std::string_view pointer) {
    return json::find(v, pointer);
}

// Finds a tool by its exact name and hands out a reference, not a copy, so each test keeps its
// entries in a local for as long as it reads the schemas.
const Definition& named(const std::vector<Entry>& entries, std::string_view name) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.name == name; });
    EXPECT_NE(it, entries.end()) << name;
    return it->definition;
}

TEST(Catalogue, HoldsSixtySevenToolsInSetOrder) {
    const auto entries = catalogue();
    ASSERT_EQ(entries.size(), 67u);
    EXPECT_EQ(entries.front().name, "pelko_fleet_overview");
    EXPECT_EQ(entries.back().name, "pelko_issue_set_open");
    // A tool is its set and its position in that set, counted from zero: 13 is the last of the 14
    // repositories tools counted below.
    EXPECT_EQ(entries.back().tool, (Tool{ToolSet::repositories, 13}));
    // One counter for each set, indexed by the set's number, so the numbers of ToolSet have to
    // stay below tool_set_count.
    std::vector<int> per_set(tool_set_count);
    int read = 0, sign_in = 0;
    std::set<std::string_view> names;
    for (const Entry& e : entries) {
        ++per_set[static_cast<std::size_t>(e.set)];
        read += e.kind() == Kind::read;
        sign_in += e.definition.access == Access::changeNeedsSignIn;
        // The second part of insert's result is false for a name already in the set, so a
        // duplicate fails here under its own name.
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_TRUE(e.name.starts_with("pelko_"));
        EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
        // Holds in both directions: a read tool with an effect fails, and so does a changing tool
        // that declares none.
        EXPECT_EQ(e.definition.access == Access::read, e.definition.effect == Effect::none)
            << e.name;
        // The std::string on the right makes this compare characters; two plain C strings would be
        // compared by address.
        EXPECT_EQ(e.definition.inputSchema->if_object()->find("type")->if_string()->c_str(),
                  std::string("object"));
        EXPECT_FALSE(e.definition.inputSchema->if_object()->contains("title"));
        EXPECT_FALSE(e.definition.inputSchema->if_object()->contains("description"));
        EXPECT_TRUE(at(*e.definition.outputSchema, "/properties/truncated")) << e.name;
    }
    // Counts in the order of ToolSet, from devices with 10 to repositories with 14. They add up to
    // 67, so a tool added to a set changes its number here, the total, and either the read count
    // or the change count below.
    EXPECT_EQ(per_set, (std::vector<int>{10, 5, 5, 2, 2, 3, 3, 5, 2, 2, 1, 2, 7, 4, 14}));
    EXPECT_EQ(read, 33);
    EXPECT_EQ(67 - read, 34);
    // The ten tools that need a sign-in are counted by access, apart from the kinds, so moving a
    // tool to or from changeNeedsSignIn alone shows up here.
    EXPECT_EQ(sign_in, 10);
}

TEST(Catalogue, SmallSetsPickTheirToolByPosition) {
    EXPECT_EQ((Tool{ToolSet::events, 1}).definition().name, "pelko_audit_list");
    EXPECT_EQ((Tool{ToolSet::events, 0}).definition().name, "pelko_events_search");
    // The events set has two tools, at 0 and 1. Position 7 is past its end and gives the first
    // tool instead of failing, as position 3 does in link, which has a single tool.
    EXPECT_EQ((Tool{ToolSet::events, 7}).definition().name, "pelko_events_search");
    EXPECT_EQ((Tool{ToolSet::link, 3}).definition().name, "pelko_link_devices");
}

TEST(Catalogue, SetAndKindWordsAreExact) {
    EXPECT_EQ(tool_set_named("repositories"), ToolSet::repositories);
    // Words match whole and by case: neither a capital letter nor the singular finds the devices
    // set, and the answer is empty rather than the nearest set.
    EXPECT_EQ(tool_set_named("Devices"), std::nullopt);
    EXPECT_EQ(tool_set_named("device"), std::nullopt);
    EXPECT_EQ(kind_named("change"), Kind::change);
    const std::vector<std::string> none;
    // An empty list is written as a word, so a sentence built from it still reads as one.
    EXPECT_EQ(joined(none), "none");
    EXPECT_EQ(joined(std::vector<std::string>{"a"}), "a");
    EXPECT_EQ(joined(std::vector<std::string>{"a", "b"}), "a, b");
}

TEST(Catalogue, InputSchemasFollowTheFieldRules) {
    const auto entries = catalogue();
    // A record without fields.
    const json::Value& nothing = *named(entries, "pelko_fleet_overview").inputSchema;
    // Comparing the written text fixes the order of the members too, and shows that a record
    // without fields has neither "properties" nor "required".
    EXPECT_EQ(
        json::write(nothing),
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","additionalProperties":false})");
    // Required text, a yes/no defaulting to false.
    const json::Value& get = *named(entries, "pelko_device_get").inputSchema;
    EXPECT_EQ(json::write(*at(get, "/required")), R"(["device"])");
    EXPECT_EQ(json::write(*at(get, "/properties/detail/default")), "false");
    // Page merged, neither field required, no bounds beyond uint32.
    const json::Value& search = *named(entries, "pelko_devices_search").inputSchema;
    // With no required field the member is left out, not written as an empty list.
    EXPECT_EQ(at(search, "/required"), nullptr);
    // The minimum of 0 comes from the unsigned type. The range 1 to 100 stands in the description
    // alone, so the schema by itself does not turn away 0 or 500.
    EXPECT_EQ(
        json::write(*at(search, "/properties/limit")),
        R"({"type":["integer","null"],"format":"uint32","minimum":0,"description":"How many to return, 1 to 100 (default 25)."})");
    EXPECT_EQ(json::write(*at(search, "/properties/tags/default")), "[]");
    // Both fields may be left out, but they say so differently: tags defaults to an empty list,
    // status has no default at all.
    EXPECT_EQ(at(search, "/properties/status/default"), nullptr);
    EXPECT_EQ(json::write(*at(search, "/properties/status/items")),
              R"({"$ref":"#/$defs/StatusInput"})");
    EXPECT_EQ(*at(search, "/$defs/StatusInput/description")->if_string(),
              "A device's status (`Status`).");
    // An optional reference, and writeOnly.
    const json::Value& update = *named(entries, "pelko_device_update").inputSchema;
    // An optional reference is a choice between the reference and null, where an optional plain
    // value, like limit above, lists "null" among its types.
    EXPECT_EQ(json::write(*at(update, "/properties/os")),
              R"({"anyOf":[{"$ref":"#/$defs/OsInput"},{"type":"null"}]})");
    EXPECT_EQ(json::write(*at(update, "/properties/device/writeOnly")), "true");
    // A config of the kinds of check, merged Timing.
    const json::Value& create = *named(entries, "pelko_check_create").inputSchema;
    EXPECT_EQ(json::write(*at(create, "/required")), R"(["device","name","config"])");
    EXPECT_EQ(*at(create, "/properties/config/type")->if_string(), "object");
    // The fields of Timing sit beside config at the top level, not in an object of their own.
    EXPECT_EQ(json::write(*at(create, "/properties/retries/type")), R"(["integer","null"])");
    EXPECT_EQ(*at(create, "/properties/retries/format")->if_string(), "int64");
    // Unsigned 8-bit carries its type's bounds.
    const json::Value& sources = *named(entries, "pelko_sources_overview").inputSchema;
    EXPECT_EQ(json::write(*at(sources, "/properties/runs/maximum")), "255");
    // An enumeration without text.
    const json::Value& projects = *named(entries, "pelko_projects_search").inputSchema;
    EXPECT_EQ(at(projects, "/$defs/Order/description"), nullptr);
    // Records of one type share their schema.
    EXPECT_EQ(named(entries, "pelko_branches_list").inputSchema,
              named(entries, "pelko_repository_releases_list").inputSchema);
    // These compare the pointers, not the contents: two equal schemas built separately would fail.
    EXPECT_EQ(named(entries, "pelko_github_connect_start").inputSchema,
              named(entries, "pelko_github_connect_cancel").inputSchema);
}

// An assistant learns the kinds of check as the command line's help gives
// them: each kind of the help, its settings by name, in create's config and
// in update's.
TEST(Catalogue, ConfigDescribesEveryKindOfTheHelp) {
    const auto entries = catalogue();
    const std::string help = cli::help::of(cli::help::Command::check_create);
    for (const std::string_view tool : {"pelko_check_create", "pelko_check_update"}) {
        const json::Value& input = *named(entries, tool).inputSchema;
        const json::Value* kinds = at(input, "/properties/config/properties");
        ASSERT_NE(kinds, nullptr) << tool;
        std::vector<std::string> listed;
        for (const json::Member& m : *kinds->if_object()) {
            listed.push_back(m.key);
        }
        std::vector<std::string> in_help;
        for (const checks::Kind& k : checks::kinds) {
            SCOPED_TRACE(k.key);
            in_help.emplace_back(k.key);
            // The line feed and two spaces before the key and the space after it tie the match to
            // an entry of the help's list, so a key that begins a longer one, or stands in running
            // text, does not count.
            EXPECT_NE(help.find("\n  " + std::string(k.key) + " "), std::string::npos);
            const json::Value& kind = *kinds->if_object()->find(k.key);
            EXPECT_EQ(*at(kind, "/description")->if_string(), k.settings);
            std::vector<std::string> settings;
            // A kind without settings may have no "properties"; the list then stays empty and has
            // to match a count of zero below.
            if (const json::Value* named_settings = at(kind, "/properties")) {
                for (const json::Member& m : *named_settings->if_object()) {
                    settings.push_back(m.key);
                    // Finding each name in the text shows that no setting is undescribed; the
                    // count after the loop shows that none is missing from the schema.
                    EXPECT_NE(k.settings.find(m.key), std::string_view::npos) << m.key;
                }
            }
            EXPECT_EQ(settings.size(), checks::settings_of(k).size());
        }
        // Compares the lists as they stand, so the schema has to give the kinds in the order of
        // checks::kinds, not just the same ones.
        EXPECT_EQ(listed, in_help) << tool;
        EXPECT_EQ(listed.size(), 12u);
    }
}

TEST(Catalogue, ResultShapesAddTruncatedAndNote) {
    const auto entries = catalogue();
    const json::Value& out = *named(entries, "pelko_sessions_list").outputSchema;
    const json::Object& o = *out.if_object();
    EXPECT_EQ(o.size(), 2u);
    std::vector<std::string> keys;
    for (const json::Member& m : *at(out, "/properties")->if_object()) {
        keys.push_back(m.key);
    }
    // A tool's own fields come first, and the two that tell of a cut answer follow them.
    EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "nextCursor", "truncated", "note"}));
    EXPECT_EQ(json::write(*at(out, "/properties/note")),
              R"({"type":"string","description":"Why it was cut and how to get the rest."})");
}

TEST(Catalogue, DescriptionsKeepTheirLineFeeds) {
    const auto entries = catalogue();
    const std::string& detail =
        *at(*named(entries, "pelko_commits_list").inputSchema, "/properties/detail/description")
             ->if_string();
    // Exactly one line feed, and the next check places it between "GitHub" and "requests": a
    // description is neither joined into one line nor wrapped anew.
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 1);
    EXPECT_NE(detail.find("GitHub\nrequests"), std::string::npos);
}

}  // namespace
}  // namespace cli::mcp
