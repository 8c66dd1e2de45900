// The builder's pure rules and file checks: errors, job rules, command
// plans, the step environment, line splitting, artifact containment and the
// release files with their upload checks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/printing.hpp"
#include "builder/artifact.hpp"
#include "builder/carried.hpp"
#include "builder/environment.hpp"
#include "builder/error.hpp"
#include "builder/job.hpp"
#include "builder/lines.hpp"
#include "builder/plan.hpp"
#include "builder/upload.hpp"
#include "builder/workshop.hpp"
#include "json/write.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::builder;
namespace fs = std::filesystem;

// Checks the builder's rules against fixed tables and small file trees; command plans are compared
// as data and not run. Tests that need files make a Folder, a directory under /tmp that goes with
// its contents when the test ends, and fill it through write, which creates missing parent
// folders. Expected values are mostly written out as whole argument lists, JSON texts or error
// values, so a changed byte or a changed order shows up here. Each test builds its own input, so
// the tests need no order among themselves.
class Folder {
  public:
    Folder() {
        char pattern[] = "/tmp/pelko-builder-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::chmod(path_.c_str(), 0700);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links the tests
    // plant cannot lead the clean-up elsewhere.
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// An existing file is truncated first; the upload test relies on that to change a bundled file in
// place.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(BuilderRules, EveryErrorHasItsCodeAndMessage) {
    // The whole serialized text is compared, so the code, the message and the order of the keys
    // are all fixed. A new wording has to be changed here too.
    const std::pair<BuilderError, std::string_view> cases[] = {
        {BuilderError::Busy, R"({"code":"busy","message":"another build step is running"})"},
        {BuilderError::Commit,
         R"({"code":"commit","message":"the commit is not 40 lower-case hex digits"})"},
        {BuilderError::Version,
         R"({"code":"version","message":"the version is not three numbers with dots between"})"},
        {BuilderError::Target,
         R"({"code":"target","message":"the target is not one Pelko builds"})"},
        {BuilderError::Platform,
         R"({"code":"platform","message":"this computer cannot build that target"})"},
        {BuilderError::NotOnMain,
         R"({"code":"not-on-main","message":"the commit is not on main of the Pelko repository"})"},
        {BuilderError::Dirty,
         R"({"code":"dirty","message":"the working tree is not clean after the checkout"})"},
        {BuilderError::ToolMissing,
         R"({"code":"tool-missing","message":"a tool the step needs is missing"})"},
        {BuilderError::StepFailed,
         R"({"code":"step-failed","message":"the step failed; its log says why"})"},
        {BuilderError::Cancelled, R"({"code":"cancelled","message":"the step was cancelled"})"},
        {BuilderError::Bundle,
         R"({"code":"bundle","message":"the bundle is not where the build puts it"})"},
        {BuilderError::Caller,
         R"({"code":"caller","message":"only the main window may run build steps"})"},
        {BuilderError::Upload, R"({"code":"upload","message":"the file could not be uploaded"})"},
        {BuilderError::Failed,
         R"({"code":"failed","message":"the builder could not start the step"})"},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(json::write(to_json(e)), text);
    }
}

TEST(BuilderRules, CommitsVersionsAndTargets) {
    EXPECT_TRUE(valid_commit(std::string(40, 'a')));
    EXPECT_TRUE(valid_commit("0123456789abcdef0123456789abcdef01234567"));
    // Each value breaks one rule: upper case, one digit short, one digit over, and the right
    // length with a letter outside a to f.
    for (auto bad : {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'),
                     std::string(39, 'a') + "g"}) {
        EXPECT_FALSE(valid_commit(bad)) << bad;
    }
    // A lone zero is a valid number and nine digits still fit. The list below refuses ten digits,
    // a leading zero as in 01.2.3, an empty part and a dot at the end.
    for (auto good : {"1.2.3", "0.0.0", "123456789.0.1"}) {
        EXPECT_TRUE(Version::parse(good).has_value()) << good;
    }
    for (auto bad :
         {"1.2", "1.2.3.4", "01.2.3", "1..3", "1.2.x", "1234567890.0.0", "", "1.2.3.", "-1.2.3"}) {
        EXPECT_EQ(Version::parse(bad), std::unexpected(BuilderError::Version)) << bad;
    }
    // The result must hold a value and that value must be false, so an error fails the check as
    // well. The same false selects Linux in the plan and artifact calls below.
    EXPECT_EQ(target_here("LINUX_X86_64"), false);
    // Names are case-sensitive. An unknown name gives Target, while a known one that this computer
    // cannot build gives Platform, so the two lines must keep different errors.
    EXPECT_EQ(target_here("linux_x86_64"), std::unexpected(BuilderError::Target));
    EXPECT_EQ(target_here("DARWIN_UNIVERSAL"), std::unexpected(BuilderError::Platform));
}

TEST(BuilderRules, RecordedNeedsTheBundleOfThatTargetAndVersion) {
    Bundled bundled;
    // Nothing has been bundled yet, so even a valid target and version are refused.
    EXPECT_EQ(failure_of(recorded(bundled, "LINUX_X86_64", "1.4.2")), BuilderError::Bundle);
    bundled.bundle = Bundle{std::string(40, 'a'), "1.4.2", "/x", {}, false};
    EXPECT_TRUE(recorded(bundled, "LINUX_X86_64", "1.4.2").has_value());
    EXPECT_EQ(failure_of(recorded(bundled, "LINUX_X86_64", "1.4.3")), BuilderError::Bundle);
    // 1.4 also differs from the recorded 1.4.2, yet the answer is Version and not Bundle: the form
    // of the version is checked before it is compared with the record.
    EXPECT_EQ(failure_of(recorded(bundled, "LINUX_X86_64", "1.4")), BuilderError::Version);
    EXPECT_EQ(failure_of(recorded(bundled, "MAC", "1.4.2")), BuilderError::Target);
    EXPECT_EQ(failure_of(recorded(bundled, "DARWIN_UNIVERSAL", "1.4.2")), BuilderError::Platform);
}

TEST(BuilderPlans, GitCommandsAreHardened) {
    const auto& h = plan::hardening();
    // The fixed positions below count on this size: 16 shared arguments fill places 0 to 15, the
    // https permission takes 16 and 17, and the git subcommand starts at 18.
    ASSERT_EQ(h.size(), 16u);
    const plan::Source source{"https://example.test/pelko.git", "https"};
    const auto clone = plan::clone(source, "/data/builds/pelko");
    const auto fetch = plan::fetch(source, "/data/builds/pelko");
    for (const auto* c : {&clone, &fetch}) {
        // This has to stop the test and not just record a failure, because the lines below index
        // places 16 and 17 and start an iterator at 18.
        ASSERT_GT(c->args.size(), 18u);
        EXPECT_TRUE(std::equal(h.begin(), h.end(), c->args.begin()));
        EXPECT_EQ(c->args[16], "-c");
        EXPECT_EQ(c->args[17], "protocol.https.allow=always");
        // One of the two settings is in the shared prefix and the other is the https permission at
        // place 17. A third would mean that some further protocol rule had slipped into the
        // command.
        EXPECT_EQ(std::count_if(c->args.begin(), c->args.end(),
                                [](const auto& a) { return a.starts_with("protocol."); }),
                  2);
    }
    // The clone's own folder need not exist before the clone, so the command runs in its parent.
    // For the root the parent is the root itself, which the check with / below covers.
    EXPECT_EQ(clone.cwd, "/data/builds");
    // The -- ends git's options, so an address that begins with a dash could not be taken for one.
    // With --no-checkout the working tree is left to the separate checkout plan.
    EXPECT_EQ(std::vector<std::string>(clone.args.begin() + 18, clone.args.end()),
              (std::vector<std::string>{"clone", "--no-checkout", "--", source.address,
                                        "/data/builds/pelko"}));
    // The leading plus lets the fetch move the remote-tracking ref even when main was rewritten.
    // The ancestry plan ends with this same ref, so the two must change together.
    EXPECT_EQ(fetch.args.back(), "+refs/heads/main:refs/remotes/origin/main");
    EXPECT_EQ(plan::clone(source, "/").cwd, "/");
    const auto checkout = plan::checkout("/c", std::string(40, 'a'));
    ASSERT_EQ(checkout.size(), 2u);
    // The leading slash ties the pattern to the top of the clone, so a folder named target deeper
    // in the tree is not covered by the exclusion.
    EXPECT_EQ(checkout[1].args.back(), "--exclude=/target/");
    EXPECT_EQ(plan::ancestry("/c", "abc").args.back(), "refs/remotes/origin/main");
}

TEST(BuilderPlans, TheBundleConfigurationIsByteExact) {
    // The identity is passed although false asks for a Linux plan, so the exact texts below also
    // prove that it stays out of the configuration there.
    const auto commands = plan::bundle("/c", false, "1.2.3", std::string("Developer ID"),
                                       {"RWQkey", "https://releases.example"});
    ASSERT_EQ(commands.size(), 2u);
    // The second command makes the bundle, and its configuration differs from the first command's
    // only by createUpdaterArtifacts. The version and program list must agree, since both commands
    // describe the same release.
    EXPECT_EQ(
        commands[1].args.back(),
        R"({"bundle":{"createUpdaterArtifacts":false,"externalBin":["binaries/pelko","binaries/pelko-local-hub","binaries/pelko-hub","binaries/pelko-gateway","binaries/pelko-link"],"resources":{"database":"database"}},"version":"1.2.3"})");
    EXPECT_EQ(
        commands[0].args.back(),
        R"({"bundle":{"externalBin":["binaries/pelko","binaries/pelko-local-hub","binaries/pelko-hub","binaries/pelko-gateway","binaries/pelko-link"],"resources":{"database":"database"}},"version":"1.2.3"})");
    const std::vector<std::string> build_head = {"--prefix", "desktop", "run",         "bundler",
                                                 "--",       "build",   "--no-bundle", "--config"};
    // Only the head is compared here, as std::equal stops at the end of build_head. The
    // configuration text that follows --config is the last argument and was checked above.
    EXPECT_TRUE(std::equal(build_head.begin(), build_head.end(), commands[0].args.begin()));
    // The release is built with the key and host this application was.
    EXPECT_EQ(commands[0].env, (std::vector<std::pair<std::string, std::string>>{
                                   {"PELKO_UPDATER_PUBLIC_KEY", "RWQkey"},
                                   {"PELKO_RELEASE_HOST", "https://releases.example"}}));
    const std::vector<std::string> bundle_head = {"--prefix",  "desktop", "run",       "bundler",
                                                  "--",        "bundle",  "--bundles", "appimage",
                                                  "--no-sign", "--config"};
    EXPECT_TRUE(std::equal(bundle_head.begin(), bundle_head.end(), commands[1].args.begin()));
    // This variable makes an AppImage unpack itself and run from there, so tools that come as
    // AppImages work where FUSE cannot mount them.
    EXPECT_EQ(
        commands[1].env,
        (std::vector<std::pair<std::string, std::string>>{{"APPIMAGE_EXTRACT_AND_RUN", "1"}}));
    // A two-line key file travels as the base64 of its text.
    const auto lines = plan::bundle("/c", false, "1.2.3", std::nullopt, {"a\nb", ""});
    // The bytes 61 0A 62 encode to YQpi. The one-line key above went through unchanged, so only a
    // value with a line break is encoded.
    EXPECT_EQ(lines[0].env.front().second, "YQpi");
    // macOS carries the identity, and never --no-sign.
    const auto mac = plan::bundle("/c", true, "1.2.3", std::string("Developer ID"));
    EXPECT_NE(mac[1].args.back().find(R"("macOS":{"signingIdentity":"Developer ID"})"),
              std::string::npos);
    EXPECT_EQ(std::count(mac[1].args.begin(), mac[1].args.end(), "--no-sign"), 0);
    // Without an identity the macOS member is left out altogether, not written with a null or
    // empty value.
    EXPECT_EQ(plan::bundle("/c", true, "1.2.3", std::nullopt)[1].args.back().find("macOS"),
              std::string::npos);
}

TEST(BuilderPlans, ProgramsTreeAndGates) {
    const auto build = plan::compiled_programs::build("/c", false, "1.2.3");
    EXPECT_EQ(build.program, plan::Program::BuildTool);
    // The three adjacent literals join into a single argument, so the missing commas between them
    // matter. The names after the colons are those the bundle configuration lists under binaries/.
    EXPECT_EQ(build.args,
              (std::vector<std::string>{"release",
                                        "RELEASE_PROGRAMS=pelko-cli:pelko "
                                        "pelko-local-hub:pelko-local-hub pelko-hub:pelko-hub "
                                        "pelko-gateway:pelko-gateway pelko-link:pelko-link"}));
    EXPECT_EQ(build.env,
              (std::vector<std::pair<std::string, std::string>>{{"PELKO_VERSION", "1.2.3"}}));
    // A macOS tree needs a signing identity that is not empty. The Linux call below accepts one
    // and ignores it.
    EXPECT_EQ(failure_of(plan::tree::build("/c", true, "/w", std::string())), BuilderError::Bundle);
    const auto tree = plan::tree::build("/c", false, "/w", std::string("ignored"));
    ASSERT_TRUE(tree.has_value());
    // The last argument is the output folder; it lies in the clone as desktop/database, the
    // database folder that the bundle configuration names as a resource.
    EXPECT_EQ(tree->args, (std::vector<std::string>{"desktop/database-tree/build.sh", "linux", "/w",
                                                    "/c/desktop/database"}));
    EXPECT_TRUE(tree->env.empty());
    const auto gates = plan::gates("/c", "abc");
    EXPECT_EQ(gates.args, (std::vector<std::string>{"run", "gates"}));
    EXPECT_EQ(gates.env, (std::vector<std::pair<std::string, std::string>>{{"BASE_REF", "abc"}}));
    // The bundle configuration names binaries/pelko-hub without a suffix, while the staged file
    // carries the target triple after it. A change to one name has to keep the other in step.
    EXPECT_EQ(plan::staged_as("/c", "pelko-hub", plan::linux_target),
              "/c/desktop/binaries/pelko-hub-x86_64-unknown-linux-gnu");
}

TEST(BuilderEnvironment, KeepsTheListAndRebuildsThePath) {
    struct Case {
        const char* name;
        Variables parent;
        // The order follows the builder's own list and not the parent's: a parent with CC, LANG,
        // HOME comes out as HOME, LANG, CC. PATH is missing because it is rebuilt from the
        // folders, and names outside the list, such as SECRET, are dropped.
        Variables inherited;
        // Usable parent entries come first, then .local/bin under an absolute HOME, then the fixed
        // folders; a repeated folder keeps its first place. In the last case /usr/bin/ and /opt//x
        // count as repeats, bin is relative and goes, and the first HOME wins over /other.
        std::vector<fs::path> folders;
    } cases[] = {
        {"no HOME",
         {{"PATH", "/usr/bin"}, {"SECRET", "x"}, {"USER", "op"}},
         {{"USER", "op"}},
         {"/usr/bin", "/opt/homebrew/bin", "/usr/local/bin", "/bin"}},
        {"relative HOME is passed on but adds no folder",
         {{"HOME", "home/op"}},
         {{"HOME", "home/op"}},
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}},
        {"HOME adds npm's folder; doubled entries and relative ones go",
         {{"PATH", "/usr/bin:/usr/bin/:bin:/opt/x:/opt//x"},
          {"HOME", "/home/op"},
          {"CC", "gcc-12"},
          {"LANG", "C.UTF-8"},
          {"HOME", "/other"}},
         {{"HOME", "/home/op"}, {"LANG", "C.UTF-8"}, {"CC", "gcc-12"}},
         {"/usr/bin", "/opt/x", "/home/op/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",
          "/bin"}},
    };
    for (const auto& c : cases) {
        const auto env = Environment::from_parent(c.parent);
        EXPECT_EQ(env.inherited, c.inherited) << c.name;
        EXPECT_EQ(env.folders, c.folders) << c.name;
    }
    // An inherited GIT_DIR would point each git step at another repository, so it must not reach
    // the step's variables below.
    const auto env = Environment::from_parent({{"PATH", "/usr/bin"}, {"GIT_DIR", "/x"}});
    const auto step = env.for_step({{"CI", "false"}, {"OWN", "1"}});
    // The step's own variables are appended and replace nothing, which is why CI appears twice,
    // first true and then the step's false. The graft path lies below /dev/null, which is no
    // folder, so no such file can exist.
    const Variables expected = {{"PATH", "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin"},
                                {"CI", "true"},
                                {"NO_COLOR", "1"},
                                {"PELKO_COLOR", "never"},
                                {"GIT_TERMINAL_PROMPT", "0"},
                                {"GIT_CONFIG_NOSYSTEM", "1"},
                                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                {"GIT_NO_REPLACE_OBJECTS", "1"},
                                {"GIT_GRAFT_FILE", "/dev/null/pelko-has-no-grafts"},
                                {"CI", "false"},
                                {"OWN", "1"}};
    EXPECT_EQ(step, expected);
}

