// The next: lines pasted into the shells people type them into: each value
// comes back as the one word typed, and nothing in it runs.

#include "next_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "pelko-next-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// A shell as a person runs it, without their own start-up files.
struct Shell {
    std::string name;
    std::vector<std::string> before_line;
};

std::vector<Shell> shells_present() {
    const Shell all[] = {
        {"sh", {"-c"}},
        {"bash", {"--norc", "--noprofile", "-c"}},
        {"zsh", {"-f", "-c"}},
        {"fish", {"--no-config", "-c"}},
    };
    std::vector<Shell> out;
    for (const Shell& s : all) {
        for (const char* dir : {"/usr/bin", "/bin"}) {
            if (::access((fs::path(dir) / s.name).c_str(), X_OK) == 0) {
                out.push_back(s);
                break;
            }
        }
    }
    return out;
}

// Runs `line` in `shell` in the folder `at`, with a pelko first on the path
// that writes the words it was given to `said`, one after another, each
// ended by a zero byte. The rest of the path is the system's, so that a
// command a value smuggled in would run.
int run(const Shell& shell, const std::string& line, const fs::path& at, const fs::path& bin,
        const fs::path& home_folder, const fs::path& said) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(at.c_str()) != 0) {
            ::_exit(126);
        }
        const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
        const std::string home = "HOME=" + home_folder.string();
        const std::string out = "SAID=" + said.string();
        std::vector<std::string> args{shell.name};
        args.insert(args.end(), shell.before_line.begin(), shell.before_line.end());
        args.push_back(line);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        char* env[] = {const_cast<char*>(path.c_str()), const_cast<char*>(home.c_str()),
                       const_cast<char*>(out.c_str()), const_cast<char*>("LANG=C.UTF-8"), nullptr};
        ::execve(("/usr/bin/" + shell.name).c_str(), argv.data(), env);
        ::execve(("/bin/" + shell.name).c_str(), argv.data(), env);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> words_in(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        out.push_back(all.substr(start, end - start));
    }
    return out;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.insert(entry.path().filename().string());
    }
    return out;
}

// Each line as `pelko check create` prints it, for a file of each name and a
// hub given: pasted into every shell here, pelko is given the file's name
// as typed (or the placeholder where it cannot be shown) and the hub, and
// nothing else happens. The folder holds files that a glob left unquoted
// would match, and none that a command run would make.
TEST(NextCommand, PastedIntoEachShellGivesTheWordsTypedAndRunsNothing) {
    const std::vector<Shell> shells = shells_present();
    ASSERT_FALSE(shells.empty());
    for (const Shell& s : shells) {
        std::cout << "pasting into " << s.name << "\n";
    }
    struct Case {
        std::string typed;
        std::optional<std::string> word;  // none: the placeholder
        std::string hub = "http://[::1]:9000";
    } cases[] = {
        {"cli/badport.json", "cli/badport.json", "https://Hub.LAN:443/"},
        {"my checks/a.json", "my checks/a.json"},
        {"it's.json", "it's.json"},
        // Inside single quotes fish reads \' as a quote and \\ as one
        // backslash, where bash and zsh read both characters.
        {"x\\';touch PWNED;#.json", "x\\';touch PWNED;#.json"},
        {"back\\slash\\", "back\\slash\\"},
        {"$(touch PWNED).json", "$(touch PWNED).json"},
        {"`touch PWNED`.json", "`touch PWNED`.json"},
        {"(touch PWNED)", "(touch PWNED)"},
        {"a;touch PWNED", "a;touch PWNED"},
        {"a&&touch PWNED&", "a&&touch PWNED&"},
        {"a|tee PWNED", "a|tee PWNED"},
        {"a>PWNED", "a>PWNED"},
        {"$HOME${IFS}x\"q\".json", "$HOME${IFS}x\"q\".json"},
        // Globs, with files here that they would match.
        {"c*.json", "c*.json"},
        {"?.json", "?.json"},
        {"[ab].json", "[ab].json"},
        {"{a,b}.json", "{a,b}.json"},
        // Words that expand only where they lead: a home folder, a command's
        // path in zsh, fish's own process, a comment.
        {"~root/x.json", "~root/x.json"},
        {"=sh", "=sh"},
        {"%self", "%self"},
        {"#x.json", "#x.json"},
        {"^x.json", "^x.json"},
        {"!!.json", "!!.json"},
        {"caf\xc3\xa9.json", "caf\xc3\xa9.json"},
        // A name that holds or is one of pelko's options leaves the hub in
        // its place.
        {"my --hub x.json", "my --hub x.json", "https://hub.lan"},
        {"--hub", "--hub", "https://hub.lan"},
        {"-x", "-x"},
        {"a\nb.json", std::nullopt},
        {"a\xe2\x80\x8b.json", std::nullopt},  // U+200B
        {"", std::nullopt},
    };
    const std::set<std::string> planted = {"c1.json", "a.json", "b.json", "x.json"};
    TempDir bin;
    TempDir home;
    {
        std::ofstream pelko(bin.path / "pelko");
        pelko << "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\0' \"$w\"; done >\"$SAID\"\n";
    }
    fs::permissions(bin.path / "pelko", fs::perms::owner_all);
    for (const Case& c : cases) {
        const std::string line =
            commands::next_line(Next("pelko check create --from-file").typed(c.typed, "FILE"),
                                commands::carried(c.hub));
        const std::vector<std::string> expected = {
            "check",       "create",
            "--from-file", c.word.value_or("FILE"),
            "--hub",       commands::carried(c.hub).hub.value()};
        for (const Shell& s : shells) {
            TempDir at;
            for (const std::string& name : planted) {
                std::ofstream(at.path / name) << "{}";
            }
            const fs::path said = bin.path / "said";
            fs::remove(said);
            const int status = run(s, line, at.path, bin.path, home.path, said);
            EXPECT_EQ(status, 0) << s.name << ": " << line;
            EXPECT_EQ(words_in(said), expected) << s.name << ": " << line;
            EXPECT_EQ(names_in(at.path), planted) << s.name << " ran something: " << line;
        }
    }
}

}  // namespace
}  // namespace cli
