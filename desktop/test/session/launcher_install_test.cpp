// Installing the command-line launcher on a temporary home folder with a
// fake AppImage (a script recording its arguments), in a mount namespace
// whose /usr/local/bin is an empty folder of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "command_line/command_line.hpp"
#include "command_line/launcher.hpp"
#include "commands.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "process_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelko_desktop;
using namespace pelko_desktop::command_line;

// A missing file gives an empty string, so a comparison with expected text fails rather than
// throws.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    // The temporary stream is closed by the end of this statement, so the file exists when its
    // mode is set. Setting the mode separately makes it exact, whatever the umask is.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// Builds a home folder, an unpacked AppDir and a fake AppImage below one temporary folder. Tests
// describe the world by changing env_ and login_shell_; facts() turns these into what the code
// under test sees, and call() or status() asks it.
class LauncherInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_empty("/usr/local/bin")) << "run me in a mount namespace";
        char pattern[] = "/tmp/pelko-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directories(home_);
        fs::create_directories(root_ / "AppDir/usr/bin");
        // Stands in for the command line program carried in the bundle. Its content is not read
        // here, but without the file the answer becomes "not-bundled".
        write(root_ / "AppDir/usr/bin/pelko", "carried", fs::perms(0755));
        appimage_ = root_ / "Pelko.AppImage";
        // Writes each argument on a line of its own into "ran" beside the script, so 'a b' shows
        // as one line and a split argument would show as two.
        write(appimage_,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname "
              "\"$0\")/ran\"\n",
              fs::perms(0755));
        // The PATH holds none of the folders that may be proposed, so a test starts with onPath
        // false unless it changes this. The process's own environment is left alone.
        env_ = {{"HOME", home_.string()},
                {"PATH", "/usr/bin:/bin"},
                {"APPIMAGE", appimage_.string()},
                {"APPDIR", (root_ / "AppDir").string()}};
    }
    void TearDown() override {
        fs::remove_all(root_);
        for (const auto& entry : fs::directory_iterator("/usr/local/bin")) {
            fs::remove_all(entry.path());
        }
    }

    Facts facts() const {
        Facts f;
        // The map is copied into the function, and the login shell likewise, so a Facts keeps the
        // values of the moment it was made. Change env_ before calling facts(), not after.
        auto env = env_;
        f.environment = [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        // No such file is made; the path matters because it lies under APPDIR, which the "not
        // under APPDIR" case takes away.
        f.executable = root_ / "AppDir/usr/bin/pelko-desktop";
        f.login_shell = [shell = login_shell_] { return shell; };
        return f;
    }
    Here gathered() const {
        auto h = here(facts());
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns one. After a failure the test goes on with an empty
        // Here.
        EXPECT_TRUE(h) << (h ? "" : code(h.error()));
        return h ? *h : Here{};
    }
    json::Value status() const { return gathered().status().to_json(); }
    // A command through the router, as the page calls it: {"ok"}, {"err"}
    // or {"shell"}.
    json::Value call(std::string_view name, std::string_view args = "{}",
                     std::string view = "main") const {
        // Runtime, states and router are new for each call, so nothing passes from one command to
        // the next except through the disk, the log and the fixture's fields.
        runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
        States states;
        commands::Router router(commands::Context{&rt, &states, {}});
        add_commands(router, [f = facts()] { return f; });
        // The reply comes through a callback that may run on a worker thread. It holds the promise
        // by reference, and the wait in get() keeps this frame alive until the value has been set.
        std::promise<std::string> reply;
        auto replied = reply.get_future();
        EXPECT_TRUE(router.handle(
            std::string(name), args, std::move(view),
            [&reply](commands::Outcome o) { reply.set_value(commands::envelope(o)); }));
        return *json::parse(replied.get());
    }

    fs::path root_, home_, appimage_;
    std::map<std::string, std::string> env_;
    // Empty by default, so no shell is started unless a test names one.
    std::optional<fs::path> login_shell_;
};

// Comparing parsed values keeps the spacing of the JSON text out of the tests. The result is
// dereferenced unchecked, so pass only text that parses.
json::Value parsed(std::string_view text) {
    return *json::parse(text);
}