TEST(BuilderLines, SplitsCutsAndDecodes) {
    const std::string long_line(5000, 'x');
    // The carriage return is byte 4096 of this line, the last one kept before the cut. It is then
    // dropped like one at a line's end, which leaves 4095 letters and the mark.
    std::string cr_at_limit(4095, 'y');
    cr_at_limit += "\rzz";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "a\r\nb\n", {"a", "b"}},
        {"empty lines", "\n\n", {"", ""}},
        {"no line feed", "x", {"x"}},
        {"a 5000-byte line",
         long_line + "\nnext\n",
         {std::string(4096, 'x') + " [line cut]", "next"}},
        {"a 4096th CR", cr_at_limit + "\n", {std::string(4095, 'y') + " [line cut]"}},
        {"exactly 4096 bytes",
         std::string(4096, 'q') + "\n",
         {std::string(4096, 'q') + " [line cut]"}},
        {"bad UTF-8", "bad \xff byte\n\xc3\xa9\n", {"bad \xEF\xBF\xBD byte", "\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        // Program output arrives in arbitrary pieces, so the result may not depend on where they
        // end. Pieces of one byte split CR from LF and cut the two-byte letter in half, so state
        // has to survive between pushes.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), c.input.size()}) {
            Lines lines;
            std::vector<std::string> got;
            for (std::size_t i = 0; i < c.input.size(); i += piece) {
                auto more = lines.push(std::string_view(c.input).substr(i, piece));
                got.insert(got.end(), more.begin(), more.end());
            }
            // A last line without a line feed comes out only here: the input x yields nothing from
            // push and one line from end. After a closing line feed no extra empty line may
            // follow.
            auto last = lines.end();
            got.insert(got.end(), last.begin(), last.end());
            EXPECT_EQ(got, c.lines) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(BuilderArtifacts, ContainmentRules) {
    Folder t;
    const auto clone = t.path() / "clone";
    write(clone / "inside.txt", "in");
    write(t.path() / "outside" / "file.txt", "out");
    // The three links differ in where they lead: link.txt and alias stay inside the clone, away
    // leaves it. The checks below refuse all of them, so a link on the path is enough for a
    // refusal, wherever it points.
    fs::create_symlink(clone / "inside.txt", clone / "link.txt");
    fs::create_symlink(t.path() / "outside", clone / "away");
    fs::create_directories(clone / "real" / "deeper");
    fs::create_symlink(clone / "real", clone / "alias");

    EXPECT_TRUE(artifact::own_file(clone, clone / "inside.txt").has_value());
    EXPECT_FALSE(artifact::own_file(clone, clone / "link.txt").has_value());
    EXPECT_FALSE(artifact::own_file(clone, clone / "away" / "file.txt").has_value());
    EXPECT_FALSE(artifact::own_file(clone, clone / "missing").has_value());
    EXPECT_TRUE(artifact::own_folder(clone, clone / "real" / "deeper").has_value());
    EXPECT_FALSE(artifact::own_folder(clone, clone / "alias" / "deeper").has_value());
    EXPECT_FALSE(artifact::own_folder(clone, clone / "away").has_value());

    fs::create_hard_link(clone / "inside.txt", clone / "second.txt");
    // The hard link gives the same file a second name, which a path check cannot see. open_own
    // refuses such a file and open_built accepts it, so the two are not interchangeable.
    EXPECT_FALSE(artifact::open_own(clone, clone / "inside.txt").has_value());
    EXPECT_TRUE(artifact::open_built(clone, clone / "inside.txt").has_value());

    write(clone / "ten.bin", "0123456789");
    // Asking for 20 bytes of a 10-byte file returns the 10 there are. Callers therefore have to
    // check the length themselves, as linux_program does for its 20 bytes.
    EXPECT_EQ(artifact::header(clone, clone / "ten.bin", 20).value(), "0123456789");

    // stage replaces, and refuses a destination folder outside.
    write(clone / "built" / "prog", "new program");
    write(clone / "staged" / "prog", "old");
    ASSERT_TRUE(artifact::stage(clone, clone / "built" / "prog", clone / "staged" / "prog"));
    std::ifstream staged(clone / "staged" / "prog");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "new program");
    // The source was written as an ordinary file without execute permission, so 0755 must be set
    // by stage and cannot have been copied along.
    EXPECT_EQ(fs::status(clone / "staged" / "prog").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_EQ(artifact::stage(clone, clone / "built" / "prog", clone / "away" / "new" / "prog"),
              std::unexpected(BuilderError::Bundle));
    EXPECT_TRUE(fs::is_directory(t.path() / "outside" / "new"));
}

TEST(BuilderArtifacts, ClearingAndStableNames) {
    Folder t;
    const auto clone = t.path() / "clone";
    fs::create_directories(clone / "target" / "release");
    // There is no bundle folder yet, and clearing still succeeds, so a first build needs no
    // special case.
    EXPECT_TRUE(artifact::clear_bundle(clone, false).has_value());
    // A linked bundle folder goes, what it points at stays.
    fs::create_directories(t.path() / "elsewhere");
    write(t.path() / "elsewhere" / "keep", "k");
    fs::create_symlink(t.path() / "elsewhere", artifact::bundle_folder(clone, false));
    ASSERT_TRUE(artifact::clear_bundle(clone, false).has_value());
    // symlink_status looks at the entry itself. A plain exists would follow the link and could not
    // tell a removed link from one that points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(artifact::bundle_folder(clone, false))));
    EXPECT_TRUE(fs::exists(t.path() / "elsewhere" / "keep"));

    write(artifact::built_file(clone, false, "1.4.2"), "image");
    ASSERT_TRUE(artifact::stabilize_names(clone, false, "1.4.2").has_value());
    // The second call finds the file already under its stable name and must still succeed, so the
    // step can be repeated after an interrupted run.
    ASSERT_TRUE(artifact::stabilize_names(clone, false, "1.4.2").has_value());
    EXPECT_EQ(artifact::updater_file(clone, false, "1.4.2"),
              clone / "target/release/bundle/appimage/Pelko_1.4.2_amd64.AppImage");
    EXPECT_TRUE(fs::is_regular_file(artifact::updater_file(clone, false, "1.4.2")));
    EXPECT_FALSE(artifact::dmg_file(clone, false, "1.4.2").has_value());
}

TEST(BuilderArtifacts, RenewedFoldersAndAbsentPaths) {
    Folder t;
    const auto parent = t.path() / "builds";
    fs::create_directories(parent);
    ::chmod(parent.c_str(), 0700);
    // The link's target does not exist. renew has to replace the link with a real folder and not
    // create one where it points; symlink_status below tells these apart.
    fs::create_symlink(t.path() / "nowhere", parent / "database-tree");
    ASSERT_TRUE(on_disk::renew(parent / "database-tree").has_value());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(parent / "database-tree")));
    EXPECT_EQ(fs::status(parent / "database-tree").permissions() & fs::perms::all, fs::perms(0700));
    write(parent / "database-tree" / "old", "x");
    ASSERT_TRUE(on_disk::renew(parent / "database-tree").has_value());
    EXPECT_TRUE(fs::is_empty(parent / "database-tree"));

    // Through a linked parent, or below a group-writable one: refused,
    // nothing removed.
    fs::create_symlink(parent, t.path() / "linked");
    EXPECT_EQ(on_disk::renew(t.path() / "linked" / "database-tree"),
              std::unexpected(BuilderError::Bundle));
    ::chmod(parent.c_str(), 0770);
    EXPECT_EQ(on_disk::renew(parent / "database-tree"), std::unexpected(BuilderError::Bundle));
    // The folder is still there after the refusal, so the parent's permissions are checked before
    // anything is deleted.
    EXPECT_TRUE(fs::is_directory(parent / "database-tree"));

    EXPECT_TRUE(on_disk::absent(t.path() / "none").has_value());
    // Here absent means that nothing at all has this name, so a link counts as present and gives
    // Dirty.
    EXPECT_EQ(on_disk::absent(t.path() / "linked"), std::unexpected(BuilderError::Dirty));
    // The work folder lies beside the clone, not in it, under the parent that both share. The root
    // has no such neighbour, hence the error below.
    EXPECT_EQ(tree::work_folder("/data/builds/pelko").value(), "/data/builds/database-tree");
    EXPECT_EQ(failure_of(tree::work_folder("/")), BuilderError::Bundle);
}

