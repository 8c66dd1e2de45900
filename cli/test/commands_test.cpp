// `pelko mcp permissions show` and `reset`.

#include "commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "contexts/config.hpp"

namespace cli::commands {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "pelko-cli-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(PermissionCommands, ResetClearsLevelsThatNoLongerLoad) {
    TempDir dir;
    std::ofstream(dir.path / "config.json")
        << R"({"current": "home", "contexts": {"home": {"hub": "https://hub.lan/"}},)"
           R"( "mcp": {"https://hub.lan": {"read": "Allow"}, "https://other": {"read": "off"}}})";
    auto origin = hub_of(dir.path, std::nullopt, "pelko mcp permissions show");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->as_text(), "https://hub.lan");

    auto shown = permissions_show(dir.path, *origin, false);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().input()->next, "pelko mcp permissions reset");

    auto reset = permissions_reset(dir.path, *origin);
    ASSERT_TRUE(reset);
    auto config = contexts::Config::load(dir.path);
    EXPECT_EQ(config->mcp.count("https://hub.lan"), 0u);
    EXPECT_EQ(config->mcp.count("https://other"), 1u);
    auto now = permissions_show(dir.path, *origin, true);
    ASSERT_TRUE(now);
    EXPECT_NE(now->find("\"state\": \"allow\""), std::string::npos);
}

TEST(PermissionCommands, HubMustBeGivenOrCurrent) {
    TempDir dir;
    auto none = hub_of(dir.path, std::nullopt, "pelko mcp permissions show");
    ASSERT_FALSE(none);
    // The suggestion is the command that was typed, with the hub.
    EXPECT_EQ(none.error().input()->next, "pelko mcp permissions show --hub https://HUB");
    auto bad = hub_of(dir.path, std::string("http://hub.lan"), "pelko mcp");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().input()->message.find("http://hub.lan"), std::string::npos);
    EXPECT_EQ(bad.error().input()->next, "pelko mcp --hub https://HUB");
}

}  // namespace
}  // namespace cli::commands
