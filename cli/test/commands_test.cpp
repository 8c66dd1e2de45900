// `pelko mcp permissions show` and `reset`, and the next: lines of the
// commands.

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
    EXPECT_EQ(shown.error().input()->next.text(), "pelko mcp permissions reset");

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
    EXPECT_EQ(none.error().input()->next.text(), "pelko mcp permissions show --hub https://HUB");
    // An http address off loopback is suggested over https, where that is
    // an address; the placeholder stands for one that is not.
    const struct {
        std::string given, next;
    } refused[] = {
        {"http://hub.lan", "pelko mcp --hub https://hub.lan"},
        {"http://10.250.50.1:443", "pelko mcp --hub https://10.250.50.1"},
        {"http://10.250.50.1:8443", "pelko mcp --hub https://10.250.50.1:8443"},
        {"http://[fd00::1]", "pelko mcp --hub 'https://[fd00::1]'"},
        {"http://hub$(id).lan", "pelko mcp --hub https://HUB"},
        {"ftp://hub.lan", "pelko mcp --hub https://HUB"},
    };
    for (const auto& r : refused) {
        auto bad = hub_of(dir.path, r.given, "pelko mcp");
        ASSERT_FALSE(bad) << r.given;
        EXPECT_NE(bad.error().input()->message.find(r.given), std::string::npos);
        EXPECT_EQ(bad.error().input()->next.text(), r.next) << r.given;
    }
}

// A config.json that names a current context it lacks, or that is no JSON,
// says so and what to run instead.
TEST(PermissionCommands, SaysWhyTheConfigNamesNoHub) {
    TempDir dir;
    std::ofstream(dir.path / "config.json")
        << R"({"current": "home", "contexts": {"office": {"hub": "https://hub.lan"}}})";
    auto missing = hub_of(dir.path, std::nullopt, "pelko mcp permissions show");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().input()->message,
              "No hub is given, and the current context home is not among the contexts of "
              "config.json (it has office).");
    EXPECT_EQ(missing.error().input()->next.text(), "pelko mcp permissions show --hub https://HUB");

    std::ofstream(dir.path / "config.json")
        << "{\"current\": \"home\",\n \"contexts\": {\"home\": {\"hub\": \"https://hub.lan\"},}}\n";
    auto comma = hub_of(dir.path, std::nullopt, "pelko mcp permissions show");
    ASSERT_FALSE(comma);
    ASSERT_NE(comma.error().input(), nullptr);
    EXPECT_EQ(comma.error().input()->message,
              (dir.path / "config.json").string() +
                  " is not a valid pelko configuration file: at line 2, column 50: the text is "
                  "not valid JSON.");
    EXPECT_EQ(comma.error().input()->next.text(), "pelko mcp permissions show --hub https://HUB");
}

// A next: line runs as printed: it keeps the hub given, as its origin, and
// a value typed comes back as one word of the shell, or as a placeholder
// when it does not show as typed.
TEST(NextLines, KeepTheHubGivenAndTheWordsTyped) {
    struct Case {
        std::string_view next;
        std::optional<std::string> hub;
        std::string_view line;
    } cases[] = {
        {"pelko check create --from-file cli/badport.json", "http://127.0.0.1:8443",
         "pelko check create --from-file cli/badport.json --hub http://127.0.0.1:8443"},
        {"pelko mcp permissions reset", "https://Hub.LAN/",
         "pelko mcp permissions reset --hub https://hub.lan"},
        // A line that names a hub already, one without a hub given, a hub
        // that is refused, and a line that is no command stay as they are.
        {"pelko mcp --hub https://HUB", "https://hub.lan", "pelko mcp --hub https://HUB"},
        {"pelko mcp permissions show", std::nullopt, "pelko mcp permissions show"},
        {"pelko mcp permissions show --hub https://HUB", "http://hub.lan",
         "pelko mcp permissions show --hub https://HUB"},
        {"set PELKO_TOKEN to an API key", "https://hub.lan", "set PELKO_TOKEN to an API key"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_line(c.next, carried(c.hub)), c.line) << c.next;
    }

    struct Word {
        std::string typed;
        std::optional<std::string> word;
    } words[] = {
        {"cli/badport.json", "cli/badport.json"},
        {"devices,checks", "devices,checks"},
        {"my checks/a.json", "'my checks/a.json'"},
        {"it's.json", "'it'\\''s.json'"},
        {"a\\b.json", "'a'\\\\'b.json'"},
        {"=x.json", "'=x.json'"},
        {"$(reboot).json", "'$(reboot).json'"},
        {"caf\xc3\xa9.json", "'caf\xc3\xa9.json'"},
        {"a\xe2\x80\x8b.json", std::nullopt},  // U+200B
        {"a\nb.json", std::nullopt},
        {std::string(101, 'a'), std::nullopt},
        {"", std::nullopt},
    };
    for (const Word& w : words) {
        EXPECT_EQ(typed_word(w.typed), w.word) << w.typed;
    }
}

}  // namespace
}  // namespace cli::commands