TEST(BuilderArtifacts, LinuxProgramHeaders) {
    // Builds the first 20 bytes of an ELF header: class at 4, byte order at 5, file type at 16 and
    // machine at 18. The last two are little-endian two-byte fields; only their low bytes are set,
    // which is enough for values below 256.
    auto elf = [](unsigned char cls, unsigned char order, unsigned type, unsigned machine) {
        std::string h(20, '\0');
        h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = static_cast<char>(cls),
        h[5] = static_cast<char>(order);
        h[16] = static_cast<char>(type), h[18] = static_cast<char>(machine);
        return h;
    };
    // A 64-bit, little-endian x86-64 program passes as a fixed-address executable (type 2) or a
    // position-independent one (type 3). Each refusal below changes one field: machine 183 is
    // ARM64, class 1 is 32-bit, byte order 2 is big-endian and type 1 is an object file.
    EXPECT_TRUE(linux_program(elf(2, 1, 2, 62)));
    EXPECT_TRUE(linux_program(elf(2, 1, 3, 62)));
    EXPECT_FALSE(linux_program(elf(2, 1, 3, 183)));
    EXPECT_FALSE(linux_program(elf(1, 1, 3, 62)));
    EXPECT_FALSE(linux_program(elf(2, 2, 3, 62)));
    EXPECT_FALSE(linux_program(elf(2, 1, 1, 62)));
    // With 19 bytes the machine field is cut in half, so a short header is refused before its
    // fields count.
    EXPECT_FALSE(linux_program(elf(2, 1, 3, 62).substr(0, 19)));
}

