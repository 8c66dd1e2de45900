// Changing one hub's levels in config.json, and the desktop's two commands.

#include "mcp/permission_change.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "mcp_permissions.hpp"

namespace cli::mcp {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with all it holds when the test ends, also when an
// ASSERT leaves it early.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the name it picked over the six X's, so it needs a string it may change.
        std::string t = (fs::temp_directory_path() / "pelko-cli-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Reads the bytes as they are, for comparing whole files. A file that cannot be opened gives an
// empty text.
std::string get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only for texts that make a valid change, because the result is dereferenced; refused texts go to
// from_json directly.
Change change(std::string_view text) {
    auto v = json::parse(text);
    auto c = Change::from_json(*v);
    EXPECT_TRUE(c) << text;
    return *c;
}

// Keyed by tool name for lookup, which loses the order shown. A name that is not there reads as an
// empty state, so a check on it fails instead of throwing.
std::map<std::string, std::string> states(const Shown& s) {
    std::map<std::string, std::string> out;
    for (const ShownTool& t : s.tools) {
        out[t.tool] = t.state;
    }
    return out;
}

const hub::Origin hub_origin = *hub::Origin::parse("https://hub.lan");

// The steps build on one another in a single file, so their order matters: another hub is changed
// early on, and its level is checked after all edits to the first.
TEST(PermissionChange, EditsOneHubAndKeepsTheOthers) {
    TempDir dir;
    auto fresh = read(dir.path, hub_origin);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(states(*fresh)["pelko_device_get"], "allow");
    EXPECT_EQ(states(*fresh)["pelko_site_create"], "off");
    // Reading answers with the default levels and leaves the folder as it was.
    EXPECT_FALSE(fs::exists(dir.path / "config.json"));

    auto reset = edit(dir.path, hub_origin, change(R"({"type":"reset"})"));
    ASSERT_TRUE(reset);
    // A reset with nothing saved still writes the file, without an entry for the hub.
    EXPECT_EQ(get(dir.path / "config.json"), "{\n  \"contexts\": {}\n}\n");

    auto other = hub::Origin::parse("http://localhost:8443");
    ASSERT_TRUE(edit(dir.path, *other, change(R"({"type":"bulk","state":"off"})")));
    // The name of a set stands for its tools: pelko_device_delete now asks, while pelko_check_get,
    // in another set, keeps its default.
    auto asked = edit(dir.path, hub_origin,
                      change(R"({"type":"choose","names":["devices"],"state":"ask"})"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(states(*asked)["pelko_device_delete"], "ask");
    EXPECT_EQ(states(*asked)["pelko_check_get"], "allow");

    // A toolset of null counts as none given, so the change tools of every set are meant, as
    // pelko_check_create shows below.
    auto bulk = edit(dir.path, hub_origin,
                     change(R"({"type":"bulk","kind":"change","state":"allow","toolset":null})"));
    ASSERT_TRUE(bulk);
    auto one_off = edit(dir.path, hub_origin,
                        change(R"({"type":"choose","names":["pelko_site_create"],"state":"off"})"));
    ASSERT_TRUE(one_off);
    // The tool's own entry wins over the level just set for its kind, and for that tool alone.
    EXPECT_EQ(states(*one_off)["pelko_site_create"], "off");
    EXPECT_EQ(states(*one_off)["pelko_check_create"], "allow");

    // A name that does not exist changes nothing.
    const std::string before = get(dir.path / "config.json");
    auto bad = edit(dir.path, hub_origin,
                    change(R"({"type":"choose","names":["pelko_nope"],"state":"off"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(get(dir.path / "config.json"), before);

    ASSERT_TRUE(edit(dir.path, hub_origin, change(R"({"type":"reset"})")));
    auto config = contexts::Config::load(dir.path);
    // The reset takes the hub's whole entry out of the file, while the other hub still holds the
    // level its bulk change gave it.
    EXPECT_EQ(config->mcp.count("https://hub.lan"), 0u);
    EXPECT_EQ(config->mcp.at("http://localhost:8443").read, "off");
}

// "Allow" with a capital is no level, and one such word stops reading and editing alike. Even a
// reset sent through edit is refused, with an error that names the command to run.
TEST(PermissionChange, InvalidSavedLevelsBlockEveryEdit) {
    TempDir dir;
    std::ofstream(dir.path / "config.json")
        << R"({"mcp": {"https://hub.lan": {"tools": {"pelko_device_get": "Allow"}}}})";
    EXPECT_FALSE(read(dir.path, hub_origin));
    auto reset = edit(dir.path, hub_origin, change(R"({"type":"reset"})"));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().input()->next.text(), "pelko mcp permissions reset");
}

// An edit to one hub rewrites the older form of the others: "write" with checks becomes an entry
// of its own for pelko_check_create. The hub whose set does not exist cannot be converted, so it
// is kept word for word and does not fail the edit.
TEST(PermissionChange, SaveConvertsOtherHubsOlderForm) {
    TempDir dir;
    std::ofstream(dir.path / "config.json")
        << R"({"mcp": {"https://old": {"write": ["checks"]}, "https://broken": {"toolsets": ["nope"]}}})";
    ASSERT_TRUE(edit(dir.path, hub_origin,
                     change(R"({"type":"choose","names":["pelko_site_create"],"state":"ask"})")));
    auto config = contexts::Config::load(dir.path);
    EXPECT_TRUE(config->mcp.at("https://old").write.empty());
    EXPECT_EQ(config->mcp.at("https://old").tools.at("pelko_check_create"), "allow");
    EXPECT_EQ(config->mcp.at("https://broken").toolsets, std::vector<std::string>{"nope"});
}

// In turn: no type, an unknown type, a choice without names, a state with a capital, an unknown
// kind, and a name that is a number.
TEST(PermissionChange, UnreadableChangesAreRefused) {
    for (std::string_view text :
         {R"({})", R"({"type":"pick"})", R"({"type":"choose","state":"off"})",
          R"({"type":"bulk","state":"Off"})", R"({"type":"bulk","state":"off","kind":"write"})",
          R"({"type":"choose","names":[1],"state":"off"})"}) {
        EXPECT_FALSE(Change::from_json(*json::parse(text))) << text;
    }
}

TEST(PermissionChange, ShownKeysComeInOrder) {
    const json::Value v = shown(hub_origin, {}).to_json();
    std::string text = json::write(v);
    // Matching the start of the text fixes the order of the keys, which a lookup by key would
    // miss.
    EXPECT_TRUE(text.starts_with(R"({"hub":"https://hub.lan","summary":"Tool sets on: )"));
    EXPECT_NE(
        text.find(
            R"("tools":[{"toolset":"devices","tool":"pelko_fleet_overview","kind":"read","needsSignIn":false,"state":"allow","description":"Start here.)"),
        std::string::npos);
}

TEST(McpPermissions, CommandsAnswerCodedErrors) {
    TempDir dir;
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    auto read_json = [](std::string_view origin) {
        return json::write(mcp_permissions::run([&] { return mcp_permissions::read_in(origin); }));
    };
    // With both variables unset there is no place to look for a configuration, and that is what
    // the answer reports.
    EXPECT_EQ(read_json("nonsense"),
              R"({"code":"no_folder","message":"this computer has no configuration folder"})");
    ::setenv("HOME", dir.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(read_json("http://hub.lan"),
              R"({"code":"invalid_hub","message":"the hub address is not valid"})");
    EXPECT_TRUE(
        read_json("http://localhost:8443").starts_with(R"({"hub":"http://localhost:8443")"));
    // The relative XDG_CONFIG_HOME set above is passed over, so the file belongs under .config in
    // HOME.
    const fs::path file = dir.path / ".config" / "pelko" / "config.json";
    EXPECT_FALSE(fs::exists(file));

    auto write_json = [](std::string_view text) {
        const Change c = change(text);
        return json::write(
            mcp_permissions::run([&] { return mcp_permissions::write_in("https://hub.lan", c); }));
    };
    EXPECT_EQ(
        write_json(R"({"type":"choose","names":["nope"],"state":"ask"})"),
        R"({"code":"invalid_change","message":"the change names a tool that does not exist"})");
    EXPECT_TRUE(write_json(R"({"type":"reset"})").starts_with(R"({"hub":"https://hub.lan")"));
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the next read. It creates no folders, so a write through the command has to come
    // first.
    std::ofstream(file) << "not json";
    EXPECT_EQ(read_json("https://hub.lan"),
              R"({"code":"unreadable","message":"the permissions file cannot be read"})");
    // A file that cannot be read is not replaced, not even by a reset.
    EXPECT_EQ(write_json(R"({"type":"reset"})"),
              R"({"code":"unreadable","message":"the permissions file cannot be read"})");
}

}  // namespace
}  // namespace cli::mcp
