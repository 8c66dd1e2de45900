// The local hub's pure readers and rules, the search for the carried
// programs, the launcher's environment and the key copy on a temporary
// folder.

#include "local_hub/local_hub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../support/printing.hpp"
#include "json/write.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop;
using namespace pelko_desktop::local_hub;
namespace fs = std::filesystem;

// Makes the missing parent folders first, then replaces whatever text the file held, so one call
// both creates a fixture file and overwrites it. A folder standing at the path has to be removed
// before the call.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads bytes unchanged; a file that can't be opened comes back as an empty string, the same as an
// empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each file test its own new folder, so paths such as root_ / "out" in one test never meet
// those of another.
class LocalHubFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pelko-local-hub-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Set only after mkdtemp succeeded. TearDown runs even when SetUp fails, and root_ is then
        // still empty, so nothing is removed.
        root_ = pattern;
    }
    // remove_all deletes symbolic links themselves and doesn't follow them, so the links the tests
    // make are harmless here.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST(LocalHubRules, NamesFollowTheRule) {
    // The pairs sit on the edges of the rule: 64 characters pass and 65 fail, a digit may come
    // first but a dot or hyphen may not, and the two UTF-8 bytes of an accented letter are
    // refused.
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-alice", false},
        {"al ice", false},
        {"a.b_c-d9", true},
        {"9lives", true},
        {".alice", false},
        {"alice\xC3\xA9", false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(name_ok(name), ok) << name;
    }
}

TEST(LocalHubRules, AccountInputIsThreeCheckedLines) {
    // Each row breaks one field and keeps the others plain. A line feed in the password would turn
    // three lines into four and shift the secret and code. The zero-byte row passes its length, 9,
    // because a plain literal would stop at "pass" and test a valid password. Base32 has only the
    // digits 2 to 7, hence the secrets ending in 1, 8 and 0.
    struct Case {
        std::string password, secret, code;
        bool ok;
    } cases[] = {
        {std::string(1024, 'p'), "JBSWY3DPEHPK3PXP", "123456", true},
        {std::string(1025, 'p'), "JBSWY3DPEHPK3PXP", "123456", false},
        {"pass\nword", "JBSWY3DPEHPK3PXP", "123456", false},
        {"pass\rword", "JBSWY3DPEHPK3PXP", "123456", false},
        {std::string("pass\0word", 9), "JBSWY3DPEHPK3PXP", "123456", false},
        {"", "JBSWY3DPEHPK3PXP", "123456", false},
        {"pw", "jbswy3dpehpk3pxp==", "123456", true},
        {"pw", "JBSWY3DPEHPK3PX1", "123456", false},
        {"pw", "JBSWY3DPEHPK3PX8", "123456", false},
        {"pw", "JBSWY3DPEHPK3PX0", "123456", false},
        {"pw", std::string(65, 'A'), "123456", false},
        {"pw", "", "123456", false},
        {"pw", "ABC", "12345", false},
        {"pw", "ABC", "1234567", false},
        {"pw", "ABC", "123 56", false},
    };
    for (const auto& c : cases) {
        auto input = create_input(c.password, c.secret, c.code);
        // Prints the password's length, since the text may run to 1025 characters or hold control
        // bytes.
        EXPECT_EQ(input.has_value(), c.ok) << c.password.size() << " " << c.secret << " " << c.code;
        if (input) {
            // The fields go out exactly as given, each ended by a line feed, the last included:
            // the lower-case secret with its padding stays "pw\njbswy3dpehpk3pxp==\n123456\n".
            EXPECT_EQ(*input, c.password + "\n" + c.secret + "\n" + c.code + "\n");
        } else {
            EXPECT_EQ(failure_of(input), Error::Argument);
        }
    }
}

