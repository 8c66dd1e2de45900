// Saved levels, their older form, typed names and the effective level of
// each tool.

#include "mcp/permissions.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "mcp/selection.hpp"

namespace cli::mcp {

// A level by its word in failure messages.
void PrintTo(State state, std::ostream* out) {
    *out << word(state);
}

namespace {

// Built once and kept for the whole run: the rows of select point into this list, so it has to
// outlive them.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> e = catalogue();
    return e;
}

// Turns the rows into a map from tool to effective level. Names are copied, and a tool without a
// row has no key, which the tests check with count.
std::map<std::string, State> levels(const Permissions& p, Flags flags = {},
                                    Token token = Token::unspecified) {
    std::map<std::string, State> out;
    for (const Row& r : select(entries(), p, flags, token)) {
        out[std::string(r.entry->name)] = r.state;
    }
    return out;
}

// A refused form is reported with its message, and the test goes on with empty permissions instead
// of reading a value that is not there.
Permissions load(contexts::McpPermissions saved) {
    auto p = Permissions::from_saved(saved, entries());
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p.value_or(Permissions{});
}

TEST(Permissions, SelectFollowsOwnEntryThenKindThenDefault) {
    // With nothing saved, no flags and an unspecified token, the kind alone decides: read tools
    // are allowed, change tools are off.
    for (const Row& r : select(entries(), {}, {}, Token::unspecified)) {
        EXPECT_EQ(r.state, r.entry->kind() == Kind::read ? State::allow : State::off)
            << r.entry->name;
    }
    // Only the read level is saved here; the change tools are off by default, so no tool is left
    // on.
    auto all_off = levels(load({.read = "off"}));
    EXPECT_TRUE(std::all_of(all_off.begin(), all_off.end(),
                            [](auto& kv) { return kv.second == State::off; }));

    // All three steps at once: pelko_device_create has no entry and takes "ask" from its kind,
    // pelko_device_get is allowed by its own entry though read is off, and pelko_fleet_overview,
    // without one, is off.
    auto mixed = levels(load({.read = "off",
                              .change = "ask",
                              .tools = {{"pelko_site_create", "off"},
                                        {"pelko_device_get", "allow"},
                                        {"pelko_not_a_tool", "ask"}}}));
    EXPECT_EQ(mixed["pelko_site_create"], State::off);
    EXPECT_EQ(mixed["pelko_device_create"], State::ask);
    EXPECT_EQ(mixed["pelko_device_get"], State::allow);
    EXPECT_EQ(mixed["pelko_fleet_overview"], State::off);
    // An entry for an unknown tool does not fail the load; it just gets no row.
    EXPECT_EQ(mixed.count("pelko_not_a_tool"), 0u);
}

TEST(Permissions, FlagsAndApiKeyLimitTheLevels) {
    Permissions p =
        load({.tools = {{"pelko_device_delete", "allow"}, {"pelko_site_create", "allow"}}});
    // An API key turns off the tools that need a sign-in whatever is saved: pelko_device_delete
    // falls from allow to off, pelko_site_create keeps its level.
    auto key = levels(p, {}, Token::api_key);
    EXPECT_EQ(key["pelko_device_delete"], State::off);
    EXPECT_EQ(key["pelko_site_create"], State::allow);

    // The flag narrows the catalogue to the sets it names: pelko_check_get, allowed by default, is
    // off because checks is not among them.
    auto devices_only = levels(p, Flags{.toolsets = std::vector{ToolSet::devices}});
    EXPECT_EQ(devices_only["pelko_check_get"], State::off);
    EXPECT_EQ(devices_only["pelko_fleet_overview"], State::allow);

    // With both flags given, read_only wins over write.
    auto read_only = levels({}, Flags{.write = std::vector{ToolSet::checks}, .read_only = true});
    EXPECT_EQ(read_only["pelko_check_create"], State::off);
    auto write = levels({}, Flags{.write = std::vector{ToolSet::checks}});
    EXPECT_EQ(write["pelko_check_create"], State::allow);
    EXPECT_EQ(write["pelko_site_create"], State::off);
    // An empty list means opposite things in the two flags: for write it is every set, for
    // toolsets below it is no set at all.
    auto write_all = levels({}, Flags{.write = std::vector<ToolSet>{}});
    EXPECT_EQ(write_all["pelko_site_create"], State::allow);
    auto none = levels({}, Flags{.toolsets = std::vector<ToolSet>{}});
    EXPECT_EQ(none["pelko_fleet_overview"], State::off);
}

// The write flag only lifts the default. A tool's own "off" or "ask" stays, and of the three
// checks tools looked at, only pelko_check_update, with nothing saved, becomes allowed.
TEST(Permissions, WriteFlagLeavesSavedLevelsAlone) {
    const Flags write_checks{.write = std::vector{ToolSet::checks}};
    auto own =
        levels(load({.tools = {{"pelko_check_create", "off"}, {"pelko_check_delete", "ask"}}}),
               write_checks);
    EXPECT_EQ(own["pelko_check_create"], State::off);
    EXPECT_EQ(own["pelko_check_delete"], State::ask);
    EXPECT_EQ(own["pelko_check_update"], State::allow);
    // A level saved for the whole kind counts as saved too, so the flag does not lift it, even
    // when it names every set as below.
    auto by_kind = levels(load({.change = "ask"}), write_checks);
    EXPECT_EQ(by_kind["pelko_check_create"], State::ask);
    auto by_kind_off = levels(load({.change = "off"}), Flags{.write = std::vector<ToolSet>{}});
    EXPECT_EQ(by_kind_off["pelko_site_create"], State::off);
}

TEST(Permissions, OlderFormTurnsIntoOwnEntries) {
    Permissions p = load({.toolsets = {"devices"}, .write = {"devices"}});
    EXPECT_EQ(p.tools.at("pelko_device_create"), State::allow);
    EXPECT_EQ(p.tools.count("pelko_device_get"), 0u);
    EXPECT_EQ(p.tools.at("pelko_check_get"), State::off);
    // The 5 change tools of devices get "allow", and the 57 tools outside its 10 get "off". The 5
    // read tools of devices get no entry, since they are allowed by default.
    EXPECT_EQ(p.tools.size(), 5u + 57u);
    auto saved = p.to_saved();
    // Once loaded, the levels are saved in the new form only; writing both would state them twice.
    EXPECT_TRUE(saved.toolsets.empty());
    EXPECT_TRUE(saved.write.empty());

    // Without "toolsets" nothing is turned off, so only the 4 change tools among the 5 of checks
    // get an entry.
    Permissions checks = load({.write = {"checks"}});
    EXPECT_EQ(checks.tools.size(), 4u);
    EXPECT_EQ(checks.tools.at("pelko_check_delete"), State::allow);
}

// The words are checked even where the tool is unknown: pelko_nothing would be passed over for its
// name, yet its state "yes" fails the load. Each message lists the valid words, the sets in
// catalogue order.
TEST(Permissions, SavedWordsThatDoNotExistFail) {
    struct Case {
        contexts::McpPermissions saved;
        std::string message;
    } cases[] = {
        {{.read = "Allow"},
         "The saved MCP permissions name the state Allow, which does not exist. Valid: allow, ask, "
         "off."},
        {{.tools = {{"pelko_nothing", "yes"}}},
         "The saved MCP permissions name the state yes, which does not exist. Valid: allow, ask, "
         "off."},
        {{.toolsets = {"device"}},
         "The saved MCP permissions name the tool set device, which does not exist. Valid: "
         "devices, checks, "
         "maintenance, events, sessions, notifications, web, releases, vpn, retention, link, "
         "extensions, sources, "
         "projects, repositories."},
    };
    for (const Case& c : cases) {
        auto p = Permissions::from_saved(c.saved, entries());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().input()->message, c.message);
        EXPECT_EQ(p.error().input()->next.text(), "pelko mcp permissions reset");
    }
}

