#include "run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/netns.hpp"

namespace hub {
namespace {

using M = Command::Mode;
using Words = std::vector<std::string>;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Run, ClassifiesTheCommandWords) {
    struct Case {
        Words words;
        std::optional<Command> command;
    };
    const Case cases[] = {
        {{}, Command{M::Serve}},
        {{"migrate"}, Command{M::Migrate}},
        {{"health"}, Command{M::Health}},
        {{"operator", "show"}, Command{M::OperatorShow}},
        {{"operator", "set", "alice"}, Command{M::OperatorSet, "alice"}},
        {{"operator", "create", "alice"}, Command{M::OperatorCreate, "alice"}},
        {{"operator", "totp", "alice"}, Command{M::OperatorTotp, "alice"}},
        {{"operator", "totp", "alice", "--new"}, Command{M::OperatorTotpNew, "alice"}},
        {{"operator", "totp", "alice", "--disable"}, Command{M::OperatorTotpDisable, "alice"}},
        {{"migrate", "extra"}, std::nullopt},
        {{"health", "now"}, std::nullopt},
        {{"operator", "show", "alice"}, std::nullopt},
        {{"operator", "set"}, std::nullopt},
        {{"operator"}, std::nullopt},
        {{"operator", "totp", "--new"}, std::nullopt},
        {{"operator", "totp", "--disable"}, std::nullopt},
        {{"operator", "totp", "--new", "--new"}, std::nullopt},
        {{"operator", "totp", "alice", "--old"}, std::nullopt},
        {{"operator", "set", "alice", "--new"}, std::nullopt},
        {{"operator", "totp", "alice", "--new", "x"}, std::nullopt},
        {{"Migrate"}, std::nullopt},
        {{"Operator", "show"}, std::nullopt},
        {{"serve"}, std::nullopt},
        {{""}, std::nullopt},
        {{"operator", "set", "al\xffice"}, std::nullopt},
        {{"--help"}, Command{M::Help, "", help_text}},
        {{"-h"}, Command{M::Help, "", help_text}},
        {{"operator", "--help"}, Command{M::Help, "", operator_help_text}},
        {{"--help", "migrate"}, std::nullopt},
        {{"bogus", "--help"}, std::nullopt},
        // Each command answers --help and -h wherever it stands after the
        // command's name, with the command's own help; no help word is a name.
        {{"operator", "set", "--help"}, Command{M::Help, "", operator_set_help_text}},
        {{"operator", "create", "--help"}, Command{M::Help, "", operator_create_help_text}},
        {{"operator", "create", "-h"}, Command{M::Help, "", operator_create_help_text}},
        {{"operator", "show", "--help"}, Command{M::Help, "", operator_show_help_text}},
        {{"operator", "totp", "alice", "--new", "--help"},
         Command{M::Help, "", operator_totp_help_text}},
        {{"operator", "totp", "-h", "--disable"}, Command{M::Help, "", operator_totp_help_text}},
        {{"operator", "bogus", "--help"}, Command{M::Help, "", operator_help_text}},
        {{"migrate", "--help"}, Command{M::Help, "", migrate_help_text}},
        {{"migrate", "now", "-h"}, Command{M::Help, "", migrate_help_text}},
        {{"health", "-h"}, Command{M::Help, "", health_help_text}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.words) {
            shown += "[" + w + "]";
        }
        const auto got = classify(c.words);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.command) << shown;
        if (!got) {
            EXPECT_EQ(got.error().kind, StartError::Kind::Usage) << shown;
        }
    }
}

// A command line that names no command says first what of it was not read,
// the wrong word or what is missing, then the usage line.
TEST(Run, NamesTheWordItDidNotReadBeforeTheUsage) {
    const struct {
        Words words;
        std::string said;
    } cases[] = {
        {{"bogus"}, "unknown command bogus"},
        {{"serve"}, "unknown command serve"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"bogus", "--help"}, "unknown command bogus"},
        {{""}, "an empty word is no command"},
        {{"health", "now"}, "health takes nothing after it: now"},
        {{"operator"}, "operator needs one of its commands: show, create, set or totp"},
        {{"operator", "frob", "alice"}, "unknown command operator frob"},
        {{"operator", "show", "alice"}, "operator show takes nothing after it: alice"},
        {{"operator", "set"}, "operator set needs a username"},
        {{"operator", "totp", "--new"}, "operator totp needs a username"},
        {{"operator", "create", "alice", "bob"},
         "operator create takes nothing after the username: bob"},
        {{"operator", "totp", "alice", "--old"},
         "operator totp takes --new or --disable after the username, not --old"},
        {{"operator", "totp", "alice", "--new", "x"}, "operator totp takes nothing after --new: x"},
        {{"operator", "set", "al\xffice"}, "an argument is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.words) {
            shown += "[" + w + "]";
        }
        SCOPED_TRACE(shown);
        const auto got = classify(c.words);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, StartError::Kind::Usage);
        EXPECT_EQ(to_string(got.error()), c.said + "\n" + std::string(usage_text));
    }
}

// A word in the place of a name that begins with "-" reads as an option:
// it is refused as a name, whichever command it was given to.
TEST(Run, RefusesANameThatBeginsWithADash) {
    const Words cases[] = {
        {"operator", "create", "-alice"},   {"operator", "set", "--force"},
        {"operator", "totp", "-", "--new"}, {"operator", "totp", "--verbose"},
        {"operator", "create", "--"},       {"operator", "set", "-x", "y"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[2]);
        const auto got = classify(words);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, StartError::Kind::NameLikeOption);
        EXPECT_EQ(got.error().shown, words[2]);
    }
    auto said =
        test_support::run_program(test_support::hub_binary, {"operator", "create", "-alice"}, {});
    EXPECT_EQ(said.status, 1);
    EXPECT_EQ(said.err,
              "pelko-hub: -alice is no username: a name never begins with \"-\", which marks an "
              "option (pelko-hub operator --help lists the commands and their options)\n");
    EXPECT_EQ(said.out, "");
}

const std::string usage_line =
    "pelko-hub: usage: pelko-hub [migrate | operator set <username> | operator create "
    "<username> | operator show | operator totp <username> [--disable | --new] | health]\n";

test_support::Finished hub(const Words& args, const Words& env) {
    return test_support::run_program(test_support::hub_binary, args, env);
}

struct UrlFile {
    std::string path;
    explicit UrlFile(const std::string& url)
        : path(::testing::TempDir() + "pelko-url-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++)) {
        std::ofstream(path) << "  \t" << url << "\n";
    }
    ~UrlFile() { std::remove(path.c_str()); }
    static inline int counter = 0;
};