TEST_F(LauncherInstall, FindsNoCarrierOrHomeAsAReason) {
    struct Case {
        const char* what;
        // A value replaces the variable, nullopt removes it.
        std::map<std::string, std::optional<std::string>> changes;
        const char* reason;
    };
    // The file exists and may be executed, so the tab in its name is the one thing left to object
    // to.
    const std::string tab_image = (root_ / "a\tb.AppImage").string();
    write(tab_image, "x", fs::perms(0755));
    const Case cases[] = {
        {"no HOME", {{"HOME", std::nullopt}}, "no-home"},
        {"relative HOME", {{"HOME", "home"}}, "no-home"},
        {"no APPIMAGE", {{"APPIMAGE", std::nullopt}}, "not-appimage"},
        {"relative APPIMAGE", {{"APPIMAGE", "Pelko.AppImage"}}, "not-appimage"},
        {"APPIMAGE missing", {{"APPIMAGE", (root_ / "gone.AppImage").string()}}, "not-appimage"},
        {"not under APPDIR", {{"APPDIR", (root_ / "OtherDir").string()}}, "not-appimage"},
        {"a tab in the path", {{"APPIMAGE", tab_image}}, "unquotable"},
    };
    const auto kept = env_;
    for (const auto& c : cases) {
        // Starting each row from the kept map stops one row's changes from reaching the next.
        env_ = kept;
        for (const auto& [name, value] : c.changes) {
            if (value) {
                env_[name] = *value;
            } else {
                env_.erase(name);
            }
        }
        EXPECT_EQ(
            call("command_line_read"),
            parsed(std::string(R"({"ok":{"state":"unavailable","reason":")") + c.reason + "\"}}"))
            << c.what;
        // Install and remove answer the same failure as an error.
        const auto refused = call("command_line_install", R"({"folder":"/x"})");
        EXPECT_EQ(*refused.if_object()->find("err")->if_object()->find("code"),
                  json::Value(c.reason))
            << c.what;
    }
    env_ = kept;
    // The environment is whole again, so the missing program alone accounts for the answer.
    fs::remove(root_ / "AppDir/usr/bin/pelko");
    EXPECT_EQ(call("command_line_read"),
              parsed(R"({"ok":{"state":"unavailable","reason":"not-bundled"}})"));
}

TEST_F(LauncherInstall, ProposesTheFirstWritableCandidateOnThePath) {
    const std::string line = "export PATH=\"$HOME/.local/bin:$PATH\"";
    // $HOME and $PATH stay as they are for the shell to expand, so the line is the same for any
    // user.
    EXPECT_EQ(line.size(), 36u);
    const auto local = (home_ / ".local/bin").string();
    // None of the candidates is on the PATH, so the answer falls back to .local/bin. It does not
    // exist yet, hence "create":true, and being off the PATH it comes with a line for the profile.
    EXPECT_EQ(
        status(),
        parsed(
            R"({"state":"not-installed","folder":")" + local + R"(","path":")" + local +
            R"(/pelko","onPath":false,"create":true,"profileLine":"export PATH=\"$HOME/.local/bin:$PATH\""})"));
    // Making the folder changes one thing in the answer, "create".
    fs::create_directories(local);
    EXPECT_EQ(
        status(),
        parsed(
            R"({"state":"not-installed","folder":")" + local + R"(","path":")" + local +
            R"(/pelko","onPath":false,"create":false,"profileLine":"export PATH=\"$HOME/.local/bin:$PATH\""})"));

    // Both home/bin and /usr/local/bin on the PATH: the first candidate
    // taken wins, written in any of the path's spellings.
    fs::create_directories(home_ / "bin");
    // /usr/local/bin comes first here and home/bin still wins, so the order of the candidates
    // decides and not that of the PATH. The trailing slashes and the "//./" must be normalised
    // away for either entry to match.
    env_["PATH"] = "/usr/local/bin/:" + home_.string() + "//./bin/:/usr/bin";
    EXPECT_EQ(status(), parsed(R"({"state":"not-installed","folder":")" + (home_ / "bin").string() +
                               R"(","path":")" + (home_ / "bin/pelko").string() +
                               R"(","onPath":true,"create":false,"profileLine":null})"));
    // home/bin still exists but is off the PATH now, so it is passed over.
    env_["PATH"] = "/usr/local/bin";
    EXPECT_EQ(*status().if_object()->find("folder"), json::Value("/usr/local/bin"));
}

