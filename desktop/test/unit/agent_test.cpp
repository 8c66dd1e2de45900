// The agent installation's parts: the command's argument forms and their
// order, the private group from user and group files, folder chains (mode
// bits and ACLs) and the placement on a tmpfs of the test's own (a mount
// namespace made before any test runs), and the runner's start retry and
// its killing of the whole process group.

#include "agent/agent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "commands.hpp"
#include "json/write.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelko_desktop;
using agent::AgentError;
using namespace std::chrono_literals;

// A tmpfs at /mnt in a mount namespace of this process alone, owned by root
// and 0755 like the folders above it; made while the process has one thread.
const fs::path scratch = "/mnt";
// Stays false when a step of the setup fails, and the tests on folders then skip instead of
// running against the machine's own /mnt.
bool scratch_ready = false;

class Scratch : public ::testing::Environment {
  public:
    void SetUp() override {
        // The steps run left to right and stop at the first that fails. The mounts are made
        // private before the tmpfs goes on: a new namespace may still share mount events with the
        // one it was copied from, and /mnt would then be covered there too. Nothing unmounts it,
        // as the namespace ends with the process.
        scratch_ready = ::getuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
};
// Registered while globals are initialised, before the tests run. GoogleTest owns and deletes the
// object; the pointer is kept only so that a declaration can make the call.
const auto* const scratch_environment = ::testing::AddGlobalTestEnvironment(new Scratch);

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and let the test go on.
#define NEEDS_SCRATCH()                                                               \
    do {                                                                              \
        if (!scratch_ready) {                                                         \
            GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own"; \
        }                                                                             \
    } while (0)

void write_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode is set and no writer is left when a test runs the script. The chmod gives the exact
    // mode, whatever the umask, also for a file that was there before.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes a link for itself and not for its target. The mask keeps the setuid, setgid and sticky
// bits, so a comparison with 0755 also fails when one of those is set.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// ---- the command's arguments ----

// agent_install through the router, as the main window calls it.
std::string install_reply(const std::string& code, const std::string& origin) {
    // The router is given the addresses of the runtime and the states, so both are declared before
    // it and destroyed after it.
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
    States states;
    commands::Router router(commands::Context{&rt, &states, {}});
    agent::add_commands(router);
    json::Object args;
    args.insert("code", code);
    args.insert("origin", origin);
    // The promise keeps the value, so it makes no difference whether the callback runs inside
    // handle or later on a worker, before or after the future is taken.
    std::promise<std::string> answered;
    router.handle("agent_install", json::write(json::Value(std::move(args))), "main",
                  [&](commands::Outcome o) { answered.set_value(commands::envelope(o)); });
    auto reply = answered.get_future();
    // The wait is bounded so that an unanswered command fails its test instead of hanging it. The
    // text holds no code field, so code_of hands it back whole and the failure shows it.
    if (reply.wait_for(10s) != std::future_status::ready) {
        return "no reply";
    }
    return reply.get();
}

// Finds the first code field by plain search, without parsing the JSON. A reply without one comes
// back whole, so a failed comparison prints what was answered.
std::string code_of(const std::string& reply) {
    const auto at = reply.find(R"("code":")");
    if (at == std::string::npos) {
        return reply;
    }
    // The searched text is 8 characters long. In {"code":"origin"} it is found at 1, the value
    // starts at 9 and the next quote is at 15, which leaves the 6 characters of origin.
    const auto start = at + 8;
    return reply.substr(start, reply.find('"', start) - start);
}

// The prefix pelko_enrol_ has 12 characters and the letters a to v are 22 more, which makes the 34
// the test asserts first.
const std::string good_code = "pelko_enrol_abcdefghijklmnopqrstuv";

TEST(AgentRequest, RefusesCodesBeforeTheOriginIsRead) {
    ASSERT_EQ(good_code.size(), 34u);
    // Each code breaks one rule: 33 characters, 35 characters, a misspelt prefix made up to 34 by
    // one more letter, and three of the right length that end in a character outside the accepted
    // set.
    const std::string bad_codes[] = {
        good_code.substr(0, 33),
        good_code + "w",
        "pelko_enrl_abcdefghijklmnopqrstuvw",
        "pelko_enrol_abcdefghijklmnopqrstu+",
        "pelko_enrol_abcdefghijklmnopqrstu/",
        "pelko_enrol_abcdefghijklmnopqrstu=",
    };
    for (const auto& code : bad_codes) {
        EXPECT_FALSE(agent::request::EnrolmentCode::parse(code)) << code;
        // The origin is no origin at all: the code decides first.
        EXPECT_EQ(code_of(install_reply(code, "http://hub.test/x")), "code") << code;
    }
    ASSERT_TRUE(agent::request::EnrolmentCode::parse(good_code));
    // Holds both ends of the ranges A-Z, a-z and 0-9, with the dash and the underscore: 12
    // characters of prefix, 8 of these and 14 letters make 34.
    EXPECT_EQ(agent::request::EnrolmentCode::parse("pelko_enrol_AZaz09-_abcdefghijklmn")->view(),
              "pelko_enrol_AZaz09-_abcdefghijklmn");
}

TEST(AgentRequest, TakesOnlyPlainHttpsOrigins) {
    // An empty origin means the text must be refused. Of the accepted ones, port 443 is dropped as
    // the default of https and the host is lower-cased, so one hub has one spelling. Even a lone
    // slash at the end is refused.
    const struct {
        std::string text;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://hub.test", "https://hub.test"},
        {"https://hub.test:443", "https://hub.test"},
        {"https://HUB.Example.TEST", "https://hub.example.test"},
        {"https://192.0.2.7", "https://192.0.2.7"},
        {"http://hub.test", std::nullopt},
        {"https://hub.test/pelko", std::nullopt},
        {"https://hub.test/", std::nullopt},
        {"https://hub.test?x=1", std::nullopt},
        {"https://hub.test#x", std::nullopt},
        {"https://alice@hub.test", std::nullopt},
        {"https://hub test", std::nullopt},
        {"https://hub\u00a0test", std::nullopt},
        {"https://hub.test:8443", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = agent::request::HubOrigin::parse(c.text);
        // Asserted and not just expected, since the branch below reads both values when the parsed
        // one is there.
        ASSERT_EQ(parsed.has_value(), c.origin.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->text(), *c.origin) << c.text;
        } else {
            // The good code passes the check that comes first, so the error can only be the
            // origin's. Accepted origins are not sent through the router, where the command would
            // get past its checks.
            EXPECT_EQ(code_of(install_reply(good_code, c.text)), "origin") << c.text;
        }
    }
}

TEST(AgentHere, NeedsAnAbsoluteHome) {
    const char* kept = std::getenv("HOME");
    // Copied before the loop, because setenv and unsetenv may change or free the text that getenv
    // pointed to.
    const std::string home = kept != nullptr ? kept : "";
    const struct {
        std::optional<std::string> home;
        bool found;
    } cases[] = {
        {std::nullopt, false}, {"", false}, {"relative/home", false}, {"/home/alice", true}};
    for (const auto& c : cases) {
        if (c.home) {
            ::setenv("HOME", c.home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        const auto h = agent::here("/opt/pelko/pelko-agent");
        EXPECT_EQ(h.has_value(), c.found) << c.home.value_or("(unset)");
        if (!h) {
            EXPECT_EQ(h.error(), AgentError::NoHome);
        } else {
            // HOME has to be the first entry of the environment, with the value as it was set.
            EXPECT_EQ(h->environment.front(),
                      (std::pair<std::string, std::string>{"HOME", *c.home}));
        }
    }
    if (kept != nullptr) {
        ::setenv("HOME", home.c_str(), 1);
    }
}

// ---- the private group ----

TEST(AgentTrust, FindsAPrivateGroupOnlyWhenNoOneElseShares) {
    const std::string users =
        "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n";
    const std::string groups = "root:x:0:\nstaff:x:50:alice,bob\nalice:x:1000:\n";
    const struct {
        std::string_view name;
        // The contents of the two files, passed as text so that no case depends on the accounts of
        // the machine. An empty optional is a file that is not there, which differs from one
        // without a matching line.
        std::optional<std::string> users, groups;
        // The expected group id, or nothing when privacy cannot be shown. Doubt counts against the
        // group: a comment line in the user file or a broken line ahead of a good one is enough to
        // refuse. 4294967296 is one more than 32 bits hold, and must not wrap round to 0.
        std::optional<std::uint32_t> group;
    } cases[] = {
        {"a group of alice alone", users, groups, 1000},
        {"lines ending in CR LF", "alice:x:1000:1000::/h:/bin/sh\r\n", "alice:x:1000:alice\r\n",
         1000},
        {"ids with blanks and a plus", "alice:x: +1000 :+1000\n", "alice:x: 1000 :,alice,\n", 1000},
        {"a comment line in the user file", "# users\n" + users, groups, std::nullopt},
        {"a second account on the group", users + "bob:x:1001:1000::/home/bob:/bin/sh\n", groups,
         std::nullopt},
        {"bob among the group's members", users, "alice:x:1000:alice,bob\n", std::nullopt},
        {"the group under another name", users, "family:x:1000:\n", std::nullopt},
        {"no line of the group", users, "root:x:0:\n", std::nullopt},
        {"a group line without its id", users, "alice:x\nalice:x:1000:\n", std::nullopt},
        {"an id beyond 32 bits", "alice:x:1000:4294967296\n", groups, std::nullopt},
        {"a lone plus as an id", "alice:x:+:1000\n", groups, std::nullopt},
        {"a user not listed", "root:x:0:0::/root:/bin/sh\n", groups, std::nullopt},
        {"no user file", std::nullopt, groups, std::nullopt},
        {"no group file", users, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // 1000 is alice's user id and her primary group's id as well. The group passes with no
        // members listed or with alice alone, under her own name, and with no second account that
        // has it as its primary group.
        EXPECT_EQ(agent::trust::private_group(1000, c.users, c.groups), c.group) << c.name;
    }
}

// ---- folder chains and placement ----

struct Chain {
    fs::path home;
    // Makes the folders but leaves owners and modes to the test. Nothing removes them afterwards,
    // so each chain on the shared tmpfs needs a name of its own.
    explicit Chain(std::string_view name) : home(scratch / name) {
        fs::create_directories(home / ".local" / "bin");
    }
};

// Grants through the folder's ACL, as `setfacl -m` takes them.
bool grant(const fs::path& folder, std::string_view entries) {
    // The quotes keep the shell from splitting the entries or the path. A missing setfacl gives a
    // non-zero status too, and so false. Unless the entries set the mask, setfacl recomputes it to
    // cover them, and the mask then shows as the folder's group bits.
    return std::system(fmt::format("setfacl -m '{}' '{}'", entries, folder.string()).c_str()) == 0;
}

TEST(AgentPlacement, AcceptsOnlyChainsNoOtherUserCanChange) {
    NEEDS_SCRATCH();
    // Plain numbers, as chown needs no account behind them. 1234, 100 and 4321 are written out
    // again in the ACL entries of the cases, so a change here has to be made there too.
    constexpr std::uint32_t nobody = 65534, other = 1234, shared = 100, own = 4321;
    const struct {
        std::string_view name;
        std::uint32_t user;       // whose install it is
        std::uint32_t owner;      // of home and below
        mode_t bin_mode;          // of ~/.local/bin
        std::uint32_t bin_group;  // of ~/.local/bin
        std::optional<std::uint32_t> private_group;
        bool accepted;
        std::string_view bin_acl = {};  // entries added to ~/.local/bin's ACL
        // Lets home belong to someone other than the folders below it, as with root's home above a
        // user's .local. Left out, home has the same owner as the rest.
        std::optional<std::uint32_t> home_owner = std::nullopt;  // with its group
        mode_t home_mode = 0755;
    } cases[] = {
        {"root's own folders", 0, 0, 0755, 0, std::nullopt, true},
        {"group-writable for the private group", 0, 0, 0775, own, own, true},
        {"group-writable for a shared group", 0, 0, 0775, shared, own, false},
        {"group-writable without a private group", 0, 0, 0775, own, std::nullopt, false},
        {"writable by others", 0, 0, 0757, 0, std::nullopt, false},
        {"another user's folders", 0, other, 0755, 0, std::nullopt, false},
        {"a user's own folders below root's", nobody, nobody, 0755, nobody, std::nullopt, true},
        {"a user's folder writable by others", nobody, nobody, 0757, nobody, std::nullopt, false},
        {"another user's folders for a user", nobody, other, 0755, other, std::nullopt, false},
        // A folder on the way that root owns: no one else may write it.
        {"root's home", nobody, nobody, 0755, nobody, {}, true, {}, 0},
        {"root's home, its group writing", nobody, nobody, 0755, nobody, {}, false, {}, 0, 0775},
        {"root's home, others writing", nobody, nobody, 0755, nobody, {}, false, {}, 0, 0757},
        // Through an ACL the mode bits show as the private group's write.
        {"another user's ACL entry that writes", own, own, 0775, own, own, false, "u:1234:rwx"},
        {"another user's ACL entry that reads", own, own, 0755, own, own, true, "u:1234:r-x"},
        {"another user's write the ACL's mask holds back", own, own, 0755, own, own, true,
         "u:1234:rwx,m::r-x"},
        {"a shared group's ACL entry that writes", own, own, 0775, own, own, false, "g:100:rwx"},
        {"the private group's ACL entry that writes", own, own, 0775, own, own, true, "g:4321:rwx"},
        {"the user's own ACL entry", own, own, 0775, own, own, true, "u:4321:rwx"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh chain for each case, named chain1, chain2 and so on, so that no owner, mode or
        // ACL entry carries over from the one before.
        Chain chain("chain" + std::to_string(++n));
        for (const auto& p : {chain.home, chain.home / ".local", chain.home / ".local" / "bin"}) {
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
        }
        // Gives home its final owner after the loop above set it along with the rest. For the rows
        // on root's home that is 0, while .local and bin stay with nobody.
        const auto home_owner = c.home_owner.value_or(c.owner);
        ASSERT_EQ(::chown(chain.home.c_str(), home_owner, home_owner), 0);
        ASSERT_EQ(::chmod(chain.home.c_str(), c.home_mode), 0);
        const auto bin = chain.home / ".local" / "bin";
        ASSERT_EQ(::chown(bin.c_str(), c.owner, c.bin_group), 0);
        ASSERT_EQ(::chmod(bin.c_str(), c.bin_mode), 0);
        // The ACL comes after the chmod, because on a folder with an ACL chmod's group bits
        // rewrite the mask. With u:1234:rwx,m::r-x the entry names a write, but the mask cuts it
        // to r-x, so that chain is accepted.
        if (!c.bin_acl.empty()) {
            ASSERT_TRUE(grant(bin, c.bin_acl)) << c.name;
        }
        // The chain is judged for the user of the case and not for the process, which runs as root
        // throughout.
        const agent::placement::Trust trust{c.private_group, c.user};
        EXPECT_EQ(agent::placement::check_chain(bin, trust), c.accepted) << c.name;
    }
    // A link in the chain is no folder.
    Chain real("real");
    fs::create_symlink(real.home, scratch / "linked");
    // Judged for root without a private group, like the first row. The folders are root's own,
    // which leaves the link as the reason to refuse.
    EXPECT_FALSE(agent::placement::check_chain(scratch / "linked" / ".local" / "bin", {{}, 0}));
}

TEST(AgentPlacement, RefusesABinAnotherUserCanWriteThroughItsAcl) {
    NEEDS_SCRATCH();
    constexpr std::uint32_t own = 4321;
    Chain chain("acl");
    const auto bin = chain.home / ".local" / "bin";
    for (const auto& p : {chain.home, chain.home / ".local", bin}) {
        ASSERT_EQ(::chown(p.c_str(), own, own), 0);
    }
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    // This widens the mask to rwx, so the folder now shows 0775 with the private group as its
    // group. By the mode bits alone it would pass; only the entry for user 1234 gives the other
    // writer away.
    ASSERT_TRUE(grant(bin, "u:1234:rwx"));
    const fs::path carried = scratch / "acl-agent";
    write_file(carried, "#!/bin/sh\nexit 0\n", 0700);
    // The trust is given as private group and then user, here both 4321.
    EXPECT_EQ(agent::placement::place(carried, bin / "pelko-agent", {own, own}).error(),
              agent::placement::Failure::Untrusted);
    EXPECT_FALSE(fs::exists(bin / "pelko-agent"));
}

TEST(AgentPlacement, PlacesTheAgentInOneRename) {
    NEEDS_SCRATCH();
    const fs::path home = scratch / "fresh";
    fs::create_directories(home);
    const fs::path carried = scratch / "carried-agent";
    // The carried file is 0700 and the placed one is expected at 0755, so the mode has to be set
    // by the placement and not copied along.
    write_file(carried, "#!/bin/sh\nexit 0\n", 0700);
    const agent::placement::Trust trust{std::nullopt, 0};

    // ~/.local and ~/.local/bin are made 0755 on the way.
    const auto placed = agent::placement::place(carried, home / ".local/bin/pelko-agent", trust);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, home / ".local/bin/pelko-agent");
    EXPECT_EQ(mode_of(home / ".local"), 0755);
    EXPECT_EQ(mode_of(home / ".local/bin"), 0755);
    EXPECT_EQ(mode_of(*placed), 0755);
    EXPECT_EQ(read_file(*placed), read_file(carried));

    // A second placement replaces the first and leaves no temporary file.
    write_file(carried, "#!/bin/sh\nexit 3\n", 0700);
    // The new script exits with 3 instead of 0, so the old contents cannot pass for the new ones.
    ASSERT_TRUE(agent::placement::place(carried, home / ".local/bin/pelko-agent", trust));
    EXPECT_EQ(read_file(*placed), "#!/bin/sh\nexit 3\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home / ".local/bin")) {
        names.push_back(e.path().filename().string());
    }
    // Comparing the whole listing catches a leftover under any name, without the test knowing how
    // temporary files are called.
    EXPECT_EQ(names, std::vector<std::string>{"pelko-agent"});

    // A home reached through a link is placed, and judged, where it lies.
    const fs::path open_folder = scratch / "open";
    fs::create_directories(open_folder / "home");
    fs::create_symlink(home, scratch / "home-link");
    // check_chain refuses a link in the chain, while place accepts one on the way to the home. The
    // path it returns is that of the real folder, not the one asked for.
    const auto through =
        agent::placement::place(carried, scratch / "home-link/.local/bin/pelko-agent", trust);
    ASSERT_TRUE(through.has_value());
    EXPECT_EQ(*through, home / ".local/bin/pelko-agent");
    // Only the folder above this home becomes writable by everyone; the home itself does not. The
    // refusal shows that the folders above the link's target are judged too.
    ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
    fs::create_symlink(open_folder / "home", scratch / "open-link");
    EXPECT_EQ(agent::placement::place(carried, scratch / "open-link/.local/bin/pelko-agent", trust)
                  .error(),
              agent::placement::Failure::Untrusted);
    // Refused where the link leads, before a folder is made there.
    EXPECT_FALSE(fs::exists(open_folder / "home/.local"));
}

TEST(AgentPlacement, RefusesACarriedAgentThatIsALinkOrTooLarge) {
    NEEDS_SCRATCH();
    const fs::path home = scratch / "refusing";
    fs::create_directories(home);
    const fs::path real = scratch / "real-agent";
    write_file(real, "#!/bin/sh\n", 0755);
    // The link leads to a small regular script, so being a link is the one thing that sets it
    // apart from an agent that could be placed.
    const fs::path link = scratch / "linked-agent";
    fs::create_symlink(real, link);
    const fs::path large = scratch / "large-agent";
    {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0755);
        ASSERT_GE(fd, 0);
        // One byte over the limit. Extending the file this way leaves a hole, so it has the size
        // without taking that much of the tmpfs.
        ASSERT_EQ(::ftruncate(fd, agent::placement::largest_agent + 1), 0);
        ::close(fd);
    }
    for (const auto& carried : {link, large}) {
        // The command's own finding follows links and reads no size.
        EXPECT_TRUE(fs::is_regular_file(carried));
        EXPECT_EQ(
            agent::placement::place(carried, home / ".local/bin/pelko-agent", {{}, 0}).error(),
            agent::placement::Failure::NotBundled)
            << carried;
    }
    EXPECT_FALSE(fs::exists(home / ".local/bin/pelko-agent"));
}

// ---- the runner ----

agent::run::Request request_for(const fs::path& program, std::chrono::milliseconds limit,
                                const std::atomic<bool>* stop = nullptr) {
    // The programs get PATH and nothing else, which the scripts need to find sleep. The flag is
    // passed as a pointer and must outlive the run; null means there is none.
    return {program, {}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}, limit, stop};
}

TEST(AgentRun, StartsOnceAWriterLetsGoOfTheFile) {
    // The process id keeps two runs of the tests at the same time apart. The runner's tests use
    // the temporary folder and not the tmpfs, so they need no root.
    const fs::path dir =
        fs::temp_directory_path() / ("pelko-agent-run-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "agent";
    // Close-on-exec, so that a program started meanwhile does not carry the descriptor on and
    // remain a second writer.
    const int writer = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(writer, 0);
    const std::string script = "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::write(writer, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    // Still open for writing: a start now meets "text file busy".
    std::thread letting_go([writer] {
        // Long enough for a first start to meet the busy file and far below the 10 s limit, so
        // success depends on the runner trying again.
        std::this_thread::sleep_for(80ms);
        ::close(writer);
    });
    // Expected and not asserted: returning here would destroy a thread not yet joined, which ends
    // the whole process.
    EXPECT_EQ(agent::run::run(request_for(program, 10s)), agent::run::Outcome::Succeeded);
    letting_go.join();
    fs::remove_all(dir);
}

// True when the process has no entry in /proc, or is dead and only waits to be reaped. The killed
// child is the script's and not this process's, so the test cannot reap it itself.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state follows the name in brackets, and the name may itself hold brackets or blanks, so
    // the last one counts. In "123 (sleep) Z 1" it is at 10 and the state at 12.
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.size() > close + 2 &&
                            (text[close + 2] == 'Z' || text[close + 2] == 'X'));
}

TEST(AgentRun, KillsTheWholeGroupAtTheLimitOrOnStop) {
    const fs::path dir =
        fs::temp_directory_path() / ("pelko-agent-group-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "endless";
    const fs::path child = dir / "child.pid";
    // The shell puts sleep in the background, in its own process group, records its id and waits.
    // Killing the shell alone would leave the sleep running, which is what the test looks for.
    write_file(program, "#!/bin/sh\nsleep 1000 &\necho $! > " + child.string() + "\nwait\n", 0755);
    std::atomic<bool> stop = false;
    const struct {
        std::string_view name;
        std::chrono::milliseconds limit;
        bool stopped;
        agent::run::Outcome outcome;
    } cases[] = {
        {"at its limit", 1000ms, false, agent::run::Outcome::TimedOut},
        {"on the stop flag", 60s, true, agent::run::Outcome::Stopped},
    };
    for (const auto& c : cases) {
        // Removed so that the file, once there, belongs to this round: the stopper waits for it
        // and the pid is read from it.
        fs::remove(child);
        stop = false;
        std::thread stopper([&] {
            if (!c.stopped) {
                return;
            }
            // Waits for the child's file so that the stop meets a group already running. After 10
            // s the flag is set anyway, so the run ends and the missing file is reported below.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!fs::exists(child) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            stop = true;
        });
        EXPECT_EQ(agent::run::run(request_for(program, c.limit, &stop)), c.outcome) << c.name;
        stopper.join();
        // Also guards the first row: within its 1000 ms the script must have come far enough to
        // start a child, or the kill would prove nothing.
        ASSERT_TRUE(fs::exists(child)) << c.name << ": the agent did not start its child";
        const pid_t sleeper = std::stoi(read_file(child));
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Polled, since a killed process takes a moment to disappear. The 10 s are far less than
        // the 1000 s of the sleep, so the child cannot pass by ending on its own.
        while (!gone(sleeper) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone(sleeper)) << c.name << ": the agent's child lives on";
    }
    // With the flag already set nothing starts.
    stop = true;
    // The last round's file is still there and would look like a new start.
    fs::remove(child);
    EXPECT_EQ(agent::run::run(request_for(program, 60s, &stop)), agent::run::Outcome::Stopped);
    EXPECT_FALSE(fs::exists(child));
    fs::remove_all(dir);
}

}  // namespace