TEST(BuilderUploads, ReleaseFilesAndSums) {
    Folder t;
    const auto clone = t.path() / "clone";
    const auto updater = artifact::updater_file(clone, false, "1.4.2");
    write(updater, "appimage bytes");
    auto file = artifact::open_own(clone, updater);
    ASSERT_TRUE(file.has_value());
    // canonical needs the file to exist, so the bundle record can only be made after the write
    // above. The digest is taken from the opened file, which is moved into sha256_of and not used
    // again.
    Bundle b{std::string(40, 'a'), "1.4.2", fs::canonical(updater),
             upload::sha256_of(std::move(*file)).value(), false};
    const auto listing = upload::release_files(clone, b);
    ASSERT_TRUE(listing.has_value());
    const auto sums = upload::file_body(clone, b, "SHA256SUMS").value().text;
    // 64 digits, two spaces, the 26 characters of the file name and one line feed make 93. The
    // listing below has to report the same size for SHA256SUMS.
    EXPECT_EQ(sums.size(), 93u);
    EXPECT_EQ(sums,
              upload::described("x", "appimage bytes").sha256 + "  Pelko_1.4.2_amd64.AppImage\n");
    EXPECT_EQ(json::write(*listing),
              R"({"files":[{"name":"Pelko_1.4.2_amd64.AppImage","sha256":")" +
                  upload::described("x", "appimage bytes").sha256 +
                  R"(","size":14},{"name":"SHA256SUMS","sha256":")" +
                  upload::described("x", sums).sha256 +
                  R"(","size":93}],"updater":"Pelko_1.4.2_amd64.AppImage"})");
    // The updater goes from its file, checked against the bundle's digest
    // on the way (see upload_test).
    const auto body = upload::file_body(clone, b, "Pelko_1.4.2_amd64.AppImage");
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->file.has_value());
    EXPECT_EQ(body->size, 14u);
    EXPECT_EQ(body->expected, b.updater_sha256);
    // A disk image has a release name of its own, but this Linux bundle has none, so the request
    // is refused just like an unknown name.
    EXPECT_EQ(failure_of(upload::file_body(clone, b, "Pelko_1.4.2_universal.dmg")),
              BuilderError::Upload);
    EXPECT_EQ(failure_of(upload::file_body(clone, b, "other")), BuilderError::Upload);
    // A byte changed after bundling.
    write(updater, "appimage bytez");
    EXPECT_EQ(failure_of(upload::release_files(clone, b)), BuilderError::Bundle);
    EXPECT_EQ(failure_of(upload::file_body(clone, b, "SHA256SUMS")), BuilderError::Bundle);

    // Sorted by line, no header, each line ending in a line feed.
    EXPECT_EQ(upload::sums({{"b", std::string(64, 'f'), 1}, {"a", std::string(64, '0'), 2}}),
              std::string(64, '0') + "  a\n" + std::string(64, 'f') + "  b\n");
}