TEST_F(LauncherInstall, PlacesAScriptThatRunsTheAppImage) {
    // The folder is not there yet; installing creates it, as the proposal announced.
    const auto folder = home_ / ".local/bin";
    const auto answer = call("command_line_install", R"({"folder":")" + folder.string() + "\"}");
    EXPECT_EQ(answer, parsed(R"({"ok":{"state":"installed","path":")" +
                             (folder / "pelko").string() + "\"}}"));
    struct stat st {};
    ASSERT_EQ(::stat((folder / "pelko").c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be 0755 and
    // nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(slurp(folder / "pelko"), *launcher::script(appimage_.string()));
    // Nothing of the temporary entry is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The shell removes the quotes, so the launcher gets three arguments, the middle one with a
    // blank inside.
    const std::string command = (folder / "pelko").string() + " mcp 'a b' --json";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The launcher puts --pelko-cli first and passes the rest on unsplit and in order.
    EXPECT_EQ(slurp(root_ / "ran"), "--pelko-cli\nmcp\na b\n--json\n");

    // Installing again where this copy's launcher is changes nothing.
    const auto inode = st.st_ino;
    EXPECT_EQ(call("command_line_install", R"({"folder":")" + folder.string() + "\"}"), answer);
    ASSERT_EQ(::stat((folder / "pelko").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

TEST_F(LauncherInstall, RefusesAFolderThatIsNotTheProposal) {
    // The folder exists, but the proposal at this point is .local/bin. The page sends back the
    // folder the user confirmed, and a mismatch means that the proposal moved in the meantime.
    const auto answer = call("command_line_install", R"({"folder":"/usr/local/bin"})");
    EXPECT_EQ(
        answer,
        parsed(
            R"({"err":{"code":"changed","message":"the proposed folder changed; look at the new one and confirm it"}})"));
    // Neither the folder asked for nor the proposed one has been touched.
    EXPECT_FALSE(fs::exists("/usr/local/bin/pelko"));
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    // A missing folder argument is the shell's argument error.
    EXPECT_TRUE(call("command_line_install").if_object()->contains("shell"));
}

TEST_F(LauncherInstall, RepointsALauncherOfAnotherCopy) {
    // The blank in "Old Pelko" has to survive the quoting in the script and the reading back as
    // pointsAt.
    write("/usr/local/bin/pelko", *launcher::script("/opt/Old Pelko.AppImage"), fs::perms(0755));
    // /usr/local/bin is not on the PATH here, and still the launcher in it is found and its folder
    // proposed. That is why the install below accepts a folder which the test above has refused.
    EXPECT_EQ(
        status(),
        parsed(
            R"({"state":"elsewhere","folder":"/usr/local/bin","path":"/usr/local/bin/pelko","pointsAt":"/opt/Old Pelko.AppImage"})"));
    EXPECT_EQ(call("command_line_install", R"({"folder":"/usr/local/bin"})"),
              parsed(R"({"ok":{"state":"installed","path":"/usr/local/bin/pelko"}})"));
    // appimage_of undoes script(): it reads the path of the AppImage back out of the launcher's
    // text.
    EXPECT_EQ(launcher::appimage_of(slurp("/usr/local/bin/pelko")), appimage_.string());

    // A macOS copy's link is another copy's launcher too.
    fs::remove("/usr/local/bin/pelko");
    fs::create_symlink("/Applications/Pelko.app/Contents/MacOS/pelko", home_ / "bin-link");
    fs::create_directories(home_ / "bin");
    // The target does not exist on this machine, so the link has to be judged by its text and not
    // by what it leads to.
    fs::create_symlink("/Applications/Pelko.app/Contents/MacOS/pelko", home_ / "bin/pelko");
    EXPECT_EQ(status(), parsed(R"({"state":"elsewhere","folder":")" + (home_ / "bin").string() +
                               R"(","path":")" + (home_ / "bin/pelko").string() +
                               R"(","pointsAt":"/Applications/Pelko.app/Contents/MacOS/pelko"})"));
}

// Puts different things where the launcher would go. Foreign ones must survive with an answer that
// names their sort; a launcher of another copy is replaced.
TEST_F(LauncherInstall, LeavesWhatItDidNotMake) {
    const auto folder = home_ / ".local/bin";
    fs::create_directories(folder);
    const auto target = folder / "pelko";
    const std::string args = R"({"folder":")" + folder.string() + "\"}";
    const std::string occupied_message = "something that the app did not make is already there";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string answer;
    };
    // Longer than 4097 bytes whatever the script's own length, so the cut below gives exactly
    // 4097: a genuine launcher of this copy at the start, and one byte over the limit.
    const std::string big = *launcher::script(appimage_.string()) + std::string(4097, '#');
    const Case cases[] = {
        {"a file", [&] { write(target, "#!/bin/sh\necho mine\n", fs::perms(0755)); },
         R"({"err":{"code":"occupied","message":")" + occupied_message +
             R"(","occupant":"file"}})"},
        {"a folder", [&] { fs::create_directory(target); },
         R"({"err":{"code":"occupied","message":")" + occupied_message +
             R"(","occupant":"folder"}})"},
        {"a link", [&] { fs::create_symlink("/usr/bin/true", target); },
         R"({"err":{"code":"occupied","message":")" + occupied_message +
             R"(","occupant":"link","linkTarget":"/usr/bin/true"}})"},
        {"a launcher past 4096 bytes", [&] { write(target, big.substr(0, 4097), fs::perms(0755)); },
         R"({"err":{"code":"occupied","message":")" + occupied_message +
             R"(","occupant":"file"}})"},
        {"a launcher of 4096 bytes",
         [&] {
             // Pads the launcher to exactly 4096 bytes, the largest still recognised: a script of
             // 100 bytes would get 3996 '#' characters. It belongs to another copy, so installing
             // replaces it.
             write(target,
                   *launcher::script("/opt/Old.AppImage") +
                       std::string(4096 - launcher::script("/opt/Old.AppImage")->size(), '#'));
         },
         R"({"ok":{"state":"installed","path":")" + target.string() + "\"}}"},
    };
    for (const auto& c : cases) {
        fs::remove_all(target);
        c.make();
        // The link is tested for first because is_directory and slurp both follow links; the other
        // way round, the content of /usr/bin/true would be compared and not the link's target.
        const auto before = fs::is_symlink(target)     ? fs::read_symlink(target).string()
                            : fs::is_directory(target) ? ""
                                                       : slurp(target);
        EXPECT_EQ(call("command_line_install", args), parsed(c.answer)) << c.what;
        // Only the refused rows must keep what was there; the last row is meant to be overwritten.
        if (c.answer.find("occupied") != std::string::npos) {
            const auto after = fs::is_symlink(target)     ? fs::read_symlink(target).string()
                               : fs::is_directory(target) ? ""
                                                          : slurp(target);
            EXPECT_EQ(after, before) << c.what;
        }
    }
}