TEST(Permissions, ChooseAllSetsKindsAndSets) {
    Permissions p{.tools = {{"pelko_device_get", State::ask},
                            {"pelko_site_create", State::ask},
                            {"other", State::ask}}};
    Permissions all = p;
    // With neither kind nor set given, both levels are set and the entries of known tools go,
    // because pelko_device_get would otherwise still ask. "other" is no tool of the catalogue and
    // stays.
    all.choose_all(State::off, std::nullopt, std::nullopt, entries());
    EXPECT_EQ(all.read, State::off);
    EXPECT_EQ(all.change, State::off);
    EXPECT_EQ(all.tools, (std::map<std::string, State>{{"other", State::ask}}));

    Permissions change = p;
    // Limited to one kind, the read level stays unset and the entry of a read tool is kept.
    change.choose_all(State::ask, Kind::change, std::nullopt, entries());
    EXPECT_EQ(change.change, State::ask);
    EXPECT_FALSE(change.read);
    EXPECT_EQ(change.tools.count("pelko_site_create"), 0u);
    EXPECT_EQ(change.tools.at("pelko_device_get"), State::ask);

    Permissions set;
    // A level for one set cannot be saved for the kind, as it would reach the other sets, so each
    // of the 5 read tools of devices gets an entry of its own.
    set.choose_all(State::allow, Kind::read, ToolSet::devices, entries());
    EXPECT_EQ(set.tools.size(), 5u);
    EXPECT_FALSE(set.read);
}

