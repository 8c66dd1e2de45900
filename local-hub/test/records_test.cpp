// The launcher's pure pieces: the update decision, the state's members, the
// command line, this user's folders and the log files.

#include "records.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cli.hpp"
#include "json/write.hpp"
#include "log_file.hpp"
#include "relay_address.hpp"
#include "user_folders.hpp"

namespace local_hub = pelko::local_hub;
namespace user_folders = pelko::user_folders;

namespace {

// The version decides first. Digests matter only when both versions are equal: 0.1.0 over 0.1.0 is
// Same with equal digests and Update with differing ones, while 0.1.0 over 0.2.0 stays Older
// although the digests differ.
TEST(UpdateDecision, NeverInstallsOlderPrograms) {
    using D = local_hub::UpdateDecision;
    // The two maps name the same program and differ only in its digest. The installed side is
    // given a throughout, so a case carrying b stands for changed program contents.
    const std::map<std::string, std::string> a{{"pelko-hub", "aa"}}, b{{"pelko-hub", "bb"}};
    struct Case {
        std::string carried, installed;
        std::map<std::string, std::string> carried_digests;
        // Nothing is expected where a version cannot be read, such as 0.1.x or an empty one, so
        // that it is not mistaken for Same or Older.
        std::optional<D> decision;
    } cases[] = {
        {"0.2.0", "0.1.0", a, D::Update},    {"0.1.0", "0.1.0", b, D::Update},
        {"0.1.0", "0.1.0", a, D::Same},      {"0.1.0", "0.2.0", b, D::Older},
        {"0.10.0", "0.9.0", a, D::Update},   {"1", "0.9.9", a, D::Update},
        {"0.1.0", "0.1.x", a, std::nullopt}, {"", "0.1.0", a, std::nullopt},
    };
    // Version parts compare as numbers: 0.10.0 is newer than 0.9.0, though as text it would sort
    // before it. A version may also have fewer parts, as 1 over 0.9.9 shows.
    for (const auto& c : cases) {
        EXPECT_EQ(local_hub::decide_update({c.carried, c.carried_digests}, {c.installed, a}),
                  c.decision)
            << c.carried << " over " << c.installed;
    }
}

// The kind picks which members to_json writes, so members left over from another state must not
// reach the JSON text.
TEST(StateRecord, KeepsOnlyTheMembersOfItsState) {
    // The outer reason and cause are filled in on purpose: a Ready state has to drop both while
    // keeping hub, recovered and link.
    local_hub::State ready{.kind = local_hub::StateKind::Ready,
                           .hub = "127.0.0.1:9",
                           .recovered = true,
                           .link = local_hub::LinkStatus{local_hub::LinkState::Down, "t"},
                           .reason = "ignored",
                           .cause = "ignored"};
    EXPECT_EQ(
        json::write(local_hub::to_json(ready)),
        R"({"state":"ready","hub":"127.0.0.1:9","recovered":true,"link":{"state":"down","since":"t"}})");
    local_hub::State blocked{.kind = local_hub::StateKind::Blocked, .reason = "key-missing"};
    EXPECT_EQ(json::write(local_hub::to_json(blocked)),
              R"({"state":"blocked","reason":"key-missing"})");
    // A link that is down says why, where it is known; one up says no reason.
    ready.link->reason = "pelko-link-relay ended: 10.0.0.1:443 cannot be listened on";
    // The reason written here is the link's own, nested inside link. The state's outer reason
    // still holds "ignored" and still stays out.
    EXPECT_EQ(
        json::write(local_hub::to_json(ready)),
        R"({"state":"ready","hub":"127.0.0.1:9","recovered":true,"link":{"state":"down",)"
        R"("since":"t","reason":"pelko-link-relay ended: 10.0.0.1:443 cannot be listened on"}})");
    // A copy, so that ready keeps its Down link for the round trip below. The copy still holds the
    // link's reason, which to_json has to leave out once the link is Up.
    auto up = ready;
    up.link->state = local_hub::LinkState::Up;
    EXPECT_EQ(json::write(local_hub::to_json(up)),
              R"({"state":"ready","hub":"127.0.0.1:9","recovered":true,"link":{"state":"up",)"
              R"("since":"t"}})");
    // Reading back what was written has to restore the kind, the recovered flag and the link with
    // its reason.
    auto back = local_hub::state_from(json::write(local_hub::to_json(ready)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, local_hub::StateKind::Ready);
    EXPECT_TRUE(back->recovered);
    ASSERT_TRUE(back->link.has_value());
    EXPECT_EQ(back->link->reason, ready.link->reason);
    // A state word that is not known gives no value rather than some default kind.
    EXPECT_FALSE(local_hub::state_from(R"({"state":"dreaming"})").has_value());
}

// A relay named in the settings wins over the own port, and an own port alone becomes an address
// on 127.0.0.1. With neither, relay_of gives an empty string, which differs from settings that are
// refused.
TEST(SettingsRecord, KeepsTheLinksRelayNamedOrItsOwn) {
    struct Case {
        std::string text;
        std::optional<std::string> relay;  // relay_of; nothing: damaged
    } cases[] = {
        {R"({"tree":"/t","port":8443})", ""},
        {R"({"tree":"/t","port":8443,"own_relay_port":8444})", "127.0.0.1:8444"},
        {R"({"tree":"/t","port":8443,"relay":"r.example:9","own_relay_port":8444})", "r.example:9"},
        {R"({"tree":"/t","port":8443,"own_relay_port":0})", std::nullopt},
        {R"({"tree":"/t","port":8443,"own_relay_port":65536})", std::nullopt},
        {R"({"tree":"/t","port":8443,"own_relay_port":"8444"})", std::nullopt},
        {R"({"tree":"/t","port":8443,"relay":"r.example:9","replace_relay":true})", "r.example:9"},
        {R"({"tree":"/t","port":8443,"relay":"r.example:9","replace_relay":"yes"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto settings = local_hub::settings_from(c.text);
        // This has to stop the test on a mismatch, since c.relay is dereferenced below whenever
        // settings were read. The refused cases cover ports just outside 1 to 65535, a port given
        // as text and a flag that is not a boolean.
        ASSERT_EQ(settings.has_value(), c.relay.has_value()) << c.text;
        if (!settings) {
            continue;
        }
        EXPECT_EQ(local_hub::relay_of(*settings), *c.relay) << c.text;
        // Written and read again, the same.
        const auto again = local_hub::settings_from(json::write(local_hub::to_json(*settings)));
        ASSERT_TRUE(again.has_value()) << c.text;
        EXPECT_EQ(local_hub::relay_of(*again), *c.relay) << c.text;
        // Compared separately because relay_of hides the own port when a relay is named: with
        // r.example:9 and 8444 together, losing 8444 would not show above.
        EXPECT_EQ(again->own_relay_port, settings->own_relay_port) << c.text;
        // The expected flag comes from the case's text itself, so settings without the member must
        // read as false. The search needs this exact spelling, with no space after the colon.
        EXPECT_EQ(again->replace_relay, c.text.find("\"replace_relay\":true") != std::string::npos)
            << c.text;
    }
}

TEST(SettingsRecord, TellsALoopbackRelayFromOthers) {
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1:8444", true},     {"127.9.9.9", true},          {"localhost:9", true},
        {"LocalHost", true},          {"[::1]:8444", true},         {"::1", true},
        {"relay.example:443", false}, {"198.51.100.6:7000", false}, {"[2001:db8::1]:9", false},
        {"128.0.0.1:9", false},       {"localhost.example", false}, {"", false},
    };
    for (const auto& [relay, loopback] : cases) {
        EXPECT_EQ(local_hub::loopback_relay(relay), loopback) << relay;
    }
}

// A relay of this computer's is the launcher's to serve; one elsewhere is
// not, nor a name other than localhost, which it does not look up.
TEST(RelayAddress, TellsARelayOfThisComputerAndAddsTheDefaultPort) {
    const struct {
        std::string_view relay;
        bool here;
        std::string_view with_port;
    } cases[] = {
        {"127.0.0.1:8444", true, "127.0.0.1:8444"},
        {"127.0.0.1", true, "127.0.0.1:443"},
        {"[::1]:9", true, "[::1]:9"},
        {"::1", true, "[::1]:443"},
        {"localhost", true, "localhost:443"},
        {"198.51.100.254:7000", false, "198.51.100.254:7000"},
        {"[2001:db8::1]", false, "[2001:db8::1]:443"},
        {"relay.example:7000", false, "relay.example:7000"},
    };
    // A port already given is kept. A bare ::1 gains brackets along with the port, since ::1:443
    // would itself read as an IPv6 address.
    for (const auto& c : cases) {
        EXPECT_EQ(local_hub::on_this_computer(c.relay), c.here) << c.relay;
        EXPECT_EQ(local_hub::with_port(c.relay), c.with_port) << c.relay;
    }
    // An address one of its interfaces holds, as `ip` lists them.
    std::FILE* listed = ::popen("ip -o -4 addr show scope global | awk '{print $4}'", "r");
    // This catches only a failure to start the shell. If ip is not installed, the shell still
    // starts and simply yields no output.
    ASSERT_NE(listed, nullptr);
    char line[128] = {};
    const bool any = std::fgets(line, sizeof line, listed) != nullptr;
    ::pclose(listed);
    // A machine with no global IPv4 address lists nothing, and the check is then skipped rather
    // than failed.
    if (any) {
        const std::string address(line, std::strcspn(line, "/\n"));
        EXPECT_TRUE(local_hub::on_this_computer(address + ":7000")) << address;
    }
}

TEST(CommandLine, TakesEachFormAndRefusesTheRest) {
    using V = local_hub::Verb;
    struct Case {
        std::vector<std::string> words;
        std::optional<V> verb;
    } cases[] = {
        {{"install", "--tree", "/t", "--relay", "r:1"}, V::Install},
        {{"--root", "/r", "update", "--tree=/t"}, V::Update},
        {{"account", "create", "alice"}, V::AccountCreate},
        {{"account", "totp-new", "alice"}, V::AccountTotpNew},
        {{"status", "--socket-folder", "/s"}, V::Status},
        // An install takes the tree it recorded; an update needs one.
        {{"install"}, V::Install},
        {{"install", "--relay", "198.51.100.1:7000"}, V::Install},
        {{"update"}, std::nullopt},
        {{"status", "--tree", "/t"}, std::nullopt},
        {{"update", "--tree", "/t", "--relay", "r"}, std::nullopt},
        {{"account", "create"}, std::nullopt},
        {{"status", "--force"}, std::nullopt},
        {{"status", "--root"}, std::nullopt},
        {{}, std::nullopt},
    };
    // Only the verb is compared, with a refused command line turned into nothing. The option
    // values that parse stores are not looked at here.
    for (const auto& c : cases) {
        const auto command = local_hub::parse(c.words);
        EXPECT_EQ(command ? std::optional<V>(command->verb) : std::nullopt, c.verb)
            << ::testing::PrintToString(c.words);
    }
    // What the usage follows, for a command line it refuses.
    const struct {
        std::vector<std::string> words;
        // The exact message. For an empty command line it is empty too, as there is no word to
        // complain about.
        std::string wrong;
    } wrong[] = {
        {{"bogus"}, "unknown command bogus"},
        {{"install", "--bogus"}, "unknown option --bogus"},
        {{"install", "-x"}, "unknown option -x"},
        {{"install", "--bogus=1"}, "unknown option --bogus"},
        {{"install", "--tree"}, "--tree needs a value"},
        {{"install", "--relay="}, "--relay needs a value"},
        {{"install", "now"}, "install takes nothing after it: now"},
        {{"update"}, "update needs --tree TREE"},
        {{"status", "--tree", "/t"}, "status takes no --tree"},
        {{"update", "--tree", "/t", "--relay", "r"}, "update takes no --relay"},
        {{"account"}, "account needs status, totp-new NAME or create NAME"},
        {{"account", "show"}, "unknown command account show"},
        {{"account", "create"}, "account create needs NAME"},
        {{"account", "create", "a", "b"}, "account create takes nothing after NAME: b"},
        {{"account", "status", "x"}, "account status takes nothing after it: x"},
        {{}, ""},
    };
    // Each line has to be refused by parse and explained by what_is_wrong, so the two must keep to
    // the same rules. An unknown option is named without its value, and an empty value, as in
    // --relay=, counts as a missing one.
    for (const auto& c : wrong) {
        EXPECT_FALSE(local_hub::parse(c.words).has_value()) << ::testing::PrintToString(c.words);
        EXPECT_EQ(local_hub::what_is_wrong(c.words), c.wrong) << ::testing::PrintToString(c.words);
    }
    EXPECT_TRUE(local_hub::valid_name("a.b_c-1"));
    EXPECT_FALSE(local_hub::valid_name("-new"));
    // One character past 64, so a name of this length has to be refused.
    EXPECT_FALSE(local_hub::valid_name(std::string(65, 'a')));
    EXPECT_TRUE(local_hub::valid_relay("relay.example.net:8444"));
    EXPECT_FALSE(local_hub::valid_relay("-x"));
}

// The lookup of variables is passed in, so the cases do not depend on the environment the test
// runs in. A relative XDG_DATA_HOME is passed over in favour of HOME, but a relative or empty HOME
// gives no folders at all.
TEST(UserFolders, FollowHomeAndAnAbsoluteDataHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> data;
    } cases[] = {
        {{{"HOME", "/home/a"}}, "/home/a/.local/share"},
        {{{"HOME", "/home/a/"}, {"XDG_DATA_HOME", "/d"}}, "/d"},
        {{{"HOME", "/home/a"}, {"XDG_DATA_HOME", "rel"}}, "/home/a/.local/share"},
        {{{"HOME", "home"}}, std::nullopt},
        {{{"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found =
            user_folders::of_this_user([&](std::string_view name) -> std::optional<std::string> {
                // An unset variable gives nothing and a set but empty one gives an empty string,
                // which keeps the last two cases apart.
                auto it = c.env.find(std::string(name));
                return it == c.env.end() ? std::nullopt : std::optional(it->second);
            });
        EXPECT_EQ(found ? std::optional(found->data.string()) : std::nullopt, c.data);
    }
    // This lookup answers /h to whatever name is asked, so the data folder is /h itself, without
    // .local/share.
    const auto folders =
        user_folders::of_this_user([](std::string_view) { return std::string("/h"); });
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(user_folders::application_data(*folders), "/h/pelko");
    // Had a variable of its own been asked for the config folder, the answer would be /h, so this
    // shows that it follows HOME.
    EXPECT_EQ(folders->config, "/h/.config");
}

}  // namespace

namespace {

TEST(LogFile, KeepsFiveFilesOfAtMostAMebibyte) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char folder[] = "/tmp/log-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path path = std::filesystem::path(folder) / "pelko-hub.log";
    const std::string line(1000, 'x');
    {
        local_hub::LogFile log(path);
        // 8192 lines of 1000 characters plus a newline come to 8,200,192 bytes. Five files of
        // 1,048,576 bytes hold only 5,242,880, so old lines have to be dropped for the checks
        // below to hold.
        for (int i = 0; i < 8 * 1024; ++i) {
            log.line(line);
        }
        // Different from the filler, so that the newest file can be told by how it ends. The block
        // then closes, which destroys the log before its files are read.
        log.line("the last line");
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_LE(entry.file_size(), local_hub::LogFile::file_limit) << entry.path();
    }
    // The folder was new and empty, so this counts the current file together with the older ones
    // kept beside it.
    EXPECT_EQ(files, 5u);
    std::ifstream newest(path);
    std::string text((std::istreambuf_iterator<char>(newest)), std::istreambuf_iterator<char>());
    // The current file keeps the original path through every change of file, and line adds the
    // newline itself.
    EXPECT_TRUE(text.ends_with("the last line\n"));
    std::filesystem::remove_all(folder);
}

}  // namespace