TEST_F(LauncherInstall, RemovesEveryLauncherAndNothingElse) {
    const auto folder = home_ / ".local/bin";
    ASSERT_TRUE(call("command_line_install", R"({"folder":")" + folder.string() + "\"}")
                    .if_object()
                    ->contains("ok"));
    // Three folders, three cases: this copy's own launcher in .local/bin, a macOS link in
    // /usr/local/bin and a foreign file in home/bin.
    fs::create_symlink("/Applications/Pelko.app/Contents/MacOS/pelko", "/usr/local/bin/pelko");
    fs::create_directories(home_ / "bin");
    write(home_ / "bin/pelko", "unrelated");
    // Removing takes no folder: launchers go from wherever the candidates hold one, not just from
    // the proposed place.
    const auto answer = call("command_line_remove");
    EXPECT_EQ(*answer.if_object()->find("ok")->if_object()->find("state"),
              json::Value("not-installed"));
    EXPECT_FALSE(fs::exists(folder / "pelko"));
    // Asked with is_symlink because exists() follows the link. The target is missing, so exists()
    // would say false even with the link still there.
    EXPECT_FALSE(fs::is_symlink("/usr/local/bin/pelko"));
    EXPECT_EQ(slurp(home_ / "bin/pelko"), "unrelated");
    EXPECT_TRUE(fs::exists(appimage_));
}

TEST_F(LauncherInstall, AnotherWindowGetsCallerAndNothingHappens) {
    const auto caller = parsed(
        R"({"err":{"code":"caller","message":"only the main window may install the command line tool"}})");
    EXPECT_EQ(call("command_line_read", "{}", "device-tab"), caller);
    // The folder is the one that would be proposed, so the calling window is the sole ground for
    // the refusal.
    EXPECT_EQ(call("command_line_install",
                   R"({"folder":")" + (home_ / ".local/bin").string() + "\"}", "device-tab"),
              caller);
    // "mainx" begins with "main": the window's name must match as a whole, not by its start.
    EXPECT_EQ(call("command_line_remove", "{}", "mainx"), caller);
    EXPECT_FALSE(fs::exists(home_ / ".local"));
}