TEST(BuilderUploads, AddressesAndHeadersAreChecked) {
    const std::string key = "linux-x86_64/1.4.2/Pelko_1.4.2_amd64.AppImage";
    // The key has to end the path; a port, a folder before it and a query after it are all
    // allowed. The case with the key only in the query shows that the query does not count.
    const std::string good = "https://bucket.example:9443/releases/" + key + "?X-Amz-Signature=ab";
    using H = std::vector<upload::UploadHeader>;
    const H headers = {{"content-type", "application/octet-stream"},
                       {"cache-control", "no-cache"},
                       {"content-length", "123"}};
    struct Case {
        const char* name;
        std::string url;
        H headers;
        bool accepted;
    } cases[] = {
        {"the hub's address", good, headers, true},
        {"capitals in names",
         good,
         {{"Cache-Control", "max-age=60"}, {"CONTENT-LENGTH", "123"}},
         true},
        {"http", "http://bucket.example/releases/" + key, headers, false},
        {"a user name", "https://u@bucket.example/releases/" + key, headers, false},
        {"a password", "https://u:p@bucket.example/releases/" + key, headers, false},
        {"another file's key", "https://bucket.example/releases/linux-x86_64/1.4.2/SHA256SUMS",
         headers, false},
        {"a key only at the end of the query", "https://bucket.example/x?k=/" + key, headers,
         false},
        {"not a URL", "bucket.example/" + key, headers, false},
        {"length twice",
         good,
         {{"cache-control", "a"}, {"Content-Length", "123"}, {"content-length", "123"}},
         false},
        {"another header",
         good,
         {{"cache-control", "a"}, {"content-length", "123"}, {"x-amz-acl", "p"}},
         false},
        {"a leading zero", good, {{"cache-control", "a"}, {"content-length", "0123"}}, false},
        {"another size", good, {{"cache-control", "a"}, {"content-length", "124"}}, false},
        {"no cache-control", good, {{"content-length", "123"}}, false},
        {"no length", good, {{"cache-control", "a"}}, false},
    };
    // 123 is the size of the file to send, and content-length must equal it as plain decimal text,
    // so 0123 and 124 both fail. Header names match in either case, cache-control is required, and
    // names beyond the three in headers are refused.
    for (const auto& c : cases) {
        auto put = upload::checked({"Pelko_1.4.2_amd64.AppImage", c.url, c.headers}, 123, key);
        EXPECT_EQ(put.has_value(), c.accepted) << c.name;
    }
    auto put =
        upload::checked({"n", good, {{"cache-control", "a"}, {"content-length", "123"}}}, 123, key);
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->cache_control, "a");
    // content-type is the one header that may be missing; it then stays unset, and no default is
    // filled in.
    EXPECT_FALSE(put->content_type.has_value());
    Bundle b{"", "1.4.2", "/x", {}, false};
    // The key is made of the target's folder, the version and the file name, so the address check
    // and the bundle must derive it in the same way.
    EXPECT_EQ(upload::key_of(b, "Pelko_1.4.2_amd64.AppImage"), key);
}