TEST(Permissions, ResolveTypedNames) {
    auto devices = resolve(std::vector<std::string>{"  devices "}, entries());
    ASSERT_TRUE(devices);
    // The spaces typed around the name are dropped, and the set becomes its 10 tools in catalogue
    // order.
    EXPECT_EQ(devices->size(), 10u);
    EXPECT_EQ(devices->front(), "pelko_fleet_overview");
    // No names at all is a valid request with an empty result, unlike a blank name, which fails
    // below.
    EXPECT_TRUE(resolve(std::vector<std::string>{}, entries())->empty());
    for (std::string bad : {std::string("Devices"), std::string("  "), std::string(150, 'z')}) {
        auto r = resolve(std::vector<std::string>{bad}, entries());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().input()->next.text(), "pelko mcp permissions show");
        EXPECT_TRUE(
            r.error().input()->message.starts_with("There is no MCP tool or tool set named "));
    }
    // A blank name is trimmed before it is quoted, so nothing stands between "named" and the full
    // stop.
    auto blank = resolve(std::vector<std::string>{" "}, entries());
    EXPECT_TRUE(blank.error().input()->message.starts_with(
        "There is no MCP tool or tool set named . Tool sets: devices, "));
    // A long name is quoted up to 100 characters: of 150, the other 50 are only counted. The three
    // escaped bytes are the ellipsis in UTF-8.
    auto long_name = resolve(std::vector<std::string>{std::string(150, 'z')}, entries());
    EXPECT_NE(long_name.error().input()->message.find(
                  std::string(100, 'z') + "\xe2\x80\xa6[cut: 50 more characters]. Tool sets"),
              std::string::npos);
}

TEST(Permissions, SummaryWithNothingSaved) {
    const auto rows = select(entries(), {}, {}, Token::unspecified);
    // web is missing from the sets that are on because, with nothing saved, it has no tool left to
    // list. events and link are not among those off, as they have no change tools.
    EXPECT_EQ(statement(rows),
              "Tool sets on: devices, checks, maintenance, events, sessions, notifications, "
              "releases, vpn, retention, "
              "link, extensions, sources, projects, repositories. Change tools allowed: none. "
              "Tools that ask the "
              "operator before each call: none. Off, not listed: devices (change tools), checks "
              "(change tools), "
              "maintenance (change tools), sessions (change tools), notifications (change tools), "
              "web (change "
              "tools), releases (change tools), vpn (change tools), retention (change tools), "
              "extensions (change "
              "tools), sources (change tools), projects (change tools), repositories (change "
              "tools). The hub token "
              "is still the final limit: an API key with read scope cannot change anything, and "
              "the tools that need "
              "a login token (device update and delete, release create, build cancel, VPN route "
              "approval, retention "
              "set, extension set, source account removal) are never listed for an API key.");
    // With both of its tools off, events is listed as off with "(all)", not "(change tools)".
    Permissions p{.tools = {{"pelko_fleet_overview", State::ask},
                            {"pelko_events_search", State::off},
                            {"pelko_audit_list", State::off}}};
    const auto some = statement(select(entries(), p, {}, Token::unspecified));
    EXPECT_NE(some.find("before each call: pelko_fleet_overview."), std::string::npos);
    EXPECT_NE(some.find("Off, not listed: devices (change tools), checks (change tools), "
                        "maintenance (change tools), "
                        "events (all),"),
              std::string::npos);
    // The same set has to leave the first list as well; there, events would otherwise follow
    // maintenance.
    EXPECT_EQ(some.find("Tool sets on: devices, checks, maintenance, events"), std::string::npos);
}

}  // namespace
}  // namespace cli::mcp
