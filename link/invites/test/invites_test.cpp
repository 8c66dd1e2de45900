// Invites: their text, the temporary key against OpenSSL's own HKDF, and the
// store of open invites on a real state folder.

#include "invites/invites.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "statedir/statedir.hpp"
#include "tunnel/relay.hpp"

namespace invites = pelko::link::invites;
namespace statedir = pelko::link::statedir;
namespace tunnel = pelko::link::tunnel;
using namespace std::chrono_literals;

namespace {

// Runs invites through their life: text made and parsed back, temporary key derived, then making,
// admitting, using and cancelling against a store in a scratch folder. The text tests work on an
// invite built from fixed code bytes, so the expected text and key can be recomputed by other
// means. The store tests share a fixture that opens a new state folder for each test. Time is a
// parameter of the store calls, so expiry is tested by adding to one captured instant, never by
// waiting.
tunnel::Address hub_address() {
    auto relay = tunnel::own_relay("relay.example.net:8443");
    EXPECT_TRUE(relay);
    return tunnel::address_on(*relay, tunnel::PrivateKey::generate(),
                              tunnel::PresharedKey::generate());
}

// A source that gives the same bytes every time.
bool fixed_random(std::span<std::uint8_t> bytes) {
    // The cast keeps the low byte: index 0 gives 3, index 1 gives 20, and index 15 gives 258,
    // stored as 2.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 17 + 3);
    }
    return true;
}

// Returns what the command writes to standard output; a line longer than the buffer arrives over
// several passes. The exit status is dropped and a pipe that cannot be opened gives an empty
// string, so callers must check the text itself.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return out;
}

TEST(InviteText, RevealedTextParsesBack) {
    auto hub = hub_address();
    std::array<std::uint8_t, 16> code{};
    fixed_random(code);
    // The invite gets a clone because the test still needs `hub` for comparison, and each call of
    // hub_address() makes new keys.
    invites::Invite invite(hub.clone(), code);
    std::string text = invite.reveal();
    EXPECT_TRUE(text.starts_with("pelko-invite.1."));
    // The prefix is 15 characters and 16 code bytes take 22 characters at 6 bits each, so the
    // separating dot sits at index 37 and the address starts at 38.
    EXPECT_EQ(text.substr(15 + 22, 1), ".");
    // Surrounding spaces and line ends, as pasting adds them, must not change the result:
    // revealing again gives the bare text.
    for (const std::string& given : {text, "  " + text + "\n", text + "\r\n"}) {
        auto back = invites::Invite::parse(given);
        ASSERT_TRUE(back) << given;
        EXPECT_EQ(back->reveal(), text);
        EXPECT_EQ(back->hub().reveal(), hub.reveal());
        EXPECT_EQ(back->temporary_key().public_key(), invite.temporary_key().public_key());
    }
    // Formatting an invite must not give away its text; only reveal() does.
    std::string shown = fmt::format("{}", invite);
    EXPECT_EQ(shown.find("pelko-invite"), std::string::npos);

    std::string code_text = text.substr(15, 22);
    // Each entry breaks one part: prefix case, the dot, a code of 21 or 23 characters, then a
    // wrong or absent address and cut-off texts. All must give the same refusal, which does not
    // tell which part was wrong.
    const std::string bad[] = {
        "PELKO-INVITE.1." + text.substr(15),
        "pelko-invite.1." + code_text + hub.reveal(),
        "pelko-invite.1." + code_text.substr(1) + "." + hub.reveal(),
        "pelko-invite.1." + code_text + "A." + hub.reveal(),
        "pelko-invite.1." + code_text + ".tcnot-an-address",
        "pelko-invite.1." + code_text + ".",
        "pelko-invite.1.",
        "",
    };
    for (const auto& b : bad) {
        auto parsed = invites::Invite::parse(b);
        ASSERT_FALSE(parsed) << b;
        EXPECT_EQ(parsed.error(), (invites::Refusal{"bad_invite", "the text is not an invite"}));
    }
}

TEST(InviteText, TemporaryKeyIsHkdfSha256OfTheCode) {
    std::array<std::uint8_t, 16> code{};
    fixed_random(code);
    invites::Invite invite(hub_address(), code);
    // Two digits for each of 16 bytes, plus the terminating NUL that sodium_bin2hex writes.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, code.data(), code.size());
    std::string seed_hex =
        shell(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:") + hex +
              " -kdfopt 'info:pelko-link invite: the temporary mesh key 1' HKDF");
    std::array<std::uint8_t, 32> seed{};
    std::size_t length = 0;
    // OpenSSL prints the bytes as hex pairs parted by colons and ended by a newline, so both
    // characters are skipped. With no end pointer, any other stray character makes the call fail.
    ASSERT_EQ(sodium_hex2bin(seed.data(), seed.size(), seed_hex.data(), seed_hex.size(), ":\n",
                             &length, nullptr),
              0)
        << seed_hex;
    // Empty output decodes without an error, so this length check is what catches a command that
    // printed nothing.
    ASSERT_EQ(length, 32u);
    EXPECT_EQ(invite.temporary_key().public_key(),
              tunnel::private_key_from_seed(seed).public_key());
}

class InviteStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/invites-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Set before the steps that can still fail: GoogleTest runs TearDown even after a fatal
        // failure in SetUp, and it removes this path.
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        ASSERT_TRUE(dir) << dir.error().text;
        dir_.emplace(std::move(*dir));
        auto store = invites::Store::open(*dir_);
        ASSERT_TRUE(store) << store.error().text();
        store_ = std::move(*store);
        t_ = std::chrono::system_clock::now();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    // The stored text as it is on disk. A missing file also reads as an empty string, so tests
    // that care about absence ask the file system instead.
    std::string file() {
        std::ifstream in(dir_->path() + "/invites.json");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string base_;
    std::optional<statedir::Dir> dir_;
    std::unique_ptr<invites::Store> store_;
    invites::Time t_;
};

TEST_F(InviteStore, AnInviteIsOpenFifteenMinutesAndUsedOnce) {
    auto made = store_->make(hub_address(), "desk", t_, invites::system_random);
    ASSERT_TRUE(made) << made.error().text();
    auto key = made->record.key;
    EXPECT_EQ(key, made->invite.temporary_key().public_key());
    // The end is exclusive: 14:59 after making is still open, 15:00 exactly is not.
    EXPECT_TRUE(store_->admits(t_ + 14min + 59s, key));
    EXPECT_FALSE(store_->admits(t_ + 15min, key));

    // Succeeds although the store was just asked about a later time, so asking admits() about an
    // expired moment does not remove the invite.
    auto used = store_->use(t_ + 1min, key);
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(used->name, "desk");
    // The same moment as the first use, so it is the use and not expiry that closes the invite.
    auto again = store_->use(t_ + 1min, key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().refusal()->code, "invite_not_open");
    EXPECT_FALSE(store_->admits(t_ + 1min, key));
    // A used invite is taken out of the file, not kept there with a mark.
    EXPECT_EQ(file(), "[]");
}

TEST_F(InviteStore, CancelsOnlyOpenInvites) {
    auto early = store_->make(hub_address(), "early", t_, invites::system_random);
    auto late = store_->make(hub_address(), "late", t_ + 10min, invites::system_random);
    ASSERT_TRUE(early && late);
    // At 12 minutes both are open: the first ends at 15, the second, made at 10, at 25.
    auto open = store_->all(t_ + 12min);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].name, "early");

    auto expired = store_->cancel(invites::id_of(early->record), t_ + 16min);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().refusal()->code, "invite_not_open");
    EXPECT_EQ(expired.error().text(),
              "no open invite has this key: it is used, expired, cancelled or wrong");

    ASSERT_TRUE(store_->cancel(invites::id_of(late->record), t_ + 12min));
    // Asked at 12 minutes again: the refused cancel at 16 left the early invite in place, and only
    // the late one is gone.
    open = store_->all(t_ + 12min);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].name, "early");

    // The store reads back what it wrote.
    auto reopened = invites::Store::open(*dir_);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE((*reopened)->admits(t_ + 1min, early->record.key));
    EXPECT_FALSE((*reopened)->admits(t_ + 1min, late->record.key));
}

TEST_F(InviteStore, RefusesBadNamesAndKeepsNoCode) {
    for (const std::string& name : {std::string(65, 'n'), std::string(), std::string(" lead")}) {
        auto made = store_->make(hub_address(), name, t_, invites::system_random);
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().refusal()->code, "bad_name");
    }
    // The names are refused before anything is written; opening the store does not create the file
    // either.
    EXPECT_FALSE(std::filesystem::exists(dir_->path() + "/invites.json"));

    // A random source reports failure by returning false; make() must then fail and leave no file
    // behind.
    auto failing = [](std::span<std::uint8_t>) { return false; };
    EXPECT_FALSE(store_->make(hub_address(), "desk", t_, failing));
    EXPECT_FALSE(std::filesystem::exists(dir_->path() + "/invites.json"));

    auto made = store_->make(hub_address(), "desk", t_, invites::system_random);
    ASSERT_TRUE(made);
    std::string text = made->invite.reveal();
    std::string stored = file();
    EXPECT_EQ(stored.find("pelko-invite"), std::string::npos);
    // Looks for the 22 code characters alone, since the code could be stored without its prefix.
    EXPECT_EQ(stored.find(text.substr(15, 22)), std::string::npos);
    // The public key is what the file holds of the temporary key; finding it also shows that the
    // searches above ran on a written record.
    EXPECT_NE(stored.find(made->record.key.text()), std::string::npos);
}

}  // namespace