TEST(BuilderTools, MissingToolsOfALinuxBuild) {
    // The predicate stands in for the file system and finds nothing, so the result does not depend
    // on what is installed where the test runs.
    tools::Machine bare{{"/bin"}, [](const fs::path&) { return false; }, ""};
    std::vector<std::string> ids;
    for (auto t : tools::missing(bare)) {
        ids.emplace_back(tools::id(t));
    }
    // The order is part of the check, as the vectors are compared element by element. A newly
    // required tool has to be added here at its place.
    EXPECT_EQ(ids, (std::vector<std::string>{"git", "npm", "cxx-toolchain", "ctest",
                                             "link-toolchain", "postgres", "webkitgtk",
                                             "tree-tools", "updater-public-key"}));
    // Now every path counts as present, so the public key is the only input left that could still
    // be reported.
    tools::Machine full{{"/bin"},
                        [](const fs::path&) { return true; },
                        "untrusted comment: minisign public key\n"
                        "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n"};
    EXPECT_TRUE(tools::missing(full).empty());
    // The bare key line, as minisign -G prints it, is the same key.
    full.updater_public_key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
    EXPECT_TRUE(tools::missing(full).empty());
}

TEST(BuilderTrust, ConfigurationNames) {
    EXPECT_TRUE(config_is_clones({}));
    // git treats section and variable names without regard to case, so these spellings must count
    // as the names a fresh clone writes.
    EXPECT_TRUE(config_is_clones({"core.bare", "Remote.Origin.URL", "BRANCH.MAIN.MERGE"}));
    // One name outside the list spoils the whole set, even beside a permitted one. core.hookspath
    // matters because it tells git where to find programs to run.
    EXPECT_FALSE(config_is_clones({"core.bare", "core.hookspath"}));
    // The remote's name is part of the rule: the same setting under origin was accepted above.
    EXPECT_FALSE(config_is_clones({"remote.other.url"}));
    EXPECT_FALSE(config_is_clones({"credential.helper"}));
}

}  // namespace
