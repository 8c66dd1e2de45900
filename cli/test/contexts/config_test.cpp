// config.json: where it is, how it is read, and how it is written.

#include "contexts/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "environment.hpp"
#include "private_file.hpp"

namespace cli::contexts {
namespace {

namespace fs = std::filesystem;

// A new folder for one test, removed with all its contents when the object goes out of scope, also
// when an ASSERT returns early. Declare it first in a test, so that it outlives what uses the
// folder.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string that ends in them.
        std::string t = (fs::temp_directory_path() / "pelko-cli-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The temporary stream closes at the end of its statement, so the text is on file before the
// caller loads it. An existing file is replaced, and missing parents are made.
void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Returns the bytes unchanged; a file that cannot be opened reads as an empty string.
std::string get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
// 0600. If stat fails, the zeroed struct gives 0, which matches no mode expected here.
unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ConfigDir, PrefersAnAbsoluteXdgConfigHome) {
    using environment::config_dir;
    EXPECT_EQ(config_dir(fs::path("/x/cfg"), fs::path("/home/a")), fs::path("/x/cfg/pelko"));
    // A relative or empty first path is passed over for the home folder, yet a relative home is
    // accepted as it is. An empty home counts as none.
    EXPECT_EQ(config_dir(fs::path("rel"), fs::path("/home/a")), fs::path("/home/a/.config/pelko"));
    EXPECT_EQ(config_dir(fs::path(""), fs::path("/home/a")), fs::path("/home/a/.config/pelko"));
    EXPECT_EQ(config_dir(std::nullopt, fs::path("h")), fs::path("h/.config/pelko"));
    EXPECT_EQ(config_dir(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(config_dir(fs::path(""), fs::path("")), std::nullopt);
}

TEST(Config, MissingFileIsEmptyAndItsSaveIsMinimal) {
    TempDir dir;
    // Neither "a" nor "pelko" exists yet, so the load must cope with a missing folder and the save
    // must make both levels.
    const fs::path folder = dir.path / "a" / "pelko";
    auto c = Config::load(folder);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, Config{});
    ASSERT_TRUE(c->save(folder));
    EXPECT_EQ(get(folder / "config.json"), "{\n  \"contexts\": {}\n}\n");
    EXPECT_EQ(mode(folder / "config.json"), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(dir.path / "a"), 0700u);
}

TEST(Config, ReadsTheFormAndRefusesWhatIsNotIt) {
    // A repeated key is refused for a known field such as "current" or "read", but accepted among
    // the names of contexts and tools and among unknown keys. Null passes for "current" and
    // "read", not for "contexts" or a tool's level.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {"  \n", false},
        {R"({"current": 3})", false},
        {R"({"contexts": {"a": {}}})", false},
        {R"({"contexts": null})", false},
        {R"({"current": "a", "current": "b"})", false},
        {R"({"mcp": {"https://h": {"read": "x", "read": "y"}}})", false},
        {R"({"mcp": {"https://h": {"tools": {"t": null}}}})", false},
        {R"({"current": null, "mcp": {"https://h": {"read": null}}})", true},
        {R"({"contexts": {"a": {"hub": "x"}, "a": {"hub": "y"}}, "other": 1, "other": 2})", true},
        {R"({"mcp": {"https://h": {"tools": {"t": "a", "t": "b"}, "toolsets": ["devices"]}}})",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
    }
    // Of two entries with one name the later wins, so "a" ends with hub "y".
    auto last = parse(R"({"contexts": {"a": {"hub": "x"}, "a": {"hub": "y", "extra": 1}}})");
    EXPECT_EQ(last->contexts.at("a").hub, "y");
    auto tools = parse(R"({"mcp": {"https://h": {"tools": {"t": "a", "t": "b"}}}})");
    EXPECT_EQ(tools->mcp.at("https://h").tools.at("t"), "b");
}

TEST(Config, ReadsAtMostOneMebibyte) {
    TempDir dir;
    std::string text = R"({"current": ")";
    const std::string tail = "\"}";
    // The opening takes 13 bytes and the tail 2, so the filler is max_config_bytes minus 15 and
    // the file lands exactly on the limit.
    text += std::string(max_config_bytes - text.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(text.size(), max_config_bytes);
    put(dir.path / "config.json", text);
    EXPECT_TRUE(Config::load(dir.path));
    // A trailing space is still valid JSON, so only the size can be the reason for this refusal.
    put(dir.path / "config.json", text + " ");
    auto over = Config::load(dir.path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ConfigError::Kind::invalid);
}

TEST(Config, SaveDropsUnknownKeysAndKeepsContexts) {
    TempDir dir;
    put(dir.path / "config.json",
        R"({"zzz": 1, "current": "home", "contexts": {"home": {"hub": "https://hub.lan", "x": 2}},)"
        R"( "mcp": {"https://hub.lan": {"change": "ask", "tools": {"pelko_site_create": "allow"}}, "https://e": {}}})");
    auto c = Config::load(dir.path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->save(dir.path));
    EXPECT_EQ(get(dir.path / "config.json"),
              "{\n"
              "  \"current\": \"home\",\n"
              "  \"contexts\": {\n"
              "    \"home\": {\n"
              "      \"hub\": \"https://hub.lan\"\n"
              "    }\n"
              "  },\n"
              "  \"mcp\": {\n"
              "    \"https://e\": {},\n"
              "    \"https://hub.lan\": {\n"
              "      \"change\": \"ask\",\n"
              "      \"tools\": {\n"
              "        \"pelko_site_create\": \"allow\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}\n");
}

TEST(Config, FailedWritesLeaveNoTemporaryFile) {
    TempDir dir;
    // The rename fails: config.json is a folder that is not empty.
    fs::create_directories(dir.path / "config.json" / "x");
    auto saved = Config{}.save(dir.path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ConfigError::Kind::write);
    // keep_existing refuses to replace.
    put(dir.path / "other", "old");
    EXPECT_FALSE(private_file::save(dir.path, "other", "new", true));
    EXPECT_EQ(get(dir.path / "other"), "old");
    // Both failed saves wrote to this folder, so one pass looks for leftovers of either.
    for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    }
}

}  // namespace
}  // namespace cli::contexts