// What the program prints and returns when a mode ends before it touches
// anything outside.
TEST(Run, EndsWithOneErrorLineAndStatusOne) {
    const UrlFile garbage("no url here");
    struct Case {
        const char* name;
        Words args;
        Words env;
        std::string err;
    };
    const Case cases[] = {
        {"extra word after migrate",
         {"migrate", "extra"},
         {},
         "pelko-hub: migrate takes nothing after it: extra\n" + usage_line.substr(11)},
        {"lower-case words only",
         {"MIGRATE"},
         {},
         "pelko-hub: unknown command MIGRATE\n" + usage_line.substr(11)},
        {"bad environment wins over the words",
         {"operator", "totp", "alice", "--new"},
         {"PELKO_LISTEN=localhost:8443"},
         "pelko-hub: invalid configuration\n"},
        {"bad environment wins over a usage error",
         {"migrate", "extra"},
         {"PELKO_LOG="},
         "pelko-hub: invalid configuration\n"},
        {"configuration detail is never shown",
         {"migrate"},
         {"PELKO_PUBLIC_ORIGIN=https://admin:secret@hub.example.com"},
         "pelko-hub: invalid configuration\n"},
        {"a secret in a plain HTTP origin is never shown",
         {"migrate"},
         {"PELKO_PUBLIC_ORIGIN=http://admin:secret@10.1.2.3:8443"},
         "pelko-hub: invalid configuration\n"},
        {"plain HTTP origin off loopback",
         {},
         {"PELKO_PUBLIC_ORIGIN=http://[fd45::1]:8443"},
         "pelko-hub: PELKO_PUBLIC_ORIGIN must be an https:// origin for [fd45::1]; plain HTTP is "
         "only for loopback\n"},
        {"plain HTTP origin off loopback, in any mode",
         {"operator", "totp", "alice", "--new"},
         {"PELKO_PUBLIC_ORIGIN=http://hub.example.com"},
         "pelko-hub: PELKO_PUBLIC_ORIGIN must be an https:// origin for hub.example.com; plain "
         "HTTP is only for loopback\n"},
        {"an origin but for its trailing slash",
         {},
         {"PELKO_PUBLIC_ORIGIN=https://hub.example.lan/"},
         "pelko-hub: PELKO_PUBLIC_ORIGIN must be an origin without a trailing slash: "
         "https://hub.example.lan\n"},
        {"a secret with a trailing slash is never shown",
         {},
         {"PELKO_PUBLIC_ORIGIN=https://admin:secret@hub.example.lan/"},
         "pelko-hub: invalid configuration\n"},
        {"a certificate without its key",
         {},
         {"PELKO_TLS_CERT_FILE=/etc/pelko/hub.pem"},
         "pelko-hub: PELKO_TLS_CERT_FILE is set but PELKO_TLS_KEY_FILE is not: the hub serves "
         "HTTPS with both, and plain HTTP (on loopback only) with neither\n"},
        {"a key without its certificate",
         {"migrate"},
         {"PELKO_TLS_KEY_FILE=/etc/pelko/hub.key"},
         "pelko-hub: PELKO_TLS_KEY_FILE is set but PELKO_TLS_CERT_FILE is not: the hub serves "
         "HTTPS with both, and plain HTTP (on loopback only) with neither\n"},
        // A file the hub looked for is named with the setting that led there.
        {"missing URL file",
         {"migrate"},
         {"PELKO_DATABASE_URL_FILE=/nonexistent/database_url"},
         "pelko-hub: the database URL file cannot be read (not found): PELKO_DATABASE_URL_FILE "
         "names /nonexistent/database_url; set it to the file holding the hub's database URL\n"},
        {"URL file of the default, for migrate",
         {"migrate"},
         {"PELKO_KEY_FILE=/nonexistent/key"},
         "pelko-hub: the database URL file cannot be read (not found): PELKO_DATABASE_URL_FILE is "
         "not set, so the hub looked at /run/secrets/database_url; set it to the file holding the "
         "hub's database URL\n"},
        {"missing URL file, for an operator command",
         {"operator", "show"},
         {"PELKO_DATABASE_URL_FILE=/nonexistent/database_url"},
         "pelko-hub: the database URL file cannot be read (not found): PELKO_DATABASE_URL_FILE "
         "names /nonexistent/database_url; set it to the file holding the hub's database URL\n"},
        {"unparsable URL",
         {"migrate"},
         {"PELKO_DATABASE_URL_FILE=" + garbage.path},
         "pelko-hub: the database is unavailable\n"},
        {"bad log filter",
         {},
         {"PELKO_LOG=[[[", "PELKO_LISTEN=127.0.0.1:0"},
         "pelko-hub: invalid log setup\n"},
        {"plain HTTP off loopback",
         {},
         {"PELKO_LISTEN=10.1.2.3:8443"},
         "pelko-hub: PELKO_TLS_CERT_FILE and PELKO_TLS_KEY_FILE must be set to listen on "
         "10.1.2.3; plain HTTP is only for loopback\n"},
        {"unspecified listen address",
         {},
         {"PELKO_LISTEN=0.0.0.0:8443"},
         "pelko-hub: PELKO_LISTEN=0.0.0.0 is the unspecified address; give the VPN or private "
         "address to listen on\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = hub(c.args, c.env);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.out, "");
    }
}

// Getting started from the terminal: the help needs no settings and names
// every command, and an operator command without its settings says which
// one is missing.
TEST(Run, HelpNamesEveryCommandAndAMissingUrlFileIsNamed) {
    const struct {
        Words args;
        std::string_view text;
        std::vector<std::string_view> commands;
    } helps[] = {
        {{"--help"}, help_text, {"migrate", "health", "operator", "operator --help"}},
        {{"operator", "--help"},
         operator_help_text,
         {"totp <username> --new", "create <username>", "set <username>", "totp <username>",
          "totp <username> --disable", "show", "otpauth://", "an authenticator app"}},
        // A command's help is its usage line and what it needs; the command
        // is not run, whatever follows its name.
        {{"migrate", "--help"}, migrate_help_text, {"usage: pelko-hub migrate\n"}},
        {{"health", "-h"}, health_help_text, {"usage: pelko-hub health\n", "PELKO_LISTEN"}},
        {{"operator", "show", "--help"},
         operator_show_help_text,
         {"usage: pelko-hub operator show\n", "PELKO_DATABASE_URL_FILE"}},
        {{"operator", "create", "--help"},
         operator_create_help_text,
         {"usage: pelko-hub operator create <username>\n", "PELKO_KEY_FILE"}},
        {{"operator", "set", "alice", "-h"},
         operator_set_help_text,
         {"usage: pelko-hub operator set <username>\n"}},
        {{"operator", "totp", "alice", "--disable", "--help"},
         operator_totp_help_text,
         {"usage: pelko-hub operator totp <username> [--new | --disable]\n", "--new", "--disable"}},
    };
    for (const auto& h : helps) {
        std::string shown;
        for (const auto& w : h.args) {
            shown += "[" + w + "]";
        }
        SCOPED_TRACE(shown);
        // Even beside settings that would stop every other mode.
        auto got = hub(h.args, {"PELKO_LISTEN=localhost:8443"});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, h.text);
        EXPECT_EQ(got.err, "");
        for (const auto command : h.commands) {
            EXPECT_NE(got.out.find(command), std::string::npos) << command;
        }
    }

    // The vault key the same way, whether its setting named the file or
    // the default was looked at.
    const struct {
        Words env;
        std::string err;
    } keys[] = {
        {{"PELKO_KEY_FILE=/nonexistent/key"},
         "pelko-hub: cannot load the credential key from /nonexistent/key: the credential key "
         "file cannot be read (No such file or directory); that is the file PELKO_KEY_FILE "
         "names\n"},
        {{},
         "pelko-hub: cannot load the credential key from /run/secrets/pelko_key: the credential "
         "key file cannot be read (No such file or directory); PELKO_KEY_FILE is not set, so the "
         "hub looked there; set it to the file holding the hub's vault key\n"},
    };
    ASSERT_FALSE(std::filesystem::exists("/run/secrets/pelko_key"));
    for (const auto& k : keys) {
        SCOPED_TRACE(k.err);
        auto created = test_support::run_program(
            "/bin/sh",
            {"-c", std::string("printf '%s\\n' 'a long enough password' JBSWY3DPEHPK3PXP 123456 | "
                               "exec ") +
                       test_support::hub_binary + " operator create alice"},
            k.env);
        EXPECT_EQ(created.status, 1);
        EXPECT_EQ(created.err, k.err);
        EXPECT_EQ(created.out, "");
    }

    auto bare = hub({"operator", "show"}, {"PELKO_KEY_FILE=/nonexistent/key"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err,
              "pelko-hub: the database URL file cannot be read (not found): "
              "PELKO_DATABASE_URL_FILE is not set, so the hub looked at "
              "/run/secrets/database_url; set it to the file holding the hub's database URL\n");
}

// A file a setting names that is there but another user's (make run as
// root made it, and another user runs an operator command on it): the
// refusal says whose it is and who is to run the command, not that the
// setting is wrong.
TEST(Run, NamesTheOwnerOfASettingsFileThisUserMayNotRead) {
    PELKO_SKIP_UNLESS_ROOT();
    const std::string theirs = ::testing::TempDir() + "pelko-theirs-" + std::to_string(::getpid());
    std::ofstream(theirs) << "postgresql://x@/y\n";
    ::chmod(theirs.c_str(), 0600);
    const auto as_nobody = [&](const std::string& command, const std::string& setting) {
        return pelko::testing::run_command(
            "printf '%s\\n' 'a long enough password' JBSWY3DPEHPK3PXP 123456 | runuser -u "
            "nobody -- env -i " +
            setting + " " + test_support::hub_binary + " " + command + " 2>&1");
    };
    const auto shown = as_nobody("operator show", "PELKO_DATABASE_URL_FILE=" + theirs);
    EXPECT_EQ(shown.output,
              "pelko-hub: the database URL file cannot be read (permission "
              "denied): " +
                  theirs +
                  ", the file PELKO_DATABASE_URL_FILE names, is root's, and "
                  "this user may not read it; run the command as root\n");
    const auto created = as_nobody(
        "operator create alice", "PELKO_DATABASE_URL_FILE=" + theirs + " PELKO_KEY_FILE=" + theirs);
    EXPECT_NE(created.output.find(", the file PELKO_KEY_FILE names, is root's, and this user may "
                                  "not read it; run the command as root\n"),
              std::string::npos)
        << created.output;
    ::unlink(theirs.c_str());
}

// health names the address it asked, and the setting that gave it, when
// no hub answers there; in a network namespace of its own nothing listens
// on the default's port.
TEST(Run, HealthNamesTheAddressItAsked) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    const struct {
        std::string env;
        std::string err;
    } cases[] = {
        {"",
         "pelko-hub: the hub is not healthy: the hub cannot be reached (connection refused); "
         "PELKO_LISTEN is not set, so health asked 127.0.0.1:8443; set it to the address the hub "
         "listens on\n"},
        {"PELKO_LISTEN=127.0.0.1:9443 ",
         "pelko-hub: the hub is not healthy: the hub cannot be reached (connection refused); "
         "health asked 127.0.0.1:9443, the address PELKO_LISTEN names\n"},
        {"PELKO_LISTEN=[::1]:9443 ",
         "pelko-hub: the hub is not healthy: the hub cannot be reached (connection refused); "
         "health asked [::1]:9443, the address PELKO_LISTEN names\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        auto ran = host.run("env -i " + c.env + std::string(test_support::hub_binary) + " health");
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.output, c.err);
    }
}