TEST_F(LauncherInstall, LogsWhatInstallAndRemoveDidAndNothingForReadsOrOtherWindows) {
    // From here the log goes to a folder of the test's own, so it holds only what the calls below
    // write.
    ASSERT_TRUE(process_log::open(root_ / "logs"));
    const auto folder = home_ / ".local/bin";
    // Six calls follow and four lines are expected: this read and the install from device-tab
    // leave none.
    call("command_line_read");
    call("command_line_install", R"({"folder":")" + folder.string() + "\"}", "device-tab");
    call("command_line_install", R"({"folder":"/usr/local/bin"})");
    call("command_line_install", R"({"folder":")" + folder.string() + "\"}");
    call("command_line_remove");
    // The missing HOME makes the second removal fail, for the last of the expected lines.
    env_.erase("HOME");
    call("command_line_remove");
    // Moves the log on to another folder before the first one is read.
    process_log::open(root_ / "unused");
    std::vector<std::string> lines;
    std::istringstream log(slurp(root_ / "logs/Pelko.log"));
    for (std::string line; std::getline(log, line);) {
        // What follows the time.
        lines.push_back(line.substr(line.find(" [") + 1));
    }
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "[WARN] [pelko_desktop::command_line] the command line tool was not installed: changed",
            "[INFO] [pelko_desktop::command_line] the command line tool was installed",
            "[INFO] [pelko_desktop::command_line] the command line tool was removed",
            "[WARN] [pelko_desktop::command_line] the command line tool was not removed: no-home",
        }));
}

TEST_F(LauncherInstall, TakesTheLastMarkerOfTheLoginShell) {
    // A real shell is started and finds its .profile through the HOME of the process, so changing
    // env_ would not be enough.
    ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
    // The profile prints a marker of its own, a line with CR LF and something on stderr. None of
    // it may be taken for the answer, which is printed after the profile has run.
    write(home_ / ".profile",
          "echo 'Welcome!'\necho 'pelko-path:/false/marker'\nprintf 'noise\\r\\n'\n"
          "export PATH=/from/profile:$PATH\necho done >&2\n");
    const auto login = login_path::login_path("/bin/sh", std::chrono::seconds(5));
    ASSERT_TRUE(login);
    // Just the start is compared; what follows is the PATH that the test process was run with.
    EXPECT_TRUE(login->starts_with("/from/profile:")) << *login;

    login_shell_ = "/bin/sh";
    const auto folders = gathered().path_folders;
    // The folders of the environment's PATH keep their place at the front; those learned from the
    // shell do not push ahead of them.
    EXPECT_EQ(folders.front(), fs::path("/usr/bin"));
    EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path("/from/profile")), folders.end());

    EXPECT_EQ(login_path::path_line("a\npelko-path:/one\r\nb\npelko-path:/two\nshort\n"), "/two");
    // A marker with nothing after it is an empty PATH, a found value. The next check is the other
    // case, no marker at all, where "pelko-pat" is just the start of one.
    EXPECT_EQ(login_path::path_line("pelko-path:\n"), "");
    EXPECT_FALSE(login_path::path_line("pelko-pat\nno marker\n"));
}

TEST_F(LauncherInstall, ALoginShellThatHangsIsCutAndAddsNothing) {
    ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
    // The new PATH is set before the shell hangs, but its marker is not printed in time, so
    // nothing of it may count.
    write(home_ / ".profile", "export PATH=/from/profile:$PATH\nsleep 60\n");
    login_shell_ = "/bin/sh";
    auto f = facts();
    const auto h = here(f);
    // A shell that does not answer is no error: here() goes on with what the environment says.
    ASSERT_TRUE(h);
    // The whole list is compared, so even one folder taken from the shell that was cut off would
    // fail this.
    EXPECT_EQ(h->path_folders, (std::vector<fs::path>{"/usr/bin", "/bin"}));
    EXPECT_EQ(*h->status().to_json().if_object()->find("state"), json::Value("not-installed"));
}

}  // namespace