TEST(LocalHubRules, ReadsTheLaunchersAnswers) {
    // status: passed whole when installed and running are booleans.
    auto whole = parse_status(R"({"installed":false,"running":false,"state":"stopped","x":[1]})");
    ASSERT_TRUE(whole);
    // Comparing the written text shows that the unknown member "x" and the order of the members
    // survive the reading.
    EXPECT_EQ(json::write(*whole),
              R"({"installed":false,"running":false,"state":"stopped","x":[1]})");
    for (const char* bad : {R"({"installed":"yes","running":false})", R"({"installed":true})",
                            "[true,false]", "not json", ""}) {
        EXPECT_FALSE(parse_status(bad)) << bad;
    }

    // account status.
    auto none = parse_account("null");
    ASSERT_TRUE(none);
    // Two layers: the outer value says the answer was readable, the inner one is empty for null.
    // An unreadable answer fails in the outer layer instead.
    EXPECT_FALSE(none->has_value());
    auto alice = parse_account(R"({"name":"alice","totp":true})");
    ASSERT_TRUE(alice && *alice);
    EXPECT_EQ((*alice)->name, "alice");
    EXPECT_TRUE((*alice)->totp);
    for (const char* bad : {R"({"name":"alice","totp":"yes"})", R"({"totp":true})", "7", "x"}) {
        EXPECT_EQ(failure_of(parse_account(bad)), Error::Failed) << bad;
    }

    // totp-new.
    auto totp = parse_new_totp(R"({"secret":"ABC","uri":"otpauth://totp/pelko:alice?secret=ABC"})");
    ASSERT_TRUE(totp);
    EXPECT_EQ(totp->secret, "ABC");
    // Refused in turn: a hotp address, an empty secret, an address with nothing after "totp", a
    // missing address, and text that isn't JSON.
    for (const char* bad :
         {R"({"secret":"ABC","uri":"otpauth://hotp/pelko:alice"})",
          R"({"secret":"","uri":"otpauth://totp/pelko:alice"})",
          R"({"secret":"ABC","uri":"otpauth://totp"})", R"({"secret":"ABC"})", "nope"}) {
        EXPECT_FALSE(parse_new_totp(bad)) << bad;
    }

    // update.
    const std::pair<const char*, std::optional<UpdateOutcome>> updates[] = {
        {R"({"updated":true})", UpdateOutcome::Updated},
        {R"({"updated":false})", UpdateOutcome::Unchanged},
        {R"({"updated":false,"older":true})", UpdateOutcome::Older},
        {R"({"updated":false,"older":false})", UpdateOutcome::Unchanged},
        {R"({"updated":true,"older":true})", UpdateOutcome::Updated},
        {R"({"older":true})", std::nullopt},
        {R"({"updated":"true"})", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, outcome] : updates) {
        auto read = read_update(text);
        // A fatal check, because the branch below dereferences read whenever an outcome is
        // expected.
        ASSERT_EQ(read.has_value(), outcome.has_value()) << text;
        if (outcome) {
            EXPECT_EQ(*read, *outcome) << text;
        } else {
            EXPECT_EQ(failure_of(read), Error::Failed);
        }
    }
}

TEST(LocalHubRules, ErrorsReadAsCodeAndMessage) {
    EXPECT_EQ(
        json::write(to_json(Error::Busy)),
        R"({"code":"busy","message":"another change of the hub on this computer is running"})");
    EXPECT_EQ(code(Error::NotCarried), "not-carried");
    EXPECT_EQ(code(Error::Destination), "destination");
}

TEST(LocalHubRules, TheLauncherSeesOnlyItsFourVariables) {
    const std::map<std::string, std::string> env = {{"HOME", "/home/u"},
                                                    {"XDG_DATA_HOME", "/home/u/data"},
                                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"},
                                                    {"PATH", "/usr/bin"},
                                                    {"SECRET", "x"}};
    const auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    auto pairs = environment(lookup);
    ASSERT_TRUE(pairs);
    // The order is part of the check: HOME comes first, though the map would yield
    // DBUS_SESSION_BUS_ADDRESS before it. PATH and SECRET are set above and must not get through.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/home/u/data"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}};
    EXPECT_EQ(*pairs, expected);
    // A relative or empty HOME counts the same as an unset one, which the last check covers.
    for (const char* home : {"home/u", ""}) {
        auto env2 = env;
        env2["HOME"] = home;
        EXPECT_EQ(failure_of(environment([&env2](std::string_view n) -> std::optional<std::string> {
                      auto it = env2.find(std::string(n));
                      return it == env2.end() ? std::nullopt : std::optional(it->second);
                  })),
                  Error::NoHome);
    }
    EXPECT_EQ(
        failure_of(environment([](std::string_view) { return std::optional<std::string>(); })),
        Error::NoHome);
}

TEST_F(LocalHubFiles, FindsTheCarriedProgramsInTheBundleOrTheDevelopmentFolders) {
    // The folder is built up step by step, so each refusal has one cause: first no launcher, then
    // no bin/postgres, then a folder in its place.
    const fs::path exe = root_ / "app/bin/pelko-desktop";
    put(exe, "x");
    EXPECT_EQ(failure_of(beside(exe, false, true, {})), Error::NotCarried);
    put(root_ / "app/bin/pelko-local-hub", "launcher");
    EXPECT_EQ(failure_of(beside(exe, false, true, {})), Error::NotCarried) << "no bin/postgres";
    fs::create_directories(root_ / "app/lib/Pelko/database/bin/postgres");
    EXPECT_FALSE(beside(exe, false, true, {})) << "bin/postgres is a folder";
    fs::remove(root_ / "app/lib/Pelko/database/bin/postgres");
    put(root_ / "app/lib/Pelko/database/bin/postgres", "server");
    auto found = beside(exe, false, true, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->launcher, root_ / "app/bin/pelko-local-hub");
    EXPECT_EQ(found->tree, root_ / "app/lib/Pelko/database");
    // The macOS layout looks in Resources/database, which is not there.
    EXPECT_FALSE(beside(exe, true, true, {}));
    EXPECT_FALSE(beside("pelko-desktop", false, true, {}));

    // With the third argument false the development folders are used. The executable's path leads
    // nowhere here, so the result can come only from dev.
    const DevFolders dev{root_ / "app/bin", root_ / "app/lib/Pelko/database"};
    auto from_dev = beside("/nowhere/pelko-desktop", false, false, dev);
    ASSERT_TRUE(from_dev);
    EXPECT_EQ(from_dev->launcher, root_ / "app/bin/pelko-local-hub");
    // The bundle beside exe is complete and was found above, yet it doesn't stand in for a missing
    // tree or a relative programs folder.
    EXPECT_FALSE(beside(exe, false, false, {dev.programs, std::nullopt}));
    EXPECT_FALSE(beside(exe, false, false, {fs::path("app/bin"), dev.tree}));
}

TEST_F(LocalHubFiles, FindsTheProgramsOfABuildFolderWhereverItWasMovedOrCopied) {
    const fs::path tree = root_ / "server";
    put(tree / "bin/postgres", "server");
    // Moved: the build's copies beside the desktop.
    const fs::path moved = root_ / "moved/desktop";
    for (const char* program : build_programs) {
        put(moved / program, "program");
    }
    auto found = in_build_folder(moved / "pelko-desktop", tree);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->launcher, moved / "pelko-local-hub");
    EXPECT_EQ(found->tree, tree);
    // Copied without the copies: the launcher where it is built, beside the
    // desktop's folder, with links to the other three.
    const fs::path copied = root_ / "copied";
    put(copied / "local-hub/pelko-local-hub", "launcher");
    for (const char* program : {"pelko-hub", "pelko-gateway", "pelko-link"}) {
        put(copied / "built" / program, "program");
        fs::create_symlink(copied / "built" / program, copied / "local-hub" / program);
    }
    // The folder copied/desktop is never created, so the search can't depend on it existing. The
    // expected launcher path holds no "..", and path equality compares element by element.
    found = in_build_folder(copied / "desktop/pelko-desktop", tree);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->launcher, copied / "local-hub/pelko-local-hub");

    // A link whose program is gone, a program missing, no tree, a tree
    // without its server, a relative path.
    fs::remove(copied / "built/pelko-link");
    EXPECT_EQ(failure_of(in_build_folder(copied / "desktop/pelko-desktop", tree)),
              Error::NotCarried);
    EXPECT_FALSE(in_build_folder(moved / "pelko-desktop", {}));
    EXPECT_FALSE(in_build_folder(moved / "pelko-desktop", root_ / "moved"));
    EXPECT_FALSE(in_build_folder("moved/desktop/pelko-desktop", tree));
    // Comes last because the checks above need the moved folder complete, so that the tree or the
    // relative path is the sole cause of their failure.
    fs::remove(moved / "pelko-gateway");
    EXPECT_FALSE(in_build_folder(moved / "pelko-desktop", tree));
}