// The README's settings for serving over HTTPS, started as written: in a
// network namespace of its own whose loopback holds the README's address
// (port 443 is root's to bind, as the README says), the hub serves it and
// answers its health over TLS. Only the files the settings name are the
// test's own: made under a folder that stands in for the checkout, the
// certificate for the README's origin. The settings table's example
// address is one the hub listens on too.
// make run's own lines: the enrolment it prints names commands the hub
// carries out as written.
TEST(Run, MakeRunSaysHowToEnrolTheOperator) {
    const std::string script = std::string(PELKO_SOURCE_DIR) + "/scripts/getting-started";
    auto said = test_support::run_program(
        "/bin/bash", {script, test_support::hub_binary, "/srv/state", "127.0.0.1:8443"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(said.status, 0) << said.err;
    const std::string hub_at = std::string(test_support::hub_binary) + " ";
    for (const std::string& line : std::vector<std::string>{
             "open http://127.0.0.1:8443 in a browser",
             hub_at + "operator totp <username> --new",
             "into any authenticator app",
             "PELKO_DATABASE_URL_FILE=/srv/state/hub.url PELKO_KEY_FILE=/srv/state/pelko_key " +
                 hub_at + "operator create <username>",
             hub_at + "--help",
         }) {
        EXPECT_NE(said.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(said.out.find("operator set"), std::string::npos);

    auto secret = hub({"operator", "totp", "alice", "--new"}, {});
    EXPECT_EQ(secret.status, 0) << secret.err;
    EXPECT_NE(secret.out.find(R"("uri":"otpauth://totp/)"), std::string::npos) << secret.out;
}

// The step of make run that lets the hub ping, in a namespace of its own
// (the range is kept per network namespace).
TEST(Run, MakeRunWidensOnlyAnEmptyPingGroupRange) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    const std::string script = std::string(PELKO_SOURCE_DIR) + "/scripts/ping-groups";
    const auto range = [&] {
        return host.run("cat /proc/sys/net/ipv4/ping_group_range | tr -s ' \\t' ' '").output;
    };
    const struct {
        std::string before;
        std::string after;
        bool says;
        std::string told = "";  // a range that leaves the group out: the line
    } cases[] = {
        {"1 0", "4242 4242\n", true},
        {"5 10", "5 10\n", false,
         "run-hub: ICMP checks cannot ping until net.ipv4.ping_group_range, now \"5 10\", "
         "includes group 4242: sysctl -w net.ipv4.ping_group_range=\"5 4242\"\n"},
        {"4242 5000", "4242 5000\n", false},
        {"0 2147483647", "0 2147483647\n", false},
        // As root's make run leaves it for root's group.
        {"0 0", "0 0\n", false,
         "run-hub: ICMP checks cannot ping until net.ipv4.ping_group_range, now \"0 0\", "
         "includes group 4242: sysctl -w net.ipv4.ping_group_range=\"0 4242\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        ASSERT_EQ(host.run("sysctl -qw net.ipv4.ping_group_range='" + c.before + "'").status, 0);
        auto ran = host.run("bash " + script + " 4242");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(range(), c.after);
        EXPECT_EQ(ran.output.find("was \"1 0\"") != std::string::npos, c.says) << ran.output;
        if (!c.says) {
            EXPECT_EQ(ran.output, c.told);
        }
    }
    // Another user beside root's run, whose group root's range leaves out.
    ASSERT_EQ(host.run("sysctl -qw net.ipv4.ping_group_range='0 0'").status, 0);
    auto theirs = host.run("runuser -u nobody -- bash " + script + " 65534");
    EXPECT_EQ(theirs.output,
              "run-hub: ICMP checks cannot ping until net.ipv4.ping_group_range, now \"0 0\", "
              "includes group 65534: sudo sysctl -w net.ipv4.ping_group_range=\"0 65534\"\n");
    EXPECT_EQ(range(), "0 0\n");
}

// A checkout of make run's scripts alone, in a folder of its own, so that
// the runs a test starts keep their cluster and logs there and not in the
// developer's .pelko/. The database server, which runs as postgres when the
// test runs as root, must pass through the folder.
struct ScriptCheckout {
    std::filesystem::path root;
    ScriptCheckout() {
        std::string made = ::testing::TempDir() + "pelko-checkout-XXXXXX";
        if (::mkdtemp(made.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        root = made;
        ::chmod(root.c_str(), 0755);
        std::filesystem::create_directory(root / "scripts");
        for (const char* script : {"run-hub", "getting-started", "ping-groups"}) {
            std::filesystem::copy_file(std::filesystem::path(PELKO_SOURCE_DIR) / "scripts" / script,
                                       root / "scripts" / script);
        }
    }
    ~ScriptCheckout() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string path(const std::string& inside) const { return (root / inside).string(); }
};

// Runs of make run's scripts on the build folder, in a network namespace of
// their own (a loopback of their own, so that 127.0.0.1:8443 is free
// whatever else runs here).
struct NamespacedRuns {
    ScriptCheckout checkout;
    pelko::testing::NetnsHost host;
    std::string build;
    std::string run_hub;

    NamespacedRuns() {
        const std::filesystem::path hub_path(test_support::hub_binary);
        build = hub_path.parent_path().parent_path().string();
        run_hub = "bash " + checkout.path("scripts/run-hub") + " " + build;
    }
    // Whatever the test leaves running in the namespace (a database server
    // runs in a session of its own) goes with it.
    ~NamespacedRuns() {
        pelko::testing::run_command("ip netns pids " + host.name() + " | xargs -r kill -9");
    }
    // Waits up to two minutes for a shell condition inside the namespace.
    bool eventually(const std::string& condition) const {
        return host.run("for i in $(seq 1200); do " + condition +
                        " && exit 0; sleep 0.1; done; exit 1")
                   .status == 0;
    }
    // Whether a run started by spawn (its shell replaced by the script's)
    // has ended: it waits, unreaped, for the host to collect it.
    bool ended(pid_t run) const {
        return eventually("[ \"$(cut -d' ' -f3 /proc/" + std::to_string(run) + "/stat)\" = Z ]");
    }
    // Another program holding 127.0.0.1:`port`, once it does (-1 when it
    // does not in time): it takes every connection and appends what each
    // sends to the file `heard`.
    pid_t hold(int port, const std::string& heard = "/dev/null") {
        const std::string program = checkout.path("holder.py");
        if (!std::filesystem::exists(program)) {
            std::ofstream(program) << "import socket, sys, threading\n"
                                      "s = socket.socket()\n"
                                      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                      "s.listen()\n"
                                      "heard = open(sys.argv[2], 'ab', buffering=0)\n"
                                      "def keep(c):\n"
                                      "    while (sent := c.recv(4096)):\n"
                                      "        heard.write(sent)\n"
                                      "while True:\n"
                                      "    c, _ = s.accept()\n"
                                      "    threading.Thread(target=keep, args=(c,), "
                                      "daemon=True).start()\n";
        }
        const std::string at = std::to_string(port);
        const pid_t holder = host.spawn("exec python3 " + program + " " + at + " " + heard);
        return eventually("bash -c ': <>/dev/tcp/127.0.0.1/" + at + "' 2>/dev/null") ? holder : -1;
    }
    pid_t hold_the_default_port() {
        const pid_t holder = hold(8443);
        EXPECT_GE(holder, 0);
        return holder;
    }
};

// A joined device's link (pelko-link device) on this side of a test host,
// its log in a file; it goes with the test, however the test ends.
class DeviceLink {
  public:
    DeviceLink(const std::string& link, const std::string& state, std::string log)
        : log_(std::move(log)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execl(link.c_str(), link.c_str(), "device", "-state", state.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~DeviceLink() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Whether a request through the link's loopback port reaches the hub
    // within the limit, once the link says where it listens.
    bool reaches_the_hub(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            const std::string local = local_address();
            if (!local.empty() &&
                pelko::testing::run_command("curl -sf --noproxy '*' -m 5 http://" + local +
                                            "/health >/dev/null")
                        .status == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    const std::string& log() const { return log_; }

  private:
    // The address of its ready line; empty before it.
    std::string local_address() const {
        const std::string text = file_text(log_);
        const std::string ready = "msg=\"the device link is ready\" local=";
        const auto at = text.find(ready);
        if (at == std::string::npos) {
            return {};
        }
        const auto from = at + ready.size();
        return text.substr(from, text.find_first_of(" \n", from) - from);
    }

    pid_t pid_ = -1;
    std::string log_;
};

// scripts/run-desktop as another user than the build folder's owner (make
// run as root, the desktop as oneself): it starts the program that is there,
// saying it cannot rebuild it, and where there is none it names in one line
// the command that builds it; in a folder of its own user it builds first.
TEST(Run, RunDesktopStartsBuildsOrNamesTheCommandThatBuildsTheDesktop) {
    PELKO_SKIP_UNLESS_ROOT();
    const ScriptCheckout checkout;
    ASSERT_FALSE(checkout.root.empty());
    std::filesystem::copy_file(std::filesystem::path(PELKO_SOURCE_DIR) / "scripts/run-desktop",
                               checkout.root / "scripts/run-desktop");
    const std::filesystem::path build = checkout.root / "build/main";
    std::filesystem::create_directories(build);
    ::chmod((checkout.root / "build").c_str(), 0755);
    ::chmod(build.c_str(), 0755);
    // Stands in for the built desktop: says it started, with its arguments.
    const auto place_desktop = [&](const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at) << "#!/bin/sh\necho \"pelko-desktop started $*\"\n";
        ::chmod(at.c_str(), 0755);
        ::chmod(at.parent_path().c_str(), 0755);
    };
    // cmake as run-desktop calls it to build: it records the call and
    // builds the stand-in.
    const std::filesystem::path tools = checkout.root / "tools";
    std::filesystem::create_directories(tools);
    std::ofstream(tools / "cmake")
        << "#!/bin/sh\necho \"$*\" >> " << (build / "cmake-calls").string()
        << "\nmkdir -p build/main/desktop\n"
           "printf '#!/bin/sh\\necho \"pelko-desktop started $*\"\\n' > "
           "build/main/desktop/pelko-desktop\n"
           "chmod 755 build/main/desktop/pelko-desktop\n";
    ::chmod(tools.c_str(), 0755);
    ::chmod((tools / "cmake").c_str(), 0755);
    const auto as_nobody = [&]() {
        const auto ran = pelko::testing::run_command(
            "cd " + checkout.root.string() + " && runuser -u nobody -- env JOBS=3 PATH=" +
            tools.string() + ":/usr/bin:/bin bash scripts/run-desktop >" + checkout.path("out") +
            " 2>" + checkout.path("err"));
        return std::tuple(ran.status, file_text(checkout.path("out")),
                          file_text(checkout.path("err")));
    };
    const std::string root = checkout.root.string();

    // Root's folder, no desktop in it: the one line that says what builds it.
    {
        const auto [status, out, err] = as_nobody();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(
            err.starts_with("run-desktop: build/main is root's build, which holds no "
                            "pelko-desktop yet and which this user cannot build in; as "
                            "root, run make build-programs in " +
                            root + " (about "))
            << err;
        EXPECT_TRUE(
            err.ends_with(" on 8 cores after make run), then scripts/run-desktop "
                          "again\n"))
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(std::filesystem::exists(build / "cmake-calls"));
    }
    // Root built it: it starts as built, and says so.
    place_desktop(build / "desktop/pelko-desktop");
    {
        const auto [status, out, err] = as_nobody();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "pelko-desktop started \n");
        EXPECT_EQ(err,
                  "run-desktop: build/main is root's build, which this user cannot rebuild; "
                  "starting build/main/desktop/pelko-desktop as built (make build-programs as root "
                  "brings it up to date)\n");
        EXPECT_FALSE(std::filesystem::exists(build / "cmake-calls"));
    }
    // A folder of the user's own: built there first, said the first time,
    // with as many jobs at once as JOBS asks for.
    std::filesystem::remove_all(build);
    std::filesystem::create_directories(build);
    std::ofstream(build / "build.ninja") << "";
    pelko::testing::run_command("chown -R nobody " + build.string());
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first);
        const auto [status, out, err] = as_nobody();
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(out, "pelko-desktop started \n");
        EXPECT_EQ(err.starts_with("run-desktop: building pelko-desktop in build/main, the first "
                                  "time about "),
                  first)
            << err;
        const std::string calls = file_text((build / "cmake-calls").string());
        EXPECT_EQ(calls, first ? "--build build/main -j 3 --target pelko-desktop\n"
                               : "--build build/main -j 3 --target pelko-desktop\n"
                                 "--build build/main -j 3 --target pelko-desktop\n");
    }
}

// The make targets a newcomer is told to run, as another user beside a
// build that root made (make run as root, then one's own user): each ends
// with one line that names what to do, before setup, cmake or npm writes
// anything, whether the folder held is the build folder, the front end's or
// the checkout itself; in a checkout of the user's own the build goes on.
TEST(Run, MakeAsAnotherUserBesideRootsBuildSaysInOneLineWhatToDo) {
    PELKO_SKIP_UNLESS_ROOT();
    const ScriptCheckout checkout;
    ASSERT_FALSE(checkout.root.empty());
    const std::filesystem::path source(PELKO_SOURCE_DIR);
    std::filesystem::copy_file(source / "Makefile", checkout.root / "Makefile");
    for (const char* script : {"buildable", "setup", "test-db"}) {
        std::filesystem::copy_file(source / "scripts" / script, checkout.root / "scripts" / script);
    }
    // cmake as the build calls it: it records the call.
    const std::filesystem::path tools = checkout.root / "tools";
    std::filesystem::create_directories(tools);
    std::ofstream(tools / "cmake")
        << "#!/bin/sh\necho \"$*\" >> " << checkout.path("cmake-calls") << "\n";
    ::chmod(tools.c_str(), 0755);
    ::chmod((tools / "cmake").c_str(), 0755);
    std::filesystem::create_directories(checkout.root / "web");
    ::chmod((checkout.root / "web").c_str(), 0755);
    const std::string root = checkout.root.string();
    const auto as_nobody = [&](const std::string& words) {
        ::unlink(checkout.path("cmake-calls").c_str());
        pelko::testing::run_command("touch " + checkout.path("cmake-calls") + " && chmod 666 " +
                                    checkout.path("cmake-calls"));
        // As typed at a prompt: not inside the make that runs the suite,
        // whose level and flags would have this make name its folder.
        const auto ran = pelko::testing::run_command(
            "cd " + root +
            " && runuser -u nobody -- env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH=" +
            tools.string() + ":/usr/bin:/bin make " + words + " >" + checkout.path("out") + " 2>" +
            checkout.path("err"));
        return std::tuple(ran.status, file_text(checkout.path("out")),
                          file_text(checkout.path("err")), file_text(checkout.path("cmake-calls")));
    };
    const auto refusal = [&](const std::string& held, const std::string& words) {
        return "make: " + held + ", which this user cannot build in; as root, run make " + words +
               " in " + root + ", or make " + words + " in a checkout of your own\n";
    };
    const std::filesystem::path build = checkout.root / "build/main";
    // Root's build folders given as BUILD=: one this user can reach, and one
    // inside a folder of root's that this user cannot enter (as mktemp -d
    // makes it), where the folder it cannot enter is the one named.
    const ScriptCheckout elsewhere;
    ASSERT_FALSE(elsewhere.root.empty());
    const std::string roots_own = elsewhere.path("build/main");
    std::filesystem::create_directories(roots_own);
    ::chmod(elsewhere.path("build").c_str(), 0755);
    ::chmod(roots_own.c_str(), 0755);
    const std::string hidden = elsewhere.path("private");
    std::filesystem::create_directories(hidden + "/build/main");
    ::chmod(hidden.c_str(), 0700);

    // Root's build folder, as make run as root leaves it.
    std::filesystem::create_directories(build);
    ::chmod((checkout.root / "build").c_str(), 0755);
    ::chmod(build.c_str(), 0755);
    const struct {
        std::string words;
        std::string said;
    } roots[] = {
        {"run", refusal("build/main is root's build", "run")},
        {"build", refusal("build/main is root's build", "build")},
        {"build-programs", refusal("build/main is root's build", "build-programs")},
        {"test", refusal("build/main is root's build", "test")},
        {"run PORT=9443", refusal("build/main is root's build", "run")},
        {"build BUILD=" + roots_own,
         refusal(roots_own + " is root's build", "build BUILD=" + roots_own)},
        {"build BUILD=" + hidden + "/build/main",
         refusal(hidden + " is root's", "build BUILD=" + hidden + "/build/main")},
    };
    for (const auto& c : roots) {
        SCOPED_TRACE(c.words);
        const auto [status, out, err, calls] = as_nobody(c.words);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        // The one line, then make's own of the target that ended.
        EXPECT_TRUE(err.starts_with(c.said)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        EXPECT_EQ(calls, "");
    }

    // The user's build folder in root's checkout, whose front end root
    // built; and no build folder at all in root's checkout.
    pelko::testing::run_command("chown -R nobody " + (checkout.root / "build").string() + " " +
                                (checkout.root / "web").string());
    std::filesystem::create_directories(checkout.root / "web/node_modules");
    ::chmod((checkout.root / "web/node_modules").c_str(), 0755);
    {
        const auto [status, out, err, calls] = as_nobody("run");
        EXPECT_EQ(status, 2);
        EXPECT_TRUE(err.starts_with(refusal("web/node_modules is root's", "run"))) << err;
        EXPECT_EQ(calls, "");
    }
    std::filesystem::remove_all(checkout.root / "build");
    std::filesystem::remove_all(checkout.root / "web/node_modules");
    {
        const auto [status, out, err, calls] = as_nobody("build-programs");
        EXPECT_EQ(status, 2);
        EXPECT_TRUE(err.starts_with(refusal("this checkout is root's", "build-programs"))) << err;
        EXPECT_EQ(calls, "");
    }

    // A checkout of the user's own: the build goes on.
    pelko::testing::run_command("chown -R nobody " + root);
    {
        const auto [status, out, err, calls] = as_nobody("build-programs");
        EXPECT_EQ(status, 0) << err;
        EXPECT_NE(calls.find("--build build/main -j "), std::string::npos) << calls;
        EXPECT_NE(calls.find("--target pelko-hub"), std::string::npos) << calls;
    }
}

// Two make runs of one checkout at once, each in the same network namespace
// (a loopback of its own, so 127.0.0.1:8443 is free whatever else runs
// here): the second ends with one sentence before it touches anything, and
// the first goes on serving with its database and its logs. A run finding
// the port held by another program, or by another user's run, ends the same
// way, and another user cannot hold the lock. At Ctrl-C a run stops the
// database it started, and only that; a run killed outright leaves its
// database serving but not holding the lock.
// The README's way to HTTPS, as written: make run with the section's
// exports serves the same hub over HTTPS at the section's address; a hub
// started beside it by hand on the same database ends its start, naming
// why, and takes no network away; the next plain make run serves loopback
// again.
TEST(Run, TheReadmesHttpsSettingsServeThroughMakeRun) {
    PELKO_SKIP_UNLESS_ROOT();
    const std::string readme = file_text(std::string(PELKO_SOURCE_DIR) + "/README.md");
    const auto section = readme.find("\n## HTTPS, and the certificates the hub trusts\n");
    ASSERT_NE(section, std::string::npos);
    // The section's first block: its lines indented by four spaces, each an
    // export of NAME=VALUE and a comment, then make run.
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> block;
    std::istringstream lines(readme.substr(section));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("    ")) {
            if (!block.empty()) {
                break;
            }
            continue;
        }
        block.push_back(line.substr(4, line.find(" #") - 4));
    }
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.back(), "make run");
    block.pop_back();
    for (const auto& line : block) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        EXPECT_EQ(word, "export") << line;
        words >> word;
        const auto equals = word.find('=');
        ASSERT_NE(equals, std::string::npos) << word;
        settings.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        EXPECT_FALSE(words >> word) << line;
    }
    const auto value = [&](const std::string& name) {
        for (const auto& [setting, given] : settings) {
            if (setting == name) {
                return given;
            }
        }
        ADD_FAILURE() << name << " is not in the README's block";
        return std::string();
    };
    const std::string listen = value("PELKO_LISTEN");
    const std::string origin = value("PELKO_PUBLIC_ORIGIN");
    const std::string networks = value("PELKO_PERMITTED_NETWORKS");
    const std::string ip = listen.substr(0, listen.rfind(':'));
    ASSERT_EQ(origin.rfind("https://", 0), 0u) << origin;

    // The certificate files where the settings put them, under the checkout.
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    const ScriptCheckout& checkout = runs.checkout;
    pelko::testing::NetnsHost& host = runs.host;
    std::string env = "env";
    for (auto [setting, given] : settings) {
        if (setting == "PELKO_TLS_CERT_FILE" || setting == "PELKO_TLS_KEY_FILE") {
            given = checkout.path(given.substr(1));
            std::filesystem::create_directories(std::filesystem::path(given).parent_path());
        }
        env += " " + setting + "=" + given;
    }
    const std::string certificate = checkout.path(value("PELKO_TLS_CERT_FILE").substr(1));
    const std::string host_name = origin.substr(8);
    ASSERT_EQ(
        pelko::testing::run_command(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=" +
            host_name + " -addext subjectAltName=DNS:" + host_name + " -keyout " +
            checkout.path(value("PELKO_TLS_KEY_FILE").substr(1)) + " -out " + certificate + " 2>&1")
            .status,
        0);
    ASSERT_EQ(host.run("ip addr add " + ip + "/32 dev lo").status, 0);

    const std::string out = checkout.path("https.out");
    const pid_t run = host.spawn("exec " + env + " " + runs.run_hub + " >" + out + " 2>&1");
    const std::string https = "curl -sS --noproxy '*' --cacert " + certificate + " --resolve " +
                              host_name + ":443:" + ip + " " + origin;
    ASSERT_TRUE(runs.eventually(https + "/health >/dev/null 2>&1")) << file_text(out);
    EXPECT_NE(
        file_text(out).find("run-hub: the operator front end: open " + origin + " in a browser.\n"),
        std::string::npos)
        << file_text(out);
    EXPECT_EQ(file_text(out).find("left aside"), std::string::npos) << file_text(out);
    // The gate admits this computer's own address at the hub's.
    auto page =
        host.run(https + "/graphql -o /dev/null -w '%{http_code}' --interface " + ip +
                 " -H 'content-type: application/json' -d '{\"query\":\"{ __typename }\"}'");
    EXPECT_EQ(page.output, "200") << page.output;

    // Beside it, by hand, a hub on the same database.
    const std::string state = checkout.path(".pelko");
    auto beside = host.run(
        "PELKO_LISTEN=127.0.0.1:0 PELKO_PERMITTED_NETWORKS=127.0.0.0/8 "
        "PELKO_DATABASE_URL_FILE=" +
        state + "/hub.url PELKO_KEY_FILE=" + state + "/pelko_key " + test_support::hub_binary +
        " 2>&1 >/dev/null");
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(beside.output,
              "pelko-hub: another hub serves this database: the networks it permits (" + networks +
                  ") are kept there under PELKO_PERMITTED_NETWORKS, and this hub's (127.0.0.0/8) "
                  "would take their place. Stop the other hub first, or serve this one from a "
                  "database of its own\n");
    page = host.run(https + "/graphql -o /dev/null -w '%{http_code}' --interface " + ip +
                    " -H 'content-type: application/json' -d '{\"query\":\"{ __typename }\"}'");
    EXPECT_EQ(page.output, "200") << page.output;

    ::kill(-run, SIGINT);
    EXPECT_TRUE(runs.ended(run)) << file_text(out);
    host.stop(run);

    // make run as the quick start has it serves loopback again.
    const std::string plain_out = checkout.path("plain.out");
    const pid_t plain = host.spawn("exec " + runs.run_hub + " >" + plain_out + " 2>&1");
    ASSERT_TRUE(runs.eventually("curl -sf --noproxy '*' http://127.0.0.1:8443/health >/dev/null"))
        << file_text(plain_out);
    auto plain_page = host.run(
        "curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' http://127.0.0.1:8443/graphql "
        "-H 'content-type: application/json' -d '{\"query\":\"{ __typename }\"}'");
    EXPECT_EQ(plain_page.output, "200") << plain_page.output;
    ::kill(-plain, SIGINT);
    EXPECT_TRUE(runs.ended(plain)) << file_text(plain_out);
    host.stop(plain);

    // The table's example of PELKO_LISTEN, with TLS.
    const auto row = readme.find("| `PELKO_LISTEN` |");
    ASSERT_NE(row, std::string::npos);
    const std::string line = readme.substr(row, readme.find('\n', row) - row);
    const auto example = line.find("(`") + 2;
    const std::string shown = line.substr(example, line.find('`', example) - example);
    EXPECT_EQ(shown, listen);
}

TEST(Run, ASecondMakeRunLeavesTheHubServingAlone) {
    PELKO_SKIP_UNLESS_ROOT();
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    const ScriptCheckout& checkout = runs.checkout;
    pelko::testing::NetnsHost& host = runs.host;
    const std::string& run_hub = runs.run_hub;
    const auto eventually = [&](const std::string& condition) {
        return runs.eventually(condition);
    };
    const auto ended = [&](pid_t run) { return runs.ended(run); };

    const pid_t holder = runs.hold_the_default_port();
    ASSERT_FALSE(HasFailure());
    auto held = host.run(run_hub);
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.output,
              "run-hub: another program holds 127.0.0.1:8443, the address the hub serves; stop it "
              "first, or serve on another port with make run PORT=9443\n");
    EXPECT_FALSE(std::filesystem::exists(checkout.root / ".pelko"));
    host.stop(holder);

    const pid_t first = host.spawn("exec " + run_hub + " >" + checkout.path("first.out") + " 2>&1");
    ASSERT_TRUE(eventually("curl -sf --noproxy '*' http://127.0.0.1:8443/health >/dev/null"))
        << file_text(checkout.path("first.out"));
    const std::string state = checkout.path(".pelko");
    auto set =
        host.run("printf '%s\\n' 'a long enough password' | PELKO_DATABASE_URL_FILE=" + state +
                 "/hub.url PELKO_KEY_FILE=" + state + "/pelko_key " + test_support::hub_binary +
                 " operator set alice");
    ASSERT_EQ(set.status, 0) << set.output;
    const std::string hub_log = file_text(state + "/hub.log");
    const std::string gateway_log = file_text(state + "/gateway.log");
    ASSERT_NE(hub_log.find("\"hub started\""), std::string::npos) << hub_log;
    ASSERT_NE(gateway_log.find("pelko-gateway: listening on "), std::string::npos) << gateway_log;

    auto second = host.run(run_hub);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output,
              "run-hub: a hub of this checkout is already running at http://127.0.0.1:8443 "
              "(Ctrl-C in its terminal stops it)\n");

    // Another user's runs: of this checkout, whose lock is root's alone, and
    // of one whose state folder they cannot enter. They end before they
    // use a build, so theirs is a stand-in that any user may run.
    const ScriptCheckout theirs;
    ASSERT_FALSE(theirs.root.empty());
    std::filesystem::create_directories(theirs.root / ".pelko");
    ASSERT_EQ(host.run("chown daemon " + theirs.path(".pelko") + " && chmod 0700 " +
                       theirs.path(".pelko"))
                  .status,
              0);
    const std::string stand_in_build = theirs.path("build");
    std::filesystem::create_directories(stand_in_build + "/hub");
    std::ofstream(stand_in_build + "/hub/pelko-hub") << "#!/bin/sh\nexit 1\n";
    ::chmod((stand_in_build + "/hub/pelko-hub").c_str(), 0755);
    for (const auto* other : {&checkout, &theirs}) {
        auto refused = host.run("runuser -u nobody -- bash " + other->path("scripts/run-hub") +
                                " " + stand_in_build);
        EXPECT_EQ(refused.status, 1) << other->root;
        EXPECT_EQ(refused.output, "run-hub: another user's run holds this checkout\n")
            << other->root;
    }

    // The first hub still signs in and answers from its database.
    const std::string graphql =
        "curl -sS --noproxy '*' -H 'content-type: application/json' "
        "http://127.0.0.1:8443/graphql ";
    auto login = host.run(graphql +
                          "-d '{\"query\":\"mutation { login(input: {username: \\\"alice\\\", "
                          "password: \\\"a long enough password\\\"}) { token } }\"}' | "
                          "sed -n 's/.*\"token\":\"\\([^\"]*\\)\".*/\\1/p'");
    ASSERT_EQ(login.status, 0) << login.output;
    const std::string token = login.output.substr(0, login.output.find('\n'));
    ASSERT_FALSE(token.empty()) << login.output;
    auto me = host.run(graphql + "-H 'authorization: Bearer " + token +
                       "' -d '{\"query\":\"{ me { username } }\"}'");
    EXPECT_EQ(me.output, R"({"data":{"me":{"username":"alice"}}})") << me.output;

    // Its logs are what they were, and the hub's has the requests since.
    const std::string hub_log_after = file_text(state + "/hub.log");
    EXPECT_TRUE(hub_log_after.starts_with(hub_log));
    EXPECT_NE(hub_log_after.find("\"request served\"", hub_log.size()), std::string::npos);
    EXPECT_EQ(file_text(state + "/gateway.log"), gateway_log);

    // Ctrl-C: the first run stops the hub, then the database it started.
    ::kill(-first, SIGINT);
    EXPECT_TRUE(ended(first)) << file_text(checkout.path("first.out"));
    EXPECT_NE(file_text(checkout.path("first.out")).find("run-hub: stopping the database"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(state + "/db/data/postmaster.pid"));
    host.stop(first);

    // Another user cannot take the lock while no run holds it: what they
    // hold would keep root's next run out for as long as it lasted.
    const std::string lock = state + "/run.lock";
    auto taken =
        host.run("runuser -u nobody -- flock -n " + lock + " sh -c 'sleep 600 >/dev/null 2>&1 &'");
    ASSERT_NE(taken.status, 0) << taken.output;

    // A run killed outright, its hub with it: the database server it
    // started runs on in a session of its own, without the lock.
    const pid_t killed =
        host.spawn("exec " + run_hub + " >" + checkout.path("killed.out") + " 2>&1");
    ASSERT_TRUE(eventually("curl -sf --noproxy '*' http://127.0.0.1:8443/health >/dev/null"))
        << file_text(checkout.path("killed.out"));
    host.stop(killed);
    const std::string group = std::to_string(killed);
    ASSERT_TRUE(
        eventually("[ -z \"$(ps -e -o pgid=,stat= | awk '$1 == " + group + " && $2 !~ /^Z/')\" ]"));
    const std::string pg_ctl =
        "runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + state + "/db/data ";
    ASSERT_EQ(host.run(pg_ctl + "status").status, 0);
    // The hub's threads may still be ending when ps already shows its
    // first one a zombie, and its files close with the last of them.
    ASSERT_TRUE(eventually("flock -n " + lock + " true")) << "the lock left held";

    // A database server that a run finds running, left by a run that died
    // without its trap or started by hand, it uses and leaves running.
    const struct {
        const char* found;
        std::string before;
    } found_running[] = {
        {"left by the killed run", ""},
        {"started by hand", pg_ctl + "-m fast -w stop && " + pg_ctl + "-l " + state +
                                "/db/server.log -w -o \"-c listen_addresses='' -k " + state +
                                "/db/socket -p 5432\" start"},
    };
    for (const auto& f : found_running) {
        SCOPED_TRACE(f.found);
        if (!f.before.empty()) {
            ASSERT_EQ(host.run(f.before).status, 0);
        }
        const std::string out = checkout.path("found.out");
        const pid_t run = host.spawn("exec " + run_hub + " >" + out + " 2>&1");
        ASSERT_TRUE(eventually("curl -sf --noproxy '*' http://127.0.0.1:8443/health >/dev/null"))
            << file_text(out);
        ::kill(-run, SIGINT);
        EXPECT_TRUE(ended(run)) << file_text(out);
        EXPECT_EQ(file_text(out).find("stopping the database"), std::string::npos);
        EXPECT_EQ(host.run(pg_ctl + "status").status, 0);
        host.stop(run);
    }
}

// A port make run cannot serve on ends the run before it touches anything,
// with the way to give one.
TEST(Run, MakeRunRefusesAPortItCannotServeOn) {
    const ScriptCheckout checkout;
    ASSERT_FALSE(checkout.root.empty());
    const std::filesystem::path hub_path(test_support::hub_binary);
    const std::string build = hub_path.parent_path().parent_path().string();
    struct Case {
        Words env;
        std::string err;
    };
    const auto refused = [](const std::string& port, const char* highest) {
        return "run-hub: PORT=" + port +
               " is not a port the hub can serve on; give one from 1 to " + highest +
               " (make run PORT=9443)\n";
    };
    // In link mode the example keeps the link.
    const auto refused_link = [](const std::string& port, const char* highest) {
        return "run-hub: PORT=" + port +
               " is not a port the hub can serve on; give one from 1 to " + highest +
               " (PELKO_RUN_LINK=1 make run PORT=9443)\n";
    };
    const Case cases[] = {
        {{"PELKO_RUN_PORT=0"}, refused("0", "65535")},
        {{"PELKO_RUN_PORT=65536"}, refused("65536", "65535")},
        {{"PELKO_RUN_PORT=08443"}, refused("08443", "65535")},
        {{"PELKO_RUN_PORT=9443x"}, refused("9443x", "65535")},
        {{"PELKO_RUN_PORT=-1"}, refused("-1", "65535")},
        {{"PELKO_RUN_PORT=123456"}, refused("123456", "65535")},
        // The run's own relay takes the next port, and there is none.
        {{"PELKO_RUN_PORT=65535", "PELKO_RUN_LINK=1"}, refused_link("65535", "65534")},
        {{"PELKO_RUN_PORT=0", "PELKO_RUN_LINK=1"}, refused_link("0", "65534")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front());
        Words env = c.env;
        env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
        auto ran =
            test_support::run_program("/bin/bash", {checkout.path("scripts/run-hub"), build}, env);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
        EXPECT_FALSE(std::filesystem::exists(checkout.root / ".pelko"));
    }
}

// In link mode the port after the hub's is the run's own relay's: another
// program there, or on the hub's own port, ends the run before it touches
// anything, with the address named, and the program is sent nothing. The
// other port it offers keeps the run's link and relay: typed as printed, it
// starts the hub with its link again.
TEST(Run, MakeRunInLinkModeRefusesAPortAnotherProgramHoldsAndKeepsTheLinkInItsAdvice) {
    PELKO_SKIP_UNLESS_ROOT();
    const std::string relay_held =
        "run-hub: another program holds 127.0.0.1:8444, the address of the link relay beside the "
        "hub on 127.0.0.1:8443; stop it first, or serve on another port with ";
    const std::string hub_held =
        "run-hub: another program holds 127.0.0.1:8443, the address the hub serves; stop it "
        "first, or serve on another port with ";
    const struct {
        std::string env;
        int held;
        std::string err;
    } cases[] = {
        {"PELKO_RUN_LINK=1 ", 8444, relay_held + "PELKO_RUN_LINK=1 make run PORT=9443\n"},
        {"PELKO_RUN_PORT=9443 PELKO_RUN_LINK=1 ", 9444,
         "run-hub: another program holds 127.0.0.1:9444, the address of the link relay beside the "
         "hub on 127.0.0.1:9443; stop it first, or serve on another port with PELKO_RUN_LINK=1 "
         "make run PORT=10443\n"},
        {"PELKO_RUN_LINK=1 ", 8443, hub_held + "PELKO_RUN_LINK=1 make run PORT=9443\n"},
        {"PELKO_RUN_LINK=1 PELKO_LINK_RELAY=198.51.100.7:7000 ", 8443,
         hub_held + "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=198.51.100.7:7000 make run PORT=9443\n"},
        {"PELKO_RUN_LINK=1 PELKO_LISTEN=127.0.0.1:7000 ", 8443,
         "run-hub: PELKO_LISTEN=127.0.0.1:7000 is left aside: make run serves on 127.0.0.1:8443, "
         "and on another port with PELKO_RUN_LINK=1 make run PORT=9443\n" +
             hub_held + "PELKO_RUN_LINK=1 make run PORT=9443\n"},
        // Without the link the advice is make run's own.
        {"PELKO_RUN_LINK=0 ", 8443, hub_held + "make run PORT=9443\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + std::to_string(c.held));
        NamespacedRuns runs;
        ASSERT_FALSE(runs.checkout.root.empty());
        const std::string heard = runs.checkout.path("heard");
        const pid_t holder = runs.hold(c.held, heard);
        ASSERT_GE(holder, 0);
        auto held = runs.host.run(c.env + runs.run_hub);
        EXPECT_EQ(held.status, 1);
        EXPECT_EQ(held.output, c.err);
        EXPECT_FALSE(std::filesystem::exists(runs.checkout.root / ".pelko"));
        EXPECT_EQ(file_text(heard), "");
        EXPECT_EQ(runs.host.run("kill -0 " + std::to_string(holder)).status, 0);
    }
}

// make run hands run-hub the PORT of its own command line, or
// PELKO_RUN_PORT of the environment; a PORT of the environment is some
// other program's and leaves the hub on 8443. With both ports held, the
// refusal names the port the run would serve on.
TEST(Run, MakeRunTakesThePortOfItsCommandLineAndNotOfTheEnvironment) {
    PELKO_SKIP_UNLESS_ROOT();
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    std::filesystem::copy_file(std::filesystem::path(PELKO_SOURCE_DIR) / "Makefile",
                               runs.checkout.root / "Makefile");
    ASSERT_GE(runs.hold(8443), 0);
    ASSERT_GE(runs.hold(9500), 0);
    const std::filesystem::path hub_path(test_support::hub_binary);
    const std::string build = hub_path.parent_path().parent_path().string();
    // The build is the test's own: make run does not redo it. A make that
    // runs this test hands its own flags to no make of the test's.
    const std::string make_run = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C " +
                                 runs.checkout.root.string() + " -o build-run run BUILD=" + build;
    const struct {
        std::string command;
        std::string serves_on;
    } cases[] = {
        {"PORT=9500 " + make_run, "127.0.0.1:8443"},
        {make_run + " PORT=9500", "127.0.0.1:9500"},
        {"PELKO_RUN_PORT=9500 " + make_run, "127.0.0.1:9500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto held = runs.host.run(c.command);
        EXPECT_NE(held.status, 0);
        EXPECT_NE(held.output.find("run-hub: another program holds " + c.serves_on +
                                   ", the address the hub serves; stop it first, or serve on "
                                   "another port with make run PORT=9443\n"),
                  std::string::npos)
            << held.output;
        EXPECT_FALSE(std::filesystem::exists(runs.checkout.root / ".pelko"));
    }
}

// A program on the hub's address that never takes a connection, its queue
// full, holds it as one that does: make run says so within its limit
// rather than wait on the connection (the outer limit fails the test).
TEST(Run, MakeRunNamesAListenerThatNeverAcceptsAsHoldingThePort) {
    PELKO_SKIP_UNLESS_ROOT();
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    pelko::testing::NetnsHost& host = runs.host;
    const std::string program = runs.checkout.path("silent.py");
    std::ofstream(program) << "import socket, time\n"
                              "s = socket.socket()\n"
                              "s.bind(('127.0.0.1', 8443))\n"
                              "s.listen(0)\n"
                              "held = []\n"
                              "for _ in range(8):\n"
                              "    c = socket.socket()\n"
                              "    c.setblocking(False)\n"
                              "    c.connect_ex(('127.0.0.1', 8443))\n"
                              "    held.append(c)\n"
                              "open(__file__ + '.ready', 'w').close()\n"
                              "time.sleep(600)\n";
    const pid_t silent = host.spawn("exec python3 " + program);
    ASSERT_TRUE(runs.eventually("[ -e " + program + ".ready ]"));
    auto ran = host.run("timeout 30 " + runs.run_hub);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.output,
              "run-hub: another program holds 127.0.0.1:8443, the address the hub serves; stop it "
              "first, or serve on another port with make run PORT=9443\n");
    host.stop(silent);
}

// With 127.0.0.1:8443 taken (another checkout's hub, another user's), make
// run PORT=9443 serves there, says so in every line that names the address,
// and a second run names the port the first serves, whichever it asked for.
TEST(Run, MakeRunServesOnThePortItIsGivenWhileTheDefaultIsHeld) {
    PELKO_SKIP_UNLESS_ROOT();
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    const ScriptCheckout& checkout = runs.checkout;
    pelko::testing::NetnsHost& host = runs.host;
    const std::string& run_hub = runs.run_hub;
    const pid_t holder = runs.hold_the_default_port();
    ASSERT_FALSE(HasFailure());

    // PELKO_LISTEN is make run's own to set: one of the environment is
    // left aside, and said so.
    const std::string out = checkout.path("run.out");
    const pid_t run = host.spawn("PELKO_RUN_PORT=9443 PELKO_LISTEN=127.0.0.1:7000 exec " + run_hub +
                                 " >" + out + " 2>&1");
    ASSERT_TRUE(
        runs.eventually("curl -sf --noproxy '*' http://127.0.0.1:9443/health >/dev/null && "
                        "grep -q 'run-hub: Ctrl-C stops' " +
                        out))
        << file_text(out);
    // make run's own lines: those before the hub's log, and those that
    // follow its start (where it serves, how to make the account).
    const std::string run_out = file_text(out);
    const auto started = run_out.find("\"hub started\"");
    ASSERT_NE(started, std::string::npos) << run_out;
    const auto after_start = run_out.find('\n', started) + 1;
    EXPECT_GT(run_out.find("run-hub: the hub listens on"), started) << run_out;
    const std::string said =
        run_out.substr(0, run_out.find("run-hub: the hub's log")) +
        run_out.substr(after_start, run_out.find("run-hub: Ctrl-C stops") - after_start);
    for (const std::string& line : std::vector<std::string>{
             "run-hub: PELKO_LISTEN=127.0.0.1:7000 is left aside: make run serves on "
             "127.0.0.1:9443, and on another port with make run PORT=10443\n",
             "run-hub: the hub listens on http://127.0.0.1:9443 (plain HTTP on loopback only).\n",
             "run-hub: the operator front end: open http://127.0.0.1:9443 in a browser.\n",
             "run-hub: in the desktop application, the hub address is http://127.0.0.1:9443 "
             "(with its http://).\n",
         }) {
        EXPECT_NE(said.find(line), std::string::npos) << line << said;
    }
    EXPECT_EQ(said.find(":8443"), std::string::npos) << said;
    EXPECT_EQ(file_text(checkout.path(".pelko/run.address")), "127.0.0.1:9443\n");

    for (const char* second : {"", "PELKO_RUN_PORT=9443 ", "PELKO_RUN_PORT=9500 "}) {
        SCOPED_TRACE(second);
        auto again = host.run(second + run_hub);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.output,
                  "run-hub: a hub of this checkout is already running at http://127.0.0.1:9443 "
                  "(Ctrl-C in its terminal stops it)\n");
    }

    // The operator signs in as the front end does, from the hub's own page.
    const std::string state = checkout.path(".pelko");
    auto set =
        host.run("printf '%s\\n' 'a long enough password' | PELKO_DATABASE_URL_FILE=" + state +
                 "/hub.url PELKO_KEY_FILE=" + state + "/pelko_key " + test_support::hub_binary +
                 " operator set alice");
    ASSERT_EQ(set.status, 0) << set.output;
    auto login = host.run(
        "curl -sS --noproxy '*' -D - -o /dev/null -H 'content-type: application/json' "
        "-H 'origin: http://127.0.0.1:9443' http://127.0.0.1:9443/graphql "
        "-d '{\"query\":\"mutation { signInBrowser(input: {username: \\\"alice\\\", "
        "password: \\\"a long enough password\\\"}) { expiresAt } }\"}'");
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("__Host-pelko="), std::string::npos) << login.output;
    // The address it was kept off still answers its own program.
    EXPECT_EQ(host.run("kill -0 " + std::to_string(holder)).status, 0);

    ::kill(-run, SIGINT);
    EXPECT_TRUE(runs.ended(run)) << file_text(out);
    host.stop(run);
    host.stop(holder);
}

// make run's link as a newcomer moves it: the first run takes a relay of its
// own on loopback and says that its invites serve this computer only; a
// later run with PELKO_LINK_RELAY moves the link to that relay, which a
// device on another computer (this side of the test host) joins through,
// also where an older run-hub left no record of the relay. A move between
// two relays others reach is refused with the commands that make it, and
// those commands make it. Every command it prints names the port the hub
// serves on where that is not the default, and a refused run never says
// that the hub listens.
TEST(Run, MakeRunMovesItsLinkOffItsOwnRelayAndSaysHowToMoveBetweenTwoOthers) {
    PELKO_SKIP_UNLESS_ROOT();
    // A refused run ends within seconds of its start: the database, the
    // migrations, the gateway and the agent's refusal.
    constexpr auto refusal_limit = std::chrono::seconds(60);
    NamespacedRuns runs;
    ASSERT_FALSE(runs.checkout.root.empty());
    const ScriptCheckout& checkout = runs.checkout;
    pelko::testing::NetnsHost& host = runs.host;
    const std::string state = checkout.path(".pelko");
    const std::string link = runs.build + "/link/pelko-link";

    // Two relays that other computers reach, on the test host's address.
    const std::string first = host.address() + ":7000";
    const std::string second = host.address() + ":7001";
    for (const std::string& relay : {first, second}) {
        const std::string log = checkout.path("relay-" + relay.substr(relay.rfind(':') + 1));
        host.spawn("exec " + runs.build + "/link/pelko-link-relay -listen " + relay + " 2>" + log);
        ASSERT_TRUE(runs.eventually("grep -q 'listening on' " + log)) << file_text(log);
    }

    // A run serving, with its own lines; Ctrl-C ends it.
    int count = 0;
    // The devices that join, by their state folders and names.
    std::vector<std::pair<std::string, std::string>> joined;
    struct Served {
        pid_t run;
        std::string said;
        std::string out;  // the file of all it prints
    };
    const auto serve = [&](const std::string& env, int port) {
        const std::string out = checkout.path("run-" + std::to_string(++count) + ".out");
        const pid_t run = host.spawn("PELKO_RUN_PORT=" + std::to_string(port) + " " + env +
                                     " exec " + runs.run_hub + " >" + out + " 2>&1");
        EXPECT_TRUE(
            runs.eventually("curl -sf --noproxy '*' http://127.0.0.1:" + std::to_string(port) +
                            "/health >/dev/null && grep -q 'run-hub: Ctrl-C stops' " + out))
            << file_text(out);
        const std::string said = file_text(out);
        return Served{run, said.substr(0, said.find("run-hub: the hub's log")), out};
    };
    const auto stop = [&](const Served& served) {
        ::kill(-served.run, SIGINT);
        EXPECT_TRUE(runs.ended(served.run));
        host.stop(served.run);
    };
    const std::string runs_line =
        "run-hub: the device link runs beside the hub (pelko-link hub, "
        "its log in " +
        state + "/link.log), on the relay ";
    const auto here_only = [](const std::string& port_words) {
        return "run-hub: its invites serve this computer only; for devices on other computers, "
               "start make run again as PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run" +
               port_words + ", with a pelko-link-relay that they reach at HOST:PORT.\n";
    };
    const std::string everywhere =
        "run-hub: its invites serve the computers that reach " + first + ".\n";

    // The run's own relay takes the port after the hub's.
    const struct {
        const char* left;
        std::string before;
        int port;
        std::string port_words;
    } moves[] = {
        {"by this run-hub", "", 8443, ""},
        // Its agent's start line names the relay's host alone.
        {"by an older run-hub", "rm " + state + "/link.relay", 9443, " PORT=9443"},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.left);
        const Served alone = serve("PELKO_RUN_LINK=1", m.port);
        const std::string own = "127.0.0.1:" + std::to_string(m.port + 1);
        EXPECT_NE(alone.said.find(runs_line + own + ".\n" + here_only(m.port_words)),
                  std::string::npos)
            << alone.said;
        // The hub is told the same command, which its invites show.
        auto told = pelko::testing::run_command(
            "for p in $(ip netns pids " + host.name() +
            "); do tr '\\0' '\\n' < /proc/$p/environ 2>/dev/null | grep '^PELKO_RELAY_COMMAND='; "
            "done | sort -u");
        EXPECT_EQ(told.output,
                  "PELKO_RELAY_COMMAND=PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run" +
                      m.port_words + "\n");
        stop(alone);
        if (!m.before.empty()) {
            ASSERT_EQ(host.run(m.before).status, 0);
        }
        const Served moved = serve("PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" + first, m.port);
        EXPECT_NE(moved.said.find(runs_line + first + ".\n" + everywhere), std::string::npos)
            << moved.said << file_text(state + "/link.log");
        EXPECT_EQ(file_text(state + "/link.relay"), first + "\n");
        // A device on another computer joins through it.
        auto made = host.run(link + " ctl -state " + state + "/link invites.make " +
                             "'{\"name\":\"laptop-" + std::to_string(count) +
                             "\"}' | sed -n 's/.*\"invite\":\"\\([^\"]*\\)\".*/\\1/p'");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string device = checkout.path("device-" + std::to_string(count));
        joined.emplace_back(device, "laptop-" + std::to_string(count));
        auto joined = pelko::testing::run_command("printf '%s\\n' '" +
                                                  made.output.substr(0, made.output.find('\n')) +
                                                  "' | " + link + " join -state " + device);
        EXPECT_EQ(joined.status, 0) << joined.output;
        EXPECT_NE(joined.output.find("pelko-link: joining the hub through the invite's relay " +
                                     first + ", for up to 30 seconds\n"),
                  std::string::npos)
            << joined.output;
        EXPECT_NE(joined.output.find("This device has joined the hub."), std::string::npos)
            << joined.output;
        stop(moved);
    }

    // Devices elsewhere may have joined through the first: the second is
    // refused, with the commands that move them. A run that serves instead
    // is ended at the limit (its status then 124), with what it printed.
    auto refused = host.run("timeout -k 5 " + std::to_string(refusal_limit.count()) +
                            " env PELKO_RUN_PORT=9443 PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" + second +
                            " " + runs.run_hub);
    ASSERT_EQ(refused.status, 1) << refused.output;
    const std::string announce = "  " + link + " ctl -state " + state +
                                 "/link relay.announce '{\"relay\":\"" + second + "\"}'\n";
    const std::string show = "  " + link + " ctl -state " + state + "/link relay.show\n";
    const std::string move_off = "  " + link + " ctl -state " + state + "/link relay.switch\n";
    const std::string how =
        "run-hub: the link keeps its relay " + first +
        ", which devices on other computers may have joined through: a start on " + second +
        " would leave them behind. Move them while the link runs on " + first +
        " (PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" + first + " make run PORT=9443): announce " +
        second +
        " to them; wait until each has read it, which a device whose link runs does within 5 "
        "minutes (one that starts, at once): relay.show lists those still \"waiting\", and "
        "relay.switch refuses, naming them, until none is; then switch to it, which stops the "
        "link, and start make run again as PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" +
        second + " make run PORT=9443:\n" + announce + show + move_off +
        "run-hub: the link agent did not start (see " + state + "/link.log)\n";
    EXPECT_NE(refused.output.find(how), std::string::npos) << refused.output;
    // The hub never served: nothing says where it listens or how to sign in.
    EXPECT_EQ(refused.output.find("the hub listens on"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("operator account"), std::string::npos) << refused.output;
    EXPECT_EQ(file_text(state + "/link.relay"), first + "\n");

    // As it says, with the links of both devices running on this side of
    // the test host. A device reads the announcement when its link starts
    // and every 5 minutes after: the switch typed at once is refused,
    // naming both, and goes once each has read it (their links started
    // again, in place of the 5 minutes). Both then follow the hub to the
    // second relay: each device tries the announced relay from its third
    // beat of 15 s that finds no hub.
    ASSERT_EQ(joined.size(), 2u);
    const Served on_first = serve("PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" + first, 9443);
    std::optional<DeviceLink> devices[2];
    const auto start_devices = [&] {
        for (int i = 0; i < 2; ++i) {
            devices[i].reset();
            devices[i].emplace(link, joined.at(i).first, joined.at(i).first + ".log");
        }
    };
    start_devices();
    for (const auto& device : devices) {
        EXPECT_TRUE(device->reaches_the_hub(std::chrono::seconds(60))) << file_text(device->log());
    }
    const auto typed = [&](const std::string& command) {
        return host.run(command.substr(2, command.size() - 3));
    };
    auto announced = typed(announce);
    EXPECT_EQ(announced.status, 0) << announced.output;
    EXPECT_NE(announced.output.find("\"relayAt\":\"" + first + "\",\"next\":\"" + host.address() +
                                    "\",\"nextAt\":\"" + second + "\"}"),
              std::string::npos)
        << announced.output;
    auto waiting = typed(show);
    auto early = typed(move_off);
    EXPECT_EQ(early.status, 1) << early.output;
    EXPECT_TRUE(early.output.starts_with(
        "pelko-link: 2 devices have not read the announced relay yet, and a switch now would "
        "leave them behind: laptop-"))
        << early.output;
    for (const auto& device : joined) {
        const std::string& name = device.second;
        EXPECT_NE(waiting.output.find("{\"name\":\"" + name + "\",\"fingerprint\":"),
                  std::string::npos)
            << waiting.output;
        EXPECT_NE(early.output.find(name + " ("), std::string::npos) << early.output;
    }
    EXPECT_NE(early.output.find("relay.show lists those still waiting"), std::string::npos);
    start_devices();
    EXPECT_TRUE(runs.eventually(show.substr(2, show.size() - 3) + " | grep -qF '\"waiting\":[]'"))
        << typed(show).output;
    auto switched = typed(move_off);
    EXPECT_EQ(switched.status, 0) << switched.output;
    EXPECT_EQ(switched.output,
              "{\"relay\":\"" + host.address() + "\",\"relayAt\":\"" + second + "\"}\n");
    // The hub serves on without its link, and says so.
    EXPECT_TRUE(runs.eventually(
        "grep -qF 'run-hub: the link agent stopped after its switch to the relay " + second +
        ": the hub serves on without its link, and devices reach it again once make run starts "
        "as PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" +
        second + " make run PORT=9443 (Ctrl-C stops this run)' " + on_first.out))
        << file_text(on_first.out);
    stop(on_first);
    const Served on_second = serve("PELKO_RUN_LINK=1 PELKO_LINK_RELAY=" + second, 9443);
    EXPECT_NE(on_second.said.find(runs_line + second + ".\n"), std::string::npos)
        << on_second.said << file_text(state + "/link.log");
    for (const auto& device : devices) {
        EXPECT_TRUE(device->reaches_the_hub(std::chrono::seconds(180))) << file_text(device->log());
    }
    // The agent stopped by this run's end is no news.
    stop(on_second);
    EXPECT_EQ(file_text(on_second.out).find("the link agent stopped"), std::string::npos)
        << file_text(on_second.out);
}

TEST(Run, MigrateTwiceIsANoOpAndAnEditedMigrationIsRefused) {
    pelko::testing::TestDatabase db;
    UrlFile owner(db.owner_url());
    const Words env{"PELKO_DATABASE_URL_FILE=" + owner.path};
    for (int i = 0; i < 2; ++i) {
        auto got = hub({"migrate"}, env);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, "");
    }
    const auto count = [&] {
        return db.query_text(pelko::testing::Login::Owner,
                             "select count(*) from public.pelko_migrations");
    };
    const std::string applied = count();
    db.run_sql(pelko::testing::Login::Owner,
               "update public.pelko_migrations set checksum = sha384('edited') where version = 1");
    auto edited = hub({"migrate"}, env);
    EXPECT_EQ(edited.status, 1);
    EXPECT_EQ(edited.err, "pelko-hub: the database migrations failed\n");
    EXPECT_EQ(edited.out, "");
    EXPECT_EQ(count(), applied);
    EXPECT_EQ(db.query_text(pelko::testing::Login::Owner,
                            "select checksum = sha384('edited') from public.pelko_migrations "
                            "where version = 1"),
              "t");
}

}  // namespace
}  // namespace hub