TEST_F(LocalHubFiles, CopiesTheKeyWholeOrNotAtAll) {
    const fs::path key = root_ / "vault.key";
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    // Counts hidden names ending in ".part" in the destination folder; the comparison adds 0 or 1.
    // The call at the end covers the successful copy and all the failed ones together.
    const auto leftovers = [&out] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(out)) {
            const auto name = e.path().filename().string();
            n += name.starts_with(".") && name.ends_with(".part");
        }
        return n;
    };

    // A 4096-byte key is copied whole with mode 0600, over a regular file.
    put(key, std::string(4096, 'k'));
    put(out / "copy", "old");
    ASSERT_EQ(copy_key(key, out / "copy"), std::nullopt);
    EXPECT_EQ(slurp(out / "copy"), std::string(4096, 'k'));
    struct stat st {};
    ASSERT_EQ(::stat((out / "copy").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Sizes the key may not have.
    for (std::size_t size : {std::size_t(0), std::size_t(4097)}) {
        put(key, std::string(size, 'k'));
        EXPECT_EQ(copy_key(key, out / "other"), Error::Failed) << size;
        EXPECT_FALSE(fs::exists(out / "other"));
    }
    // Puts back a key of an allowed size, so the failures that follow come from the paths and not
    // from the length.
    put(key, "key");
    EXPECT_EQ(copy_key(root_ / "missing.key", out / "other"), Error::NoKey);
    // The link leads to a good key and is still refused, with Failed and not NoKey, which stands
    // for a missing one.
    fs::create_symlink(key, root_ / "link.key");
    EXPECT_EQ(copy_key(root_ / "link.key", out / "other"), Error::Failed);

    // A link or a folder at the destination stays as it was.
    fs::create_symlink(root_ / "elsewhere", out / "link");
    EXPECT_EQ(copy_key(key, out / "link"), Error::Destination);
    EXPECT_TRUE(fs::is_symlink(out / "link"));
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
    fs::create_directories(out / "folder");
    put(out / "folder/inside", "x");
    EXPECT_EQ(copy_key(key, out / "folder"), Error::Destination);
    EXPECT_EQ(slurp(out / "folder/inside"), "x");
    EXPECT_EQ(copy_key(key, out / ".."), Error::Destination);
    // A missing destination folder is an error and isn't created on the way.
    EXPECT_EQ(copy_key(key, root_ / "no-folder/copy"), Error::Destination);
    EXPECT_EQ(leftovers(), 0);
}

}  // namespace
